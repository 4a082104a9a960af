#pragma once

// One back-end GET as the provisioning steps need it: the send, the status
// check before any body byte is read, then the body. Each step reports which
// of these stages failed, since each logs the stages differently.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "korvel/openclaw_runtime/http.hpp"

namespace korvel_openclaw_runtime::backend_fetch {

struct Fetched {
  http::ResponseHead head;
  std::string body;
};

// No reply head arrived: no connection, a time-out or cancellation before the
// headers, an unusable URL, a request that failed while it was being built.
struct SendFailed {
  http::HttpError error;
};

// A reply outside 200..299; its body was not read.
struct BadStatus {
  http::ResponseHead head;
};

// The head was fine but the body could not be read (time-out included).
struct BodyFailed {
  http::HttpError error;
};

// The body was refused for its size: either Content-Length already announced
// more than the cap (nothing of the body was read), or the body grew past the
// cap while it arrived (the transfer was cut there). `length` is the size known
// at that moment.
struct TooLarge {
  std::uint64_t length;
};

using Outcome = std::variant<Fetched, SendFailed, BadStatus, BodyFailed, TooLarge>;

// Sends `request` and, for a 2xx reply, reads its body, refusing bodies larger
// than `body_cap` bytes when one is given. `stop` abandons the transfer at once.
Outcome fetch(const http::Request& request, std::stop_token stop, std::optional<std::uint64_t> body_cap = {});

// How a JSON reply refused for its size is reported:
// "reply body larger than 16777216 bytes".
std::string too_large_text(std::uint64_t cap);

}  // namespace korvel_openclaw_runtime::backend_fetch
