#include "korvel/shell/bridge.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include "korvel/common/text.hpp"

namespace korvel_shell::bridge {

std::string app_origin(const PageOrigin& origin) { return origin.scheme + "://" + origin.host; }

std::string app_page_url(const PageOrigin& origin, std::string_view page) {
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  return app_origin(origin) + "/" + std::string(page);
}

bool is_app_url(const PageOrigin& origin, std::string_view uri) {
  if (origin.scheme.empty() || origin.host.empty()) return false;
  std::string prefix = app_origin(origin);
  if (uri.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = uri.substr(prefix.size());
  // The origin must end right here: "korvel-app://localhost.evil" or
  // "korvel-app://localhost:8080" are other origins.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::optional<std::string> normalised_origin(std::string_view uri) {
  auto lower = [](std::string_view in) {
    std::string out(in);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  std::size_t colon = uri.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme = lower(uri.substr(0, colon));
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool ok = (c >= 'a' && c <= 'z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  std::string_view rest = uri.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  if (std::size_t c = authority.rfind(':'); c != std::string_view::npos && authority.find(']', c) == std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return std::nullopt;
  static const std::pair<std::string_view, std::string_view> defaults[] = {
      {"http", "80"}, {"https", "443"}, {"ws", "80"}, {"wss", "443"}, {"ftp", "21"}};
  for (const auto& [s, p] : defaults)
    if (scheme == s && port == p) port = {};
  std::string out = scheme + "://" + lower(host);
  if (!port.empty()) out += ":" + std::string(port);
  return out;
}

bool may_navigate(const PageOrigin& origin, std::string_view uri) {
  auto target = normalised_origin(uri);
  if (!target || *target != app_origin(origin)) return false;
  return is_app_url(origin, uri);
}

std::string new_token() {
  std::array<std::uint8_t, 16> raw{};
  std::size_t got = 0;
  while (got < raw.size()) {
    ssize_t n = getrandom(raw.data() + got, raw.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no randomness: the bridge could not be protected
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string page_script(std::string_view token) {
  // The token lives only in this closure: the page's own code reaches the
  // bridge through the frozen API object, a foreign frame not at all.
  //
  // Messages and replies cross as JSON text written and read here, in the
  // web process: the shell never walks an object graph the page built. The
  // writer gives up once what it has written so far (counted low: quotes,
  // commas and escapes left out) passes the limit, so a graph that shares
  // its parts is written out no further than the limit, however many leaves
  // it would unfold into.
  //
  // The message handler lives in a script world of its own (world_script),
  // out of reach of anything in the page's world. The two meet on a detached
  // element, the port, that only these two scripts hold: it is offered once
  // at document start, before any script of the page runs, and text crosses
  // it only as the data of composition events, a string on both sides. A
  // call's number travels beside it as the event's detail (negative for an
  // error), so that neither side joins the two into a copy of the text.
  std::string s = R"JS((() => {
  if (window.__KORVEL__) return;
  const token = ")JS";
  s += token;
  s += R"JS(";
  const limit = )JS";
  s += std::to_string(kMaxMessageBytes);
  s += R"JS(;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  // Taken before any script of the page runs, which may replace them.
  const sliceOf = Function.prototype.call.bind(String.prototype.slice);
  const rawMark = ")JS";
  s += kRawStringMark;
  s += R"JS(";
  const read = (reply) => (reply[0] === rawMark ? sliceOf(reply, 1) : parse(reply));
  const isArray = Array.isArray;
  const port = document.createElement("span");
  const waiting = new Map();
  let nextCall = 0;
  let connected = false;
  const offer = () => {
    if (!connected) document.dispatchEvent(new MouseEvent(")JS";
  s += kPortOfferEvent;
  s += R"JS(", { relatedTarget: port }));
  };
  port.addEventListener(")JS";
  s += kConnectedEvent;
  s += R"JS(", () => {
    connected = true;
    document.removeEventListener(")JS";
  s += kReadyEvent;
  s += R"JS(", offer, true);
  }, { once: true });
  port.addEventListener(")JS";
  s += kReplyEvent;
  s += R"JS(", (e) => {
    const detail = e.detail;
    const id = detail < 0 ? -detail : detail;
    const call = waiting.get(id);
    if (call === undefined) return;
    waiting.delete(id);
    if (detail > 0) call.resolve(e.data);
    else call.reject(new Error(e.data));
  });
  document.addEventListener(")JS";
  s += kReadyEvent;
  s += R"JS(", offer, true);
  offer();
  const post = (text) => new Promise((resolve, reject) => {
    if (!connected) throw new Error("the command bridge is not connected");
    // A number an event's detail holds, and none that a call still waiting has.
    do nextCall = nextCall === 0x7fffffff ? 1 : nextCall + 1;
    while (waiting.has(nextCall));
    const id = nextCall;
    waiting.set(id, { resolve, reject });
    port.dispatchEvent(new CompositionEvent(")JS";
  s += kCallEvent;
  s += R"JS(", { data: text, detail: id }));
  });
  const tooLarge = () => new Error("command message is larger than the limit of " + limit + " bytes");
  const encode = (message) => {
    let left = limit;
    return stringify(message, function (key, value) {
      left -= (isArray(this) ? 1 : key.length + 3) + (typeof value === "string" ? value.length : 0);
      if (left < 0) throw tooLarge();
      return value;
    });
  };
  const listeners = new Map();
  const invoke = (cmd, args = {}) => {
    try {
      const text = encode({ cmd: String(cmd), args: args === undefined ? {} : args, token });
      return post(text).then(read);
    } catch (e) {
      return Promise.reject(e);
    }
  };
  const listen = async (event, cb) => {
    const id = await invoke("plugin:event|listen", { event: String(event) });
    listeners.set(id, { event: String(event), cb });
    return async () => {
      listeners.delete(id);
      await invoke("plugin:event|unlisten", { event: String(event), eventId: id });
    };
  };
  const dispatch = (message) => {
    for (const [id, l] of listeners) {
      if (l.event !== message.event) continue;
      try {
        l.cb({ event: message.event, id, payload: message.payload });
      } catch (e) {
        console.error(e);
      }
    }
  };
  Object.defineProperty(window, "__KORVEL__", {
    value: Object.freeze({
      invoke,
      listen,
      emit: (event, payload = null) => invoke("plugin:event|emit", { event, payload }),
      emitTo: (target, event, payload = null) => invoke("plugin:event|emit_to", { target, event, payload }),
      __dispatch: dispatch,
    }),
    writable: false,
    configurable: false,
  });
})();
)JS";
  return s;
}

std::string world_script() {
  // Runs in the bridge's own script world, where the handler is. It takes
  // the first port offered (the page script's, offered at document start,
  // whichever of the two scripts runs first) and reads nothing from the
  // page's world but the string data of the calls on it. A text longer than
  // the limit in UTF-16 units is longer in UTF-8 too: it is refused here,
  // so the shell never converts more than three times the limit. The shell
  // answers every call with an error message (answer_message): the mark
  // tells its replies and errors from the engine's own.
  std::string s = R"JS((() => {
  const handler = window.webkit.messageHandlers.)JS";
  s += kHandlerName;
  s += R"JS(;
  const post = handler.postMessage.bind(handler);
  const limit = )JS";
  s += std::to_string(kMaxMessageBytes);
  s += R"JS(;
  let port = null;
  const answer = (id, kind, text) =>
    port.dispatchEvent(new CompositionEvent(")JS";
  s += kReplyEvent;
  s += R"JS(", { data: text, detail: kind === "v" ? id : -id }));
  const mark = String.fromCharCode()JS";
  s += std::to_string(static_cast<int>(kAnswerMark));
  s += R"JS();
  const escape = String.fromCharCode()JS";
  s += std::to_string(static_cast<int>(kAnswerEscape));
  s += R"JS();
  const escaped = new RegExp(escape + "([01])", "g");
  const unescape = (text) =>
    text.indexOf(escape) < 0 ? text : text.replace(escaped, (_, c) => (c === "0" ? "\u0000" : escape));
  const settle = (id, error) => {
    const text = String(error && error.message || error);
    if (text[0] === mark && (text[1] === "v" || text[1] === "e")) answer(id, text[1], unescape(text.slice(2)));
    else answer(id, "e", text);
  };
  const call = (e) => {
    const text = e.data, id = e.detail;
    if (typeof text !== "string" || !(id > 0)) return;
    if (text.length > limit) {
      answer(id, "e", "command message of " + text.length + " bytes is larger than the limit of " + limit + " bytes");
      return;
    }
    queued.push([id, text]);
    pump();
  };
  // The shell takes each message as it comes, above its window's paint:
  // calls go while less than a share of text waits for its answers, and
  // short ones while fewer than kShortCallsAhead of them do; the others
  // wait here, in order, and go as answers come back.
  const share = 1 << 20, short = 4096, ahead = )JS";
  s += std::to_string(kShortCallsAhead);
  s += R"JS(;
  let inFlight = 0, shortInFlight = 0, head = 0;
  const queued = [];
  const goes = (text) =>
    text.length < short ? shortInFlight < ahead : inFlight === 0 || inFlight + text.length <= share;
  const pump = () => {
    while (head < queued.length && goes(queued[head][1])) {
      const [id, text] = queued[head];
      queued[head++] = null;
      if (head === queued.length) queued.length = head = 0;
      const counted = text.length < short ? 0 : text.length;
      if (counted > 0) inFlight += counted;
      else shortInFlight++;
      const back = () => {
        if (counted > 0) inFlight -= counted;
        else shortInFlight--;
        pump();
      };
      post(text).then(
        () => (answer(id, "e", "malformed command reply"), back()),
        (error) => (settle(id, error), back()));
    }
  };
  const take = (e) => {
    const offered = e.relatedTarget;
    if (port !== null || !(offered instanceof Element)) return;
    port = offered;
    document.removeEventListener(")JS";
  s += kPortOfferEvent;
  s += R"JS(", take, true);
    port.addEventListener(")JS";
  s += kCallEvent;
  s += R"JS(", call);
    port.dispatchEvent(new Event(")JS";
  s += kConnectedEvent;
  s += R"JS("));
  };
  document.addEventListener(")JS";
  s += kPortOfferEvent;
  s += R"JS(", take, true);
  document.dispatchEvent(new Event(")JS";
  s += kReadyEvent;
  s += R"JS("));
})();
)JS";
  return s;
}

namespace {

// One pass over a message that builds nothing: whether it is well formed,
// how deep it nests, and its top-level "cmd" and "token" strings (the last of
// duplicates, as the full parse keeps them). Linear in the text, also where a
// parse with a callback would not be.
class MessageScan {
 public:
  using json = nlohmann::json;

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(json::number_integer_t) { return scalar(); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(); }
  bool binary(json::binary_t&) { return scalar(); }
  bool string(json::string_t& value) {
    if (open_ == 1) {
      if (key_ == "token") token = std::move(value);
      if (key_ == "cmd") cmd = std::move(value);
    }
    return true;
  }
  bool start_object(std::size_t) { return opening(true); }
  bool start_array(std::size_t) { return opening(false); }
  bool end_object() { return closing(); }
  bool end_array() { return closing(); }
  bool key(json::string_t& value) {
    if (open_ == 1) key_ = std::move(value);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool object = false;
  // Something opened while kMaxArgsDepth levels were open already.
  bool too_deep = false;
  std::optional<std::string> token;
  std::optional<std::string> cmd;

 private:
  // A value of another type replaces an earlier string of the same key.
  bool scalar() {
    if (open_ == 1) forget();
    return true;
  }
  bool opening(bool is_object) {
    if (open_ == 0) object = is_object;
    if (open_ == 1) forget();
    if (open_ > kMaxArgsDepth) too_deep = true;
    ++open_;
    return true;
  }
  bool closing() {
    --open_;
    return true;
  }
  void forget() {
    if (key_ == "token") token.reset();
    if (key_ == "cmd") cmd.reset();
  }

  std::size_t open_ = 0;
  std::string key_;
};

}  // namespace

bool same_token(std::string_view given, std::string_view token) {
  if (given.size() != token.size()) return false;
  // Constant-time comparison, so the token cannot be guessed byte by byte.
  unsigned diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  return diff == 0;
}

std::expected<Message, std::string> decode_message(std::string_view json_text, std::string_view token) {
  if (json_text.size() > kMaxMessageBytes) {
    return std::unexpected("command message of " + std::to_string(json_text.size()) +
                           " bytes is larger than the limit of " + std::to_string(kMaxMessageBytes) + " bytes");
  }
  // The token is checked before anything is built of the message. The
  // parser keeps its own stack, but copying, dumping and reading the
  // arguments recurse: nesting deeper than the bound is refused before any
  // of that runs.
  MessageScan scan;
  if (!nlohmann::json::sax_parse(json_text, &scan) || !scan.object) {
    return std::unexpected("malformed command message");
  }
  if (!scan.token || !same_token(*scan.token, token)) {
    return std::unexpected("command refused: not sent by an application page");
  }
  if (!scan.cmd || scan.cmd->empty()) return std::unexpected("malformed command message");
  Message out;
  out.command = std::move(*scan.cmd);
  if (scan.too_deep) {
    return std::unexpected("invalid args for command `" + out.command + "`: arguments nested deeper than " +
                           std::to_string(kMaxArgsDepth) + " levels");
  }
  nlohmann::json m = nlohmann::json::parse(json_text, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return std::unexpected("malformed command message");
  auto a = m.find("args");
  if (a == m.end() || a->is_null()) {
    out.args = nlohmann::json::object();
  } else if (a->is_object()) {
    out.args = std::move(*a);
  } else {
    return std::unexpected("command " + out.command + ": arguments must be an object");
  }
  out.args_text = out.args.dump();
  return out;
}

std::string reply_text(const nlohmann::ordered_json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (korvel_common::text::is_valid_utf8(text)) {
      std::string out;
      out.reserve(text.size() + 1);
      out += kRawStringMark;
      out += text;
      return out;
    }
  }
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string reply_text(nlohmann::ordered_json&& value) {
  if (!value.is_string() || !korvel_common::text::is_valid_utf8(value.get_ref<const std::string&>())) {
    return reply_text(std::as_const(value));
  }
  std::string out = std::move(value.get_ref<std::string&>());
  out.insert(out.begin(), kRawStringMark);
  return out;
}

std::string answer_message(bool is_reply, std::string text) {
  const char head[] = {kAnswerMark, is_reply ? 'v' : 'e'};
  const auto escaped = [](char c) { return c == '\0' || c == kAnswerEscape; };
  auto at = std::find_if(text.begin(), text.end(), escaped);
  if (at == text.end()) {
    // Nothing to escape: the text stays where it is, in its own buffer.
    text.insert(0, head, sizeof head);
    return text;
  }
  std::string out;
  out.reserve(text.size() + 2);
  out.append(head, sizeof head);
  // One pass over the text (a search for either byte from each position
  // on would look at each byte once per search).
  std::size_t from = 0;
  for (; at != text.end(); at = std::find_if(at + 1, text.end(), escaped)) {
    const auto i = static_cast<std::size_t>(at - text.begin());
    out.append(text, from, i - from);
    out += kAnswerEscape;
    out += *at == '\0' ? '0' : '1';
    from = i + 1;
  }
  out.append(text, from);
  return out;
}

std::string dispatch_script(const Event& event) {
  nlohmann::ordered_json m;
  m["event"] = event.name;
  m["id"] = event.id;
  m["payload"] = event.payload;
  // Any string inside is escaped by dump(); U+2028/2029 are valid in JS
  // string literals since ES2019.
  return "window.__KORVEL__ && window.__KORVEL__.__dispatch(" +
         m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
}

}  // namespace korvel_shell::bridge
