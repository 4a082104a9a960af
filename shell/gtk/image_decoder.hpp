#pragma once

// Images the page hands over (PNG, ICO, JPEG, ...) decoded to RGBA with the
// toolkit's image loaders.

#include <cstdint>
#include <vector>

#include "korvel/shell/plugins.hpp"

namespace korvel_shell::gtk {

Result<plugins::RgbaImage> decode_image(const std::vector<std::uint8_t>& encoded, const plugins::ImageAdmission& admit);

}  // namespace korvel_shell::gtk
