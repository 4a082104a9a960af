#pragma once

// Images the page hands over decoded to RGBA: PNG and JPEG straight into the
// answer, GIF (its first frame), BMP and ICO with the toolkit's loaders. The
// size comes from the header and is admitted before any pixel is decoded;
// formats that do not give it up front are refused by name.

#include <cstdint>
#include <vector>

#include "korvel/shell/plugins.hpp"

namespace korvel_shell::gtk {

Result<plugins::RgbaImage> decode_image(const std::vector<std::uint8_t>& encoded, const plugins::ImageAdmission& admit);

}  // namespace korvel_shell::gtk
