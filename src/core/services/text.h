// Small UTF-8 text helpers shared by the describer and the speech engines.
#pragma once

#include <string>
#include <string_view>

namespace tav::services {

// Unicode white space as the text rules count it: tab, line breaks, the no-break space, the
// typographic spaces and the ideographic space, among others.
bool is_unicode_space(char32_t c);

// The code points of `text`; bytes that are not valid UTF-8 become U+FFFD.
std::u32string to_code_points(std::string_view text);
std::string to_utf8(std::u32string_view code_points);

// `text` (made valid UTF-8) without white space at either end.
std::string trim_text(std::string_view text);

// Whether text ending here ends a sentence: with . ! ? … (or 。！？), closing quotes and
// brackets allowed after the mark.
bool ends_sentence(std::u32string_view text);
// Whether text ending here ends a clause: with , ; :
bool ends_clause(std::u32string_view text);

} // namespace tav::services
