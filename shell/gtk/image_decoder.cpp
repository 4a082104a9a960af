#include "image_decoder.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "image_header.hpp"

namespace korvel_shell::gtk {
namespace {

using Bytes = std::span<const std::uint8_t>;

Result<plugins::RgbaImage> could_not_decode(std::string_view why) {
  return fail("could not decode image: " + std::string(why));
}

// The answer's pixels, zeroed, made only once the image is admitted.
plugins::RgbaImage blank_answer(const ImageHeader& header) {
  plugins::RgbaImage out;
  out.width = header.width;
  out.height = header.height;
  out.rgba.resize(std::size_t(header.width) * header.height * 4);
  return out;
}

// ---- PNG: rows decoded straight into the answer ----

struct PngInput {
  Bytes data;
  std::size_t at = 0;
  char error[200] = {};
};

void png_read_input(png_structp png, png_bytep out, std::size_t n) {
  auto& in = *static_cast<PngInput*>(png_get_io_ptr(png));
  if (n > in.data.size() - in.at) png_error(png, "the image data ends early");
  std::memcpy(out, in.data.data() + in.at, n);
  in.at += n;
}

[[noreturn]] void png_failed(png_structp png, png_const_charp message) {
  auto& in = *static_cast<PngInput*>(png_get_error_ptr(png));
  std::snprintf(in.error, sizeof in.error, "%s", message);
  png_longjmp(png, 1);
}

void png_warned(png_structp, png_const_charp) {}

// Whatever its colour type and depth, each row comes out as 8-bit RGBA (a
// 16-bit channel keeps its high byte, as the toolkit's loader does).
void png_ask_for_rgba(png_structp png, png_infop info) {
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
}

// Runs between setjmp and the end: nothing here may own memory, since an
// error leaves it by longjmp.
bool png_decode_rows(png_structp png, png_infop info, PngInput& in, png_bytepp rows, std::uint32_t width,
                     std::uint32_t height) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &in, png_read_input);
  // Declared and decoded sizes are one: nothing larger than what was admitted.
  png_set_user_limits(png, width, height);
  // Text and colour-profile chunks are read before the pixels; none gets
  // more than this, however much it claims to inflate to.
  png_set_chunk_malloc_max(png, std::size_t(1) << 20);
  png_read_info(png, info);
  png_ask_for_rgba(png, info);
  if (png_get_image_width(png, info) != width || png_get_image_height(png, info) != height ||
      png_get_rowbytes(png, info) != std::size_t(width) * 4) {
    std::snprintf(in.error, sizeof in.error, "%s", "the image data does not match its header");
    return false;
  }
  // What follows the last row (text, the end chunk) is not read: nothing
  // there changes the picture.
  png_read_image(png, rows);
  return true;
}

Result<plugins::RgbaImage> decode_png(const ImageHeader& header, const plugins::ImageAdmission& admit) {
  if (auto r = admit(header.width, header.height, 0); !r) return std::unexpected(r.error());
  plugins::RgbaImage out = blank_answer(header);
  std::vector<png_bytep> rows(header.height);
  for (std::uint32_t y = 0; y < header.height; ++y) rows[y] = out.rgba.data() + std::size_t(y) * header.width * 4;
  PngInput in{header.data};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &in, png_failed, png_warned);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return could_not_decode("out of memory");
  }
  const bool decoded = png_decode_rows(png, info, in, rows.data(), header.width, header.height);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!decoded) return could_not_decode(in.error);
  return out;
}

// ---- JPEG: scanlines decoded straight into the answer ----

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void jpeg_failed(j_common_ptr jpeg) {
  auto* errors = reinterpret_cast<JpegErrors*>(jpeg->err);
  (*jpeg->err->format_message)(jpeg, errors->text);
  std::longjmp(errors->jump, 1);
}

// Damaged data is decoded as far as it goes, as photographs often carry some;
// data that ends before the picture does is refused.
void jpeg_noted(j_common_ptr jpeg, int level) {
  if (level < 0 && jpeg->err->msg_code == JWRN_JPEG_EOF) jpeg_failed(jpeg);
}

// What the library keeps besides the answer: a progressive image is
// gathered whole, as coefficients, before any row comes out.
std::uint64_t jpeg_working_bytes(const jpeg_decompress_struct& jpeg) {
  if (!jpeg.progressive_mode && !jpeg.buffered_image) return 0;
  std::uint64_t blocks = 0;
  for (int c = 0; c < jpeg.num_components; ++c) {
    const jpeg_component_info& component = jpeg.comp_info[c];
    auto round_up = [](std::uint64_t n, std::uint64_t to) { return (n + to - 1) / to * to; };
    blocks += round_up(component.width_in_blocks, std::uint64_t(component.h_samp_factor)) *
              round_up(component.height_in_blocks, std::uint64_t(component.v_samp_factor));
  }
  return blocks * sizeof(JBLOCK);
}

// Four-colour images come out as CMYK; Adobe's files store it inverted.
void cmyk_to_rgba(const JSAMPLE* cmyk, std::uint8_t* rgba, std::uint32_t width, bool inverted) {
  for (std::uint32_t x = 0; x < width; ++x, cmyk += 4, rgba += 4) {
    const unsigned k = inverted ? cmyk[3] : 255u - cmyk[3];
    for (int i = 0; i < 3; ++i) {
      rgba[i] = static_cast<std::uint8_t>((inverted ? cmyk[i] : 255u - cmyk[i]) * k / 255u);
    }
    rgba[3] = 255;
  }
}

// Between setjmp and the end nothing may own memory (see png_decode_rows):
// the answer and the row for four-colour images are made by the caller,
// after `admit` answered, which is called from here.
struct JpegJob {
  Bytes data;
  const plugins::ImageAdmission* admit;
  const ImageHeader* header;
  std::optional<ShellError>* refused;
  plugins::RgbaImage* out;
  std::vector<JSAMPLE>* cmyk_row;
};

enum class JpegStep { Decoded, Refused, Failed };

JpegStep jpeg_decode_rows(jpeg_decompress_struct& jpeg, JpegErrors& errors, const JpegJob& job) {
  if (setjmp(errors.jump)) return JpegStep::Failed;
  jpeg_create_decompress(&jpeg);
  jpeg_mem_src(&jpeg, job.data.data(), static_cast<unsigned long>(job.data.size()));
  jpeg_read_header(&jpeg, TRUE);
  const bool four_colours = jpeg.jpeg_color_space == JCS_CMYK || jpeg.jpeg_color_space == JCS_YCCK;
  jpeg.out_color_space = four_colours ? JCS_CMYK : JCS_EXT_RGBA;
  const std::uint64_t working = jpeg_working_bytes(jpeg);
  if (auto r = (*job.admit)(job.header->width, job.header->height, working); !r) {
    *job.refused = r.error();
    return JpegStep::Refused;
  }
  // The library itself keeps to what was admitted, with room for its rows.
  jpeg.mem->max_memory_to_use = static_cast<long>(working + (std::uint64_t(4) << 20));
  *job.out = blank_answer(*job.header);
  if (four_colours) job.cmyk_row->resize(std::size_t(job.header->width) * 4);
  jpeg_start_decompress(&jpeg);
  if (jpeg.output_width != job.header->width || jpeg.output_height != job.header->height) {
    std::snprintf(errors.text, sizeof errors.text, "%s", "the image data does not match its header");
    return JpegStep::Failed;
  }
  while (jpeg.output_scanline < jpeg.output_height) {
    std::uint8_t* row = job.out->rgba.data() + std::size_t(jpeg.output_scanline) * job.header->width * 4;
    JSAMPROW target = four_colours ? job.cmyk_row->data() : row;
    jpeg_read_scanlines(&jpeg, &target, 1);
    if (four_colours) cmyk_to_rgba(job.cmyk_row->data(), row, job.header->width, jpeg.saw_Adobe_marker != 0);
  }
  return JpegStep::Decoded;
}

Result<plugins::RgbaImage> decode_jpeg(const ImageHeader& header, const plugins::ImageAdmission& admit) {
  jpeg_decompress_struct jpeg{};
  JpegErrors errors{};
  jpeg.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_failed;
  errors.manager.emit_message = jpeg_noted;
  std::optional<ShellError> refused;
  plugins::RgbaImage out;
  std::vector<JSAMPLE> cmyk_row;
  const JpegStep step = jpeg_decode_rows(jpeg, errors, {header.data, &admit, &header, &refused, &out, &cmyk_row});
  jpeg_destroy_decompress(&jpeg);
  if (step == JpegStep::Refused) return std::unexpected(*refused);
  if (step == JpegStep::Failed) return could_not_decode(errors.text);
  return out;
}

// ---- GIF, BMP and bitmap icons: the toolkit's loaders ----

// The loader is handed only what was admitted: it builds its own buffer of
// the pixels (counted as working bytes), which is copied into the answer.
struct LoaderWatch {
  const ImageHeader* header;
  bool larger_than_admitted = false;
};

// Runs when the loader read the size and before it takes memory for the
// pixels: a size past the admitted one is scaled to nothing, which ends the
// loader there without a buffer of that size.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto& watch = *static_cast<LoaderWatch*>(data);
  if (width >= 0 && height >= 0 && std::uint32_t(width) <= watch.header->width &&
      std::uint32_t(height) <= watch.header->height) {
    return;
  }
  watch.larger_than_admitted = true;
  gdk_pixbuf_loader_set_size(loader, 0, 0);
}

// The chosen bitmap of an icon as an icon of its own, so that the loader
// decodes that one and no other.
std::vector<std::uint8_t> icon_of_one(Bytes bitmap, const ImageHeader& header) {
  std::vector<std::uint8_t> out = {0, 0, 1, 0, 1, 0};
  auto le32 = [&](std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  };
  out.push_back(static_cast<std::uint8_t>(header.width >= 256 ? 0 : header.width));
  out.push_back(static_cast<std::uint8_t>(header.height >= 256 ? 0 : header.height));
  out.insert(out.end(), {0, 0, 1, 0});
  // The depth, as the bitmap's header has it.
  out.push_back(bitmap.size() > 15 ? bitmap[14] : 32);
  out.push_back(bitmap.size() > 15 ? bitmap[15] : 0);
  le32(static_cast<std::uint32_t>(bitmap.size()));
  le32(22);
  out.insert(out.end(), bitmap.begin(), bitmap.end());
  return out;
}

void copy_as_rgba(const GdkPixbuf* pixbuf, plugins::RgbaImage& out) {
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const guint8* from = pixels + std::size_t(y) * stride;
    std::uint8_t* to = out.rgba.data() + std::size_t(y) * out.width * 4;
    if (channels == 4) {
      std::memcpy(to, from, std::size_t(out.width) * 4);
      continue;
    }
    for (std::uint32_t x = 0; x < out.width; ++x, from += channels, to += 4) {
      to[0] = from[0];
      to[1] = from[1];
      to[2] = from[2];
      to[3] = 255;
    }
  }
}

Result<plugins::RgbaImage> decode_with_loader(const ImageHeader& header, const plugins::ImageAdmission& admit) {
  // The loader's own buffer of the pixels; a GIF's loader keeps the frame
  // and the picture it composes of it.
  const std::uint64_t pixels = std::uint64_t(header.width) * header.height;
  const std::uint64_t working = header.format == ImageFormat::Gif ? pixels * 5 : pixels * 4;
  if (auto r = admit(header.width, header.height, working); !r) return std::unexpected(r.error());
  const char* type = header.format == ImageFormat::Gif ? "gif" : header.format == ImageFormat::Bmp ? "bmp" : "ico";
  std::vector<std::uint8_t> input;
  if (header.format == ImageFormat::Ico) input = icon_of_one(header.data, header);
  if (header.format == ImageFormat::Gif) {
    input.assign(header.data.begin(), header.data.end());
    input.push_back(0x3b);  // the trailer, where the second frame began
  }
  const Bytes fed = input.empty() ? header.data : Bytes(input);
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &error);
  if (loader == nullptr) {
    std::string text = error != nullptr ? error->message : type;
    if (error != nullptr) g_error_free(error);
    return could_not_decode(text);
  }
  LoaderWatch watch{&header};
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &watch);
  bool loaded = gdk_pixbuf_loader_write(loader, fed.data(), fed.size(), &error) != FALSE;
  loaded = gdk_pixbuf_loader_close(loader, loaded ? &error : nullptr) != FALSE && loaded;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  Result<plugins::RgbaImage> out = std::unexpected(ShellError{});
  if (watch.larger_than_admitted) {
    out = could_not_decode("the image data is larger than its header says");
  } else if (!loaded || pixbuf == nullptr) {
    out = could_not_decode(error != nullptr ? error->message : "no pixels");
  } else {
    ImageHeader decoded = header;
    decoded.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
    decoded.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
    out = blank_answer(decoded);
    copy_as_rgba(pixbuf, *out);
  }
  if (error != nullptr) g_error_free(error);
  g_object_unref(loader);
  return out;
}

}  // namespace

Result<plugins::RgbaImage> decode_image(const std::vector<std::uint8_t>& encoded, const plugins::ImageAdmission& admit) {
  auto header = read_image_header(encoded);
  if (!header) return std::unexpected(header.error());
  switch (header->format) {
    case ImageFormat::Png: return decode_png(*header, admit);
    case ImageFormat::Jpeg: return decode_jpeg(*header, admit);
    case ImageFormat::Gif:
    case ImageFormat::Bmp:
    case ImageFormat::Ico: return decode_with_loader(*header, admit);
  }
  return could_not_decode("unknown image format");
}

}  // namespace korvel_shell::gtk
