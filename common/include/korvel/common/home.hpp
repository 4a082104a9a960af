#pragma once

#include <filesystem>
#include <optional>

namespace korvel_common {

// HOME when it is set and not empty, else the account database's home
// directory for the real user id (when the entry exists and is not empty).
std::optional<std::filesystem::path> home_directory();

}  // namespace korvel_common
