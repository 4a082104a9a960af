/*
 * Reads typed values out of a command call's JSON arguments, each reader turning a missing key or
 * a value of the wrong kind into the page's error text built by missing() or wrong_type(). Every
 * reader looks its key up through find(), so an arguments value that is not an object, an absent
 * key and a JSON null all count as absent. Required readers then fail, and the optional ones give
 * nothing or their fallback.
 */
#pragma once

// Reading the arguments of a command call, for the shell's plugins and the
// application's own commands alike. Errors are the texts the page gets.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvel/shell/error.hpp"

namespace korvel_shell::args {

// For command "open" and key "path" this gives "invalid args `path` for command `open`: command
// open missing required key path".
inline std::string missing(std::string_view command, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: command " +
         std::string(command) + " missing required key " + std::string(key);
}

inline std::string wrong_type(std::string_view command, std::string_view key, std::string_view expected) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: expected " +
         std::string(expected);
}

// Treating null as absent means that a required key sent as null fails as missing, while an
// optional one takes its default.
inline const nlohmann::json* find(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

inline Result<std::string> string(const nlohmann::json& args, std::string_view command, std::string_view key) {
  const auto* v = find(args, key);
  if (v == nullptr) return fail(missing(command, key));
  if (!v->is_string()) return fail(wrong_type(command, key, "a string"));
  return v->get<std::string>();
}

inline Result<std::optional<std::string>> opt_string(const nlohmann::json& args, std::string_view command,
                                                     std::string_view key) {
  const auto* v = find(args, key);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return fail(wrong_type(command, key, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

// A value above `max` is reported as the wrong type, not as out of range. A negative or fractional
// number fails the unsigned check.
inline Result<std::uint64_t> uint(const nlohmann::json& args, std::string_view command, std::string_view key,
                                  std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
  const auto* v = find(args, key);
  if (v == nullptr) return fail(missing(command, key));
  // The short-circuit reads the value as unsigned only after it is known to be unsigned.
  if (!v->is_number_unsigned() || v->get<std::uint64_t>() > max) {
    return fail(wrong_type(command, key, "an unsigned integer"));
  }
  return v->get<std::uint64_t>();
}

inline Result<std::int64_t> integer(const nlohmann::json& args, std::string_view command, std::string_view key) {
  const auto* v = find(args, key);
  if (v == nullptr) return fail(missing(command, key));
  if (!v->is_number_integer()) return fail(wrong_type(command, key, "an integer"));
  return v->get<std::int64_t>();
}

inline Result<double> number(const nlohmann::json& args, std::string_view command, std::string_view key) {
  const auto* v = find(args, key);
  if (v == nullptr) return fail(missing(command, key));
  if (!v->is_number()) return fail(wrong_type(command, key, "a number"));
  return v->get<double>();
}

// A number from `min` to `max`, both included: what the page gives is
// checked before it becomes an integer or a duration.
inline Result<double> number_in(const nlohmann::json& args, std::string_view command, std::string_view key,
                                double min, double max) {
  auto v = number(args, command, key);
  if (!v) return v;
  // Written as a negation so that a NaN, which compares false both ways, is refused as well.
  if (!(*v >= min && *v <= max)) {
    // std::to_string writes six decimals: 10.0 becomes "10.000000", whose digits after the dot are
    // all zeros, so it is cut to "10". 0.5 stays "0.500000".
    auto text = [](double d) {
      std::string s = std::to_string(d);
      // Whole bounds read as integers.
      if (auto dot = s.find('.'); dot != std::string::npos && s.find_first_not_of('0', dot + 1) == std::string::npos) {
        s.erase(dot);
      }
      return s;
    };
    return fail(wrong_type(command, key, "a number from " + text(min) + " to " + text(max)));
  }
  return v;
}

// The fallback is used only when the key is absent or null. A present value that is not a boolean
// still fails.
inline Result<bool> opt_bool(const nlohmann::json& args, std::string_view command, std::string_view key,
                             bool fallback) {
  const auto* v = find(args, key);
  if (v == nullptr) return fallback;
  if (!v->is_boolean()) return fail(wrong_type(command, key, "a boolean"));
  return v->get<bool>();
}

}  // namespace korvel_shell::args
