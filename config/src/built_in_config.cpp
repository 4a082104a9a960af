/*
 * Builds the application's compiled-in settings: the main window, the development address, bundle
 * icon paths, plugin options and package details, plus a window icon drawn at compile time.
 * Version and URL strings pass through small strict parsers for semantic versions and absolute
 * URLs, each of which reports a readable error. The make_ functions return those errors.
 * built_in_config and package_details call value() instead, and so throw std::bad_expected_access
 * if a constant fails to parse.
 */
#include "korvel/site_config/built_in_config.hpp"

#include <array>
#include <charconv>

namespace korvel_site_config {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

std::expected<std::uint64_t, std::string> numeric_part(std::string_view part, std::string_view what,
                                                       std::string_view text) {
  // Checks run in order: "" is empty, "1a" is invalid, "01" has a leading zero and anything above
  // 2^64 - 1 is too large. "0" alone is accepted.
  if (part.empty()) return std::unexpected("empty " + std::string(what) + " in version `" + std::string(text) + "`");
  for (char c : part)
    if (!is_digit(c)) return std::unexpected("invalid " + std::string(what) + " in version `" + std::string(text) + "`");
  if (part.size() > 1 && part[0] == '0') {
    return std::unexpected("leading zero in " + std::string(what) + " of version `" + std::string(text) + "`");
  }
  std::uint64_t v = 0;
  // The digits were already checked, so a from_chars failure here can only mean overflow.
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec != std::errc() || ptr != part.data() + part.size()) {
    return std::unexpected(std::string(what) + " too large in version `" + std::string(text) + "`");
  }
  return v;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric pre-release identifiers
// carry no leading zero.
bool valid_identifiers(std::string_view ids, bool numeric_rule) {
  // An empty list is rejected up front, so in "1.2.3-" the pre-release is invalid.
  if (ids.empty()) return false;
  std::size_t start = 0;
  // Using <= lets a trailing dot produce one last empty identifier, so "rc." is rejected rather
  // than passing as "rc".
  while (start <= ids.size()) {
    std::size_t dot = ids.find('.', start);
    std::string_view id = ids.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    bool all_digits = true;
    for (char c : id) {
      if (!is_ident_char(c)) return false;
      all_digits = all_digits && is_digit(c);
    }
    // With numeric_rule set, "rc.01" fails. Build metadata such as "build.01" passes because it is
    // checked without the rule.
    if (numeric_rule && all_digits && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

constexpr std::uint32_t kIconSize = 32;

// Our own mark: a teal rounded square with a white "K".
constexpr std::array<std::uint8_t, kIconSize * kIconSize * 4> make_icon() {
  // Zero-initialised, so any pixel skipped below keeps alpha 0 and stays transparent.
  std::array<std::uint8_t, kIconSize * kIconSize * 4> px{};
  auto abs = [](int v) { return v < 0 ? -v : v; };
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Pixels are RGBA in row-major order, four bytes each: pixel (x 3, y 1) starts at byte (1 *
      // 32 + 3) * 4 = 140.
      std::size_t i = static_cast<std::size_t>(y * 32 + x) * 4;
      // Rounded corners of radius 6.
      int cx = x < 6 ? 6 - x : (x > 25 ? x - 25 : 0);
      // cx and cy measure how far a pixel lies outside the inner square spanning 6 to 25. For (0,
      // 0) they are 6 and 6, and 72 > 36 leaves it clear; (2, 5) gives 16 + 1 = 17 and is drawn.
      int cy = y < 6 ? 6 - y : (y > 25 ? y - 25 : 0);
      if (cx * cx + cy * cy > 36) continue;  // transparent
      bool stem = x >= 9 && x <= 12 && y >= 6 && y <= 25;
      // Each diagonal keeps pixels within one step of its line, so strokes are three pixels wide.
      // The upper one reaches x 12 at row 16 and the lower one starts there at row 15, so both
      // join the stem.
      bool upper = y <= 16 && x >= 12 && x <= 24 && abs((x - 12) - (16 - y)) <= 1;
      bool lower = y >= 15 && x >= 12 && x <= 24 && abs((x - 12) - (y - 15)) <= 1;
      if (stem || upper || lower) {
        px[i] = 0xf1, px[i + 1] = 0xfa, px[i + 2] = 0xee;
      } else {
        // The background channels shift by one per row, giving a vertical gradient.
        px[i] = static_cast<std::uint8_t>(0x1d + y), px[i + 1] = static_cast<std::uint8_t>(0x80 + y),
        px[i + 2] = static_cast<std::uint8_t>(0x8f - y);
      }
      px[i + 3] = 0xff;
    }
  }
  return px;
}

// Computed once at compile time, so window_icon only copies constant data.
constexpr auto kIconPixels = make_icon();

}  // namespace

std::string ParsedUrl::text() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out + path;
}

std::expected<ParsedUrl, std::string> parse_url(std::string_view text) {
  std::size_t sep = text.find("://");
  // A separator at position 0, as in "://x", leaves no scheme and is rejected like a missing
  // separator.
  if (sep == std::string_view::npos || sep == 0) return std::unexpected("relative URL without a base");
  ParsedUrl url;
  for (char c : text.substr(0, sep)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '+' || c == '-' || c == '.';
    if (!ok) return std::unexpected("invalid scheme in `" + std::string(text) + "`");
    url.scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  std::string_view rest = text.substr(sep + 3);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // A URL with no path gets "/". The path keeps its case, while the scheme and host are lowered.
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // The last colon of the authority splits off the port: "localhost:1450" gives host "localhost"
  // and port 1450. "h:" and "h:70000" are both rejected.
  std::size_t colon = authority.rfind(':');
  std::string_view host = authority;
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    unsigned v = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || v > 65535) {
      return std::unexpected("invalid port number in `" + std::string(text) + "`");
    }
    url.port = static_cast<std::uint16_t>(v);
  }
  if (host.empty()) return std::unexpected("empty host in `" + std::string(text) + "`");
  for (char c : host) url.host.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  return url;
}

std::string SemanticVersion::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  std::string_view core = text;
  SemanticVersion v;
  // Build metadata is split off first, so its hyphens are not taken for the pre-release marker.
  // "1.2.3-rc.1+build-5" yields build "build-5", pre-release "rc.1" and core "1.2.3".
  if (std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::unexpected("invalid build metadata in `" + std::string(text) + "`");
    core = core.substr(0, plus);
  }
  if (std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre_release, true)) {
      return std::unexpected("invalid pre-release in `" + std::string(text) + "`");
    }
    core = core.substr(0, dash);
  }
  std::size_t d1 = core.find('.');
  std::size_t d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos) {
    return std::unexpected("version `" + std::string(text) + "` is not major.minor.patch");
  }
  auto major = numeric_part(core.substr(0, d1), "major", text);
  if (!major) return std::unexpected(major.error());
  auto minor = numeric_part(core.substr(d1 + 1, d2 - d1 - 1), "minor", text);
  if (!minor) return std::unexpected(minor.error());
  auto patch = numeric_part(core.substr(d2 + 1), "patch", text);
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

const korvel_shell::WindowSettings* BuiltInConfig::window(std::string_view label) const {
  // Returns a pointer into windows, which stays valid only while that vector is not changed.
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

korvel_shell::WindowSettings main_window_settings() {
  korvel_shell::WindowSettings w;
  w.label = std::string(kMainWindow);
  w.page = "index.html";
  w.title = std::string(kProductName);
  w.width = 1280.0;
  w.height = 800.0;
  w.create = true;
  // Shown only after its first fit to the monitor, which also places it.
  w.visible = false;
  w.center = false;
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.fullscreen = w.maximized = false;
  w.focus = w.focusable = true;
  w.decorations = w.shadow = true;
  w.title_bar_visible = true;
  w.transparent = false;
  w.drag_drop = true;
  w.allow_link_preview = true;
  w.always_on_top = w.always_on_bottom = w.visible_on_all_workspaces = w.content_protected = false;
  w.skip_taskbar = w.accept_first_mouse = w.incognito = w.zoom_hotkeys = w.browser_extensions = false;
  w.use_https_scheme = w.javascript_disabled = w.input_accessory_view_disabled = false;
  return w;
}

PluginSettings plugin_settings() {
  nlohmann::json desktop;
  // Produces {"deep-link": {"desktop": {"schemes": [kDeepLinkScheme]}}}.
  desktop["schemes"] = nlohmann::json::array({std::string(kDeepLinkScheme)});
  nlohmann::json deep_link;
  deep_link["desktop"] = desktop;
  PluginSettings plugins;
  plugins["deep-link"] = deep_link;
  return plugins;
}

std::expected<BuiltInConfig, std::string> make_built_in_config() {
  BuiltInConfig c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  c.windows.push_back(main_window_settings());
  auto dev = parse_url("http://localhost:1450/");
  if (!dev) return std::unexpected("the development address does not parse: " + dev.error());
  c.development_url = *dev;
  c.frontend_dist = "../dist";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  c.plugins = plugin_settings();
  return c;
}

std::expected<PackageDetails, std::string> make_package_details() {
  // The version is stored in parsed form, so a malformed constant surfaces here as an error rather
  // than later.
  auto version = parse_semantic_version(kVersion);
  if (!version) return std::unexpected("the package version does not parse: " + version.error());
  return PackageDetails{std::string(kProductName), *version, "", "", std::string(kPackageName)};
}

BuiltInConfig built_in_config() { return make_built_in_config().value(); }
PackageDetails package_details() { return make_package_details().value(); }

WindowIcon window_icon() { return WindowIcon{kIconPixels, kIconSize, kIconSize}; }

}  // namespace korvel_site_config
