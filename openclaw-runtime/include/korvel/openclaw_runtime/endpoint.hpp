#pragma once

// The runtime library's view of a running gateway: its endpoint record and the
// attach to a runtime that the runtime directory names.

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "korvel/openclaw_runtime/error.hpp"

namespace korvel_openclaw_runtime::endpoint {

struct OpenclawEndpoint {
  std::string base_url;  // "http://127.0.0.1:<port>", no trailing slash
  std::string ws_url;    // "ws://127.0.0.1:<port>"
  std::string token;     // the gateway token
  std::string version;   // runtime version of a runtime this process spawned; "" when attached

  // The only way to build one: both URLs come from the port.
  static OpenclawEndpoint make(std::uint16_t port, std::string token, std::string version);

  bool operator==(const OpenclawEndpoint&) const = default;
};

// The content of "openclaw.port" once trimmed: an optional "+" and then only
// the digits 0-9, value 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view trimmed);

// Reads "openclaw.port" and "openclaw.token" in the runtime directory and makes
// one liveness probe, whose answer counts only when the socket listening on
// the port belongs to a gateway of ours (this user's, started with the
// recorded token, its group's leader still running) and,
// where "openclaw.pid" exists, to the process it names or its process group;
// a port held by anything else gets no probe. Io when there is no home
// directory; NoRuntimeAvailable for every other failure (missing, unreadable
// or malformed files, a pid file that names no process, a listener that is
// not that gateway, a runtime that is not alive, a stop request). The
// endpoint has the empty version.
std::expected<OpenclawEndpoint, OpenclawRuntimeError> try_attach_existing(std::stop_token stop = {});

}  // namespace korvel_openclaw_runtime::endpoint
