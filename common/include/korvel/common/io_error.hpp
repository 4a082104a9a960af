#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace korvel_common {

// An I/O failure as a value: the operating system's error code plus the text
// that reaches logs and the front end.
struct IoError {
  std::error_code code;
  std::string message;

  // "No such file or directory (os error 2)", the way the OS describes errno.
  static IoError from_errno(int err);
  static IoError from_error_code(const std::error_code& ec);
  // An error of our own with a fixed text, e.g. not_found + "home dir not found".
  static IoError custom(std::errc kind, std::string text);

  [[nodiscard]] const std::string& text() const { return message; }
  [[nodiscard]] bool is(std::errc kind) const { return code == std::make_error_condition(kind); }
};

}  // namespace korvel_common
