/*
 * Checks how backend requests are built and sent, using a local fake backend: the bearer header,
 * enterprise scoping, the order of query pairs, which enterprise header bytes are refused, that
 * refused requests reach no server, that the timeout spans the whole exchange, and which status
 * codes count as success. Most tests go through send_one, which starts a request from a
 * BackendRequest spec, sends it and returns the last request the fake recorded. The spec is a
 * braced list of URL, optional timeout, optional JWT and optional enterprise id, in that order.
 */
#include <gtest/gtest.h>

#include "korvel/openclaw_runtime/http.hpp"
#include "korvel/openclaw_runtime/requests.hpp"
#include "korvel/test_support/fake_backend.hpp"

namespace http = korvel_openclaw_runtime::http;
namespace requests = korvel_openclaw_runtime::requests;
using korvel_test_support::FakeBackend;
using korvel_test_support::RecordedRequest;
using korvel_test_support::Reply;
using namespace std::chrono_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

namespace {

// Uses EXPECT rather than ASSERT because the helper returns a value. When the fake recorded
// nothing, it returns an empty RecordedRequest, so the caller's checks fail rather than read past
// the end. Only the last recorded request comes back, so a loop sending several requests to one
// backend sees each of them in turn.
RecordedRequest send_one(FakeBackend& backend, const requests::BackendRequest& spec) {
  auto request = requests::start_backend_request(spec);
  EXPECT_TRUE(request);
  auto response = request->send();
  EXPECT_TRUE(response) << response.error().text();
  auto seen = backend.requests();
  EXPECT_FALSE(seen.empty());
  return seen.empty() ? RecordedRequest{} : seen.back();
}

}  // namespace

TEST(BackendRequest, AuthorizationAndEnterpriseScoping) {
  FakeBackend backend;
  backend.agents(R"({"agents":[]})");
  // The doubled trailing slash checks that the URL helpers still give exactly the fake's agents
  // and channels paths, as asserted below.
  const std::string base = backend.base_url() + "//";

  // The JWT has a leading blank and the enterprise id has blanks on both sides, so the checks
  // below show which values pass through unchanged.
  auto scoped = send_one(backend, {requests::me_agents_url(base), requests::kUserRequestTimeout,
                                   std::string(" jwt.value"), std::string(" e 1 ")});
  EXPECT_EQ(scoped.path, FakeBackend::kAgentsPath);
  // The query keeps the enterprise id byte for byte, blanks included.
  EXPECT_EQ(scoped.query, (Pairs{{"enterpriseId", " e 1 "}}));
  EXPECT_EQ(scoped.header("Authorization"), "Bearer  jwt.value");  // the JWT is not trimmed
  // One enterprise header is sent, not one per place the id was given.
  EXPECT_EQ(scoped.header_count("X-Enterprise-Id"), 1u);
  // The HTTP parser of the fake drops blanks around a header value, so the
  // bytes as sent are checked on the request itself below.
  EXPECT_EQ(scoped.header("X-Enterprise-Id"), "e 1");

  // An absent id, an empty one, ASCII blanks and an ideographic space all count as no enterprise,
  // so neither the query pair nor the header is added.
  for (std::optional<std::string> id : {std::optional<std::string>(), std::optional<std::string>(""),
                                        std::optional<std::string>(" \t "), std::optional<std::string>("\u3000")}) {
    auto unscoped = send_one(backend, {requests::me_channels_url(base), requests::kUserRequestTimeout,
                                       std::string("jwt"), id});
    EXPECT_EQ(unscoped.path, FakeBackend::kChannelsPath);
    EXPECT_TRUE(unscoped.query.empty()) << unscoped.raw_query;
    EXPECT_FALSE(unscoped.header("X-Enterprise-Id"));
    EXPECT_EQ(unscoped.header("Authorization"), "Bearer jwt");
  }

  // The archive download carries no Authorization at all.
  auto bare = send_one(backend, {backend.url("/rt.tgz"), std::nullopt, std::nullopt, std::nullopt});
  EXPECT_FALSE(bare.header("Authorization"));
}

// scope_to_enterprise appends its pair after pairs the caller already set, so compat stays first.
TEST(BackendRequest, OwnerQueryPairsComeBeforeTheEnterpriseId) {
  FakeBackend backend;
  // No timeout and no enterprise id in the spec; scoping is applied later by hand, after the extra
  // query pair.
  auto request = requests::start_backend_request(
      {requests::runtime_manifest_url(backend.base_url()), std::nullopt, std::string("j"), std::nullopt});
  ASSERT_TRUE(request);
  request->query("compat", "1");
  requests::scope_to_enterprise(*request, std::string("ent"));
  ASSERT_TRUE(request->send());
  auto seen = backend.requests().back();
  EXPECT_EQ(seen.path, FakeBackend::kManifestPath);
  EXPECT_EQ(seen.query, (Pairs{{"compat", "1"}, {"enterpriseId", "ent"}}));
  EXPECT_EQ(seen.header("X-Enterprise-Id"), "ent");
}

// The port is never contacted; only how the header builder treats each byte is checked. LF, NUL,
// other control bytes, DEL and CR make the request fail. Tab, surrounding blanks and high bytes
// that are not valid UTF-8 pass through unchanged.
TEST(BackendRequest, EnterpriseHeaderValueBytes) {
  struct Case {
    std::string id;
    bool sendable;
  };
  const Case cases[] = {
      {"ent\n1", false}, {std::string("e\0x", 3), false}, {"e\x01", false}, {"e\x08", false}, {"e\x1f", false},
      {"e\x7f", false},  {"e\r", false},                   {"e\t1", true},  {" e ", true},    {"\xc3\xa9\xff", true},
  };
  auto client = http::no_proxy_client();
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    http::Request request = client->get("http://127.0.0.1:1/x");
    requests::with_enterprise_id_header(request, c.id);
    // A case is sendable when the request carries no failure after the header call.
    EXPECT_EQ(!request.failed(), c.sendable) << c.id;
    if (c.sendable) {
      ASSERT_EQ(request.headers().size(), 1u);
      EXPECT_EQ(request.headers()[0], (std::pair<std::string, std::string>{"X-Enterprise-Id", c.id}));
    } else {
      EXPECT_EQ(request.failure()->kind, http::HttpError::Kind::Builder);
      EXPECT_EQ(request.failure()->text().find(c.id), std::string::npos);  // the value is never shown
    }
  }
  // A request that already failed keeps its own failure and gets no header.
  http::Request failed = client->get("http://127.0.0.1:1/x");
  failed.fail(http::HttpError{http::HttpError::Kind::Builder, "earlier", std::nullopt});
  // The later call must neither replace the first failure nor add a header.
  requests::with_enterprise_id_header(failed, "fine");
  EXPECT_EQ(failed.failure()->text(), "earlier");
  EXPECT_TRUE(failed.headers().empty());
}

// Both refusals show up at send time, not at start: start_backend_request still returns a request
// each time.
TEST(BackendRequest, RefusedRequestsSendNothing) {
  FakeBackend backend;
  backend.agents("{}");
  // A line feed in the enterprise id: the request fails before anything is sent.
  auto with_newline = requests::start_backend_request(
      {requests::me_agents_url(backend.base_url()), requests::kUserRequestTimeout, std::string("jwt"),
       std::string("ent\nX-Injected: 1")});
  ASSERT_TRUE(with_newline);
  auto sent = with_newline->send();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, http::HttpError::Kind::Builder);
  // An empty base gives a URL without scheme or host, which cannot be sent.
  auto no_base = requests::start_backend_request(
      {requests::me_agents_url(""), requests::kUserRequestTimeout, std::string("jwt"), std::nullopt});
  ASSERT_TRUE(no_base);
  // With an empty base, me_agents_url gives just the path.
  EXPECT_EQ(no_base->url(), "/api/v1/openclaw/me/agents");
  EXPECT_FALSE(no_base->send());
  // Neither refused request reached the fake, so it recorded nothing.
  EXPECT_TRUE(backend.requests().empty());
}

// The first route delays the whole reply past the 400 ms limit. The second sends headers and paces
// the body, so the limit must also cover reading the body. Both must end as timeouts.
TEST(BackendRequest, TimeOutCoversTheWholeExchange) {
  FakeBackend backend;
  backend.route("/slow-head", Reply::json("{}").with_delay(3s));
  backend.route("/slow-body", Reply::json(std::string(4000, ' ')).paced(100, 200ms));
  for (const char* path : {"/slow-head", "/slow-body"}) {
    auto request = requests::start_backend_request({backend.url(path), 400ms, std::string("j"), std::nullopt});
    ASSERT_TRUE(request);
    auto sent = request->send();
    ASSERT_FALSE(sent) << path;
    EXPECT_TRUE(sent.error().is_timeout()) << path << ": " << sent.error().text();
  }
}

// Both bounds are inclusive: 200 and 299 succeed, 199 and 300 do not.
TEST(BackendRequest, SuccessIsTwoHundredToTwoNinetyNine) {
  EXPECT_FALSE(requests::is_success(199));
  EXPECT_TRUE(requests::is_success(200));
  EXPECT_TRUE(requests::is_success(204));
  EXPECT_TRUE(requests::is_success(299));
  EXPECT_FALSE(requests::is_success(300));
  EXPECT_FALSE(requests::is_success(404));
}
