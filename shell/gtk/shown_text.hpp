#pragma once

// What the toolkit shows of a text of the page's. The toolkit lays a text
// out on the event loop, in time that grows with its length and, within one
// character as a reader sees it (a grapheme cluster: a letter and its
// accents, a consonant and its vowel signs, an emoji sequence), with the
// square of that character's code points. What is shown is bounded; what
// the page is answered stays the text it gave.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel_shell::gtk {

// The text with each character cut to limits::kMaxShownCharacterCodePoints
// code points (an ellipsis stands for the rest) and, after every
// `break_every` characters that run on without a place to break a line, an
// invisible one (a zero-width space), only ever between two characters.
std::string with_breaks(std::string_view text, std::size_t break_every);

// The text cut to its first `characters` characters, an ellipsis standing
// for the rest, each character cut as by with_breaks.
std::string cut_short(std::string_view text, std::size_t characters);

}  // namespace korvel_shell::gtk
