#pragma once

// The application's own settings, fixed in code: nothing here is read from a
// file or the environment.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvel/shell/window_settings.hpp"

namespace korvel_site_config {

// A URL split into its parts, as the development address is kept.
struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
  [[nodiscard]] std::string text() const;
  friend bool operator==(const ParsedUrl&, const ParsedUrl&) = default;
};

// "scheme://host[:port][/path]"; a missing path is "/".
std::expected<ParsedUrl, std::string> parse_url(std::string_view text);

// A semantic version (major.minor.patch[-pre-release][+build]).
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // empty: none
  std::string build;        // empty: none
  [[nodiscard]] std::string text() const;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// A plugin's name to its settings.
using PluginSettings = std::map<std::string, nlohmann::json>;

struct BuiltInConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<korvel_shell::WindowSettings> windows;
  std::optional<std::string> content_security_policy;
  // The application has no protocol that serves local files, no tray icon
  // and no updater.
  bool asset_protocol_enabled = false;
  std::optional<std::string> tray_icon;
  std::optional<nlohmann::json> updater;
  ParsedUrl development_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  PluginSettings plugins;

  // The window settings of `label`, or null.
  [[nodiscard]] const korvel_shell::WindowSettings* window(std::string_view label) const;
};

struct PackageDetails {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The default icon of the application's windows: 32 x 32 pixels, RGBA.
struct WindowIcon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

inline constexpr std::string_view kProductName = "Korvel Site";
inline constexpr std::string_view kVersion = "0.1.1";
inline constexpr std::string_view kIdentifier = "site.korvel.desktop";
inline constexpr std::string_view kPackageName = "korvel-site-app";
inline constexpr std::string_view kDeepLinkScheme = "korvel-site";
inline constexpr std::string_view kMainWindow = "main";

// Step by step as the settings are made; every value is a constant. The
// parsed values (the development address, the version) report a failure as
// a value, so that start-up can say what went wrong instead of aborting.
std::expected<BuiltInConfig, std::string> make_built_in_config();
korvel_shell::WindowSettings main_window_settings();
PluginSettings plugin_settings();
std::expected<PackageDetails, std::string> make_package_details();
// The same for callers that take the constants as given (a failure throws).
BuiltInConfig built_in_config();
PackageDetails package_details();
WindowIcon window_icon();

}  // namespace korvel_site_config
