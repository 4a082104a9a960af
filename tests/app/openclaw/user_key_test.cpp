// The user key of a start without "userKey": the JWT payload's subject, read
// with a strict base64url decoder and a one-value JSON reader.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "korvel/site_app/openclaw/commands.hpp"

namespace {

using korvel_site_app_lib::openclaw::commands::decode_base64url;
using korvel_site_app_lib::openclaw::commands::derive_user_key_fallback;

// base64url without padding, written out here so the cases show their input.
std::string b64url(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  if (bytes.size() - i == 1) {
    unsigned v = (unsigned char)bytes[i] << 16;
    out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63]};
  } else if (bytes.size() - i == 2) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63]};
  }
  return out;
}

std::string jwt_with_payload(const std::string& payload_json) {
  return "eyJhbGciOiJIUzI1NiJ9." + b64url(payload_json) + ".c2ln";
}

struct KeyCase {
  const char* what;
  std::string jwt;
  std::optional<std::string> enterprise;
  std::string key;
};

TEST(DeriveUserKey, FromThePayloadSubjectAndTheEnterprise) {
  const std::string u42 = jwt_with_payload(R"({"sub":"u-42"})");
  const KeyCase cases[] = {
      {"subject and enterprise", u42, "e-7", "u-42:e-7"},
      {"no enterprise", u42, std::nullopt, "u-42:none"},
      {"empty enterprise", u42, "", "u-42:"},
      {"empty subject", jwt_with_payload(R"({"sub":""})"), "e", ":e"},
      {"other claims around it", jwt_with_payload(R"({"exp":1,"sub":"s","iat":2})"), "e", "s:e"},
      {"white space around the value", jwt_with_payload(" \n{\"sub\":\"s\"}\t "), "e", "s:e"},
      {"only header and payload", "h." + b64url(R"({"sub":"s"})"), "e", "s:e"},
      {"more pieces than three", "h." + b64url(R"({"sub":"s"})") + ".x.y", "e", "s:e"},
      {"payload needing '-' and '_'", jwt_with_payload("{\"sub\":\"?\?>>\"}"), "e", "?\?>>:e"},
      // Failures give "unknown" and keep the enterprise part.
      {"sub is a number", jwt_with_payload(R"({"sub":42})"), "e-7", "unknown:e-7"},
      {"sub is null", jwt_with_payload(R"({"sub":null})"), "e", "unknown:e"},
      {"no sub", jwt_with_payload(R"({"user":"u"})"), std::nullopt, "unknown:none"},
      {"array at top level", jwt_with_payload(R"([{"sub":"u"}])"), "e", "unknown:e"},
      {"a single piece", "eyJzdWIiOiJ1LTQyIn0", "e", "unknown:e"},
      {"empty token", "", std::nullopt, "unknown:none"},
      {"text after the JSON value", jwt_with_payload(R"({"sub":"u"} x)"), "e", "unknown:e"},
      {"a second JSON value", jwt_with_payload(R"({"sub":"u"}{"sub":"v"})"), "e", "unknown:e"},
      {"not JSON", jwt_with_payload("sub=u"), "e", "unknown:e"},
      {"padding", "h." + b64url(R"({"sub":"u-42"})") + "=.s", "e", "unknown:e"},
      // {"sub":"??>>"} in standard base64 uses "+" and "/".
      {"standard alphabet '+' and '/'", "h.eyJzdWIiOiI/Pz4+In0.s", "e", "unknown:e"},
      {"a lone leftover character", "h." + b64url(R"({"sub":"uv"})") + "A.s", "e", "unknown:e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(derive_user_key_fallback(c.jwt, c.enterprise), c.key) << c.what;
  }
}

TEST(DeriveUserKey, Base64urlIsStrict) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"e30", "{}"},
      {"YQ", "a"},
      {"YWI", "ab"},
      {"YWJj", "abc"},
      {"-_8", "\xfb\xff"},
      {"e31", std::nullopt},   // last character carries non-zero leftover bits
      {"YR", std::nullopt},    // the same with one byte
      {"YQ==", std::nullopt},  // padding
      {"Y", std::nullopt},     // a single character over
      {"YWJjZ", std::nullopt},
      {"+_8", std::nullopt},
      {"/_8", std::nullopt},
      {"YW J", std::nullopt},
      {"YW\nJj", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_base64url(c.text), c.bytes) << c.text;
  }
}

}  // namespace
