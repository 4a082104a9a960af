// The HTTP client against a real server on loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvel/openclaw_runtime/http.hpp"

namespace http = korvel_openclaw_runtime::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A cpp-httplib server on 127.0.0.1 with a free port, counting the requests
// it saw. Handlers that stall wait on `released()` so that teardown never hangs.
class LoopbackServer {
 public:
  LoopbackServer() = default;
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  // Teardown order matters: release() first lets any handler stalled in wait_released() return,
  // stop() then ends the accept loop, and only then can the server thread be joined without
  // hanging.
  ~LoopbackServer() {
    release();
    server.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Must be called after the routes are registered and before any url() is used, because port_ is
  // zero until the bind succeeds.
  void start() {
    // Binding to an OS-chosen port lets several tests run side by side without clashing; a failed
    // bind returns a non-positive value, and the ASSERT below aborts start() early.
    port_ = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // The server runs on its own thread, so handlers execute concurrently with the test body; that
    // is why record(), seen() and the release flag all go through mutex_.
    thread_ = std::thread([this] { server.listen_after_bind(); });
    // A stop() before the accept loop runs would be lost and the join would hang.
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }

  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Setting the flag under the lock before notifying means a waiter that arrives later still sees
  // released_ true and does not block.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Blocks until release() or the timeout; true when released.
  bool wait_released(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate form covers spurious wakeups and a release that happened before this call; it
    // returns false only if the timeout expires while released_ is still false.
    return cv_.wait_for(lock, timeout, [this] { return released_; });
  }

  // Called from handler threads; each request is copied in whole so tests can inspect headers and
  // parameters after the reply has gone out.
  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    seen_.push_back(req);
  }
  // Returns a copy taken under the lock, so callers can iterate it while handlers keep appending.
  std::vector<httplib::Request> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Left public so each test registers its own routes directly before calling start().
  httplib::Server server;

 private:
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Once set it is never cleared, so every later wait_released() returns immediately; the
  // destructor relies on this to unblock stalled handlers.
  bool released_ = false;
  std::vector<httplib::Request> seen_;
};

// A loopback port nobody listens on.
int dead_port() {
  // Binding to port 0 asks the kernel for a free loopback port, getsockname reads back which one
  // it chose, and closing the socket leaves that port with no listener.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port comes back in network byte order and is converted here; the socket is already closed,
  // so connections to it are refused.
  return ntohs(addr.sin_port);
}

// Fills a string deterministically so that a slice taken at the wrong offset differs from the
// expected bytes; e.g. i=0 gives 'a', i=1 gives (7%26) 'h', and i=251 gives (1757+1)%26=16, 'q'.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // The i / 251 term shifts the 26-letter cycle every 251 bytes, so two windows whose offsets
  // differ by a multiple of 26 still do not match.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Builds the test client with or without a timeout; the EXPECT records a construction failure
// before the client is dereferenced.
http::Client client(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  auto c = timeout ? http::no_proxy_client_with_timeout(*timeout) : http::no_proxy_client();
  EXPECT_TRUE(c);
  return *c;
}

}  // namespace

// Points every common proxy variable, in both letter cases, at a port with no listener, so any
// request routed through a proxy would fail to connect. These variables stay set for the rest of
// the process.
TEST(HttpClient, IgnoresEveryProxyVariable) {
  LoopbackServer srv;
  srv.server.Get("/hello", [&](const httplib::Request& req, httplib::Response& res) {
    srv.record(req);
    res.set_content("hi", "text/plain");
  });
  srv.start();
  // Removing NO_PROXY and no_proxy ensures that loopback is not exempted through that route, so a
  // successful reply shows the client ignores the proxy settings on its own.
  const std::string dead = "http://127.0.0.1:" + std::to_string(dead_port());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    ::setenv(name, dead.c_str(), 1);
  }
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");

  // Checks both factory functions, the one without a timeout and the one with a 5 s timeout.
  for (auto timeout : {std::optional<std::chrono::milliseconds>{}, std::optional{5000ms}}) {
    auto res = client(timeout).get(srv.url("/hello")).send();
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status(), 200);
    EXPECT_EQ(res->body, "hi");
  }
  // The health probe client is a third construction path; it must carry the requested timeout and
  // also bypass the proxies.
  auto probe = korvel_openclaw_runtime::health::local_http_client(2000ms);
  ASSERT_TRUE(probe);
  ASSERT_EQ(probe->timeout(), 2000ms);
  auto res = probe->get(srv.url("/hello")).send();
  ASSERT_TRUE(res) << res.error().text();
  // Expects three requests: two from the loop and one from the probe, all served directly by this
  // server.
  EXPECT_EQ(srv.seen().size(), 3u);
}

// The 600 ms timeout has to cover the whole exchange, not just the wait for the headers, so a body
// that keeps trickling bytes still fails.
TEST(HttpClient, TotalTimeOutCoversASlowBody) {
  LoopbackServer srv;
  // Headers and the first piece come at once; the rest trickles for seconds.
  srv.server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // A chunked provider is called repeatedly with the running offset; it sends "first" once, then
    // one byte per call after waiting up to 100 ms for release.
    res.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("first", 5);
      // Past offset 200 the provider ends the body; at about 100 ms per byte that is roughly 20 s
      // of trickle, far beyond the timeout. When the server is destroyed, release() makes it
      // finish at once.
      if (offset > 200 || srv.wait_released(100ms)) {
        sink.done();
        return true;
      }
      return sink.write("x", 1);
    });
  });
  srv.start();

  auto c = client(600ms);
  int heads = 0;
  std::uint16_t head_status = 0;
  std::string received;
  auto start = Clock::now();
  auto result = c.get(srv.url("/slow")).send_streaming(
      {},
      [&](const http::ResponseHead& head) {
        ++heads;
        head_status = head.status;
        return true;
      },
      [&](std::string_view piece) {
        received.append(piece);
        return true;
      });
  auto elapsed = Clock::now() - start;
  // The head arrived in time, so the failure is reported during the body read, and its text names
  // the URL together with the timeout cause.
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_timeout());
  EXPECT_EQ(result.error().kind, http::HttpError::Kind::Timeout);
  EXPECT_EQ(result.error().text(),
            "error reading response body for url (" + srv.url("/slow") + "): operation timed out");
  // The head callback ran exactly once, with status 200, and the first piece was delivered before
  // the deadline passed.
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(head_status, 200);
  EXPECT_TRUE(received.starts_with("first"));
  EXPECT_LT(elapsed, 10s);  // the whole body would take 20 s

  // The whole-body form fails the same way.
  auto whole = c.get(srv.url("/slow")).send();
  ASSERT_FALSE(whole);
  EXPECT_TRUE(whole.error().is_timeout());
}

// The handler holds the reply for up to 5 s, so the 300 ms deadline expires before any header is
// read. That failure is reported as an error sending the request, not as an error reading the
// body.
TEST(HttpClient, TimeOutBeforeTheHeadersIsASendFailure) {
  LoopbackServer srv;
  srv.server.Get("/late", [&](const httplib::Request&, httplib::Response& res) {
    // Returns early when the server is destroyed, which keeps teardown from waiting out the full 5
    // s.
    srv.wait_released(5s);
    res.set_content("late", "text/plain");
  });
  srv.start();
  auto result = client(300ms).get(srv.url("/late")).send();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, http::HttpError::Kind::Timeout);
  EXPECT_EQ(result.error().text(), "error sending request for url (" + srv.url("/late") + "): operation timed out");
}

TEST(HttpClient, StreamsARangedBodyAfterTheHead) {
  // 300000 bytes with a range starting at 100000 leaves 300000 - 100000 = 200000 bytes, which
  // gives the expected Content-Length and Content-Range bytes 100000-299999/300000.
  const std::string archive = pattern(300000);
  LoopbackServer srv;
  srv.server.Get("/archive", [&](const httplib::Request& req, httplib::Response& res) {
    srv.record(req);
    // The library answers a single satisfiable range with 206 and the slice.
    res.set_content(archive, "application/gzip");
  });
  srv.start();

  std::vector<std::string> events;
  std::string body;
  std::optional<http::ResponseHead> seen_head;
  // range_from(100000) must turn into the open-ended header "bytes=100000-", which the last
  // assertion checks on the server side.
  auto head = client().get(srv.url("/archive")).range_from(100000).send_streaming(
      {},
      [&](const http::ResponseHead& h) {
        events.push_back("head");
        seen_head = h;
        return true;
      },
      [&](std::string_view piece) {
        // Consecutive pieces collapse into a single "chunk" entry, so the events list shows order
        // only: the head came once and before any body byte.
        if (events.empty() || events.back() != "chunk") events.push_back("chunk");
        body.append(piece);
        return true;
      });
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(events, (std::vector<std::string>{"head", "chunk"}));
  EXPECT_EQ(head->status, 206);
  EXPECT_EQ(head->reason(), "Partial Content");
  ASSERT_TRUE(seen_head);
  // content_length() is read from the head seen by the callback, and it gives the length of the
  // slice, not of the whole file.
  EXPECT_EQ(seen_head->content_length(), std::optional<std::uint64_t>(200000));
  EXPECT_EQ(seen_head->headers.get("content-range"), std::optional<std::string>("bytes 100000-299999/300000"));
  EXPECT_EQ(body, archive.substr(100000));
  const auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].get_header_value("Range"), "bytes=100000-");
}

// The client follows the 302 on its own; neither the head callback nor the returned head may show
// the redirect's status, headers or body.
TEST(HttpClient, HeadIsThatOfTheFinalReplyAfterRedirects) {
  LoopbackServer srv;
  srv.server.Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/final");
    res.set_header("X-Stage", "redirect");
    res.set_content("redirect body", "text/plain");
  });
  srv.server.Get("/final", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Stage", "final");
    res.set_content("final body", "text/plain");
  });
  srv.server.Get("/empty", [&](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  srv.start();

  int heads = 0;
  std::string body;
  auto head = client().get(srv.url("/moved")).send_streaming(
      {},
      [&](const http::ResponseHead& h) {
        ++heads;
        EXPECT_EQ(h.status, 200);
        EXPECT_EQ(h.headers.get("X-Stage"), std::optional<std::string>("final"));
        return true;
      },
      [&](std::string_view piece) {
        body.append(piece);
        return true;
      });
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(body, "final body");
  // The lowercase lookup matching "X-Stage" shows that header names are compared without regard to
  // case.
  EXPECT_EQ(head->headers.get("x-stage"), std::optional<std::string>("final"));

  // An empty body still delivers the head, once.
  heads = 0;
  // For a 204 with no body the head callback still runs exactly once; the comma expression counts
  // the call and then accepts the head only if it carries 204.
  auto empty = client().get(srv.url("/empty")).send_streaming(
      {}, [&](const http::ResponseHead& h) { return ++heads, h.status == 204; },
      [](std::string_view) { return true; });
  ASSERT_TRUE(empty);
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(empty->status, 204);

  // Declining the head stops before the body and is not an error.
  bool chunk_seen = false;
  // Returning false from the head callback ends the exchange with a success that carries the head;
  // the body callback must never run.
  auto declined = client().get(srv.url("/final")).send_streaming(
      {}, [](const http::ResponseHead&) { return false; },
      [&](std::string_view) { return chunk_seen = true; });
  ASSERT_TRUE(declined);
  EXPECT_EQ(declined->status, 200);
  EXPECT_FALSE(chunk_seen);

  // Declining a chunk aborts the transfer as cancelled.
  auto aborted = client().get(srv.url("/final")).send_streaming(
      {}, [](const http::ResponseHead&) { return true; }, [](std::string_view) { return false; });
  // By contrast, returning false from the body callback is reported as a Cancelled error, not as a
  // success.
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().kind, http::HttpError::Kind::Cancelled);
}

TEST(HttpClient, HeadArrivesBeforeTheFirstBodyByte) {
  LoopbackServer srv;
  // The header block goes out at once; the body only when the test lets it.
  srv.server.Get("/held", [&](const httplib::Request&, httplib::Response& res) {
    // A fixed-length provider lets the server send Content-Length: 1000 before any body byte; the
    // first call then blocks for up to 10 s until release.
    res.set_content_provider(1000, "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // If release never comes, returning false aborts the reply;
                               // otherwise the rest of the 1000 bytes are sent in one piece, 1000
                               // - offset long.
                               if (offset == 0 && !srv.wait_released(10s)) return false;
                               std::string piece(1000 - offset, 'b');
                               return sink.write(piece.data(), piece.size());
                             });
  });
  srv.start();

  std::optional<std::uint64_t> announced;
  auto start = Clock::now();
  auto declined = client().get(srv.url("/held")).send_streaming(
      {},
      [&](const http::ResponseHead& h) {
        announced = h.content_length();
        return false;
      },
      [](std::string_view) { return true; });
  // Returning within 5 s while the body is held for up to 10 s shows that the head is delivered,
  // and declined, without waiting for any body byte.
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_TRUE(declined) << declined.error().text();
  EXPECT_EQ(declined->status, 200);
  EXPECT_EQ(announced, std::optional<std::uint64_t>(1000));
}

// Known codes map to their standard phrase; unknown codes such as 599 and 299 give an empty phrase
// and a status text ending in "<unknown status code>".
TEST(HttpClient, ReasonPhrasesComeFromOneTable) {
  struct Case {
    std::uint16_t status;
    const char* phrase;
    const char* text;
  };
  for (const Case& c : {Case{200, "OK", "200 OK"}, Case{206, "Partial Content", "206 Partial Content"},
                        Case{404, "Not Found", "404 Not Found"}, Case{416, "Range Not Satisfiable", "416 Range Not Satisfiable"},
                        Case{429, "Too Many Requests", "429 Too Many Requests"},
                        Case{500, "Internal Server Error", "500 Internal Server Error"},
                        Case{503, "Service Unavailable", "503 Service Unavailable"},
                        Case{599, "", "599 <unknown status code>"}, Case{299, "", "299 <unknown status code>"}}) {
    EXPECT_EQ(http::reason_phrase(c.status), c.phrase) << c.status;
    EXPECT_EQ(http::status_text(c.status), c.text) << c.status;
  }

  // A live error status is a reply, not a failure; its body is still read.
  LoopbackServer srv;
  srv.server.Get("/down", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("maintenance", "text/plain");
  });
  srv.start();
  // A 503 reply is returned as a success; is_success() reports the error status, and the body is
  // still read and decoded.
  auto res = client(60s).get(srv.url("/down")).send();
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_FALSE(res->is_success());
  EXPECT_EQ(http::status_text(res->status()), "503 Service Unavailable");
  EXPECT_EQ(res->text(), "maintenance");
}

TEST(HttpClient, QueryPairsAndHeadersReachTheServer) {
  LoopbackServer srv;
  srv.server.Get("/api", [&](const httplib::Request& req, httplib::Response& res) {
    srv.record(req);
    res.set_content("{}", "application/json");
  });
  srv.start();

  // The builder collects query pairs, headers and a bearer token before sending.
  auto request = client(60s)
                     .get(srv.url("/api"))
                     .query("compat", "korvel-desktop-2026.10")
                     .query("enterpriseId", " ent&1=ü/+ ")
                     .header("X-Enterprise-Id", "\tent 1\xC3\xBC")
                     .bearer_auth("tok.en-1");
  // Query values are form-encoded: a space becomes '+', the reserved characters & = / + are
  // percent-encoded, and non-ASCII bytes are percent-encoded one byte at a time.
  EXPECT_EQ(request.full_url(),
            srv.url("/api") + "?compat=korvel-desktop-2026.10&enterpriseId=+ent%261%3D%C3%BC%2F%2B+");
  EXPECT_TRUE(request.has_authorization());
  // The token is held apart from the ordinary header list, so iterating headers() never shows it;
  // has_authorization() still reports that it is set.
  for (const auto& [name, value] : request.headers()) EXPECT_NE(name, "Authorization");
  auto res = request.send();
  ASSERT_TRUE(res) << res.error().text();
  const auto all_seen = srv.seen();
  ASSERT_EQ(all_seen.size(), 1u);
  const auto& seen = all_seen[0];
  EXPECT_EQ(seen.get_param_value("compat"), "korvel-desktop-2026.10");
  EXPECT_EQ(seen.get_param_value("enterpriseId"), " ent&1=ü/+ ");
  EXPECT_EQ(seen.get_header_value("Authorization"), "Bearer tok.en-1");
  EXPECT_EQ(seen.get_header_value_count("X-Enterprise-Id"), 1u);
  // A substring match is used because the server may trim the leading tab; the value has to arrive
  // once, with its inner space and UTF-8 bytes intact.
  EXPECT_NE(seen.get_header_value("X-Enterprise-Id").find("ent 1\xC3\xBC"), std::string::npos);

  // Query pairs join a query the URL already has, before any fragment.
  auto joined = client().get("http://h/p?a=1#frag").query("b", "2 3");
  // New pairs are joined to an existing query with '&' and placed before the fragment.
  EXPECT_EQ(joined.full_url(), "http://h/p?a=1&b=2+3#frag");
}

TEST(HttpClient, DecodesTheBodyByItsCharset) {
  struct Case {
    std::string body;
    std::optional<std::string> content_type;
    std::string text;
  };
  // Each case pairs the raw body bytes and an optional Content-Type with the expected UTF-8 text;
  // the inline notes mark the overlong-form, surrogate and byte-order-mark cases.
  const std::vector<Case> cases = {
      {"caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
      {"caf\xC3\xA9", "text/plain", "caf\xC3\xA9"},
      {"a\xFF" "b\xC3", "text/plain; charset=utf-8", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"\xE0\x80\x80z", "text/plain", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},  // overlong form
      {"\xED\xA0\x80", "text/plain", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},     // surrogate
      {"caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"caf\xE9", "text/html;charset=\"latin1\"", "caf\xC3\xA9"},
      {"\x80 5", "text/plain; charset=windows-1252", "\xE2\x82\xAC 5"},
      {"plain\xE9", "text/plain; charset=us-ascii", "plain\xC3\xA9"},
      {"caf\xE9", "text/plain; charset=x-unknown-charset", "caf\xEF\xBF\xBD"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=iso-8859-1", "hi"},  // a byte-order mark wins
      {std::string("h\0i\0", 4), "text/plain; charset=utf-16le", std::string("hi")},
      {std::string("\xFE\xFF\0h\xD8\x3D\xDE\x00", 8), std::nullopt, "h\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    auto ct = c.content_type ? std::optional<std::string_view>(*c.content_type) : std::nullopt;
    EXPECT_EQ(http::decode_text(c.body, ct), c.text) << c.body << " / " << c.content_type.value_or("-");
  }
  // charset_of finds the charset parameter among other parameters, matches its name without regard
  // to case, strips the quotes and lowercases the value; with no such parameter it returns
  // nullopt.
  EXPECT_EQ(http::charset_of("text/plain; format=flowed; Charset=\"UTF-8\""), std::optional<std::string>("utf-8"));
  EXPECT_EQ(http::charset_of("text/plain"), std::nullopt);

  LoopbackServer srv;
  srv.server.Get("/latin", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such caf\xE9", "text/plain; charset=iso-8859-1");
  });
  srv.start();
  // text() on a live reply applies the same decoding, using the charset from the reply's own
  // Content-Type, even on a 404.
  auto res = client().get(srv.url("/latin")).send();
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->text(), "no such caf\xC3\xA9");
}

// The provider sends 10 bytes and then stalls for up to 30 s, so only the stop token can end the
// transfer promptly.
TEST(HttpClient, StopTokenCancelsAStalledBodyPromptly) {
  LoopbackServer srv;
  srv.server.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000000, "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // The first piece shows that the head has passed, so the later
                               // cancellation falls in the body-reading phase.
                               if (offset == 0) return sink.write("0123456789", 10);
                               srv.wait_released(30s);
                               return false;
                             });
  });
  srv.start();

  std::stop_source stop;
  std::atomic<bool> got_piece{false};
  std::optional<std::expected<http::ResponseHead, http::HttpError>> result;
  Clock::time_point returned;
  // The transfer runs on a worker thread so that the main thread can request the stop; result and
  // returned are read only after join(), and got_piece is atomic because it is polled during the
  // transfer.
  std::thread worker([&] {
    result = client().get(srv.url("/stall")).send_streaming(
        stop.get_token(), [](const http::ResponseHead&) { return true; },
        [&](std::string_view) {
          got_piece = true;
          return true;
        });
    returned = Clock::now();
  });
  auto wait_start = Clock::now();
  while (!got_piece && Clock::now() - wait_start < 10s) std::this_thread::sleep_for(5ms);
  // Waiting for the first piece makes sure the stop lands in the stall and not before sending,
  // which would produce a different error text.
  ASSERT_TRUE(got_piece);
  std::this_thread::sleep_for(100ms);  // let the transfer settle into its stall
  auto asked = Clock::now();
  // The cancellation must interrupt a blocked read, not wait for the server's 30 s stall to end.
  stop.request_stop();
  worker.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, http::HttpError::Kind::Cancelled);
  EXPECT_EQ(result->error().text(),
            "error reading response body for url (" + srv.url("/stall") + "): request cancelled");
  // Measured from the stop request to the worker's return, not from the start of the test.
  EXPECT_LT(returned - asked, 10s);  // the stall lasts 30 s
}

// A token that is already stopped must end the request before any connection is made; the empty
// record proves that the server saw nothing.
TEST(HttpClient, StopBeforeSendingSendsNothing) {
  LoopbackServer srv;
  srv.server.Get("/x", [&](const httplib::Request& req, httplib::Response& res) {
    srv.record(req);
    res.set_content("x", "text/plain");
  });
  srv.start();
  std::stop_source stop;
  stop.request_stop();
  auto res = client().get(srv.url("/x")).send(stop.get_token());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, http::HttpError::Kind::Cancelled);
  EXPECT_TRUE(srv.seen().empty());
}

TEST(HttpClient, BuilderFailuresSendNothingAndNeverShowTheToken) {
  LoopbackServer srv;
  srv.server.Get("/x", [&](const httplib::Request& req, httplib::Response& res) {
    srv.record(req);
    res.set_content("x", "text/plain");
  });
  srv.start();

  struct Case {
    const char* what;
    std::function<http::Request(http::Request)> build;
    std::string text;
  };
  // Each case corrupts the request through the builder: control characters in a value, a space in
  // a name, or CR LF inside a bearer token.
  const std::vector<Case> cases = {
      {"line feed in a value", [](http::Request r) { return std::move(r.header("X-Enterprise-Id", "ent\n1")); },
       "builder error: invalid header value for `X-Enterprise-Id`"},
      {"NUL in a value", [](http::Request r) { return std::move(r.header("X-A", std::string("a\0b", 3))); },
       "builder error: invalid header value for `X-A`"},
      {"DEL in a value", [](http::Request r) { return std::move(r.header("X-A", "a\x7F")); },
       "builder error: invalid header value for `X-A`"},
      {"bad name", [](http::Request r) { return std::move(r.header("X A", "v")); }, "builder error: invalid header name"},
      {"token with CR", [](http::Request r) { return std::move(r.bearer_auth("secret-jwt\r\nX-Evil: 1")); },
       "builder error: invalid header value for `Authorization`"},
      {"first failure wins",
       [](http::Request r) { return std::move(r.header("X A", "v").header("X-B", "\n").query("a", "b")); },
       "builder error: invalid header name"},
  };
  for (const auto& c : cases) {
    // The error is recorded when the builder is used, failed() reports it, and send() returns it
    // as a Builder error without contacting the server.
    auto request = c.build(client().get(srv.url("/x")));
    EXPECT_TRUE(request.failed()) << c.what;
    auto res = request.send();
    ASSERT_FALSE(res) << c.what;
    EXPECT_EQ(res.error().kind, http::HttpError::Kind::Builder) << c.what;
    EXPECT_EQ(res.error().text(), c.text) << c.what;
    // The error text may name the header but must never contain the token's value.
    EXPECT_EQ(res.error().text().find("secret"), std::string::npos);
  }
  // Tab, blanks and bytes above 0x7F are carried.
  EXPECT_FALSE(client().get(srv.url("/x")).header("X-A", " a\tb \xFF").failed());

  // URLs the client cannot use fail before any connection.
  for (const std::string url : {"/api/v1/openclaw/me/agents", "", "ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    // A relative path, an empty string and non-HTTP schemes are all rejected before any
    // connection, and the error text starts by quoting the URL.
    auto res = client().get(url).bearer_auth("secret-jwt").send();
    ASSERT_FALSE(res) << url;
    EXPECT_EQ(res.error().kind, http::HttpError::Kind::Builder) << url;
    EXPECT_TRUE(res.error().text().starts_with("builder error for url (" + url + "): ")) << res.error().text();
  }
  // None of the rejected builders or URLs produced a request on the server.
  EXPECT_TRUE(srv.seen().empty());

  // A connection failure names the URL and the cause, never the token.
  const std::string dead = "http://127.0.0.1:" + std::to_string(dead_port()) + "/me";
  // Connecting to a port with no listener gives a Connect error whose text names the URL and the
  // cause but never contains the token.
  auto res = client(2000ms).get(dead).bearer_auth("secret-jwt").send();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, http::HttpError::Kind::Connect);
  EXPECT_TRUE(res.error().text().starts_with("error sending request for url (" + dead + "): ")) << res.error().text();
  EXPECT_EQ(res.error().text().find("secret"), std::string::npos);
}
