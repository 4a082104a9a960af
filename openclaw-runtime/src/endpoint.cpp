#include "korvel/openclaw_runtime/endpoint.hpp"

#include <utility>

#include "korvel/common/files.hpp"
#include "korvel/common/text.hpp"
#include "korvel/openclaw_runtime/health.hpp"
#include "korvel/openclaw_runtime/paths.hpp"

namespace korvel_openclaw_runtime::endpoint {

namespace {

// The whole file as UTF-8 text, trimmed of Unicode white space at both ends;
// none when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_trimmed_text(const std::filesystem::path& file) {
  auto bytes = korvel_common::files::read_whole(file);
  if (!bytes || !korvel_common::text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::string(korvel_common::text::trim_whitespace(*bytes));
}

}  // namespace

OpenclawEndpoint OpenclawEndpoint::make(std::uint16_t port, std::string token, std::string version) {
  const std::string digits = std::to_string(port);
  return OpenclawEndpoint{"http://127.0.0.1:" + digits, "ws://127.0.0.1:" + digits, std::move(token),
                          std::move(version)};
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::expected<OpenclawEndpoint, OpenclawRuntimeError> try_attach_existing(std::stop_token stop) {
  auto runtime_dir = paths::korvel_runtime_dir();
  if (!runtime_dir) return std::unexpected(OpenclawRuntimeError::io(std::move(runtime_dir.error())));
  const auto unavailable = std::unexpected(OpenclawRuntimeError::no_runtime_available());

  auto port_text = read_trimmed_text(*runtime_dir / "openclaw.port");
  if (!port_text) return unavailable;
  auto port = parse_port(*port_text);
  if (!port) return unavailable;
  auto token = read_trimmed_text(*runtime_dir / "openclaw.token");
  if (!token || token->empty()) return unavailable;
  if (!health::is_alive(*port, *token, std::move(stop))) return unavailable;
  return OpenclawEndpoint::make(*port, std::move(*token), std::string());
}

}  // namespace korvel_openclaw_runtime::endpoint
