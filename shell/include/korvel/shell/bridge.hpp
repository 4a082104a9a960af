#pragma once

// The page side of the command bridge and the checks on what arrives through
// it. Toolkit independent, so it is tested without a window.
//
// The page API (installed at document start into the top frame of the
// application's own pages only):
//   window.__KORVEL__.invoke(cmd, args = {})   -> Promise of the reply
//   window.__KORVEL__.listen(event, cb)        -> Promise of an unlisten function;
//                                                 cb({event, id, payload})
//   window.__KORVEL__.emit(event, payload)     -> Promise
//   window.__KORVEL__.emitTo(label, event, payload) -> Promise
// A rejected promise carries the shell's error text as its message.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvel/shell/context.hpp"
#include "korvel/shell/events.hpp"
#include "korvel/shell/limits.hpp"

namespace korvel_shell::bridge {

// The name of the script message handler the bridge posts to, and of the
// script world it is registered in: only the bridge's own script runs
// there; the page's scripts cannot reach the handler.
inline constexpr std::string_view kHandlerName = "korvel";
inline constexpr std::string_view kWorldName = "korvel-bridge";

// The events on which the page's world and the bridge's world meet.
inline constexpr std::string_view kPortOfferEvent = "korvel-bridge-port";
inline constexpr std::string_view kReadyEvent = "korvel-bridge-ready";
inline constexpr std::string_view kConnectedEvent = "korvel-bridge-connected";
inline constexpr std::string_view kCallEvent = "korvel-bridge-call";
inline constexpr std::string_view kReplyEvent = "korvel-bridge-reply";

// The short calls the bridge's script lets wait for their answers at once:
// a few more than the shell takes in flight, so that it still turns the
// surplus down at once. The others wait in the page and go as answers come
// back, a few hundred a frame, so that a flood of them does not reach the
// shell above the window's paint all in one go.
inline constexpr std::size_t kShortCallsAhead = limits::kMaxCallsInFlight + 256;

// "<scheme>://<host>".
std::string app_origin(const PageOrigin& origin);
// "<scheme>://<host>/<page>".
std::string app_page_url(const PageOrigin& origin, std::string_view page);
// Whether `uri` is a URL of the application's own origin, spelt as the shell
// spells it (exact scheme and host, no port or user part).
bool is_app_url(const PageOrigin& origin, std::string_view uri);

// "<scheme>://<host>[:<port>]" of a hierarchical URL, scheme and host in
// lower case and a scheme's default port left out; nothing for a URL with
// no host (about:, data:, ...) or with a user part.
std::optional<std::string> normalised_origin(std::string_view uri);

// Whether a frame may navigate to `uri`: only to the application's own
// origin, and only spelt as the shell spells it, since the web engine keeps
// the host's case for a custom scheme and would make another page origin of
// it (other storage, no bridge).
bool may_navigate(const PageOrigin& origin, std::string_view uri);

// A fresh random bridge token (32 hexadecimal digits). Only the top frame of
// an application page learns it, so a sub-frame (of any origin) that posts to
// the handler directly is refused.
std::string new_token();

// The document-start script for a page with this token, in the page's world.
std::string page_script(std::string_view token);
// The document-start script of the bridge's own world, which alone posts to
// the handler.
std::string world_script();

struct Message {
  std::string command;
  nlohmann::json args;
  std::string args_text;
};

// How deep a call's arguments may nest, the arguments object being the
// first level.
inline constexpr std::size_t kMaxArgsDepth = 128;

// The largest message the bridge reads, in bytes of its JSON text: what
// the loop can check, parse and hand to a command within its budget of
// about 50 ms (bench/loop_gap_bench.cpp). The page's calls are small; its
// store values and images come far below it.
inline constexpr std::size_t kMaxMessageBytes = std::size_t(256) << 10;

// Whether `given` is the bridge token `token`, compared in constant time.
bool same_token(std::string_view given, std::string_view token);

// Decodes one posted message ({cmd, args, token}), the JSON text the page's
// script wrote; fails when it is not one,
// the token is not `token`, it is larger than kMaxMessageBytes, or anything
// in it nests deeper than kMaxArgsDepth. Time and memory grow linearly with
// the text; nothing is built of it before the token is checked.
std::expected<Message, std::string> decode_message(std::string_view json_text, std::string_view token);

// The text a reply crosses to the page as, which the page's script reads
// back: the value's JSON text, or for a string of well-formed UTF-8 the
// string itself after kRawStringMark, a character that begins no JSON text.
// JSON spells a control character in six bytes, so a file of NUL bytes read
// as text would cross at six times its size and be parsed again in the page;
// as itself it crosses at its own size and is only cut from the mark.
inline constexpr char kRawStringMark = '\'';
std::string reply_text(const nlohmann::ordered_json& value);
// The same, taking a string's own buffer instead of copying it.
std::string reply_text(nlohmann::ordered_json&& value);

// How the shell answers a call of the bridge's script. The web engine takes
// a reply value only as a value of its own script context, which it keeps to
// itself and replaces once idle: a value made in any other context is read
// by another script engine than the one that frees it, and the engine's
// string table is left holding strings freed under it (it crashed the
// application hashing one). An error message is plain text that needs no
// script context, so every answer crosses as one: kAnswerMark, 'v' for a
// reply (its reply_text) or 'e' for an error, then the text. The engine reads
// the message up to its first NUL byte: each NUL and each kAnswerEscape of
// the text is written as kAnswerEscape followed by '0' or '1'.
inline constexpr char kAnswerMark = '\x1e';
inline constexpr char kAnswerEscape = '\x01';
// A text with nothing to escape becomes its message in its own buffer.
std::string answer_message(bool is_reply, std::string text);

// The script that hands one event to the page's listeners.
std::string dispatch_script(const Event& event);

}  // namespace korvel_shell::bridge
