#pragma once

// Strict decoding of JSON records.
//
// Every record the program reads (session file, manifests, back-end replies,
// install markers) goes through this one decoder, so they all follow the same
// rules:
//   * the input holds exactly one JSON value, optionally surrounded by JSON
//     white space; a NUL byte or a byte-order mark is refused;
//   * a record is an object whose keys are matched exactly; unknown keys are
//     skipped, a known key given twice fails with "duplicate field `k`", a
//     required key that is missing fails with "missing field `k`";
//   * optional fields take null or absence as "no value"; defaulted fields keep
//     the value of the record's default member initialiser when absent;
//   * a record may also be an array of its values in declared order; it may
//     stop early once every required field is covered, otherwise it fails with
//     "invalid length N, expected struct Name with M elements";
//   * integers must be written as integers (no fraction, no exponent) and fit
//     the field's type;
//   * arrays and objects nest at most kMaxDepth levels deep.
//
// A record type R opts in by specialising RecordSpec<R>:
//
//   template <> struct korvel_common::json_record::RecordSpec<Manifest> {
//     static constexpr std::string_view name = "Manifest";
//     static constexpr auto fields = std::make_tuple(
//         required("version", &Manifest::version),
//         optional("sha256", &Manifest::sha256),      // std::optional<T> member
//         defaulted("scopes", &Manifest::scopes));
//   };
//
// The array form's minimum length is, by default, the position of the last
// required field. A record whose peers expect another minimum (optional fields
// that must still be written out in the array form, say) states it:
//
//     static constexpr std::size_t minimum_array_length = 7;

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvel_common::json_record {

using Json = nlohmann::json;

struct DecodeError {
  std::string message;
  [[nodiscard]] const std::string& text() const { return message; }
};

// A parsed document: the value tree plus, for each object, the keys that
// occurred more than once (the tree itself keeps only the last occurrence).
class Document {
 public:
  Document() = default;
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  [[nodiscard]] const Json& root() const { return root_; }
  Json take_root() && { return std::move(root_); }
  [[nodiscard]] bool is_duplicated(const Json& object, const std::string& key) const;

 private:
  friend std::expected<Document, DecodeError> parse(std::string_view text);
  Json root_;
  // Values that a repeated key replaced, kept for as long as duplicates_ may
  // be asked about an address.
  std::vector<Json> replaced_;
  std::unordered_map<const Json::object_t*, std::vector<std::string>> duplicates_;
};

// How deep arrays and objects may nest, counting the outermost one; deeper
// input fails with "nesting deeper than 256 levels".
inline constexpr std::size_t kMaxDepth = 256;

// Parses text strictly (see the rules above).
std::expected<Document, DecodeError> parse(std::string_view text);

// How an unexpected value is named in "invalid type" messages:
// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"abc\"", "sequence", "map".
std::string describe_unexpected(const Json& value);

// ---- field descriptors -------------------------------------------------------

enum class FieldKind { Required, Optional, Defaulted };

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  FieldKind kind;
};

template <class R, class T>
constexpr Field<R, T> required(std::string_view key, T R::*member) {
  return {key, member, FieldKind::Required};
}
template <class R, class T>
constexpr Field<R, std::optional<T>> optional(std::string_view key, std::optional<T> R::*member) {
  return {key, member, FieldKind::Optional};
}
template <class R, class T>
constexpr Field<R, T> defaulted(std::string_view key, T R::*member) {
  return {key, member, FieldKind::Defaulted};
}

template <class R>
struct RecordSpec;  // specialised per record

template <class R>
concept Record = requires {
  { RecordSpec<R>::name } -> std::convertible_to<std::string_view>;
  RecordSpec<R>::fields;
};

// ---- value decoding -----------------------------------------------------------

template <class T>
struct ValueDecoder;  // decode(const Json&, const Document&) -> expected<T, DecodeError>

template <class T>
std::expected<T, DecodeError> decode_value(const Json& value, const Document& doc) {
  return ValueDecoder<T>::decode(value, doc);
}

namespace detail {

inline DecodeError invalid_type(const Json& value, std::string_view expected) {
  return DecodeError{"invalid type: " + describe_unexpected(value) + ", expected " +
                     std::string(expected)};
}

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

}  // namespace detail

template <>
struct ValueDecoder<std::string> {
  static std::expected<std::string, DecodeError> decode(const Json& v, const Document&) {
    if (!v.is_string()) return std::unexpected(detail::invalid_type(v, "a string"));
    return v.get<std::string>();
  }
};

template <>
struct ValueDecoder<bool> {
  static std::expected<bool, DecodeError> decode(const Json& v, const Document&) {
    if (!v.is_boolean()) return std::unexpected(detail::invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct ValueDecoder<T> {
  static std::expected<T, DecodeError> decode(const Json& v, const Document&) {
    constexpr auto name = detail::integer_name<T>();
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(DecodeError{"invalid value: integer `" + std::to_string(u) +
                                           "`, expected " + std::string(name)});
      }
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0) {
          return std::unexpected(DecodeError{"invalid value: integer `" + std::to_string(i) +
                                             "`, expected " + std::string(name)});
        }
      }
      if (std::cmp_less(i, std::numeric_limits<T>::min()) ||
          std::cmp_greater(i, std::numeric_limits<T>::max())) {
        return std::unexpected(DecodeError{"invalid value: integer `" + std::to_string(i) +
                                           "`, expected " + std::string(name)});
      }
      return static_cast<T>(i);
    }
    return std::unexpected(detail::invalid_type(v, name));
  }
};

template <>
struct ValueDecoder<double> {
  static std::expected<double, DecodeError> decode(const Json& v, const Document&) {
    if (!v.is_number()) return std::unexpected(detail::invalid_type(v, "f64"));
    return v.get<double>();
  }
};

// Any JSON value, null included.
template <>
struct ValueDecoder<Json> {
  static std::expected<Json, DecodeError> decode(const Json& v, const Document&) { return v; }
};

template <class T>
struct ValueDecoder<std::vector<T>> {
  static std::expected<std::vector<T>, DecodeError> decode(const Json& v, const Document& doc) {
    if (!v.is_array()) return std::unexpected(detail::invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto decoded = decode_value<T>(item, doc);
      if (!decoded) return std::unexpected(decoded.error());
      out.push_back(std::move(*decoded));
    }
    return out;
  }
};

// A map of text keys; a key given twice fails like a record field would.
template <class T>
struct ValueDecoder<std::map<std::string, T>> {
  static std::expected<std::map<std::string, T>, DecodeError> decode(const Json& v,
                                                                     const Document& doc) {
    if (!v.is_object()) return std::unexpected(detail::invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (const auto& [key, item] : v.items()) {
      if (doc.is_duplicated(v, key)) return std::unexpected(DecodeError{"duplicate field `" + key + "`"});
      auto decoded = decode_value<T>(item, doc);
      if (!decoded) return std::unexpected(decoded.error());
      out.emplace(key, std::move(*decoded));
    }
    return out;
  }
};

// ---- records ------------------------------------------------------------------

namespace detail {

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(RecordSpec<R>::fields)>>;
}

template <class R>
concept HasMinimumArrayLength = requires {
  { RecordSpec<R>::minimum_array_length } -> std::convertible_to<std::size_t>;
};

// The array form may stop after the last required field, unless the record
// names its own minimum.
template <class R>
constexpr std::size_t minimum_array_length() {
  if constexpr (HasMinimumArrayLength<R>) {
    static_assert(RecordSpec<R>::minimum_array_length <= field_count<R>());
    return RecordSpec<R>::minimum_array_length;
  } else {
    std::size_t minimum = 0;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... field) {
          ((++index, minimum = field.kind == FieldKind::Required ? index : minimum), ...);
        },
        RecordSpec<R>::fields);
    return minimum;
  }
}

template <class R>
std::string record_description() {
  return "struct " + std::string(RecordSpec<R>::name) + " with " +
         std::to_string(field_count<R>()) + " elements";
}

template <class R, class M>
std::expected<void, DecodeError> assign_present(R& record, const Field<R, M>& field,
                                                const Json& value, const Document& doc) {
  if constexpr (is_optional_v<M>) {
    using Inner = typename M::value_type;
    if (value.is_null()) {
      record.*(field.member) = std::nullopt;
      return {};
    }
    auto decoded = decode_value<Inner>(value, doc);
    if (!decoded) return std::unexpected(decoded.error());
    record.*(field.member) = std::move(*decoded);
    return {};
  } else {
    auto decoded = decode_value<M>(value, doc);
    if (!decoded) return std::unexpected(decoded.error());
    record.*(field.member) = std::move(*decoded);
    return {};
  }
}

template <class R>
std::expected<R, DecodeError> decode_object(const Json& object, const Document& doc) {
  R record{};
  std::expected<void, DecodeError> status;
  // Pass one: duplicates and the types of the values given, in declared order.
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          if (!status) return;
          std::string key(f.key);
          auto it = object.find(key);
          if (it == object.end()) return;
          if (doc.is_duplicated(object, key)) {
            status = std::unexpected(DecodeError{"duplicate field `" + key + "`"});
            return;
          }
          status = assign_present(record, f, *it, doc);
        };
        (one(field), ...);
      },
      RecordSpec<R>::fields);
  if (!status) return std::unexpected(status.error());
  // Pass two: the first required key that is missing, in declared order.
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          if (!status || f.kind != FieldKind::Required) return;
          if (!object.contains(std::string(f.key))) {
            status = std::unexpected(DecodeError{"missing field `" + std::string(f.key) + "`"});
          }
        };
        (one(field), ...);
      },
      RecordSpec<R>::fields);
  if (!status) return std::unexpected(status.error());
  return record;
}

template <class R>
std::expected<R, DecodeError> decode_array(const Json& array, const Document& doc) {
  constexpr std::size_t total = field_count<R>();
  constexpr std::size_t minimum = minimum_array_length<R>();
  const std::size_t given = array.size();
  if (given < minimum) {
    return std::unexpected(DecodeError{"invalid length " + std::to_string(given) + ", expected " +
                                       record_description<R>()});
  }
  if (given > total) {
    return std::unexpected(DecodeError{"invalid length " + std::to_string(given) +
                                       ", expected fewer elements in array"});
  }
  R record{};
  std::expected<void, DecodeError> status;
  std::size_t index = 0;
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          std::size_t at = index++;
          if (!status || at >= given) return;
          status = assign_present(record, f, array[at], doc);
        };
        (one(field), ...);
      },
      RecordSpec<R>::fields);
  if (!status) return std::unexpected(status.error());
  return record;
}

}  // namespace detail

template <Record R>
struct ValueDecoder<R> {
  static std::expected<R, DecodeError> decode(const Json& v, const Document& doc) {
    if (v.is_object()) return detail::decode_object<R>(v, doc);
    if (v.is_array()) return detail::decode_array<R>(v, doc);
    return std::unexpected(
        detail::invalid_type(v, "struct " + std::string(RecordSpec<R>::name)));
  }
};

// Parses `text` strictly and decodes it as T (a record, a list of records, ...).
template <class T>
std::expected<T, DecodeError> decode(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(doc.error());
  return decode_value<T>(doc->root(), *doc);
}

}  // namespace korvel_common::json_record
