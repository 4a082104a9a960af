#pragma once

#include <string>
#include <string_view>

namespace korvel_common::text {

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogate
// code points, nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text: each maximal ill-formed subsequence becomes one
// U+FFFD, as browsers decode, well-formed text is returned unchanged.
std::string lossy_utf8(std::string_view bytes);
// The same in place: well-formed text is left as it is, in its own buffer.
void make_valid_utf8(std::string& text);

// The text without Unicode white space (White_Space property: ASCII blanks and
// line ends, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000) at either end. Bytes that are not well-formed UTF-8 are
// never trimmed.
std::string_view trim_whitespace(std::string_view text);

// The text in double quotes with the escapes a reader of a log line needs: \"
// and \\, \0 \t \r \n, every other control character (C0, DEL, C1) as
// \u{hex}; bytes that are not well-formed UTF-8 as \x{hex}. Everything else is
// kept, so "main" reads "\"main\"".
std::string debug_quoted(std::string_view text);

}  // namespace korvel_common::text
