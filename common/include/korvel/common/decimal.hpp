#pragma once

// Numbers as the kernel and our own files print them.

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace korvel_common {

// The whole of `digits` as a number in `base`; none for an empty text, a sign
// (from_chars takes none for unsigned types, and "+" for none), trailing bytes
// or an overflow.
template <class T>
std::optional<T> parse_number(std::string_view digits, int base = 10) {
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace korvel_common
