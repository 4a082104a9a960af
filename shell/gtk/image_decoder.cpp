#include "image_decoder.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <optional>

namespace korvel_shell::gtk {
namespace {

// What the loader's header said, and whether the image may be decoded.
struct Admission {
  const plugins::ImageAdmission* admit = nullptr;
  std::optional<ShellError> refused;
};

// Runs when the loader has read the size from the header and before it
// takes memory for the pixels: a refused image is scaled to nothing, which
// ends the loader there without a buffer of the declared size (as the
// loaders' own file-information query does).
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto& admission = *static_cast<Admission*>(data);
  if (admission.refused) return;
  auto r = (*admission.admit)(static_cast<std::uint64_t>(std::max(0, width)),
                              static_cast<std::uint64_t>(std::max(0, height)));
  if (r) return;
  admission.refused = r.error();
  gdk_pixbuf_loader_set_size(loader, 0, 0);
}

}  // namespace

Result<plugins::RgbaImage> decode_image(const std::vector<std::uint8_t>& encoded, const plugins::ImageAdmission& admit) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  Admission admission{&admit, std::nullopt};
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &admission);
  // Fed in small pieces: a loader that went on past a refusal stops getting
  // more after the piece that held the header.
  constexpr std::size_t kPiece = 4096;
  GError* error = nullptr;
  bool written = true;
  for (std::size_t at = 0; written && at < encoded.size() && !admission.refused; at += kPiece) {
    written = gdk_pixbuf_loader_write(loader, encoded.data() + at, std::min(kPiece, encoded.size() - at), &error);
  }
  if (admission.refused) {
    if (error != nullptr) g_error_free(error);
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return std::unexpected(*admission.refused);
  }
  if (!written || !gdk_pixbuf_loader_close(loader, &error)) {
    std::string text = error != nullptr ? error->message : "unknown image format";
    if (error != nullptr) g_error_free(error);
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return fail("could not decode image: " + text);
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pixbuf == nullptr) {
    g_object_unref(loader);
    return fail("could not decode image: no pixels");
  }
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  plugins::RgbaImage out;
  out.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  out.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  out.rgba.reserve(std::size_t(out.width) * out.height * 4);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const guint8* row = pixels + std::size_t(y) * stride;
    out.rgba.insert(out.rgba.end(), row, row + std::size_t(out.width) * 4);
  }
  g_object_unref(rgba);
  g_object_unref(loader);
  return out;
}

}  // namespace korvel_shell::gtk
