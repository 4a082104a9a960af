#pragma once

// How much of the page's input one call may carry. Each bound is set from
// the event loop's budget, not from memory: a call at its bound keeps the
// loop from turning for at most about 50 ms in a Release build on an idle
// machine, so the window goes on painting and answering. Work that cannot
// fit that budget (reading files, path operations) runs on the task pool
// and only its answer comes back to the loop. bench/loop_gap_bench.cpp
// measures every command at its bound and at ten times it.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel_shell::limits {

// A short text of the page's shown by the toolkit: a title, a button label,
// a menu item's text, a file filter's name or pattern. Laying one out costs
// the loop time that grows with its length.
inline constexpr std::size_t kMaxTextBytes = 1024;

// The text of a message dialog, and how many lines it may have: each line
// adds to the height of a window the toolkit lays out and paints whole, and
// a line without a place to break makes the window as wide as the line (16
// KiB of it took about 60 ms to lay out; breaking such a word anywhere costs
// the toolkit seconds).
inline constexpr std::size_t kMaxDialogMessageBytes = 4096;
inline constexpr std::size_t kMaxDialogLines = 64;

// The code points of one character as a reader sees it (a letter with its
// accents, an emoji sequence) that a message dialog shows; the rest of it is
// shown as an ellipsis. Written languages stack a handful of marks, emoji
// sequences join a dozen code points at most, while the toolkit lays out a
// character in time that grows with the square of its length: one of 2,048
// code points took the dialog seconds.
inline constexpr std::size_t kMaxShownCharacterCodePoints = 32;

// File filters of an open or save dialog, and patterns of one filter: the
// toolkit adds each filter in time that grows with those before it.
inline constexpr std::size_t kMaxDialogFilters = 64;
inline constexpr std::size_t kMaxFilterPatterns = 64;

// A path the page hands over, and the parts of one join or resolve. The
// kernel takes no path longer than PATH_MAX (4096 bytes).
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxPathParts = 256;

// "invalid args `<key>` for command `<command>`: a text of <size> bytes is
// longer than the limit of <limit> bytes".
inline std::string text_too_long(std::string_view command, std::string_view key, std::size_t size,
                                 std::size_t limit) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: a text of " +
         std::to_string(size) + " bytes is longer than the limit of " + std::to_string(limit) + " bytes";
}

// "invalid args `<key>` for command `<command>`: <size> <what> are more than
// the limit of <limit>".
inline std::string too_many(std::string_view command, std::string_view key, std::size_t size, std::size_t limit,
                            std::string_view what) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
         std::to_string(size) + " " + std::string(what) + " are more than the limit of " + std::to_string(limit);
}

}  // namespace korvel_shell::limits
