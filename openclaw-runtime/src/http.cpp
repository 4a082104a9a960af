/*
 * Sends HTTP GET requests through libcurl's multi interface, so that a `std::stop_token` can
 * interrupt a transfer at any point. `Request` collects the query, headers and authorization,
 * recording only the first building error. `send_streaming` checks the URL, sets up libcurl, and
 * runs a poll loop, while the header and body callbacks fill a `TransferState`. That state keeps
 * only the final reply's head, hands the head to the caller once, and then streams body pieces.
 * libcurl outcomes become `HttpError` kinds with a prefix naming the phase. Text bodies are
 * decoded by their leading byte order marker or by the Content-Type charset.
 */
#include "korvel/openclaw_runtime/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>

#include "korvel/common/text.hpp"

namespace korvel_openclaw_runtime::http {
namespace {

using Kind = HttpError::Kind;

// ---------------------------------------------------------------- text helpers

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case is folded for ASCII letters only; any other byte must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Only spaces and tabs are trimmed in front, but CR and LF are also trimmed at the end, so a raw
// header line from libcurl loses its line ending here.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// RFC 9110 token characters: what a header name may hold.
bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// An empty name is refused, as is any name with a byte outside the token set, such as a space or a
// colon.
bool is_valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// Control bytes other than tab would end the header line or smuggle a new one.
bool is_valid_header_value(std::string_view value) {
  // Tab (0x09) passes, while CR, LF and the other C0 bytes and DEL are refused. Bytes of 0x80 and
  // above pass unchanged.
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F;
  });
}

// Letters, digits and *-._ stay as they are and a space becomes '+'. Everything else becomes %XX
// in uppercase, so "a b/c" is written as "a+b%2Fc".
void append_form_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

// ---------------------------------------------------------------- decoding

void append_utf8(std::string& out, char32_t cp) {
  // The number of bytes follows the size of the code point; for example 0xE9 is written as 0xC3
  // 0xA9, because 0xC0|(0xE9>>6) gives 0xC3 and 0x80|(0xE9&0x3F) gives 0xA9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr char32_t kReplacement = 0xFFFD;


// windows-1252; US-ASCII and ISO-8859-1 labels decode the same way, as in browsers.
std::string decode_windows_1252(std::string_view in) {
  static constexpr std::array<char16_t, 32> kHigh = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    // Only bytes 0x80..0x9F go through the table, at index c-0x80. Every other byte is taken as
    // the code point of the same value and written out as UTF-8.
    if (c >= 0x80 && c <= 0x9F) {
      append_utf8(out, kHigh[c - 0x80]);
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

std::string decode_utf16(std::string_view in, bool big_endian) {
  std::string out;
  out.reserve(in.size());
  // Callers must ensure that i+1 is in range; both reads below are guarded by that check.
  auto unit_at = [&](std::size_t i) -> char16_t {
    auto a = static_cast<unsigned char>(in[i]);
    auto b = static_cast<unsigned char>(in[i + 1]);
    return big_endian ? static_cast<char16_t>((a << 8) | b) : static_cast<char16_t>((b << 8) | a);
  };
  std::size_t i = 0;
  while (i + 1 < in.size()) {
    char16_t u = unit_at(i);
    i += 2;
    // A high unit followed by a low unit combines into one code point; for example 0xD83D then
    // 0xDE00 gives 0x10000 + (0x3D<<10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < in.size()) {
        char16_t v = unit_at(i);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          i += 2;
          append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00));
          continue;
        }
      }
      // For a lone high unit, the unit after it is not consumed, so it is decoded on its own on
      // the next turn.
      append_utf8(out, kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  if (i < in.size()) append_utf8(out, kReplacement);  // odd trailing byte
  return out;
}

enum class Charset { Utf8, Windows1252, Utf16Le, Utf16Be };

// The label must already be lowercase, which `charset_of` ensures. A plain "utf-16" with no byte
// order named is read as little-endian.
Charset charset_from_label(std::string_view label) {
  static constexpr std::array<std::string_view, 17> kLatin = {
      "ansi_x3.4-1968", "ascii",    "cp1252",     "cp819",           "csisolatin1", "ibm819",
      "iso-8859-1",     "iso-ir-100", "iso8859-1", "iso88591",        "iso_8859-1",  "iso_8859-1:1987",
      "l1",             "latin1",   "us-ascii",   "windows-1252",    "x-cp1252"};
  static constexpr std::array<std::string_view, 7> kUtf16Le = {
      "utf-16", "utf-16le", "unicode", "ucs-2", "csunicode", "iso-10646-ucs-2", "unicodefeff"};
  static constexpr std::array<std::string_view, 2> kUtf16Be = {"utf-16be", "unicodefffe"};
  if (std::find(kLatin.begin(), kLatin.end(), label) != kLatin.end()) return Charset::Windows1252;
  if (std::find(kUtf16Le.begin(), kUtf16Le.end(), label) != kUtf16Le.end()) return Charset::Utf16Le;
  if (std::find(kUtf16Be.begin(), kUtf16Be.end(), label) != kUtf16Be.end()) return Charset::Utf16Be;
  return Charset::Utf8;  // UTF-8 labels, and every charset we do not know
}

// ---------------------------------------------------------------- libcurl

constexpr long kReceiveBufferBytes = 256 * 1024;

std::once_flag g_curl_once;
CURLcode g_curl_init_result = CURLE_OK;

// curl_global_init is not thread-safe; every client constructor goes through here.
CURLcode ensure_curl_initialised() {
  // The first result is cached, so a failed global init is reported to every later caller without
  // a retry.
  std::call_once(g_curl_once, [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return g_curl_init_result;
}

// These deleters let unique_ptr free each libcurl object on every return path of `send_streaming`.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Wakes the multi poll from whichever thread asks the transfer to stop.
struct WakeMulti {
  CURLM* multi;
  // `curl_multi_wakeup` makes a `curl_multi_poll` that is blocked in another thread return early.
  void operator()() const noexcept { curl_multi_wakeup(multi); }
};

// What the callbacks learn about a transfer while libcurl runs it.
struct TransferState {
  // These point at the caller's functions and are valid only during `send_streaming`, which sets
  // them.
  const std::function<bool(const ResponseHead&)>* on_head = nullptr;
  const std::function<bool(std::string_view)>* on_chunk = nullptr;

  // The head is replaced at each status line, so after redirects only the last reply's head
  // remains.
  ResponseHead head;            // of the latest status line seen
  bool headers_complete = false;  // the final reply's header block has ended
  bool head_delivered = false;
  bool head_declined = false;   // on_head returned false
  bool chunk_declined = false;  // on_chunk returned false
  std::exception_ptr exception;

  // Returns false when the caller does not want the body.
  bool deliver_head() {
    // The flag is set before the call, so neither callback can deliver the head a second time,
    // even if `on_head` throws.
    head_delivered = true;
    try {
      // The test on `*on_head` skips an empty std::function, which counts as accepting the head.
      if (*on_head && !(*on_head)(head)) head_declined = true;
    } catch (...) {
      exception = std::current_exception();
    }
    return !head_declined && !exception;
  }
};

// Only the three digits after the first space are read; for example "HTTP/1.1 204 No Content"
// gives 204, while "HTTP/2 20" gives nullopt because fewer than three characters follow the space.
std::optional<std::uint16_t> parse_status_line(std::string_view line) {
  // "HTTP/1.1 200 OK" or "HTTP/2 200"
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(sp + 1);
  if (rest.size() < 3) return std::nullopt;
  std::uint16_t code = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
    code = static_cast<std::uint16_t>(code * 10 + (rest[i] - '0'));
  }
  return code;
}

// libcurl hands over every header line of every reply in the exchange
// (redirects, "100 Continue"); each status line starts the head afresh so that
// only the final reply's status and headers remain.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  // libcurl calls this once per header line, with `len` = size*count. Returning anything other
  // than `len` aborts the transfer.
  auto* st = static_cast<TransferState*>(user);
  std::size_t len = size * count;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    st->head = ResponseHead{};
    st->headers_complete = false;
    if (auto code = parse_status_line(trim_ows(line))) st->head.status = *code;
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    // Interim 1xx replies end their block without completing the head, so the real reply's status
    // line that follows resets it again.
    if (st->head.status >= 200) {
      st->headers_complete = true;
      // The caller sees a final head as soon as it is complete, so it can refuse
      // a reply (its status, its announced length) without waiting for the first
      // body byte. A redirect may still be followed, so its head waits for its
      // body or the end of the exchange.
      const bool maybe_followed = st->head.status >= 300 && st->head.status <= 399;
      if (!maybe_followed && !st->head_delivered && !st->deliver_head()) return 0;  // 0 aborts the transfer
    }
    return len;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // Obsolete line folding: the line continues the previous header's value.
    auto& entries = st->head.headers.entries();
    // A folded line that arrives before any header in this reply has nothing to extend and is
    // dropped.
    if (!entries.empty()) {
      entries.back().second += ' ';
      entries.back().second += trim_ows(line);
    }
    return len;
  }
  auto colon = line.find(':');
  // A line with no colon is neither a status line nor a header, so it is skipped without aborting
  // the transfer.
  if (colon == std::string_view::npos) return len;
  st->head.headers.add(std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1))));
  return len;
}

// The first body byte delivers a head that was not yet delivered, such as a 3xx reply's head once
// its body arrives.
std::size_t on_body_piece(char* data, std::size_t size, std::size_t count, void* user) {
  auto* st = static_cast<TransferState*>(user);
  std::size_t len = size * count;
  if (!st->head_delivered && !st->deliver_head()) return 0;  // 0 aborts the transfer
  // Once the head is declined or a callback has thrown, every further piece aborts the transfer.
  if (st->head_declined || st->exception) return 0;
  try {
    if (*st->on_chunk && !(*st->on_chunk)(std::string_view(data, len))) {
      st->chunk_declined = true;
      return 0;
    }
  } catch (...) {
    st->exception = std::current_exception();
    return 0;
  }
  return len;
}

HttpError make_error(Kind kind, std::string message) { return HttpError{kind, std::move(message), std::nullopt}; }

// The prefix reflects how far the exchange got: once the final head has ended, the failure is
// blamed on reading the body.
std::string phase_prefix(bool headers_complete, const std::string& url) {
  return headers_complete ? "error reading response body for url (" + url + "): "
                          : "error sending request for url (" + url + "): ";
}

HttpError error_from_curl(CURLcode rc, const char* errbuf, bool headers_complete, const std::string& url) {
  // libcurl's error buffer is more specific than the generic text for the code, so it is used
  // whenever it holds anything.
  std::string detail = (errbuf && errbuf[0] != '\0') ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return make_error(Kind::Timeout, phase_prefix(headers_complete, url) + "operation timed out");
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return make_error(Kind::Builder, "builder error for url (" + url + "): " + detail);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      // A failure to connect or resolve always uses the sending prefix, because no reply can have
      // started.
      return make_error(Kind::Connect, phase_prefix(false, url) + detail);
    default:
      return make_error(headers_complete ? Kind::Body : Kind::Request, phase_prefix(headers_complete, url) + detail);
  }
}

// The URL as it may appear in a message: control bytes written as %XX.
std::string printable_url(std::string_view url) {
  // Control bytes are written as %XX, so a newline appears in a message as "%0A" instead of
  // breaking the line.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : url) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

bool has_control_byte(std::string_view url) {
  return std::any_of(url.begin(), url.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F;
  });
}

// The URL must be absolute http(s); anything else is refused before a
// connection is attempted. So is one holding a control byte: libcurl would
// take a NUL as the URL's end and fetch whatever came before it.
std::optional<HttpError> check_url(const std::string& url) {
  if (has_control_byte(url)) {
    return make_error(Kind::Builder,
                      "builder error for url (" + printable_url(url) + "): URL holds a control character");
  }
  CURLU* h = curl_url();
  if (!h) return make_error(Kind::Builder, "builder error for url (" + url + "): out of memory");
  std::optional<HttpError> problem;
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    problem = make_error(Kind::Builder, "builder error for url (" + url + "): " + curl_url_strerror(rc));
  } else {
    char* scheme = nullptr;
    if (curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
      std::string_view s(scheme);
      if (s != "http" && s != "https") {
        problem = make_error(Kind::Builder, "builder error for url (" + url + "): URL scheme is not allowed");
      }
      curl_free(scheme);
    }
  }
  // The URL handle is freed on every path, which is why each problem is stored and returned after
  // cleanup instead of returned early.
  curl_url_cleanup(h);
  return problem;
}

}  // namespace

// ---------------------------------------------------------------- reason phrases

std::string_view reason_phrase(std::uint16_t status) {
  // An unlisted code yields an empty view, which `status_text` replaces with a placeholder.
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string status_text(std::uint16_t status) {
  std::string_view phrase = reason_phrase(status);
  // For example, 404 gives "404 Not Found" and 299 gives "299 <unknown status code>".
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

// ---------------------------------------------------------------- charset

std::optional<std::string> charset_of(std::string_view content_type) {
  // This walks the ';'-separated parameters after the media type. For example, `text/html;
  // Charset="UTF-8"` yields "utf-8": the name is matched without regard to case, and the value is
  // unquoted and lowercased.
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t next = rest.find(';');
    std::string_view param = trim_ows(rest.substr(0, next));
    auto eq = param.find('=');
    if (eq != std::string_view::npos && iequals(trim_ows(param.substr(0, eq)), "charset")) {
      std::string_view value = trim_ows(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      std::string lowered;
      for (char c : trim_ows(value)) lowered += ascii_lower(c);
      // An empty charset value does not end the search; the walk goes on to the next parameter.
      if (!lowered.empty()) return lowered;
    }
    // `next` is counted from `rest`, which starts at pos+1, so the absolute position of the next
    // ';' is pos+1+next.
    pos = next == std::string_view::npos ? std::string_view::npos : pos + 1 + next;
  }
  return std::nullopt;
}

std::string decode_text(std::string_view body, std::optional<std::string_view> content_type) {
  // A leading byte order marker decides the decoding and is dropped: three bytes mean UTF-8, and
  // two bytes mean UTF-16 in one order or the other. The marker outranks any charset given in
  // Content-Type.
  if (body.starts_with("\xEF\xBB\xBF")) return korvel_common::text::lossy_utf8(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), false);
  if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), true);
  Charset cs = Charset::Utf8;
  if (content_type) {
    // A missing header, a missing charset or an unknown label all leave the body decoded as UTF-8,
    // with invalid sequences replaced.
    if (auto label = charset_of(*content_type)) cs = charset_from_label(*label);
  }
  switch (cs) {
    case Charset::Windows1252: return decode_windows_1252(body);
    case Charset::Utf16Le: return decode_utf16(body, false);
    case Charset::Utf16Be: return decode_utf16(body, true);
    case Charset::Utf8: break;
  }
  return korvel_common::text::lossy_utf8(body);
}

// ---------------------------------------------------------------- heads and responses

std::optional<std::string> Headers::get(std::string_view name) const {
  // The first entry whose name matches without regard to case wins, even if later duplicates
  // exist.
  for (const auto& [key, value] : entries_) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ResponseHead::content_length() const {
  auto value = headers.get("Content-Length");
  // At most 19 digits are accepted, which keeps the value below 10^19 and so within uint64. A
  // sign, spaces inside or a list of values makes the length unknown.
  if (!value || value->empty() || value->size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::string Response::text() const {
  auto content_type = head.headers.get("Content-Type");
  return decode_text(body, content_type ? std::optional<std::string_view>(*content_type) : std::nullopt);
}

// ---------------------------------------------------------------- request building

Request& Request::query(std::string key, std::string value) {
  // Once building has failed, further query pairs are ignored. Duplicate keys are kept and sent in
  // the order they were added.
  if (!failure_) query_.emplace_back(std::move(key), std::move(value));
  return *this;
}

Request& Request::header(std::string name, std::string value) {
  // The first building error sticks; later calls change nothing, so `send_streaming` reports that
  // first error.
  if (failure_) return *this;
  if (!is_valid_header_name(name)) {
    failure_ = make_error(Kind::Builder, "builder error: invalid header name");
  } else if (!is_valid_header_value(value)) {
    failure_ = make_error(Kind::Builder, "builder error: invalid header value for `" + name + "`");
  } else if (iequals(name, "Authorization")) {
    // Any Authorization value is a secret, whichever way it was added.
    authorization_ = std::move(value);
  } else {
    // Other headers keep their order and may repeat, whereas Authorization is held separately so
    // that the last value set wins.
    headers_.emplace_back(std::move(name), std::move(value));
  }
  return *this;
}

Request& Request::bearer_auth(std::string_view token) {
  if (failure_) return *this;
  // The token goes in verbatim; a token containing CR or LF makes the whole request fail as a
  // building error.
  std::string value = "Bearer " + std::string(token);
  if (!is_valid_header_value(value)) {
    failure_ = make_error(Kind::Builder, "builder error: invalid header value for `Authorization`");
    return *this;
  }
  authorization_ = std::move(value);
  return *this;
}

// For example, offset 1024 sends "Range: bytes=1024-", which asks for everything from that byte to
// the end.
Request& Request::range_from(std::uint64_t offset) { return header("Range", "bytes=" + std::to_string(offset) + "-"); }

Request& Request::fail(HttpError error) {
  // `fail` keeps any earlier failure, just as the building methods do.
  if (!failure_) failure_ = std::move(error);
  return *this;
}

std::string Request::full_url() const {
  if (query_.empty()) return url_;
  std::string base = url_;
  std::string fragment;
  if (auto hash = base.find('#'); hash != std::string::npos) {
    fragment = base.substr(hash);
    base.resize(hash);
  }
  std::string out = base;
  if (out.find('?') == std::string::npos) {
    out += '?';
  } else if (out.back() != '?' && out.back() != '&') {
    out += '&';
  }
  bool first = true;
  for (const auto& [key, value] : query_) {
    if (!first) out += '&';
    first = false;
    append_form_encoded(out, key);
    out += '=';
    append_form_encoded(out, value);
  }
  return out + fragment;
}

// ---------------------------------------------------------------- sending

std::expected<Response, HttpError> Request::send(std::stop_token stop) const {
  // The whole body is held in memory; large downloads call `send_streaming` directly instead.
  Response response;
  std::function<bool(const ResponseHead&)> on_head = [](const ResponseHead&) { return true; };
  std::function<bool(std::string_view)> on_chunk = [&response](std::string_view piece) {
    response.body.append(piece);
    return true;
  };
  auto head = send_streaming(std::move(stop), on_head, on_chunk);
  if (!head) return std::unexpected(std::move(head.error()));
  response.head = std::move(*head);
  return response;
}

std::expected<ResponseHead, HttpError> Request::send_streaming(
    std::stop_token stop, const std::function<bool(const ResponseHead&)>& on_head,
    const std::function<bool(std::string_view)>& on_chunk) const {
  // Building errors, URL problems and a failed libcurl init are all reported before any handle is
  // made. A stop requested already yields a cancellation without connecting.
  if (failure_) return std::unexpected(*failure_);
  const std::string url = full_url();
  if (auto problem = check_url(url)) return std::unexpected(std::move(*problem));
  if (CURLcode rc = ensure_curl_initialised(); rc != CURLE_OK) {
    return std::unexpected(make_error(Kind::Builder, std::string("builder error: ") + curl_easy_strerror(rc)));
  }
  const HttpError cancelled = make_error(Kind::Cancelled, phase_prefix(false, url) + "request cancelled");
  if (stop.stop_requested()) return std::unexpected(cancelled);

  EasyHandle easy(curl_easy_init());
  MultiHandle multi(curl_multi_init());
  if (!easy || !multi) {
    return std::unexpected(make_error(Kind::Builder, "builder error: cannot create a libcurl handle"));
  }

  Slist header_list;
  // `curl_slist_append` returns the same head pointer once the list exists, and reset(p) with p
  // equal to get() would free the list. The release first avoids that. On failure the old list
  // stays owned and is freed normally.
  auto append_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
    if (grown) {
      (void)header_list.release();
      header_list.reset(grown);
    }
    return grown != nullptr;
  };
  bool headers_ok = true;
  for (const auto& [name, value] : headers_) {
    // libcurl drops "Name:" (empty value) instead of sending it; "Name;" sends it empty.
    headers_ok = headers_ok && append_header(value.empty() ? name + ";" : name + ": " + value);
  }
  // Authorization is added last, whether it came from `header` or from `bearer_auth`.
  if (authorization_) headers_ok = headers_ok && append_header("Authorization: " + *authorization_);
  if (!headers_ok) return std::unexpected(make_error(Kind::Builder, "builder error: out of memory"));

  // libcurl keeps the addresses of `state`, `errbuf`, `url` and the header list, so all of them
  // must live until the handle is removed from the multi handle below.
  TransferState state;
  state.on_head = &on_head;
  state.on_chunk = &on_chunk;
  char errbuf[CURL_ERROR_SIZE] = {0};

  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Every request is a GET; no method or request body can be set.
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Proxies are never wanted: the back end and the gateway are reached directly,
  // and a proxy variable must not redirect loopback traffic. Both options are
  // needed for libcurl to ignore every proxy environment variable.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed up to 10 hops, and only to http or https.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // This keeps libcurl from using signals, which would disturb other threads of the process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // A large body (the runtime archive) then arrives in fewer, larger pieces:
  // fewer callbacks, fewer writes to disk and fewer progress reports than
  // with libcurl's 16 KiB default.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  if (timeout_) {
    // libcurl treats a timeout of 0 as no limit, so a zero duration is raised to 1 ms to keep it a
    // limit.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::chrono::milliseconds::rep>(timeout_->count(), 1)));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body_piece);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    return std::unexpected(make_error(Kind::Builder, "builder error: cannot start a libcurl transfer"));
  }

  bool stopped = false;
  std::optional<CURLcode> result;
  std::optional<CURLMcode> multi_failure;
  {
    // The callback wakes the poll below at once; the loop then sees the stop
    // request. Destroying the callback waits for a wake-up in flight, so the
    // multi handle outlives every use from the stopping thread.
    std::stop_callback<WakeMulti> wake(stop, WakeMulti{multi.get()});
    // Each turn checks for a stop, advances the transfer, collects a finished result, and then
    // waits for activity.
    while (true) {
      if (stop.stop_requested()) {
        stopped = true;
        break;
      }
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
        multi_failure = mc;
        break;
      }
      int queued = 0;
      // All queued messages are drained; the single easy handle produces at most one DONE message.
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      if (result) break;
      // The poll waits up to 1000 ms, but it returns early on socket activity or when the stop
      // callback calls `curl_multi_wakeup`.
      if (CURLMcode mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
        multi_failure = mc;
        break;
      }
    }
  }
  // The handle is removed before any result is reported or rethrown, so libcurl stops using
  // `state` and `errbuf`.
  curl_multi_remove_handle(multi.get(), h);

  // An exception thrown by a callback outranks every other outcome and reaches the caller
  // unchanged.
  if (state.exception) std::rethrow_exception(state.exception);
  if (stopped) {
    return std::unexpected(
        make_error(Kind::Cancelled, phase_prefix(state.headers_complete, url) + "request cancelled"));
  }
  if (multi_failure) {
    return std::unexpected(
        make_error(Kind::Request, phase_prefix(state.headers_complete, url) + curl_multi_strerror(*multi_failure)));
  }
  // A declined head is a success even though libcurl reports the abort as a write error. The
  // health probe relies on this to read only the status.
  if (state.head_declined) return std::move(state.head);
  if (state.chunk_declined) {
    return std::unexpected(
        make_error(Kind::Cancelled, phase_prefix(true, url) + "body aborted by the receiver"));
  }
  // `result` holds a value here, because every other way out of the loop sets `stopped` or
  // `multi_failure`.
  if (*result != CURLE_OK) return std::unexpected(error_from_curl(*result, errbuf, state.headers_complete, url));
  // A final reply with no body, such as a 3xx that was not followed further, has not yet been
  // delivered. It is delivered now, and its answer no longer changes the outcome.
  if (!state.head_delivered) {
    state.deliver_head();
    if (state.exception) std::rethrow_exception(state.exception);
  }
  return std::move(state.head);
}

// ---------------------------------------------------------------- clients

std::expected<Client, OpenclawRuntimeError> no_proxy_client() {
  if (CURLcode rc = ensure_curl_initialised(); rc != CURLE_OK) {
    return std::unexpected(OpenclawRuntimeError::http(
        make_error(Kind::Builder, std::string("builder error: ") + curl_easy_strerror(rc))));
  }
  return Client(std::nullopt);
}

std::expected<Client, OpenclawRuntimeError> no_proxy_client_with_timeout(std::chrono::milliseconds timeout) {
  if (CURLcode rc = ensure_curl_initialised(); rc != CURLE_OK) {
    return std::unexpected(OpenclawRuntimeError::http(
        make_error(Kind::Builder, std::string("builder error: ") + curl_easy_strerror(rc))));
  }
  // A zero or negative timeout is raised to 1 ms, so the client always sets a limit.
  return Client(std::max(timeout, std::chrono::milliseconds(1)));
}

}  // namespace korvel_openclaw_runtime::http

namespace korvel_openclaw_runtime::health {

// The health probes get a client without a proxy and with the given per-request timeout; libcurl
// init failure is returned as an HTTP error.
std::expected<http::Client, OpenclawRuntimeError> local_http_client(std::chrono::milliseconds timeout) {
  return http::no_proxy_client_with_timeout(timeout);
}

}  // namespace korvel_openclaw_runtime::health
