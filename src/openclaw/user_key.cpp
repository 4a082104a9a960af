// The user key of a start when the front end gives none: the JWT payload's
// subject and the enterprise id.

#include <array>
#include <cstdint>

#include "korvel/common/json_record.hpp"
#include "korvel/site_app/openclaw/commands.hpp"

namespace korvel_site_app_lib::openclaw::commands {
namespace {

// The value of one base64url character, or -1.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// The payload piece: between the first and the second dot, or everything
// after the only dot.
std::optional<std::string_view> payload_piece(std::string_view jwt) {
  const std::size_t first = jwt.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = jwt.substr(first + 1);
  return rest.substr(0, rest.find('.'));
}

std::optional<std::string> subject_of(std::string_view jwt) {
  auto piece = payload_piece(jwt);
  if (!piece) return std::nullopt;
  auto bytes = decode_base64url(*piece);
  if (!bytes) return std::nullopt;
  auto document = korvel_common::json_record::parse(*bytes);
  if (!document) return std::nullopt;
  const auto& root = document->root();
  if (!root.is_object()) return std::nullopt;
  auto sub = root.find("sub");
  if (sub == root.end() || !sub->is_string()) return std::nullopt;
  return sub->get<std::string>();
}

}  // namespace

std::optional<std::string> decode_base64url(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = sextet(c);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // Bits that make up no whole byte must be zero, so each text has exactly
  // one decoding.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string derive_user_key_fallback(std::string_view jwt, const std::optional<std::string>& enterprise_id) {
  const std::string subject = subject_of(jwt).value_or("unknown");
  return subject + ":" + enterprise_id.value_or("none");
}

}  // namespace korvel_site_app_lib::openclaw::commands
