#pragma once

#include <optional>
#include <string>

namespace korvel_openclaw_runtime::http {

// A failure of the HTTP client: building a request, connecting, a time-out,
// reading or decoding the body, or a cancelled transfer.
struct HttpError {
  enum class Kind { Builder, Connect, Timeout, Request, Body, Decode, Cancelled };
  Kind kind = Kind::Request;
  std::string message;                // the client's text, e.g. "error sending request for url (...)"
  std::optional<std::string> source;  // the underlying cause, e.g. the JSON reader's message

  [[nodiscard]] const std::string& text() const { return message; }
  [[nodiscard]] bool is_timeout() const { return kind == Kind::Timeout; }
};

}  // namespace korvel_openclaw_runtime::http
