/*
 * Tests fetch_enterprise_default_llm against a FakeBackend that serves the default-model endpoint.
 * Each case sets the reply body or route, captures standard error with StderrCapture, and checks
 * both the returned provider/model pair and the exact lines written. A pair comes back only when
 * both fields are JSON strings; a wrong shape gives nothing and writes nothing. An undecodable
 * body, a failing status, a timeout, an unusable base or an already stopped token each give
 * nothing with one specific line. The recorded requests are then checked for their headers and
 * query.
 */
#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/openclaw_runtime/llm_config.hpp"
#include "korvel/test_support/fake_backend.hpp"
#include "korvel/test_support/stderr_capture.hpp"

namespace llm_config = korvel_openclaw_runtime::llm_config;
using korvel_test_support::FakeBackend;
using korvel_test_support::Reply;
using korvel_test_support::StderrCapture;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

namespace {

// Reduces the optional result to an optional pair, so one EXPECT_EQ checks both fields and prints
// them on failure; an empty result maps to nullopt.
std::optional<std::pair<std::string, std::string>> pair_of(const std::optional<llm_config::EnterpriseDefaultLlm>& llm) {
  if (!llm) return std::nullopt;
  return std::make_pair(llm->provider, llm->model);
}

}  // namespace

TEST(DefaultLlm, RepliesAndTheirLines) {
  FakeBackend backend;
  struct Case {
    std::string body;
    std::optional<std::pair<std::string, std::string>> result;
    Lines lines;
  };
  // Each row gives the body served, the pair expected and the lines expected. Empty strings and
  // surrounding spaces pass through unchanged, as the double space in the third line shows. Valid
  // JSON of the wrong shape (a number model, an empty object, an array, a null provider) yields
  // nothing silently, while a truncated or empty body fails to decode and writes one line.
  const Case cases[] = {
      {R"({"provider":"deepseek","model":"deepseek-chat","extra":1})", std::make_pair("deepseek", "deepseek-chat"),
       {"[openclaw] enterprise default LLM = deepseek/deepseek-chat"}},
      {R"({"provider":"","model":""})", std::make_pair("", ""), {"[openclaw] enterprise default LLM = /"}},
      {R"({"provider":" p ","model":"m"})", std::make_pair(" p ", "m"), {"[openclaw] enterprise default LLM =  p /m"}},
      {R"({"provider":"p","model":5})", std::nullopt, {}},
      {R"({})", std::nullopt, {}},
      {R"(["p","m"])", std::nullopt, {}},
      {R"({"provider":null,"model":"m"})", std::nullopt, {}},
      {R"({"provider":"p",)", std::nullopt, {"[openclaw] parse default LLM response failed: error decoding response body"}},
      {"", std::nullopt, {"[openclaw] parse default LLM response failed: error decoding response body"}},
  };
  // One backend serves every case, and default_model replaces the body before each call; a fresh
  // StderrCapture per iteration keeps one case's lines out of the next.
  for (const auto& c : cases) {
    backend.default_model(c.body);
    StderrCapture err;
    auto llm = llm_config::fetch_enterprise_default_llm(backend.base_url(), "jwt", {});
    EXPECT_EQ(pair_of(llm), c.result) << c.body;
    EXPECT_EQ(err.lines(), c.lines) << c.body;
  }
  // The first recorded request shows the JWT sent as a bearer token, no query string and no
  // X-Enterprise-Id header.
  auto seen = backend.requests_to(FakeBackend::kDefaultModelPath);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer jwt");
  EXPECT_TRUE(seen[0].query.empty());
  EXPECT_FALSE(seen[0].header("X-Enterprise-Id"));
}

TEST(DefaultLlm, ApiBaseRule) {
  FakeBackend backend;
  backend.default_model(R"({"provider":"p","model":"m"})");
  // Bare, with a trailing slash, with /api/v1 already present, and with /api/v1 plus extra
  // slashes: all four must reach the same default-model path, hence a count of exactly 4.
  for (std::string base : {backend.base_url(), backend.base_url() + "/", backend.base_url() + "/api/v1",
                           backend.base_url() + "/api/v1//"}) {
    StderrCapture err;
    EXPECT_TRUE(llm_config::fetch_enterprise_default_llm(base, "jwt", {})) << base;
  }
  EXPECT_EQ(backend.count(FakeBackend::kDefaultModelPath), 4u);

  // Upper case is not the suffix: "/api/v1" goes after it.
  backend.route("/API/V1/api/v1/platform/openclaw/llm-config/default", Reply::json(R"({"provider":"q","model":"n"})"));
  StderrCapture err;
  auto upper = llm_config::fetch_enterprise_default_llm(backend.base_url() + "/API/V1", "jwt", {});
  EXPECT_EQ(pair_of(upper), std::make_pair(std::string("q"), std::string("n")));
}

TEST(DefaultLlm, FailuresFallBackWithTheirLines) {
  FakeBackend backend;
  const std::string url = backend.url(FakeBackend::kDefaultModelPath);
  {
    // The status goes into the line with its reason phrase; 599 has none, so a placeholder is
    // printed instead.
    backend.route(FakeBackend::kDefaultModelPath, Reply::json("{}", 404));
    StderrCapture err;
    EXPECT_FALSE(llm_config::fetch_enterprise_default_llm(backend.base_url(), "jwt", {}));
    EXPECT_EQ(err.lines(), (Lines{"[openclaw] enterprise default LLM endpoint 404 Not Found (用上游 fallback)"}));
  }
  {
    backend.route(FakeBackend::kDefaultModelPath, Reply::json("{}", 599));
    StderrCapture err;
    EXPECT_FALSE(llm_config::fetch_enterprise_default_llm(backend.base_url(), "jwt", {}));
    EXPECT_EQ(err.lines(), (Lines{"[openclaw] enterprise default LLM endpoint 599 <unknown status code> (用上游 fallback)"}));
  }
  {
    // A 204 carries no body, so it fails as a decode failure without the fallback note rather than
    // as a status failure.
    backend.route(FakeBackend::kDefaultModelPath, Reply::status_only(204));
    StderrCapture err;
    EXPECT_FALSE(llm_config::fetch_enterprise_default_llm(backend.base_url(), "jwt", {}));
    EXPECT_EQ(err.lines(), (Lines{"[openclaw] parse default LLM response failed: error decoding response body"}));
  }
  {
    // The reply is held for 5 s, longer than the 300 ms timeout given as the fourth argument, so
    // the send itself times out.
    backend.route(FakeBackend::kDefaultModelPath, Reply::json("{}").with_delay(5s));
    StderrCapture err;
    EXPECT_FALSE(llm_config::fetch_enterprise_default_llm(backend.base_url(), "jwt", {}, 300ms));
    EXPECT_EQ(err.lines(), (Lines{"[openclaw] fetch enterprise default LLM failed: error sending request for url (" +
                                  url + "): operation timed out (用上游 fallback)"}));
  }
  {
    // Here the body comes in three pieces 5 s apart, so the timeout hits while reading the body
    // and is reported as a parse failure, without the fallback note.
    backend.route(FakeBackend::kDefaultModelPath, Reply::json(R"({"provider":"p","model":"m"})").paced(3, 5s));
    StderrCapture err;
    EXPECT_FALSE(llm_config::fetch_enterprise_default_llm(backend.base_url(), "jwt", {}, 300ms));
    EXPECT_EQ(err.lines(), (Lines{"[openclaw] parse default LLM response failed: error reading response body for url (" +
                                  url + "): operation timed out"}));
  }
  {
    // An unusable base: nothing reaches the network.
    StderrCapture err;
    EXPECT_FALSE(llm_config::fetch_enterprise_default_llm("", "jwt", {}));
    ASSERT_EQ(err.lines().size(), 1u);
    EXPECT_TRUE(err.lines()[0].starts_with("[openclaw] fetch enterprise default LLM failed: builder error for url "
                                           "(/api/v1/platform/openclaw/llm-config/default): "))
        << err.text();
    EXPECT_TRUE(err.lines()[0].ends_with(" (用上游 fallback)"));
  }
  {
    // The stop is requested before the call: the backend count is unchanged and the line reports
    // the request as cancelled.
    std::stop_source stopped;
    stopped.request_stop();
    backend.default_model(R"({"provider":"p","model":"m"})");
    const auto before = backend.count(FakeBackend::kDefaultModelPath);
    StderrCapture err;
    EXPECT_FALSE(llm_config::fetch_enterprise_default_llm(backend.base_url(), "jwt", stopped.get_token()));
    EXPECT_EQ(backend.count(FakeBackend::kDefaultModelPath), before);
    EXPECT_EQ(err.lines(), (Lines{"[openclaw] fetch enterprise default LLM failed: error sending request for url (" +
                                  url + "): request cancelled (用上游 fallback)"}));
  }
}
