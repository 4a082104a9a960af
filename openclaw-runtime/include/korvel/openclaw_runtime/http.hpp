#pragma once

// The one HTTP client of the program, on libcurl. Every client ignores all
// proxy settings (system configuration and proxy environment variables alike).
// A client built with a time-out applies it as a total limit per request: from
// connecting until the whole body has been read.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/openclaw_runtime/error.hpp"
#include "korvel/openclaw_runtime/http_error.hpp"

namespace korvel_openclaw_runtime::http {

// The standard reason phrase of a status ("Not Found" for 404), or "" when the
// status has none.
std::string_view reason_phrase(std::uint16_t status);

class Headers {
 public:
  void add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
  // First value of the header, name compared ignoring ASCII case.
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Status line and headers of a reply, before its body.
struct ResponseHead {
  std::uint16_t status = 0;
  Headers headers;
  [[nodiscard]] bool is_success() const { return status >= 200 && status <= 299; }
  [[nodiscard]] std::string_view reason() const { return reason_phrase(status); }
  // Content-Length when the reply gave one.
  [[nodiscard]] std::optional<std::uint64_t> content_length() const;
};

struct Response {
  ResponseHead head;
  std::string body;
  [[nodiscard]] std::uint16_t status() const { return head.status; }
  [[nodiscard]] bool is_success() const { return head.is_success(); }
  // The body as UTF-8 text, decoded by the charset of Content-Type (UTF-8 when
  // none is named); undecodable bytes become U+FFFD.
  [[nodiscard]] std::string text() const;
};

class Client;

// One GET request, built step by step. A builder failure (for example a header
// value the protocol cannot carry) marks the request failed: nothing is sent,
// and send reports that failure.
class Request {
 public:
  Request& query(std::string key, std::string value);
  Request& header(std::string name, std::string value);
  // "Authorization: Bearer <token>", marked sensitive: never logged or shown.
  Request& bearer_auth(std::string_view token);
  Request& range_from(std::uint64_t offset);  // "Range: bytes=N-"
  Request& fail(HttpError error);

  [[nodiscard]] bool failed() const { return failure_.has_value(); }
  [[nodiscard]] const std::string& url() const { return url_; }
  // The URL with its query pairs encoded, as it is sent.
  [[nodiscard]] std::string full_url() const;

  // Sends the request and reads the whole body.
  std::expected<Response, HttpError> send(std::stop_token stop = {}) const;

  // Sends the request and streams the body: on_head runs once with the status
  // and headers (return false to stop before the body); on_chunk runs for every
  // piece of the body as it arrives (return false to abort the transfer; the
  // result is then an error of kind Cancelled unless the caller keeps its own).
  std::expected<ResponseHead, HttpError> send_streaming(
      std::stop_token stop, const std::function<bool(const ResponseHead&)>& on_head,
      const std::function<bool(std::string_view)>& on_chunk) const;

 private:
  friend class Client;
  Request(std::string url, std::optional<std::chrono::milliseconds> timeout)
      : url_(std::move(url)), timeout_(timeout) {}

  std::string url_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::vector<std::pair<std::string, std::string>> query_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<std::string> authorization_;  // sensitive
  std::optional<HttpError> failure_;
};

class Client {
 public:
  [[nodiscard]] Request get(std::string url) const { return Request(std::move(url), timeout_); }
  [[nodiscard]] std::optional<std::chrono::milliseconds> timeout() const { return timeout_; }

 private:
  friend std::expected<Client, OpenclawRuntimeError> no_proxy_client();
  friend std::expected<Client, OpenclawRuntimeError> no_proxy_client_with_timeout(std::chrono::milliseconds);
  explicit Client(std::optional<std::chrono::milliseconds> timeout) : timeout_(timeout) {}
  std::optional<std::chrono::milliseconds> timeout_;
};

// A client without time-out.
std::expected<Client, OpenclawRuntimeError> no_proxy_client();
// A client whose every request must finish, body included, within `timeout`.
std::expected<Client, OpenclawRuntimeError> no_proxy_client_with_timeout(std::chrono::milliseconds timeout);

}  // namespace korvel_openclaw_runtime::http

namespace korvel_openclaw_runtime::health {
// The client of the gateway probes: the same as no_proxy_client_with_timeout.
std::expected<http::Client, OpenclawRuntimeError> local_http_client(std::chrono::milliseconds timeout);
}  // namespace korvel_openclaw_runtime::health
