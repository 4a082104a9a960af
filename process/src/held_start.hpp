#pragma once

// Where the first program image of a held child (korvel-held-start) lives.

#include <expected>
#include <filesystem>

#include "korvel/common/io_error.hpp"

namespace korvel_process::held_start {

// The helper for a program whose executable is in `program_dir`: beside it
// (the build tree, and an install that keeps its programs together), or in
// the install's own directory for it, found from the program's directory.
// Fails, naming the helper and both places, when neither holds an executable
// file of that name.
std::expected<std::filesystem::path, korvel_common::IoError> find_beside(const std::filesystem::path& program_dir);

// The helper for this process's own executable.
std::expected<std::filesystem::path, korvel_common::IoError> find();

}  // namespace korvel_process::held_start
