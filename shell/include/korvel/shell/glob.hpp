#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace korvel_shell {

// A glob pattern over labels: "*" any run of characters, "?" one character,
// "[abc]" / "[a-z]" / "[!a-z]" a class, "\x" the character x literally.
class GlobPattern {
 public:
  static std::expected<GlobPattern, std::string> parse(std::string_view pattern);
  [[nodiscard]] bool matches(std::string_view text) const;
  [[nodiscard]] const std::string& text() const { return pattern_; }

 private:
  explicit GlobPattern(std::string pattern) : pattern_(std::move(pattern)) {}
  std::string pattern_;
};

}  // namespace korvel_shell
