/*
 * Builds IoError values that carry both an error_code and a readable text; OS errors read as
 * strerror text followed by "(os error N)".
 */
#include "korvel/common/io_error.hpp"

#include <cstring>

namespace korvel_common {

IoError IoError::from_errno(int err) {
  return IoError{std::error_code(err, std::generic_category()),
                 std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"};
}

IoError IoError::from_error_code(const std::error_code& ec) {
  // Codes from either OS category go through from_errno, so they get the generic category and the
  // same text.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return from_errno(ec.value());
  }
  return IoError{ec, ec.message()};
}

IoError IoError::custom(std::errc kind, std::string text) {
  return IoError{std::make_error_code(kind), std::move(text)};
}

}  // namespace korvel_common
