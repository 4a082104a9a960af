#pragma once

#include <string_view>

namespace korvel_common::text {

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogate
// code points, nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view bytes);

// The text without Unicode white space (White_Space property: ASCII blanks and
// line ends, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000) at either end. Bytes that are not well-formed UTF-8 are
// never trimmed.
std::string_view trim_whitespace(std::string_view text);

}  // namespace korvel_common::text
