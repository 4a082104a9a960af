#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "image_decoder.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator reports every allocation to these hooks.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace {

using korvel_shell::Result;
using korvel_shell::plugins::ImageAdmission;
using korvel_shell::gtk::decode_image;

// The largest single allocation of the process while `recording` is set,
// and the most bytes held at once beyond those held when it was set, where
// the build can tell.
std::atomic<bool> recording{false};
std::atomic<std::size_t> largest{0};
std::atomic<std::int64_t> held{0};
std::atomic<std::int64_t> peak{0};

void raise_to(auto& value, auto seen_value) {
  auto seen = value.load(std::memory_order_relaxed);
  while (seen_value > seen && !value.compare_exchange_weak(seen, seen_value, std::memory_order_relaxed)) {
  }
}

#if defined(__SANITIZE_ADDRESS__)
void note_allocation(const volatile void*, std::size_t size) {
  if (!recording.load(std::memory_order_relaxed)) return;
  raise_to(largest, size);
  raise_to(peak, held.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed) +
                     static_cast<std::int64_t>(size));
}
void note_free(const volatile void* p) {
  if (!recording.load(std::memory_order_relaxed) || p == nullptr) return;
  held.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)), std::memory_order_relaxed);
}
bool allocations_seen() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(note_allocation, note_free) != 0;
  return installed;
}
#else
bool allocations_seen() { return false; }
#endif

std::uint32_t crc32(const std::uint8_t* data, std::size_t n, std::uint32_t crc = 0) {
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::vector<std::uint8_t> typed(type, type + 4);
  typed.insert(typed.end(), data.begin(), data.end());
  out.insert(out.end(), typed.begin(), typed.end());
  put32(out, crc32(typed.data(), typed.size()));
}

// An RGBA PNG that declares `width` x `height` pixels and carries the first
// `rows` rows of them (zeros), in stored (uncompressed) deflate blocks.
std::vector<std::uint8_t> png(std::uint32_t width, std::uint32_t height, std::uint32_t rows) {
  std::vector<std::uint8_t> raw;
  for (std::uint32_t r = 0; r < rows; ++r) raw.resize(raw.size() + 1 + std::size_t(width) * 4, 0);
  std::vector<std::uint8_t> z = {0x78, 0x01};
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  std::size_t at = 0;
  do {
    std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    z.push_back(at + n == raw.size() ? 1 : 0);
    z.push_back(static_cast<std::uint8_t>(n));
    z.push_back(static_cast<std::uint8_t>(n >> 8));
    z.push_back(static_cast<std::uint8_t>(~n));
    z.push_back(static_cast<std::uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(at), raw.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  } while (at < raw.size());
  put32(z, b << 16 | a);
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> header;
  put32(header, width);
  put32(header, height);
  header.insert(header.end(), {8, 6, 0, 0, 0});
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", {});
  return out;
}

struct Decoded {
  Result<korvel_shell::plugins::RgbaImage> image;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;
  std::uint64_t working_bytes = 0;
  std::size_t largest_allocation = 0;
  std::size_t peak_bytes = 0;
};

Decoded decode(const std::vector<std::uint8_t>& bytes, std::optional<std::string> refusal = std::nullopt) {
  Decoded out;
  ImageAdmission admit = [&](std::uint64_t w, std::uint64_t h, std::uint64_t working) -> Result<void> {
    out.asked.emplace_back(w, h);
    out.working_bytes = working;
    if (w * h > korvel_shell::plugins::kMaxImagePixels) {
      return korvel_shell::fail(korvel_shell::plugins::too_many_pixels(w, h));
    }
    if (refusal) return korvel_shell::fail(*refusal);
    return {};
  };
  (void)allocations_seen();
  largest = 0;
  held = 0;
  peak = 0;
  recording = true;
  out.image = decode_image(bytes, admit);
  recording = false;
  out.largest_allocation = largest;
  out.peak_bytes = static_cast<std::size_t>(std::max<std::int64_t>(0, peak));
  return out;
}

// The size an image declares is asked before any memory is taken for its
// pixels, and a refusal ends the decoding there: a few bytes that declare
// 40000x40000 pixels cost no 6.4 GB.
TEST(ImageDecoder, AsksForTheDeclaredSizeBeforeTakingMemoryForThePixels) {
  auto small = decode(png(3, 2, 2));
  ASSERT_TRUE(small.image) << small.image.error().message;
  EXPECT_EQ(small.image->width, 3u);
  EXPECT_EQ(small.image->height, 2u);
  EXPECT_EQ(small.image->rgba.size(), 3u * 2 * 4);
  EXPECT_EQ(small.asked, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3, 2}}));

  struct Case {
    const char* what;
    std::uint32_t width, height;
    std::optional<std::string> refusal;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"past the bound of one image", 40000, 40000, std::nullopt,
       "image of 40000x40000 pixels is larger than the limit of 16777216 pixels"},
      {"past what all images may hold", 2048, 2048, "no room", "no room"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = decode(png(c.width, c.height, 2), c.refusal);
    ASSERT_FALSE(d.image);
    EXPECT_EQ(d.image.error().message, c.error);
    EXPECT_EQ(d.asked.size(), 1u);
    if (allocations_seen()) {
      // Far less than the image's pixels: no buffer of its size was made.
      EXPECT_LT(d.largest_allocation, std::size_t(c.width) * 4 * 16) << "bytes in one allocation";
    }
  }
}

}  // namespace

namespace {

using Bytes = std::vector<std::uint8_t>;

void put16le(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32le(Bytes& out, std::uint32_t v) {
  put16le(out, v & 0xffff);
  put16le(out, v >> 16);
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A picture with a different colour in every pixel (and, with alpha, a
// different opacity in every column), so that a pixel out of place shows.
GdkPixbuf* picture(int width, int height, bool alpha) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
  const int channels = gdk_pixbuf_get_n_channels(p);
  guint8* pixels = gdk_pixbuf_get_pixels(p);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      guint8* px = pixels + y * gdk_pixbuf_get_rowstride(p) + x * channels;
      px[0] = static_cast<guint8>(x * 7 + y);
      px[1] = static_cast<guint8>(y * 5);
      px[2] = static_cast<guint8>((x + y) * 3);
      if (alpha) px[3] = static_cast<guint8>(255 - x);
    }
  }
  return p;
}

Bytes save(GdkPixbuf* p, const char* type) {
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(p, &buffer, &size, type, nullptr, nullptr)) << type;
  Bytes out(buffer, buffer + size);
  g_free(buffer);
  return out;
}

// What the toolkit's own loader makes of `bytes`, as RGBA rows.
Bytes toolkit_rgba(const Bytes& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  EXPECT_TRUE(gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr));
  EXPECT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader);
  Bytes out;
  const int channels = gdk_pixbuf_get_n_channels(p);
  for (int y = 0; y < gdk_pixbuf_get_height(p); ++y) {
    const guint8* row = gdk_pixbuf_read_pixels(p) + y * gdk_pixbuf_get_rowstride(p);
    for (int x = 0; x < gdk_pixbuf_get_width(p); ++x) {
      out.insert(out.end(), row + x * channels, row + x * channels + 3);
      out.push_back(channels == 4 ? row[x * channels + 3] : 255);
    }
  }
  g_object_unref(loader);
  return out;
}

// A GIF of `width` x `height` with one frame per entry of `frames`, each
// filling the screen with that colour of a four-colour table. The picture
// data is coded so that the code width stays at three bits: a clear code
// before every two pixels.
const std::uint8_t kGifColours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
Bytes gif(std::uint16_t width, std::uint16_t height, const std::vector<std::uint8_t>& frames) {
  Bytes out = text("GIF89a");
  put16le(out, width);
  put16le(out, height);
  out.insert(out.end(), {0x81, 0, 0});
  for (const auto& c : kGifColours) out.insert(out.end(), c, c + 3);
  for (std::uint8_t colour : frames) {
    out.push_back(0x2c);
    put16le(out, 0);
    put16le(out, 0);
    put16le(out, width);
    put16le(out, height);
    out.push_back(0);
    out.push_back(2);
    Bytes data;
    std::uint32_t bits = 0;
    int count = 0;
    auto code = [&](std::uint32_t c) {
      bits |= c << count;
      count += 3;
      while (count >= 8) {
        data.push_back(static_cast<std::uint8_t>(bits));
        bits >>= 8;
        count -= 8;
      }
    };
    for (std::size_t i = 0; i < std::size_t(width) * height; ++i) {
      if (i % 2 == 0) code(4);
      code(colour);
    }
    code(5);
    if (count > 0) data.push_back(static_cast<std::uint8_t>(bits));
    for (std::size_t at = 0; at < data.size(); at += 255) {
      std::size_t n = std::min<std::size_t>(255, data.size() - at);
      out.push_back(static_cast<std::uint8_t>(n));
      out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                 data.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    out.push_back(0);
  }
  out.push_back(0x3b);
  return out;
}

Bytes filled(std::uint32_t width, std::uint32_t height, const std::uint8_t (&rgb)[3]) {
  Bytes out;
  for (std::size_t i = 0; i < std::size_t(width) * height; ++i) out.insert(out.end(), {rgb[0], rgb[1], rgb[2], 255});
  return out;
}

// An animated cursor of `frames` frames, each the icon `ico`.
Bytes ani(const Bytes& ico, std::uint32_t frames) {
  Bytes list = text("fram");
  for (std::uint32_t i = 0; i < frames; ++i) {
    Bytes icon = text("icon");
    put32le(icon, static_cast<std::uint32_t>(ico.size()));
    icon.insert(icon.end(), ico.begin(), ico.end());
    if (ico.size() % 2 == 1) icon.push_back(0);
    list.insert(list.end(), icon.begin(), icon.end());
  }
  Bytes body = text("ACONanih");
  put32le(body, 36);
  for (std::uint32_t v : {36u, frames, frames, 0u, 0u, 0u, 0u, 10u, 1u}) put32le(body, v);
  body.insert(body.end(), {'L', 'I', 'S', 'T'});
  put32le(body, static_cast<std::uint32_t>(list.size()));
  body.insert(body.end(), list.begin(), list.end());
  Bytes out = text("RIFF");
  put32le(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A pixmap in text that declares `width` x `height` and carries two rows.
Bytes xpm(int width, int height) {
  std::string row = "\"" + std::string(std::size_t(width), ' ') + "\",\n";
  return text("/* XPM */\nstatic char * huge[] = {\n\"" + std::to_string(width) + " " + std::to_string(height) +
              " 1 1\",\n\"  c #000000\",\n" + row + row + "};\n");
}

constexpr std::size_t kSlack = std::size_t(1) << 20;

// Each format the decoder takes gives the pixels the toolkit's own loader
// gives, asks for the size before decoding, and holds no more while
// decoding than the answer and what it asked for besides.
TEST(ImageDecoder, DecodesEachFormatItTakesToThePixelsTheToolkitShows) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::uint32_t width, height;
  };
  std::vector<Case> cases;
  for (auto [type, alpha, width, height] : std::vector<std::tuple<const char*, bool, int, int>>{
           {"png", true, 37, 23}, {"png", false, 37, 23}, {"jpeg", false, 40, 24}, {"bmp", false, 37, 23},
           {"ico", true, 32, 32}, {"png", true, 1024, 1024}, {"jpeg", false, 1024, 1024}}) {
    GdkPixbuf* p = picture(width, height, alpha);
    cases.push_back({type, save(p, type), std::uint32_t(width), std::uint32_t(height)});
    g_object_unref(p);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    auto d = decode(c.bytes);
    ASSERT_TRUE(d.image) << d.image.error().message;
    EXPECT_EQ(d.asked, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{c.width, c.height}}));
    EXPECT_EQ(d.image->width, c.width);
    EXPECT_EQ(d.image->height, c.height);
    EXPECT_TRUE(d.image->rgba == toolkit_rgba(c.bytes)) << "pixels differ";
    if (allocations_seen()) {
      EXPECT_LE(d.peak_bytes, d.image->rgba.size() + d.working_bytes + kSlack) << "bytes held at once";
    }
  }
}

// The formats whose pixels the decoder writes itself hold one copy of the
// image while decoding: the answer.
TEST(ImageDecoder, DecodesPngAndJpegStraightIntoTheAnswer) {
  if (!allocations_seen()) GTEST_SKIP() << "this build cannot tell what is held";
  for (const char* type : {"png", "jpeg"}) {
    SCOPED_TRACE(type);
    GdkPixbuf* p = picture(1024, 1024, std::string_view(type) == "png");
    auto d = decode(save(p, type));
    g_object_unref(p);
    ASSERT_TRUE(d.image) << d.image.error().message;
    EXPECT_EQ(d.working_bytes, 0u);
    EXPECT_LE(d.peak_bytes, d.image->rgba.size() + kSlack) << "bytes held at once";
  }
}

// An animation gives its first frame; the later frames are never decoded.
TEST(ImageDecoder, AnAnimationGivesItsFirstFrameAlone) {
  std::vector<std::uint8_t> frames(200, 2);
  frames[0] = 1;
  auto d = decode(gif(64, 48, frames));
  ASSERT_TRUE(d.image) << d.image.error().message;
  EXPECT_EQ(d.asked, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{64, 48}}));
  EXPECT_TRUE(d.image->rgba == filled(64, 48, kGifColours[1])) << "pixels of another frame";
  if (allocations_seen()) {
    EXPECT_LE(d.peak_bytes, d.image->rgba.size() + d.working_bytes + kSlack) << "bytes held at once";
  }
}

// What cannot be bounded from its header is refused by its format's name
// before any of it is decoded; so is what is no image at all, or whose
// header ends early.
TEST(ImageDecoder, RefusesWhatItCannotBoundBeforeDecodingIt) {
  GdkPixbuf* p = picture(32, 32, true);
  const Bytes icon = save(p, "ico");
  g_object_unref(p);
  const Bytes whole_png = png(64, 64, 64);
  Bytes webp = text("RIFF");
  put32le(webp, 4000);
  webp.insert(webp.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'});
  webp.resize(64, 0);
  Bytes jpeg_without_frame = {0xff, 0xd8, 0xff, 0xe0, 0, 4, 0, 0, 0xff, 0xda, 0, 2, 0xff, 0xd9};
  struct Case {
    const char* what;
    Bytes bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a pixmap in text", xpm(8000, 8000), "could not decode image: XPM images are not supported"},
      {"an animated cursor", ani(icon, 64), "could not decode image: ANI images are not supported"},
      {"a drawing", text(R"(<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg" width="8000" height="8000"/>)"),
       "could not decode image: SVG images are not supported"},
      {"a tagged image", text(std::string("II*\0\x08\0\0\0", 8) + std::string(64, '\0')),
       "could not decode image: TIFF images are not supported"},
      {"a web picture", webp, "could not decode image: WebP images are not supported"},
      {"no image", text("not an image at all"), "could not decode image: unknown image format"},
      {"nothing", {}, "could not decode image: unknown image format"},
      {"a PNG cut in its header", Bytes(whole_png.begin(), whole_png.begin() + 20),
       "could not decode image: the PNG header ends early"},
      {"a JPEG whose data comes before its size", jpeg_without_frame,
       "could not decode image: the JPEG header ends early"},
      {"a GIF without a picture", Bytes{'G', 'I', 'F', '8', '9', 'a', 16, 0, 16, 0, 0, 0, 0, ';'}, "could not decode image: the GIF has no picture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = decode(c.bytes);
    ASSERT_FALSE(d.image);
    EXPECT_EQ(d.image.error().message, c.error);
    EXPECT_TRUE(d.asked.empty()) << "asked for " << d.asked.front().first << "x" << d.asked.front().second;
    if (allocations_seen()) {
      EXPECT_LT(d.peak_bytes, kSlack) << "bytes held at once";
    }
  }
}

// A header that lies: the image is what the header says, never more, and a
// file that ends before its pixels do is refused.
TEST(ImageDecoder, AHeaderThatLiesGetsNoMoreThanItDeclared) {
  // Declares 2x2 and carries rows of a far larger image.
  Bytes small_declared = png(512, 512, 512);
  for (int at : {16, 20}) {
    small_declared[at] = 0;
    small_declared[at + 1] = 0;
    small_declared[at + 2] = 0;
    small_declared[at + 3] = 2;
  }
  // The chunk's check no longer fits its data: mend it.
  {
    std::uint32_t crc = crc32(small_declared.data() + 12, 17);
    for (int i = 0; i < 4; ++i) small_declared[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  }
  auto lied = decode(small_declared);
  ASSERT_TRUE(lied.image) << lied.image.error().message;
  EXPECT_EQ(lied.image->width, 2u);
  EXPECT_EQ(lied.image->height, 2u);
  if (allocations_seen()) {
    EXPECT_LT(lied.peak_bytes, kSlack) << "bytes held at once";
  }

  auto truncated = decode(png(512, 512, 2));
  ASSERT_FALSE(truncated.image);
  EXPECT_TRUE(truncated.image.error().message.starts_with("could not decode image: ")) << truncated.image.error().message;

  // An icon whose directory says 32x32 and whose picture says 2048x2048 is
  // asked for at the picture's size, which is what decoding would hold.
  GdkPixbuf* p = picture(32, 32, true);
  Bytes icon = save(p, "ico");
  g_object_unref(p);
  const std::size_t picture_at = icon[18] | icon[19] << 8 | icon[20] << 16 | std::size_t(icon[21]) << 24;
  for (std::size_t i = 0; i < 8; ++i) icon[picture_at + 4 + i] = 0;
  icon[picture_at + 5] = 0x08;   // width 2048
  icon[picture_at + 9] = 0x10;   // height 4096: the picture and its mask
  auto big = decode(icon, "no room");
  ASSERT_FALSE(big.image);
  EXPECT_EQ(big.image.error().message, "no room");
  EXPECT_EQ(big.asked, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{2048, 2048}}));
  if (allocations_seen()) {
    EXPECT_LT(big.peak_bytes, kSlack) << "bytes held at once";
  }
}

}  // namespace
