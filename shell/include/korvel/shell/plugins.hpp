#pragma once

// The plugins an application registers, and the shell's own core facilities.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel/shell/error.hpp"
#include "korvel/shell/plugin.hpp"

namespace korvel_shell::plugins {

// ---- key-value store ("store") ----
// Stores are JSON files under the application's data directory
// ($XDG_DATA_HOME or ~/.local/share, then the identifier).
// A store holds at most `max_store_bytes` (1 MiB unless a test says
// otherwise, the most a file read hands the page), counted as its saved
// file: loading reads no more, a change that would pass it is refused, so no
// read of a store hands the page more.
inline constexpr std::size_t kMaxStoreBytes = std::size_t{1} << 20;
// All open stores together hold at most `max_all_bytes`, counted the same
// way, whatever number of stores the page opens.
inline constexpr std::size_t kMaxAllStoresBytes = std::size_t{64} << 20;
std::unique_ptr<Plugin> store();
std::unique_ptr<Plugin> store(std::filesystem::path data_dir, std::size_t max_store_bytes = kMaxStoreBytes,
                              std::size_t max_all_bytes = kMaxAllStoresBytes);

// ---- opening URLs ("shell") ----
// Opens http, https and mailto URLs with the desktop's handler; anything else
// (paths, other schemes, a chosen program) is refused.
using UrlLauncher = std::function<Result<void>(const std::string& url)>;
std::unique_ptr<Plugin> opener();  // the desktop's default handler (backend)
std::unique_ptr<Plugin> opener(UrlLauncher launcher);
// Nothing when the URL may be opened, else the refusal text.
std::optional<std::string> refuse_url(std::string_view url);

// ---- deep links ("deep-link") ----
std::unique_ptr<Plugin> deep_link();
// The open-URL hook: runs on the event-loop thread with the payload of every
// "deep-link://new-url" event (a JSON array of URL texts).
void on_open_url(App& app, std::function<void(const std::string& payload)> hook);
// The URLs the application was launched with (of its own schemes), if any.
std::optional<std::vector<std::string>> current_deep_links(App& app);
// Whether the deep-link plugin takes this launch argument as one of its URLs.
// A later launch's URLs reach the open-URL hook; whoever handles the rest of
// that launch's arguments skips these, so that one URL is handled once.
bool is_deep_link_argument(App& app, std::string_view argument);

// ---- dialogs ("dialog"), toolkit backend ----
std::unique_ptr<Plugin> dialog();

// ---- file system ("fs") ----
std::unique_ptr<Plugin> fs();

// ---- single instance ----
// Called on a worker thread with the arguments and working directory of each
// later launch.
using SecondInstanceCallback =
    std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;
std::unique_ptr<Plugin> single_instance(SecondInstanceCallback callback);

// ---- the shell's core facilities ----
// Decodes an encoded image (PNG, ICO, ...) to RGBA.
struct RgbaImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// Asked by a decoder with the size an image's header declares, and the bytes
// it will hold besides the answer's pixels while it decodes, before any
// memory is taken for either; an error refuses the image, and the decoder
// then ends with that error.
using ImageAdmission =
    std::function<Result<void>(std::uint64_t width, std::uint64_t height, std::uint64_t working_bytes)>;
using ImageDecoder =
    std::function<Result<RgbaImage>(const std::vector<std::uint8_t>& encoded, const ImageAdmission& admit)>;

// The largest image the shell decodes, in pixels (4096x4096, 64 MiB of
// RGBA data); the admission refuses a larger one on its declared size,
// before a decoder takes the memory.
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t(4096) * 4096;
inline std::string too_many_pixels(std::uint64_t width, std::uint64_t height) {
  return "image of " + std::to_string(width) + "x" + std::to_string(height) + " pixels is larger than the limit of " +
         std::to_string(kMaxImagePixels) + " pixels";
}

// "app", "event", "path", "window", "webview", "image", "resources", and
// "tray", which this shell does not have (every command of it is answered as
// not found). The toolkit backend adds "menu".
// The page's images and icons together hold at most `max_held_image_bytes`
// of decoded RGBA data (256 MiB unless a test says otherwise): four images
// of the largest size. An icon is the image it names, counted once.
inline constexpr std::uint64_t kMaxHeldImageBytes = std::uint64_t(256) << 20;
std::vector<std::unique_ptr<Plugin>> core(ImageDecoder decoder,
                                          std::uint64_t max_held_image_bytes = kMaxHeldImageBytes);

// The version the "plugin:app|shell_version" command reports.
inline constexpr std::string_view kShellVersion = "1.0.0";

}  // namespace korvel_shell::plugins
