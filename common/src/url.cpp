/*
 * Parses an absolute URL with no base. Input that is not UTF-8, or has no scheme before a colon,
 * is NotUrl; a special scheme stops at the scheme. For any other scheme the fragment and then the
 * query are cut off first. The rest is then read in one of three ways: an authority after "//"
 * (host validated, port checked but not kept) and a dot-resolved path, a path starting with "/",
 * or an opaque path. Each part is percent-encoded with its own set. form_pairs separately splits a
 * query into decoded name and value pairs.
 */
#include "korvel/common/url.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace korvel_common::url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Callers check is_hex first; any other character gives a meaningless value.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The standard works on Unicode scalar values; a byte string that is not
// UTF-8 has none, so it is no URL at all.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // E0 80 80 decodes to 0 with length 3, below 0x800, so it is overlong; F4 90 80 80 lands above
    // 0x10FFFF.
    bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    if (overlong || surrogate || cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

// Leading and trailing C0 controls and spaces go; tabs and newlines go
// wherever they are.
std::string preprocess(std::string_view raw) {
  // Every byte up to 0x20 counts, space included. The unsigned cast keeps bytes of 0x80 and above
  // from matching, so " \tfoo:bar\n " becomes "foo:bar".
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  std::size_t begin = 0, end = raw.size();
  while (begin < end && c0_or_space(raw[begin])) ++begin;
  while (end > begin && c0_or_space(raw[end - 1])) --end;
  std::string out;
  out.reserve(end - begin);
  // Inside the text only tab, LF and CR are dropped: "ko\nrvel-site:x" reads as "korvel-site:x".
  for (char c : raw.substr(begin, end - begin))
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

enum class EncodeSet { C0Control, Fragment, Query, Path };

bool must_encode(unsigned char c, EncodeSet set) {
  // Every set encodes controls, DEL and all non-ASCII bytes, one byte at a time, so the two bytes
  // C3 A9 become "%C3%A9".
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::Path:
      // The path set is the query set plus ?, `, { and }.
      return must_encode(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
  }
  return false;
}

std::string percent_encode(std::string_view s, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (must_encode(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// ---- hosts ----

bool forbidden_host_char(char c) {
  switch (c) {
    // '%' is not forbidden, so an opaque host may carry escapes, which are kept as written.
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Fills eight 16-bit pieces. compress records the piece index where "::" stood, and the pieces
// after it are moved to the end afterwards.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  auto eof = [&] { return p >= in.size(); };
  // A leading colon must be "::"; ":1" fails.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // "::1" leaves piece and compress both at 1 before "1" is read.
    compress = ++piece;
  }
  while (!eof()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" is refused.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    // At most four hex digits per piece; a fifth stops the run and then fails at the check below.
    while (length < 4 && !eof() && is_hex(at(p))) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (!eof() && at(p) == '.') {
      if (length == 0) return std::nullopt;
      // A dot after the digits means an IPv4 tail: the pointer rewinds so the same digits are read
      // again as decimal.
      p -= length;
      // The tail fills two pieces, so at least two must be free.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (!eof()) {
        std::optional<std::uint32_t> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (eof() || !is_digit(at(p))) return std::nullopt;
        while (!eof() && is_digit(at(p))) {
          std::uint32_t n = static_cast<std::uint32_t>(at(p) - '0');
          if (!v4) {
            v4 = n;
          } else if (*v4 == 0) {
            // A number may not start with 0 and go on: "01" fails, while "0" alone is fine.
            return std::nullopt;
          } else {
            v4 = *v4 * 10 + n;
          }
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (!eof() && at(p) == ':') {
      ++p;
      // A colon at the very end, as in "1:", fails.
      if (eof()) return std::nullopt;
    } else if (!eof()) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // For "1::2", piece 0 holds 1, the "::" sets compress to 2, and 2 lands in piece 2, leaving
    // piece at 3. The one swap moves it to piece 7, giving 1,0,0,0,0,0,0,2.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" exactly eight pieces are required.
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& a) {
  // The first longest run of two or more zero pieces is written "::".
  std::optional<std::size_t> compress;
  // Starting at 1 means only runs of two or more zeros compress; the strict > keeps the first of
  // equally long runs. 1:0:0:2:0:0:3:4 becomes "1::2:0:0:3:4".
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (compress && *compress == i) {
      // At index 0 no piece has written its ":" yet, so two are needed. Elsewhere the previous
      // piece wrote one, and [1,0,...,0] becomes "1::".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    std::uint16_t v = a[i];
    do {
      // Lower-case hex without leading zeros.
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += piece;
    if (i != 7) out.push_back(':');
  }
  return out;
}

// The host of a non-special URL: an IPv6 literal or an opaque host, kept as
// written (no case folding, no IDNA).
std::optional<std::string> parse_host(std::string_view in) {
  if (!in.empty() && in.front() == '[') {
    // A lone "[" fails: its last character is not "]".
    if (in.back() != ']' || in.size() < 2) return std::nullopt;
    auto address = parse_ipv6(in.substr(1, in.size() - 2));
    if (!address) return std::nullopt;
    std::string host(1, '[');
    // The literal is written out again in its serialized form, so "[0:0::1]" becomes "[::1]".
    host += serialize_ipv6(*address);
    host += ']';
    return host;
  }
  for (char c : in)
    if (forbidden_host_char(c)) return std::nullopt;
  // An empty host text passes and gives an empty hostname.
  return percent_encode(in, EncodeSet::C0Control);
}

// ---- authority and path ----

// What follows "//": userinfo (ignored here), host and port.
bool parse_authority(std::string_view authority, Url& url) {
  // The last '@' ends the userinfo, so "a@b@host" gives host "host"; the userinfo itself is
  // neither checked nor stored.
  std::size_t at = authority.rfind('@');
  std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  // "user@" with nothing after it is refused.
  if (at != std::string_view::npos && host_port.empty()) return false;

  std::optional<std::size_t> colon;
  bool in_brackets = false;
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    char c = host_port[i];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    // Colons inside brackets belong to an IPv6 literal, not to the port.
    if (c == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host_text = colon ? host_port.substr(0, *colon) : host_port;
  // A port with no host, as in ":80", is refused; an empty host with no port is allowed.
  if (colon && host_text.empty()) return false;
  auto host = parse_host(host_text);
  if (!host) return false;
  url.hostname = std::move(*host);

  // The port must be all digits and at most 65535; it is not stored, and an empty port after
  // "host:" passes.
  if (colon) {
    std::uint32_t port = 0;
    for (char c : host_port.substr(*colon + 1)) {
      if (!is_digit(c)) return false;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checking after each digit keeps the value from overflowing on long digit runs.
      if (port > 65535) return false;
    }
  }
  return true;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Percent-encoded dots count too, in either case: "%2E" is a single dot, "%2e." a double.
bool single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// A path that begins with "/" (or is empty), as a list of segments with dot
// segments resolved.
std::string parse_path(std::string_view path) {
  std::vector<std::string> segments;
  if (!path.empty()) {
    // The path begins with "/", so the first segment starts after it.
    std::string_view rest = path.substr(1);
    while (true) {
      std::size_t slash = rest.find('/');
      bool last = slash == std::string_view::npos;
      // Segments are encoded before the dot tests; the tests themselves also accept the escaped
      // forms.
      std::string segment = percent_encode(rest.substr(0, slash), EncodeSet::Path);
      // ".." drops the previous segment. As the last segment it leaves an empty one, so "/a/b/.."
      // becomes "/a/" and "/.." becomes "/".
      if (double_dot(segment)) {
        if (!segments.empty()) segments.pop_back();
        if (last) segments.emplace_back();
      } else if (single_dot(segment)) {
        if (last) segments.emplace_back();
      } else {
        segments.push_back(std::move(segment));
      }
      if (last) break;
      rest = rest.substr(slash + 1);
    }
  }
  std::string out;
  // An empty path gives "", and "/" alone gives "/", because its one empty segment is kept.
  for (const auto& s : segments) out += "/" + s;
  return out;
}

std::string decode_form(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Parsed parse(std::string_view raw) {
  // UTF-8 is checked on the raw input, before any trimming.
  if (!valid_utf8(raw)) return NotUrl{};
  std::string input = preprocess(raw);
  std::string_view s = input;

  if (s.empty() || !is_alpha(s.front())) return NotUrl{};
  std::size_t colon = 1;
  while (colon < s.size() && (is_alpha(s[colon]) || is_digit(s[colon]) || s[colon] == '+' || s[colon] == '-' ||
                              s[colon] == '.'))
    ++colon;
  // With no colon after the scheme characters there is no scheme: "localhost" and "a b:c" are both
  // NotUrl.
  if (colon >= s.size() || s[colon] != ':') return NotUrl{};
  std::string scheme;
  for (char c : s.substr(0, colon)) scheme.push_back(lower(c));
  if (is_special(scheme)) return SpecialScheme{scheme + ":"};

  Url url;
  url.protocol = scheme + ":";
  std::string_view rest = s.substr(colon + 1);

  // Every state ends at the first "#", and every state before the query at
  // the first "?".
  std::size_t hash = rest.find('#');
  // The fragment is cut first, so a '?' after '#' stays in the fragment. "x:#" gives an empty
  // hash, as does "x:".
  if (hash != std::string_view::npos) {
    std::string fragment = percent_encode(rest.substr(hash + 1), EncodeSet::Fragment);
    url.hash = fragment.empty() ? "" : "#" + fragment;
    rest = rest.substr(0, hash);
  }
  std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    std::string query = percent_encode(rest.substr(question + 1), EncodeSet::Query);
    url.search = query.empty() ? "" : "?" + query;
    rest = rest.substr(0, question);
  }

  if (rest.starts_with("//")) {
    std::string_view after = rest.substr(2);
    std::size_t slash = after.find('/');
    if (!parse_authority(after.substr(0, slash), url)) return NotUrl{};
    // With no "/" after the authority the pathname is "".
    url.pathname = parse_path(slash == std::string_view::npos ? std::string_view{} : after.substr(slash));
  } else if (rest.starts_with("/")) {
    url.pathname = parse_path(rest);
  } else {
    // An opaque path, as in "korvel-site:abc", gets only the control set: "abc".
    url.pathname = percent_encode(rest, EncodeSet::C0Control);
  }
  return url;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Empty pairs from "&&" or a trailing "&" are skipped.
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    // A pair with no '=' gets an empty value: "a=1&b" gives ("a","1") and ("b","").
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    out.emplace_back(decode_form(name), decode_form(value));
  }
  return out;
}

}  // namespace korvel_common::url
