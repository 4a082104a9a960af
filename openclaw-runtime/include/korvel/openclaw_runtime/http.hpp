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
// status has none. libcurl hands out no phrase, so this one table is the source
// of every phrase the program shows.
std::string_view reason_phrase(std::uint16_t status);

// The status as people read it: "404 Not Found"; a number without a standard
// phrase reads "599 <unknown status code>".
std::string status_text(std::uint16_t status);

// Decodes a body to UTF-8 by the charset parameter of a Content-Type value:
// UTF-8 (the default, also for unknown charsets), US-ASCII, ISO-8859-1, Latin-1
// and windows-1252 (one decoder, as browsers do), and UTF-16LE/BE. A byte-order
// mark at the start wins over the charset and is removed. Undecodable bytes
// become U+FFFD; decoding never fails.
std::string decode_text(std::string_view body, std::optional<std::string_view> content_type);

// The charset parameter of a Content-Type value, lower-cased and unquoted.
std::optional<std::string> charset_of(std::string_view content_type);

class Headers {
 public:
  void add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
  // First value of the header, name compared ignoring ASCII case.
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  [[nodiscard]] std::vector<std::pair<std::string, std::string>>& entries() { return entries_; }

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
  // none is named); undecodable bytes become U+FFFD. See decode_text.
  [[nodiscard]] std::string text() const;
};

class Client;

// One GET request, built step by step. A builder failure (for example a header
// value the protocol cannot carry) marks the request failed: nothing is sent,
// and send reports that failure. Once failed, further builder calls change
// nothing; the first failure is the one reported.
//
// Transfers follow up to 10 redirects over http and https only; the
// Authorization header is never sent to another host than the first.
//
// Errors (HttpError::message) read:
//   "builder error: invalid header name"
//   "builder error: invalid header value for `<name>`"   (never the value)
//   "builder error for url (<url>): <reason>"            (URL the client cannot use)
//   "builder error for url (<url>): URL holds a control character"  (bytes 0x00-0x1F, 0x7F;
//                                                        shown as %XX in <url>)
//   "error sending request for url (<url>): <detail>"    (before the reply's headers were complete)
//   "error reading response body for url (<url>): <detail>"  (after)
// with kind Timeout and detail "operation timed out" when the client's total
// time-out ran out, kind Cancelled and detail "request cancelled" when the stop
// token asked to stop, kind Connect for connection failures. <url> is the URL
// with its query; no text ever holds the Authorization value.
class Request {
 public:
  // Appends a query pair, both sides encoded as a form value (space as "+").
  Request& query(std::string key, std::string value);
  // Appends a header. A name that is not an HTTP token, or a value holding a
  // byte in 0x00-0x08, 0x0A-0x1F or 0x7F, marks the request failed. Tab, blank
  // and bytes 0x80-0xFF are sent as they are.
  Request& header(std::string name, std::string value);
  // "Authorization: Bearer <token>", marked sensitive: never logged or shown.
  // An empty token still sends "Bearer ".
  Request& bearer_auth(std::string_view token);
  Request& range_from(std::uint64_t offset);  // "Range: bytes=N-"
  Request& fail(HttpError error);

  [[nodiscard]] bool failed() const { return failure_.has_value(); }
  [[nodiscard]] const std::string& url() const { return url_; }
  // The URL with its query pairs encoded, as it is sent.
  [[nodiscard]] std::string full_url() const;

  // The failure that marked the request, if any.
  [[nodiscard]] const std::optional<HttpError>& failure() const { return failure_; }
  // The headers as they will be sent (Authorization excluded: it is sensitive).
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  [[nodiscard]] bool has_authorization() const { return authorization_.has_value(); }

  // Sends the request and reads the whole body. Any status is a success here;
  // callers decide what a non-2xx status means. A stop request aborts the
  // transfer at once (kind Cancelled).
  std::expected<Response, HttpError> send(std::stop_token stop = {}) const;

  // Sends the request and streams the body: on_head runs once with the status
  // and headers of the final reply (after redirects and interim 1xx replies),
  // as soon as its header block is complete and before any body byte is read
  // (a 3xx reply, which may be followed, at its first body piece or at the end)
  // (return false to stop before the body: the result is then the head); on_chunk runs for
  // every piece of the body as it arrives (return false to abort the transfer;
  // the result is then an error of kind Cancelled unless the caller keeps its
  // own). The callbacks run on the calling thread; an exception thrown by one
  // ends the transfer and is rethrown from here.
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

// A client without time-out. Fails (kind Http) only when libcurl cannot be
// initialised.
std::expected<Client, OpenclawRuntimeError> no_proxy_client();
// A client whose every request must finish, body included, within `timeout`
// (a time-out below 1 ms counts as 1 ms: libcurl reads 0 as "no limit").
std::expected<Client, OpenclawRuntimeError> no_proxy_client_with_timeout(std::chrono::milliseconds timeout);

}  // namespace korvel_openclaw_runtime::http

namespace korvel_openclaw_runtime::health {
// The client of the gateway probes: the same as no_proxy_client_with_timeout.
std::expected<http::Client, OpenclawRuntimeError> local_http_client(std::chrono::milliseconds timeout);
}  // namespace korvel_openclaw_runtime::health
