// How the process's heap treats the large buffers of picture decoders.
#pragma once

namespace tav {

// Large blocks (a decoder asks for tens of megabytes at once: 72 MB of coefficients for a 24 MP
// progressive JPEG) come from one heap and stay there when freed, up to 256 MB, so that the next
// picture reuses them instead of the kernel mapping and zeroing fresh pages for every picture,
// which took a tenth of an import's processor time. Call first thing in main, before any thread.
void keep_freed_memory_for_reuse();

// Gives the heap's free memory back to the system: for a long-running program after a batch of
// work, off the interface thread (it walks the whole heap).
void return_freed_memory();

} // namespace tav
