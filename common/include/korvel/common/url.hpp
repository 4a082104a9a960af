#pragma once

// The part of the WHATWG URL Standard that deep links and hand-off tickets
// need: parsing an absolute URL with no base. URLs of the non-special schemes
// ("korvel-site" among them) are parsed completely; for the special schemes
// (http, https, ws, wss, ftp, file) only the scheme is read, since no ticket
// can ever come from one. The shell's deep-link plugin and the application's
// ticket rule share it, so that both agree on what is a URL.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvel_common::url {

// The fields as the standard's getters give them.
struct Url {
  std::string protocol;  // scheme and ":", lower case
  std::string hostname;  // "" when there is no host
  std::string pathname;
  std::string search;  // "" or "?" and the query
  std::string hash;    // "" or "#" and the fragment
};

struct SpecialScheme {
  std::string protocol;
};

struct NotUrl {};

using Parsed = std::variant<NotUrl, SpecialScheme, Url>;

Parsed parse(std::string_view input);

// application/x-www-form-urlencoded pairs, in order.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

}  // namespace korvel_common::url
