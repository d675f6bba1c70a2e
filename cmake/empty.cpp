// Placeholder translation unit for a core folder that holds no source yet.
