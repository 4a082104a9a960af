#pragma once

// What an encoded image's header says before any of its pixels is decoded:
// its format and the size of the one picture that decoding it gives. Only
// formats that say so up front are taken; the others are refused by name,
// since their loaders learn the size only after they have built the pixels
// (XPM), or hold every frame of an animation (ANI), or draw a document
// whose cost no header tells (SVG).

#include <cstddef>
#include <cstdint>
#include <span>

#include "korvel/shell/error.hpp"

namespace korvel_shell::gtk {

enum class ImageFormat {
  Png,
  Jpeg,
  Gif,
  Bmp,
  Ico,  // an icon or a cursor whose chosen picture is a device-independent bitmap
};

struct ImageHeader {
  ImageFormat format = ImageFormat::Png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The bytes to decode: for a GIF, those up to the end of its first frame
  // (the trailer follows); for an icon, its chosen picture alone (a PNG,
  // then `format` is Png, or a bitmap); else the whole input.
  std::span<const std::uint8_t> data;
};

// The header of `encoded`, or why it is not decoded. Reads no pixel.
Result<ImageHeader> read_image_header(std::span<const std::uint8_t> encoded);

}  // namespace korvel_shell::gtk
