#pragma once

// Liveness probes of a gateway on the loopback address and the readiness wait.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "korvel/openclaw_runtime/error.hpp"
#include "korvel/process/processes.hpp"

namespace korvel_openclaw_runtime::health {

// Total limit of one probe request (wait_ready may be given another), and the
// pause after a failed probe.
inline constexpr std::chrono::milliseconds kProbeTimeout{2'000};
inline constexpr std::chrono::milliseconds kProbeSpacing{500};

// "http://127.0.0.1:<port>/_health"
std::string probe_url(std::uint16_t port);

// One GET /_health with "Authorization: Bearer <token>": alive exactly when a
// reply with a 2xx status arrives. Never fails: anything else (no connection,
// the 2 s limit, another status, a stop request) is "not alive".
bool is_alive(std::uint16_t port, std::string_view token, std::stop_token stop = {});

// Who holds the sockets that a connection to the probed port can reach: the
// process the caller expects, nobody, others, or that cannot be told here
// (korvel_process::processes::holding_of with the caller's rule).
using ListenerCheck = std::function<korvel_process::processes::PortHolding()>;

// is_alive, where only an answer from the expected listener counts: the
// listener is checked before the probe (a port in other hands gets no request,
// so it never sees the token) and again after a 2xx (it did not change hands
// meanwhile). A port held by others writes one line naming its holders. Where
// the holders cannot be told (no socket diagnostics, or a /proc of another pid
// namespace) one line says why and the probe alone decides, as is_alive.
bool is_alive_from(std::uint16_t port, std::string_view token, const ListenerCheck& expected_listener,
                   std::stop_token stop = {});

// Probes until one answers 2xx: the first probe at once, each later one 500 ms
// after the previous ended; the time-out is checked only before each probe.
// Each probe is given up after `probe_timeout`.
// With `expected_listener`, each probe is made and counted as by
// is_alive_from: a port held by anyone else is a failed try, and the wait goes
// on (the expected process may still bind it); when the time runs out while
// others hold the port, one line names them beside the failure. Where the
// holders cannot be told, one line says so and the probes alone decide.
// Http when the probe client cannot be built (no probe made);
// HealthProbeFailed "/_health not 2xx within <compact time-out>" when the time
// ran out; Other "readiness wait cancelled" when `stop` was requested.
std::expected<void, OpenclawRuntimeError> wait_ready(std::uint16_t port, std::string_view token,
                                                     std::chrono::nanoseconds timeout, std::stop_token stop = {},
                                                     const ListenerCheck& expected_listener = {},
                                                     std::chrono::milliseconds probe_timeout = kProbeTimeout);

}  // namespace korvel_openclaw_runtime::health
