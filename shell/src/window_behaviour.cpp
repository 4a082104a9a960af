#include "window_behaviour.hpp"

#include <array>
#include <cctype>

namespace korvel_shell::behaviour {
namespace {

constexpr std::array<double, 15> kZoomSteps = {0.3, 0.5, 0.67, 0.8, 0.9, 1.0, 1.1, 1.25,
                                               1.5, 1.75, 2.0, 2.5, 3.0, 4.0, 5.0};
// Levels set some other way may sit between the steps; a level this close to
// a step counts as that step.
constexpr double kSameStep = 0.005;

}  // namespace

std::string program_slug(std::string_view name) {
  std::string out;
  bool gap = false;
  for (unsigned char c : name) {
    if (std::isalnum(c) && c < 0x80) {
      if (gap && !out.empty()) out.push_back('-');
      gap = false;
      out.push_back(static_cast<char>(std::tolower(c)));
    } else {
      gap = true;
    }
  }
  return out;
}

double next_zoom_level(double current, ZoomKey key) {
  if (key == ZoomKey::Reset) return 1.0;
  if (key == ZoomKey::In) {
    for (double step : kZoomSteps)
      if (step > current + kSameStep) return step;
    return kZoomSteps.back();
  }
  for (auto it = kZoomSteps.rbegin(); it != kZoomSteps.rend(); ++it)
    if (*it < current - kSameStep) return *it;
  return kZoomSteps.front();
}

}  // namespace korvel_shell::behaviour
