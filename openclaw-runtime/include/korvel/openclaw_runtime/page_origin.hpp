#pragma once

// Where the application's page lives. The shell serves the embedded front end
// on its own URL scheme under the host "localhost"; the gateway must accept
// that page's origin, plus the http and https origins of the pseudo-host
// "<scheme>.localhost" that web views use for custom schemes. The runtime
// library owns the name so that the shell and the gateway configuration can
// never disagree, without the runtime depending on any GUI code.

#include <array>
#include <string>
#include <string_view>

namespace korvel_openclaw_runtime::page_origin {

inline constexpr std::string_view kScheme = "korvel-app";
inline constexpr std::string_view kHost = "localhost";

// "korvel-app://localhost"
inline std::string scheme_origin() { return std::string(kScheme) + "://" + std::string(kHost); }

// The three origins the gateway's control UI accepts, in this order:
// "korvel-app://localhost", "http://korvel-app.localhost", "https://korvel-app.localhost".
inline std::array<std::string, 3> allowed_origins() {
  std::string pseudo_host = std::string(kScheme) + "." + std::string(kHost);
  return {scheme_origin(), "http://" + pseudo_host, "https://" + pseudo_host};
}

}  // namespace korvel_openclaw_runtime::page_origin
