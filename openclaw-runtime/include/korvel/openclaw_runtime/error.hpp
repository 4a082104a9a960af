#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "korvel/common/io_error.hpp"
#include "korvel/common/json_record.hpp"
#include "korvel/openclaw_runtime/http_error.hpp"

namespace korvel_openclaw_runtime::error {

using korvel_common::IoError;
using http::HttpError;

// The errors of runtime supervision. Their text forms reach the front end
// ("last_error" and the start command's reply), so they are fixed.
class OpenclawRuntimeError {
 public:
  enum class Kind { NoRuntimeAvailable, HealthProbeFailed, Io, NoFreePort, Http, Install, Spawn, Other };

  static OpenclawRuntimeError no_runtime_available() { return {Kind::NoRuntimeAvailable, std::monostate{}}; }
  static OpenclawRuntimeError health_probe_failed(std::string text) { return {Kind::HealthProbeFailed, std::move(text)}; }
  static OpenclawRuntimeError io(IoError e) { return {Kind::Io, std::move(e)}; }
  static OpenclawRuntimeError no_free_port() { return {Kind::NoFreePort, std::monostate{}}; }
  static OpenclawRuntimeError http(HttpError e) { return {Kind::Http, std::move(e)}; }
  static OpenclawRuntimeError install(std::string text) { return {Kind::Install, std::move(text)}; }
  static OpenclawRuntimeError spawn(std::string text) { return {Kind::Spawn, std::move(text)}; }
  static OpenclawRuntimeError other(std::string text) { return {Kind::Other, std::move(text)}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The text payload of HealthProbeFailed, Install, Spawn and Other.
  [[nodiscard]] const std::string* message() const { return std::get_if<std::string>(&payload_); }
  [[nodiscard]] const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
  [[nodiscard]] const HttpError* http_error() const { return std::get_if<HttpError>(&payload_); }

  [[nodiscard]] std::string text() const;
  [[nodiscard]] std::string debug() const;
  // Only Io and Http have a cause: the wrapped error.
  [[nodiscard]] std::optional<std::variant<IoError, HttpError>> cause() const;

 private:
  using Payload = std::variant<std::monostate, std::string, IoError, HttpError>;
  OpenclawRuntimeError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
};

// The time limit of the asynchronous runtime ran out.
struct TimeoutError {
  [[nodiscard]] std::string text() const { return "deadline has elapsed"; }
};

// A plain message with no cause of its own.
struct Message {
  std::string text_;
  [[nodiscard]] const std::string& text() const { return text_; }
};

// An underlying error plus the context texts added on the way out.
//
// Cause chain: outermost context, ..., innermost context, the underlying error,
// then the underlying error's own causes. The plain text is the first link; the
// full text joins every link with ": ".
class ChainedError {
 public:
  using JsonError = korvel_common::json_record::DecodeError;
  using Underlying = std::variant<IoError, HttpError, JsonError, OpenclawRuntimeError, TimeoutError, Message>;

  explicit ChainedError(Underlying underlying) : underlying_(std::move(underlying)) {}
  ChainedError(IoError e) : underlying_(std::move(e)) {}                 // NOLINT
  ChainedError(HttpError e) : underlying_(std::move(e)) {}               // NOLINT
  ChainedError(JsonError e) : underlying_(std::move(e)) {}               // NOLINT
  ChainedError(OpenclawRuntimeError e) : underlying_(std::move(e)) {}    // NOLINT
  ChainedError(TimeoutError e) : underlying_(e) {}                       // NOLINT
  static ChainedError msg(std::string text) { return ChainedError(Underlying(Message{std::move(text)})); }

  // Puts a new context text in front of the whole chain.
  ChainedError& context(std::string text) & {
    contexts_.insert(contexts_.begin(), std::move(text));
    return *this;
  }
  ChainedError&& context(std::string text) && {
    contexts_.insert(contexts_.begin(), std::move(text));
    return std::move(*this);
  }

  [[nodiscard]] std::vector<std::string> chain() const;
  [[nodiscard]] std::string plain() const;
  [[nodiscard]] std::string full() const;
  [[nodiscard]] const Underlying& underlying() const { return underlying_; }
  [[nodiscard]] const std::vector<std::string>& contexts() const { return contexts_; }

 private:
  Underlying underlying_;
  std::vector<std::string> contexts_;  // outermost first
};

template <class T>
using Result = std::expected<T, ChainedError>;

// Turns any error result into a ChainedError result with one more context text:
//   auto bytes = with_context(files::read_whole(p), "read manifest");
template <class T, class E>
Result<T> with_context(std::expected<T, E>&& result, std::string text) {
  if (result) {
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*result);
  }
  return std::unexpected(ChainedError(std::move(result.error())).context(std::move(text)));
}

}  // namespace korvel_openclaw_runtime::error

namespace korvel_openclaw_runtime {
using error::ChainedError;
using error::OpenclawRuntimeError;
}  // namespace korvel_openclaw_runtime
