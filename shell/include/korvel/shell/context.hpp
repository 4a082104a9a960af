#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvel/shell/asset_resolver.hpp"
#include "korvel/shell/authority.hpp"
#include "korvel/shell/window_settings.hpp"

namespace korvel_shell {

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
};

// RGBA pixels, 4 bytes a pixel, row after row; referenced, never copied.
struct IconRef {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Where the application's own pages live: "<scheme>://<host>". The shell
// serves its assets there and lets only pages of that origin reach the
// bridge; which origin it is belongs to the application, not to the shell.
struct PageOrigin {
  std::string scheme;  // lower case, e.g. "app"
  std::string host;    // lower case, e.g. "localhost"
};

// Everything the shell must know about the application, fixed at start-up.
struct Context {
  std::string product_name;
  std::string version;
  // Reverse-DNS identifier; names the data directory and the single-instance
  // socket.
  std::string identifier;
  PageOrigin page_origin;
  std::vector<WindowSettings> windows;
  std::map<std::string, nlohmann::json> plugin_settings;
  std::shared_ptr<const CommandAuthority> authority;
  std::shared_ptr<const AssetResolver> assets;
  PackageInfo package;
  std::optional<IconRef> default_window_icon;
};

}  // namespace korvel_shell
