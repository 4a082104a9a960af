#include "shown_text.hpp"

#include <pango/pango.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "korvel/shell/limits.hpp"

namespace korvel_shell::gtk {
namespace {

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kInvisibleBreak = "\u200B";

// Thai and Lao AM, which Unicode's rules join to the character before them
// (as vowel signs that take space), while the toolkit starts a character at
// them.
bool joins_the_one_before(std::string_view code_point) {
  const gunichar c = g_utf8_get_char(code_point.data());
  return c == 0x0E33 || c == 0x0EB3;
}

// Walks the characters of `text` as the toolkit's own segmentation finds
// them; `step` gets each code point, whether a character starts there and
// whether a line may break before it, and answers false to stop.
template <typename Step>
void walk(std::string_view sent, Step step) {
  gchar* valid = g_utf8_make_valid(sent.data(), static_cast<gssize>(sent.size()));
  const std::string text = valid;
  g_free(valid);
  const auto count = static_cast<std::size_t>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size())));
  std::vector<PangoLogAttr> attrs(count + 1);
  pango_get_log_attrs(text.data(), static_cast<int>(text.size()), -1, pango_language_get_default(), attrs.data(),
                      static_cast<int>(attrs.size()));
  const char* at = text.data();
  for (std::size_t i = 0; i < count; ++i) {
    const char* next = g_utf8_next_char(at);
    const PangoLogAttr& here = attrs[i];
    const std::string_view code_point(at, static_cast<std::size_t>(next - at));
    const bool starts = here.is_cursor_position != 0 && (i == 0 || !joins_the_one_before(code_point));
    if (!step(code_point, starts, here.is_line_break != 0 || here.is_white != 0)) return;
    at = next;
  }
}

// Appends one code point of a character, as long as the character stays
// within its bound.
void append_within_character(std::string& out, std::string_view code_point, std::size_t& code_points) {
  ++code_points;
  if (code_points <= limits::kMaxShownCharacterCodePoints) out += code_point;
  else if (code_points == limits::kMaxShownCharacterCodePoints + 1) out += kEllipsis;
}

}  // namespace

std::string with_breaks(std::string_view text, std::size_t break_every) {
  std::string out;
  out.reserve(text.size() + text.size() / break_every * kInvisibleBreak.size());
  std::size_t run = 0;          // characters since the last place a line may break
  std::size_t code_points = 0;  // of the character under way
  walk(text, [&](std::string_view code_point, bool starts_character, bool may_break) {
    if (starts_character) {
      code_points = 0;
      if (may_break) {
        run = 0;
      } else if (run == break_every) {
        out += kInvisibleBreak;
        run = 0;
      }
      ++run;
    }
    append_within_character(out, code_point, code_points);
    return true;
  });
  return out;
}

namespace {

// The text cut after `characters` characters, and whether it was.
std::pair<std::string, bool> cut_after(std::string_view text, std::size_t characters) {
  std::string out;
  std::size_t seen = 0;
  std::size_t code_points = 0;
  bool cut = false;
  walk(text, [&](std::string_view code_point, bool starts_character, bool) {
    if (starts_character) {
      code_points = 0;
      if (++seen > characters) {
        cut = true;
        return false;
      }
    }
    append_within_character(out, code_point, code_points);
    return true;
  });
  return {std::move(out), cut};
}

}  // namespace

std::string cut_short(std::string_view text, std::size_t characters) {
  // A printable ASCII byte after printable ASCII always starts a character
  // of its own (only marks after it would join it): a text whose first
  // characters + 1 bytes are all such is cut after the shown ones, unread
  // past them.
  const auto printable = [](char c) { return c >= 0x20 && c < 0x7F; };
  if (text.size() > characters && std::all_of(text.begin(), text.begin() + characters + 1, printable)) {
    return std::string(text.substr(0, characters)) + std::string(kEllipsis);
  }
  // Where a character begins depends on what comes before it, not after:
  // of a long text only a start that holds the characters shown (a few
  // code points each) is looked at, the whole only when that start is not
  // enough.
  const char* end = text.data();
  const char* const stop = text.data() + text.size();
  for (std::size_t n = 0; n < (characters + 1) * 4 && end != nullptr && end < stop; ++n) {
    end = g_utf8_find_next_char(end, stop);
  }
  if (end != nullptr && end < stop) {
    if (auto [out, cut] = cut_after(std::string_view(text.data(), static_cast<std::size_t>(end - text.data())),
                                    characters);
        cut) {
      return out + std::string(kEllipsis);
    }
  }
  auto [out, cut] = cut_after(text, characters);
  return cut ? out + std::string(kEllipsis) : out;
}

}  // namespace korvel_shell::gtk
