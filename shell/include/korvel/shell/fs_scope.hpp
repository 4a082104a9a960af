#pragma once

// Where the file-system commands may reach: glob patterns over absolute paths
// ("**" any depth, "*" within one name), checked on the path as given and on
// the path with every symbolic link and ".." resolved.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvel/shell/error.hpp"

namespace korvel_shell::fs_scope {

// Whether `path` (absolute, "/"-separated) matches `pattern`. A pattern that
// ends in "/**" also matches the directory itself.
bool glob_path_match(std::string_view pattern, std::string_view path);

// Replaces a leading variable ("$HOME", "$APPDATA", "$TEMP", ...).
Result<std::string> expand(std::string_view pattern, std::string_view identifier);

// The path with its symbolic links resolved as far as it exists, the rest
// appended; `path` must be absolute and lexically normal.
std::filesystem::path resolve_links(const std::filesystem::path& path);

class Scope {
 public:
  // Entries as the permission table gives them: {"path": "..."} or a text.
  static Result<Scope> from_entries(const std::vector<nlohmann::json>& allow, const std::vector<nlohmann::json>& deny,
                                    std::string_view identifier);
  // The normalised, resolved path when it may be used, else
  // "forbidden path: <path>".
  Result<std::filesystem::path> admit(const std::filesystem::path& requested) const;

  // An admitted path split at the directory its allow entry starts from, so
  // that it can be opened below that directory without leaving it.
  struct Rooted {
    std::filesystem::path root;      // links resolved
    std::filesystem::path relative;  // lexically normal, "." for the root itself
  };
  Result<Rooted> admit_rooted(const std::filesystem::path& requested) const;

  // Whether a path the kernel reports for an open file (links resolved) is
  // allowed and not denied.
  [[nodiscard]] bool holds(const std::string& real_path) const;

 private:
  struct Pattern {
    std::string lexical;   // as written, variables expanded
    std::string resolved;  // with the links of its literal prefix resolved
    std::string root_lexical;   // the directory the pattern starts from
    std::string root_resolved;  // the same with its links resolved
  };
  static Pattern make(std::string expanded);
  std::vector<Pattern> allow_;
  std::vector<Pattern> deny_;
};

}  // namespace korvel_shell::fs_scope
