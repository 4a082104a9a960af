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
#endif

namespace {

using korvel_shell::Result;
using korvel_shell::plugins::ImageAdmission;
using korvel_shell::gtk::decode_image;

// The largest single allocation of the process while `recording` is set,
// where the build can tell.
std::atomic<bool> recording{false};
std::atomic<std::size_t> largest{0};

#if defined(__SANITIZE_ADDRESS__)
void note_allocation(const volatile void*, std::size_t size) {
  if (!recording.load(std::memory_order_relaxed)) return;
  std::size_t seen = largest.load(std::memory_order_relaxed);
  while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}
void note_free(const volatile void*) {}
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
  std::size_t largest_allocation = 0;
};

Decoded decode(const std::vector<std::uint8_t>& bytes, std::optional<std::string> refusal = std::nullopt) {
  Decoded out;
  ImageAdmission admit = [&](std::uint64_t w, std::uint64_t h) -> Result<void> {
    out.asked.emplace_back(w, h);
    if (w * h > korvel_shell::plugins::kMaxImagePixels) {
      return korvel_shell::fail(korvel_shell::plugins::too_many_pixels(w, h));
    }
    if (refusal) return korvel_shell::fail(*refusal);
    return {};
  };
  (void)allocations_seen();
  largest = 0;
  recording = true;
  out.image = decode_image(bytes, admit);
  recording = false;
  out.largest_allocation = largest;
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
