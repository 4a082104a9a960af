#pragma once

#include <expected>
#include <string>

namespace korvel_shell {

// A failure of the shell or one of its plugins, as the page and the logs see
// it: one text.
struct ShellError {
  std::string message;
  [[nodiscard]] const std::string& text() const { return message; }
};

template <class T>
using Result = std::expected<T, ShellError>;

inline std::unexpected<ShellError> fail(std::string message) {
  return std::unexpected(ShellError{std::move(message)});
}

}  // namespace korvel_shell
