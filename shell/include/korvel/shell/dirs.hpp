#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "korvel/shell/error.hpp"

namespace korvel_shell::dirs {

// The base directories a page may name by number (path and fs commands).
enum class BaseDirectory : std::uint32_t {
  Audio = 1,
  Cache,
  Config,
  Data,
  LocalData,
  Document,
  Download,
  Picture,
  Public,
  Video,
  Resource,
  Temp,
  AppConfig,
  AppData,
  AppLocalData,
  AppCache,
  AppLog,
  Desktop,
  Executable,
  Font,
  Home,
  Runtime,
  Template,
};

// The directory on this desktop (XDG base and user directories), or an error
// when the desktop has none of that kind.
Result<std::filesystem::path> resolve(BaseDirectory kind, std::string_view identifier);
Result<std::filesystem::path> resolve(std::uint64_t kind, std::string_view identifier);

}  // namespace korvel_shell::dirs
