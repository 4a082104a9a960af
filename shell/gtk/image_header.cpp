#include "image_header.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace korvel_shell::gtk {
namespace {

using Bytes = std::span<const std::uint8_t>;

Result<ImageHeader> refuse(std::string why) { return fail("could not decode image: " + std::move(why)); }
Result<ImageHeader> ends_early(std::string_view format) {
  return refuse("the " + std::string(format) + " header ends early");
}

bool starts_with(Bytes b, std::string_view prefix, std::size_t at = 0) {
  return b.size() >= at + prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin() + at,
                                                       [](char c, std::uint8_t x) { return std::uint8_t(c) == x; });
}
std::uint32_t be16(Bytes b, std::size_t at) { return std::uint32_t(b[at]) << 8 | b[at + 1]; }
std::uint32_t be32(Bytes b, std::size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }
std::uint32_t le16(Bytes b, std::size_t at) { return std::uint32_t(b[at + 1]) << 8 | b[at]; }
std::uint32_t le32(Bytes b, std::size_t at) { return le16(b, at + 2) << 16 | le16(b, at); }
std::int64_t signed_le32(Bytes b, std::size_t at) { return static_cast<std::int32_t>(le32(b, at)); }

Result<ImageHeader> sized(ImageFormat format, std::int64_t width, std::int64_t height, Bytes data) {
  if (width <= 0 || height <= 0 || width > 0xffffffffLL || height > 0xffffffffLL) {
    return refuse("the image declares no pixels");
  }
  return ImageHeader{format, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), data};
}

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

// The size is in the first chunk, which must be the header chunk.
Result<ImageHeader> png_header(Bytes b) {
  if (b.size() < 24 || !starts_with(b, "IHDR", 12)) return ends_early("PNG");
  return sized(ImageFormat::Png, be32(b, 16), be32(b, 20), b);
}

// The size is in the frame header, which comes before the first scan.
Result<ImageHeader> jpeg_header(Bytes b) {
  std::size_t at = 2;
  while (at < b.size()) {
    if (b[at] != 0xff) return refuse("the JPEG header is damaged");
    while (at < b.size() && b[at] == 0xff) ++at;
    if (at == b.size()) break;
    const std::uint8_t marker = b[at++];
    if (marker == 0xd8 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;
    if (marker == 0xd9 || marker == 0xda) break;  // the end, or data, before any size
    if (at + 2 > b.size()) break;
    const std::size_t length = be16(b, at);
    if (length < 2) return refuse("the JPEG header is damaged");
    const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (frame) {
      if (length < 8 || at + 7 > b.size()) break;
      return sized(ImageFormat::Jpeg, be16(b, at + 5), be16(b, at + 3), b);
    }
    at += length;
  }
  return ends_early("JPEG");
}

// Data sub-blocks end with an empty one; nothing when the input ends first.
std::optional<std::size_t> past_sub_blocks(Bytes b, std::size_t at) {
  while (at < b.size()) {
    const std::size_t n = b[at++];
    if (n == 0) return at;
    at += n;
  }
  return std::nullopt;
}

// The screen's size, and the bytes up to the end of the first frame: the
// loader is handed no later frame, so it holds none.
Result<ImageHeader> gif_header(Bytes b) {
  if (b.size() < 13) return ends_early("GIF");
  const std::int64_t screen_width = le16(b, 6);
  const std::int64_t screen_height = le16(b, 8);
  std::size_t at = 13;
  if ((b[10] & 0x80) != 0) at += std::size_t(3) << ((b[10] & 7) + 1);
  while (at < b.size()) {
    const std::uint8_t block = b[at];
    if (block == 0x3b) break;
    if (block == 0x21) {
      auto next = at + 2 <= b.size() ? past_sub_blocks(b, at + 2) : std::nullopt;
      if (!next) return ends_early("GIF");
      at = *next;
      continue;
    }
    if (block != 0x2c) return refuse("the GIF is damaged");
    if (at + 10 > b.size()) return ends_early("GIF");
    const std::int64_t right = std::int64_t(le16(b, at + 1)) + le16(b, at + 5);
    const std::int64_t bottom = std::int64_t(le16(b, at + 3)) + le16(b, at + 7);
    const std::uint8_t flags = b[at + 9];
    at += 10;
    if ((flags & 0x80) != 0) at += std::size_t(3) << ((flags & 7) + 1);
    auto end = at + 1 <= b.size() ? past_sub_blocks(b, at + 1) : std::nullopt;
    if (!end) return ends_early("GIF");
    // A frame may reach past the screen; the admitted size covers both.
    return sized(ImageFormat::Gif, std::max(screen_width, right), std::max(screen_height, bottom), b.first(*end));
  }
  return refuse("the GIF has no picture");
}

// The size of a device-independent bitmap from its information header,
// which comes in a short form (12 bytes) and longer ones.
struct BitmapSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};
std::optional<BitmapSize> bitmap_size(Bytes b, std::size_t at) {
  if (at + 4 > b.size()) return std::nullopt;
  const std::uint32_t size = le32(b, at);
  if (size == 12) {
    if (at + 8 > b.size()) return std::nullopt;
    return BitmapSize{le16(b, at + 4), le16(b, at + 6)};
  }
  if (size < 16 || at + 12 > b.size()) return std::nullopt;
  // A negative height means rows from the top down.
  const std::int64_t height = signed_le32(b, at + 8);
  return BitmapSize{signed_le32(b, at + 4), height < 0 ? -height : height};
}

Result<ImageHeader> bmp_header(Bytes b) {
  auto size = bitmap_size(b, 14);
  if (!size) return ends_early("BMP");
  return sized(ImageFormat::Bmp, size->width, size->height, b);
}

// An icon holds several pictures; the largest (then the deepest) is taken,
// at the size its own header gives, whatever the directory says of it.
Result<ImageHeader> ico_header(Bytes b) {
  const std::size_t count = le16(b, 4);
  if (count == 0) return refuse("the icon has no picture");
  if (6 + 16 * count > b.size()) return ends_early("ICO");
  std::size_t best = 6;
  auto area = [&](std::size_t e) { return (b[e] == 0 ? 256u : b[e]) * (b[e + 1] == 0 ? 256u : b[e + 1]); };
  for (std::size_t e = 6; e < 6 + 16 * count; e += 16) {
    if (area(e) > area(best) || (area(e) == area(best) && le16(b, e + 6) > le16(b, best + 6))) best = e;
  }
  const std::size_t offset = le32(b, best + 12);
  if (offset >= b.size()) return ends_early("ICO");
  const Bytes picture = b.subspan(offset, std::min<std::size_t>(le32(b, best + 8), b.size() - offset));
  if (starts_with(picture, kPngSignature)) return png_header(picture);
  auto size = bitmap_size(picture, 0);
  if (!size) return ends_early("ICO");
  // The bitmap's height counts its mask too.
  return sized(ImageFormat::Ico, size->width, size->height / 2, picture);
}

// Formats the toolkit could read but that are not decoded here, by name.
std::optional<std::string_view> refused_format(Bytes b) {
  if (starts_with(b, "/* XPM */")) return "XPM";
  if (starts_with(b, "RIFF") && starts_with(b, "ACON", 8)) return "ANI";
  if (starts_with(b, "RIFF") && starts_with(b, "WEBP", 8)) return "WebP";
  if (starts_with(b, "II*") || starts_with(b, std::string_view("MM\0*", 4))) return "TIFF";
  if (starts_with(b, "icns")) return "ICNS";
  if (starts_with(b, "#define")) return "XBM";
  if (b.size() >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7' && std::string_view(" \t\r\n").contains(char(b[2]))) {
    return "PNM";
  }
  std::size_t at = starts_with(b, "\xef\xbb\xbf") ? 3 : 0;
  while (at < b.size() && std::string_view(" \t\r\n").contains(char(b[at]))) ++at;
  if (at < b.size() && b[at] == '<') {
    const auto head = b.subspan(at, std::min<std::size_t>(b.size() - at, 4096));
    const std::string_view svg = "<svg";
    if (std::search(head.begin(), head.end(), svg.begin(), svg.end(),
                    [](std::uint8_t x, char c) { return x == std::uint8_t(c); }) != head.end()) {
      return "SVG";
    }
  }
  return std::nullopt;
}

}  // namespace

Result<ImageHeader> read_image_header(std::span<const std::uint8_t> b) {
  if (starts_with(b, kPngSignature)) return png_header(b);
  if (b.size() >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff) return jpeg_header(b);
  if (starts_with(b, "GIF87a") || starts_with(b, "GIF89a")) return gif_header(b);
  if (starts_with(b, "BM")) return bmp_header(b);
  if (b.size() >= 6 && b[0] == 0 && b[1] == 0 && (le16(b, 2) == 1 || le16(b, 2) == 2)) return ico_header(b);
  if (auto name = refused_format(b)) return refuse(std::string(*name) + " images are not supported");
  return refuse("unknown image format");
}

}  // namespace korvel_shell::gtk
