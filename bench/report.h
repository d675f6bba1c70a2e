// The table the compare-with-an-anchor benchmarks print: one row per measure, ours beside the
// anchor, their ratio and the target the ratio is held to.
#pragma once

#include <cstdio>
#include <string>

namespace tav::bench {

inline void print_table_head() {
    std::printf("\n| %-38s | %12s | %12s | %7s | %-9s |\n", "measure", "tavelorin", "anchor",
                "ratio", "target");
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(40, '-').c_str(), std::string(14, '-').c_str(),
                std::string(14, '-').c_str(), std::string(9, '-').c_str(),
                std::string(11, '-').c_str());
}

inline void print_row(const std::string& what, const std::string& ours, const std::string& anchor,
                      const std::string& ratio, const std::string& target) {
    std::printf("| %-38s | %12s | %12s | %7s | %-9s |\n", what.c_str(), ours.c_str(),
                anchor.c_str(), ratio.c_str(), target.c_str());
}

inline std::string num(double v, int decimals = 2) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

} // namespace tav::bench
