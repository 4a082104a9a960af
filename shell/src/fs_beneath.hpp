#pragma once

// Opening a path below a directory descriptor in one step that cannot leave
// it, whatever another process does to the tree meanwhile: checking a path
// and then opening it again by name can be raced by swapping a directory for
// a symbolic link in between.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "korvel/common/fd.hpp"
#include "korvel/shell/error.hpp"
#include "korvel/shell/fs_scope.hpp"

namespace korvel_shell::fs_scope {

using UniqueFd = korvel_common::Fd;

// How the walk is done: by the kernel (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_MAGICLINKS), or one component at a time with O_NOFOLLOW, for
// kernels without openat2. `Kernel` falls back to the component walk by
// itself when the kernel lacks openat2 or refuses an absolute link.
enum class Walk { Kernel, Components };

// Opens `relative` (lexically normal, no leading "/") below `root_fd` with
// the open flags `flags` (O_PATH, O_RDONLY, O_DIRECTORY, ...), following
// symbolic links only while they stay below the root; an absolute link is
// followed when it names a place below `root_path`, the path the root
// descriptor was opened from. The error is an errno value (EXDEV for a
// path that would leave the root).
std::expected<UniqueFd, int> open_beneath(int root_fd, const std::filesystem::path& root_path,
                                          const std::filesystem::path& relative, int flags, Walk walk = Walk::Kernel);

// The most one read hands the page: 1 MiB. The file is read on the task pool,
// but its reply is handed to the page on the event loop, in time that grows
// with its length (bench/loop_gap_bench.cpp): 1 MiB of text is what fits the
// loop's budget of about 50 ms; the product home holds small text files.
inline constexpr std::size_t kMaxReadBytes = std::size_t{1} << 20;

// Reads what is left of `fd`, but no more than `limit` bytes: a file that
// goes on past the limit gives EFBIG, whatever its size said beforehand.
// `expected` is the size the file said it had, room made ahead for it.
std::expected<std::string, int> read_at_most(int fd, std::size_t limit, std::size_t expected = 0);

// The four file-system commands ("exists", "read_dir", "read_text_file",
// "stat") on `requested`, inside `scope`; every one reads through a
// descriptor opened below the scope's root.
Result<nlohmann::ordered_json> perform(const Scope& scope, std::string_view command,
                                       const std::filesystem::path& requested, Walk walk = Walk::Kernel);

}  // namespace korvel_shell::fs_scope
