/*
 * Checks parse_handoff_ticket on a table of texts in its two forms, "--handoff=" arguments and
 * URLs of the korvel-site scheme. It then checks the URL parser the rule relies on against the URL
 * Standard's own test data, read from the file named by KORVEL_URL_CASES, and checks the
 * form-style query splitting in form_pairs. Each table row carries its expected ticket or none,
 * and the row's name is also the test's name.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "korvel/common/url.hpp"
#include "korvel/site_app/handoff.hpp"

namespace {

using korvel_site_app_lib::parse_handoff_ticket;

// Both are exactly 40 hex digits, the length the rule accepts; kMixed shows the case is kept as
// written.
const std::string kLower = "0123456789abcdef0123456789abcdef01234567";
const std::string kMixed = "0123456789ABCDEFabcdef0123456789aBcDeF01";

struct TicketCase {
  const char* name;
  std::string text;
  // nullopt means the text must yield no ticket.
  std::optional<std::string> ticket;
  friend void PrintTo(const TicketCase& c, std::ostream* os) { *os << c.name; }
};

// Traces: substr(1) leaves 39 digits, which is refused. %30%31 decodes to "01", giving back
// kLower. In first_good_ticket_pair_wins the first pair has 39 digits and is skipped, so kMixed
// wins over the later kLower. In value_with_equals_sign the value keeps its trailing "=" and so
// fails the length check. A host written in capitals stays as it is and the path is then empty, so
// no ticket is found.
const TicketCase kTickets[] = {
    // The command-line form.
    {"argument", "--handoff=" + kLower, kLower},
    {"argument_keeps_mixed_case", "--handoff=" + kMixed, kMixed},
    {"argument_with_39_digits", "--handoff=" + kLower.substr(1), std::nullopt},
    {"argument_with_41_digits", "--handoff=" + kLower + "0", std::nullopt},
    {"argument_with_a_non_hex_digit", "--handoff=" + kLower.substr(1) + "g", std::nullopt},
    {"argument_prefix_in_capitals", "--HANDOFF=" + kLower, std::nullopt},
    {"argument_other_prefix", "--handover=" + kLower, std::nullopt},
    {"argument_with_leading_blank", " --handoff=" + kLower, std::nullopt},
    {"bare_ticket", kLower, std::nullopt},
    {"empty", "", std::nullopt},
    // The URL form.
    {"host_handoff", "korvel-site://handoff?ticket=" + kLower, kLower},
    {"host_keeps_mixed_case_ticket", "korvel-site://handoff?ticket=" + kMixed, kMixed},
    {"host_in_capitals_is_kept_and_path_is_empty", "korvel-site://HANDOFF?ticket=" + kLower, std::nullopt},
    {"empty_host_with_handoff_path", "korvel-site:///handoff?ticket=" + kLower, kLower},
    {"other_host_with_handoff_path", "korvel-site://launcher/handoff?ticket=" + kLower, kLower},
    {"longer_path_beginning_handoff", "korvel-site://x/handoffs/now?ticket=" + kLower, kLower},
    {"no_host_with_handoff_path", "korvel-site:/handoff?ticket=" + kLower, kLower},
    {"other_host_and_path", "korvel-site://launcher/open?ticket=" + kLower, std::nullopt},
    {"opaque_path_handoff", "korvel-site:handoff?ticket=" + kLower, std::nullopt},
    {"dot_segments_resolve_to_handoff", "korvel-site://x/a/../handoff?ticket=" + kLower, kLower},
    {"scheme_in_capitals", "KORVEL-SITE://handoff?ticket=" + kLower, kLower},
    {"other_scheme", "korvel-app://handoff?ticket=" + kLower, std::nullopt},
    {"special_scheme", "https://handoff/handoff?ticket=" + kLower, std::nullopt},
    {"leading_blanks_and_controls", " \x01\t korvel-site://handoff?ticket=" + kLower + " \x1f", kLower},
    {"tab_and_newlines_inside", "korvel-\tsite://hand\noff?tic\r\nket=" + kLower.substr(0, 20) + "\t" +
                                    kLower.substr(20),
     kLower},
    {"percent_encoded_digits", "korvel-site://handoff?ticket=%30%31" + kLower.substr(2), kLower},
    {"percent_encoded_key", "korvel-site://handoff?%74icket=" + kLower, kLower},
    {"plus_in_key_is_a_blank", "korvel-site://handoff?ticket+=" + kLower, std::nullopt},
    {"plus_in_value_is_a_blank", "korvel-site://handoff?ticket=" + kLower.substr(1) + "+", std::nullopt},
    {"fragment_is_not_query", "korvel-site://handoff?ticket=" + kLower + "#more", kLower},
    {"ticket_only_in_fragment", "korvel-site://handoff#?ticket=" + kLower, std::nullopt},
    {"first_good_ticket_pair_wins", "korvel-site://handoff?ticket=" + kLower.substr(1) + "&ticket=" + kMixed +
                                        "&ticket=" + kLower,
     kMixed},
    {"other_keys_are_skipped", "korvel-site://handoff?a=1&&tickets=" + kLower + "&ticket=" + kMixed, kMixed},
    {"no_ticket_pair", "korvel-site://handoff?ticket=&t=" + kLower, std::nullopt},
    {"no_query", "korvel-site://handoff", std::nullopt},
    {"value_with_equals_sign", "korvel-site://handoff?ticket=" + kLower + "=", std::nullopt},
    {"host_with_port", "korvel-site://handoff:8080?ticket=" + kLower, kLower},
    {"refused_by_the_standard", "korvel-site://handoff:99999?ticket=" + kLower, std::nullopt},
    {"refused_host", "korvel-site://hand off/handoff?ticket=" + kLower, std::nullopt},
    {"not_utf8", "korvel-site://handoff/\xff?ticket=" + kLower, std::nullopt},
};

class TicketRule : public testing::TestWithParam<TicketCase> {};

TEST_P(TicketRule, FindsTheTicket) {
  EXPECT_EQ(parse_handoff_ticket(GetParam().text), GetParam().ticket) << GetParam().text;
}

// The row's name becomes the test name, so a failing case is reported by its name.
INSTANTIATE_TEST_SUITE_P(Cases, TicketRule, testing::ValuesIn(kTickets),
                         [](const auto& tp) { return std::string(tp.param.name); });

// ---- the URL Standard's own cases ----

bool special(const std::string& protocol) {
  // These protocols are parsed with their own host rules, which the ticket rule never uses.
  for (const char* s : {"http:", "https:", "ws:", "wss:", "ftp:", "file:"})
    if (protocol == s) return true;
  return false;
}

nlohmann::json url_cases() {
  std::ifstream in(KORVEL_URL_CASES);
  // Exceptions are turned off, so a missing or broken file gives a discarded value that fails the
  // is_array assertion below.
  return nlohmann::json::parse(in, nullptr, false);
}

namespace url = korvel_common::url;

TEST(UrlStandardCases, NonSpecialUrlsGiveTheFieldsTheTicketRuleReads) {
  auto cases = url_cases();
  ASSERT_TRUE(cases.is_array());
  int checked = 0;
  for (const auto& c : cases) {
    const std::string input = c["input"];
    auto parsed = url::parse(input);
    // A case the Standard marks as failing must come back as NotUrl, unless the parser classed it
    // as a special scheme.
    if (c.value("failure", false)) {
      // Failures of the special schemes depend on their host parser, which
      // no ticket ever reaches.
      if (std::holds_alternative<url::SpecialScheme>(parsed)) continue;
      EXPECT_TRUE(std::holds_alternative<url::NotUrl>(parsed)) << "should fail: " << c.dump();
      ++checked;
      continue;
    }
    const std::string protocol = c["protocol"];
    // For special schemes only the classification and the protocol are checked.
    if (special(protocol)) {
      ASSERT_TRUE(std::holds_alternative<url::SpecialScheme>(parsed)) << c.dump();
      EXPECT_EQ(std::get<url::SpecialScheme>(parsed).protocol, protocol);
      continue;
    }
    const auto* u = std::get_if<url::Url>(&parsed);
    ASSERT_NE(u, nullptr) << "should parse: " << c.dump();
    EXPECT_EQ(u->protocol, protocol) << c.dump();
    // The fields compared are the ones the ticket rule reads: host, path, query and fragment.
    EXPECT_EQ(u->hostname, c["hostname"]) << c.dump();
    EXPECT_EQ(u->pathname, c["pathname"]) << c.dump();
    EXPECT_EQ(u->search, c["search"]) << c.dump();
    EXPECT_EQ(u->hash, c["hash"]) << c.dump();
    ++checked;
  }
  // Every non-special case and every failure outside the special schemes.
  EXPECT_GT(checked, 71);
}

// One query string and the key/value pairs it should decode to, in order.
struct PairsCase {
  const char* query;
  std::vector<std::pair<std::string, std::string>> pairs;
};

// Traces: in "&&a&=x&" the empty segments are dropped, "a" gets an empty value and "=x" an empty
// key. In "%41%3d=..." the split happens at the first literal "=" before decoding, so the key
// becomes "A=", while the malformed "%zz" and the truncated "%4" stay literal. "%2B" decodes to
// "+", which stays a plus, since only a literal "+" becomes a blank.
TEST(FormPairs, DecodeLikeAForm) {
  const PairsCase cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"&&a&=x&", {{"a", ""}, {"", "x"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"%41%3d=%3D%zz%4", {{"A=", "=%zz%4"}}},
      {"k=v=w", {{"k", "v=w"}}},
      {"%2B=%26", {{"+", "&"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(url::form_pairs(c.query), c.pairs) << c.query;
}

}  // namespace
