#pragma once

// Decisions about a window's behaviour that need no toolkit: how the program
// names itself to the desktop, and the zoom steps of the zoom keys.

#include <string>
#include <string_view>

namespace korvel_shell::behaviour {

// The program's name as the desktop matches it with its entry and its
// windows: the name in lower case, runs of anything but letters and digits
// as one "-" ("Korvel Site" -> "korvel-site"). Empty for a name without
// letters or digits.
std::string program_slug(std::string_view name);

enum class ZoomKey { In, Out, Reset };

// The zoom level after one press of a zoom key: the next of the usual steps
// from 30 % to 500 %, or 100 % for the reset.
double next_zoom_level(double current, ZoomKey key);

}  // namespace korvel_shell::behaviour
