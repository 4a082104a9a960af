/*
 * Formats runtime errors for people and for logs. `text()` gives one readable line per kind, and
 * `debug()` names the kind and quotes what it carries. `cause()` exposes a wrapped I/O or HTTP
 * error. `ChainedError` lists its contexts, outermost first, then the underlying error and any
 * nested error or source below it, as a chain that `plain()` and `full()` present.
 */
#include "korvel/openclaw_runtime/error.hpp"

namespace korvel_openclaw_runtime::error {
namespace {

// The fallback after the switch covers a value outside the listed enumerators, which the switch
// returns nothing for.
const char* kind_name(OpenclawRuntimeError::Kind kind) {
  using K = OpenclawRuntimeError::Kind;
  switch (kind) {
    case K::NoRuntimeAvailable: return "NoRuntimeAvailable";
    case K::HealthProbeFailed: return "HealthProbeFailed";
    case K::Io: return "Io";
    case K::NoFreePort: return "NoFreePort";
    case K::Http: return "Http";
    case K::Install: return "Install";
    case K::Spawn: return "Spawn";
    case K::Other: return "Other";
  }
  return "Unknown";
}

// Escapes only double quotes and backslashes; for example a"b becomes "a\"b" with the surrounding
// quotes.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string OpenclawRuntimeError::text() const {
  switch (kind_) {
    case Kind::NoRuntimeAvailable:
      return "openclaw runtime not available \xE2\x80\x94 start korvel-launcher first";
    case Kind::HealthProbeFailed:
      return "openclaw runtime token mismatch / health probe failed: " + *message();
    case Kind::Io:
      return "io error: " + io_error()->text();
    case Kind::NoFreePort:
      return "no free port in OpenClaw range 18789..18900";
    case Kind::Http:
      return "http error: " + http_error()->text();
    case Kind::Install:
      return "openclaw runtime install failed: " + *message();
    case Kind::Spawn:
      return "openclaw runtime spawn failed: " + *message();
    case Kind::Other:
      return *message();
  }
  return {};
}

// Only `NoRuntimeAvailable` and `NoFreePort` print the bare kind name; every other kind shows what
// it wraps, as a quoted message or as a nested error with its code.
std::string OpenclawRuntimeError::debug() const {
  std::string name = kind_name(kind_);
  switch (kind_) {
    case Kind::NoRuntimeAvailable:
    case Kind::NoFreePort:
      return name;
    case Kind::Io:
      return name + "(IoError { code: " + std::to_string(io_error()->code.value()) +
             ", message: " + quoted(io_error()->text()) + " })";
    case Kind::Http:
      return name + "(HttpError { message: " + quoted(http_error()->text()) + " })";
    default:
      return name + "(" + quoted(*message()) + ")";
  }
}

std::optional<std::variant<IoError, HttpError>> OpenclawRuntimeError::cause() const {
  if (const auto* io = io_error()) return std::variant<IoError, HttpError>(*io);
  if (const auto* http = http_error()) return std::variant<IoError, HttpError>(*http);
  return std::nullopt;
}

// The links run outermost first: the contexts in stored order, then the underlying error's text,
// then an I/O or HTTP error it wraps, and finally an HTTP error's source text when one is present.
std::vector<std::string> ChainedError::chain() const {
  std::vector<std::string> links(contexts_.begin(), contexts_.end());
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        links.push_back(e.text());
        if constexpr (std::is_same_v<E, HttpError>) {
          if (e.source) links.push_back(*e.source);
        } else if constexpr (std::is_same_v<E, OpenclawRuntimeError>) {
          if (const auto* io = e.io_error()) links.push_back(io->text());
          if (const auto* http = e.http_error()) {
            links.push_back(http->text());
            if (http->source) links.push_back(*http->source);
          }
        }
      },
      underlying_);
  return links;
}

// This gives the outermost context when there is one; otherwise it gives the underlying error's
// own text, which is always the first link in that case.
std::string ChainedError::plain() const {
  if (!contexts_.empty()) return contexts_.front();
  return chain().front();
}

// Joins every link with ": "; for contexts ["loading", "saving"] over an I/O error this gives
// "loading: saving: io error: ...".
std::string ChainedError::full() const {
  std::string out;
  bool first = true;
  for (const auto& link : chain()) {
    if (!first) out += ": ";
    out += link;
    first = false;
  }
  return out;
}

}  // namespace korvel_openclaw_runtime::error
