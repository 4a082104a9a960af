// Tests of the fixtures themselves, where a fault would mislead other tests.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "korvel/test_support/archives.hpp"
#include "korvel/test_support/fake_backend.hpp"
#include "korvel/test_support/fake_node.hpp"
#include "korvel/test_support/stderr_capture.hpp"
#include "korvel/test_support/temp_home.hpp"

using namespace korvel_test_support;
using namespace std::chrono_literals;

namespace {

// The 5 s read timeout makes a stuck fake fail the request instead of hanging the test. A failed
// connection or read comes back as an empty result, which callers check with ASSERT_TRUE.
httplib::Result get(const FakeBackend& backend, const std::string& path, httplib::Headers headers = {}) {
  httplib::Client client("127.0.0.1", backend.port());
  client.set_read_timeout(5, 0);
  return client.Get(path.c_str(), headers);
}

}  // namespace

TEST(FakeBackendRange, ServesRangesAndRefusesStartsPastTheEnd) {
  FakeBackend backend;
  const std::string body = "0123456789";  // 10 bytes
  backend.archive("/a.tgz", body);
  struct Case {
    const char* range;
    int status;
    const char* content_range;
    const char* body;
  };
  const Case cases[] = {
      {"bytes=0-", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=4-", 206, "bytes 4-9/10", "456789"},
      {"bytes=9-", 206, "bytes 9-9/10", "9"},
      {"bytes=2-4", 206, "bytes 2-4/10", "234"},
      {"bytes=8-20", 206, "bytes 8-9/10", "89"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=10-", 416, "bytes */10", ""},
      {"bytes=25-", 416, "bytes */10", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto res = get(backend, "/a.tgz", {{"Range", c.range}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range);
    EXPECT_EQ(res->body, c.body);
    // Content-Length must match the partial body, not the whole, e.g. "3" for "bytes=2-4".
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(std::string(c.body).size()));
  }
  // Without a Range header the same route answers 200 with the whole body and no Content-Range.
  auto whole = get(backend, "/a.tgz");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_FALSE(whole->has_header("Content-Range"));
  EXPECT_EQ(whole->body, body);
}

TEST(FakeBackendRange, IgnoreAndAlways416Modes) {
  FakeBackend backend;
  // Ignore answers a valid range with the full body and 200. Always416 refuses even "bytes=0-",
  // naming the full length 6.
  backend.archive("/ignore", "abcdef", RangeMode::Ignore);
  backend.archive("/refuse", "abcdef", RangeMode::Always416);
  auto ignored = get(backend, "/ignore", {{"Range", "bytes=3-"}});
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->status, 200);
  EXPECT_EQ(ignored->body, "abcdef");
  EXPECT_FALSE(ignored->has_header("Content-Range"));
  auto refused = get(backend, "/refuse", {{"Range", "bytes=0-"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 416);
  EXPECT_EQ(refused->get_header_value("Content-Range"), "bytes */6");
}

TEST(FakeBackend, CutBodyDropsTheConnectionMidway) {
  FakeBackend backend;
  // The reply announces 100000 bytes but the connection closes after 1000. The receiver therefore
  // counts exactly 1000, and the request itself fails because the body ended short.
  backend.route("/cut", Reply::bytes(std::string(100000, 'x')).cut_after(1000));
  httplib::Client client("127.0.0.1", backend.port());
  std::size_t received = 0;
  auto res = client.Get("/cut", [&](const char*, std::size_t n) {
    received += n;
    return true;
  });
  EXPECT_FALSE(res);
  EXPECT_EQ(received, 1000u);
}

TEST(FakeBackend, RecordsQueryPairsInOrderAndHeaders) {
  FakeBackend backend;
  // nth counts earlier requests to this route from 0, so the first request answers "0" followed by
  // its first "b" value and the second answers "1-".
  backend.route("/q", [](const RecordedRequest& r, std::size_t nth) {
    return Reply::json(std::to_string(nth) + r.query_value("b").value_or("-"));
  });
  // The query repeats "b" and percent-encodes blanks. It checks decoding, pair order and that
  // query_value takes the first "b".
  auto first = get(backend, "/q?b=x%20y&a=%20z%20&b=2", {{"X-Enterprise-Id", "e1"}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "0x y");
  auto second = get(backend, "/q");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "1-");
  // An unrouted path answers 404 but is still recorded, which is why requests() counts 3 while
  // requests_to("/q") counts 2.
  auto missing = get(backend, "/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  auto seen = backend.requests_to("/q");
  ASSERT_EQ(seen.size(), 2u);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(seen[0].query, (Pairs{{"b", "x y"}, {"a", " z "}, {"b", "2"}}));
  EXPECT_EQ(seen[0].raw_query, "b=x%20y&a=%20z%20&b=2");
  // Header lookup ignores case: the lower-case name finds the header sent as "X-Enterprise-Id".
  EXPECT_EQ(seen[0].header("x-enterprise-id"), "e1");
  EXPECT_EQ(seen[0].header_count("X-Enterprise-Id"), 1u);
  EXPECT_FALSE(seen[1].header("X-Enterprise-Id"));
  EXPECT_EQ(backend.requests().size(), 3u);
}

TEST(FakeBackend, DelayedReplyIsRecordedBeforeItAnswers) {
  FakeBackend backend;
  backend.route("/slow", Reply::json("{}").with_delay(30s));
  // The reply waits 30 s, so wait_for_requests can only succeed if the request is logged on
  // arrival, before its answer. stop() must end the wait, or join would take the full 30 s.
  std::thread client([&] { get(backend, "/slow"); });
  EXPECT_TRUE(backend.wait_for_requests("/slow", 1));
  backend.stop();  // wakes the delayed handler
  client.join();
}

// The runtime's gateway answers its health page whatever the token; only a
// test that needs a refusal asks the stand-in for one.
TEST(FakeNodeGateway, RefusesAnotherTokenOnlyWhenAsked) {
  FakeGatewayProcess gateway({.token = "tok-1", .env = {{"FAKE_NODE_HEALTH_REQUIRES_TOKEN", "1"}}});
  httplib::Client client("127.0.0.1", gateway.port());
  // Only the gateway's token passes; another bearer token and no header both get 401.
  auto ok = client.Get("/_health", {{"Authorization", "Bearer tok-1"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  auto wrong = client.Get("/_health", {{"Authorization", "Bearer tok-2"}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  auto none = client.Get("/_health");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
  // All three probes are logged, refused ones included.
  EXPECT_EQ(gateway.probe_log().size(), 3u);

  // SIGTERM goes to the whole process group; WIFSIGNALED then shows the gateway died of a signal
  // rather than exiting by itself.
  gateway.signal_group(SIGTERM);
  auto status = gateway.wait_exit(5s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
}

// The stop tests read the order and the pause of the signals from this log:
// a SIGTERM line when one arrives, ignored or not, and a "gone" line once the
// gateway has ended, also by a SIGKILL. A loaded machine may run the watcher
// of the end long after the gateway listens; a signal to the group sent then
// must still spare it.
TEST(FakeNodeGateway, SignalLogNotesSigtermAndTheEnd) {
  TempDir dir{"korvel-signal-log-"};
  // Every case appends to this same file, which is why the log is read back with the pid of the
  // case's own gateway.
  const fs::path log = dir.path() / "signals.log";
  struct Case {
    const char* what;
    bool ignore_sigterm;
    bool watcher_late;
  };
  for (const Case c : {Case{"dies of SIGTERM", false, false}, Case{"ignores SIGTERM", true, false},
                       Case{"dies of SIGTERM, its watcher run late", false, true},
                       Case{"ignores SIGTERM, its watcher run late", true, true}}) {
    FakeGatewayProcess::Options options{.env = {{"FAKE_NODE_SIGNAL_LOG", log.string()}}};
    if (c.ignore_sigterm) options.env.emplace_back("FAKE_NODE_IGNORE_SIGTERM", "1");
    // Delays the gateway's end-watcher by 500 ms so the SIGTERM reaches the group before the
    // watcher runs, as on a loaded machine.
    if (c.watcher_late) options.env.emplace_back("FAKE_NODE_WATCHER_LATE_MS", "500");
    FakeGatewayProcess gateway(std::move(options));
    const auto before = std::chrono::steady_clock::now();
    gateway.signal_group(SIGTERM);
    if (c.ignore_sigterm) {
      // A gateway that ignores SIGTERM must still be alive after 300 ms; only then is SIGKILL
      // sent.
      EXPECT_FALSE(gateway.wait_exit(300ms)) << c.what;
      gateway.signal_group(SIGKILL);
    }
    auto status = gateway.wait_exit(5s);
    ASSERT_TRUE(status) << c.what;
    // WTERMSIG names the signal that ended it: SIGKILL when SIGTERM was ignored, SIGTERM
    // otherwise.
    EXPECT_EQ(WTERMSIG(*status), c.ignore_sigterm ? SIGKILL : SIGTERM) << c.what;
    const auto seen = wait_gone_in_signal_log(log, gateway.pid());
    // Exactly two entries, SIGTERM then "gone", whether or not the watcher was late.
    ASSERT_EQ(seen.size(), 2u) << c.what;
    EXPECT_EQ(seen[0].event, "SIGTERM") << c.what;
    EXPECT_EQ(seen[1].event, "gone") << c.what;
    // The log's times are steady-clock points of this process, so they must fall between the
    // moment before signalling and now.
    EXPECT_GE(seen[0].at, before) << c.what;
    EXPECT_LE(seen[1].at, std::chrono::steady_clock::now()) << c.what;
    if (c.ignore_sigterm) {
      // When SIGTERM was ignored, "gone" comes no sooner than the 300 ms wait before SIGKILL.
      EXPECT_GE(seen[1].at - before, 300ms) << c.what;
    }
  }
}

// What a page of another origin meets: the runtime's routes and its answers
// to a preflight, and never an Access-Control-* header.
TEST(FakeNodeGateway, AnswersLikeTheRuntimeWithoutCors) {
  FakeGatewayProcess gateway({.token = "tok-1"});
  httplib::Client client("127.0.0.1", gateway.port());
  // Sent with every case, these headers make each OPTIONS a browser-style preflight from another
  // origin.
  const httplib::Headers from_page = {{"Origin", "korvel-app://localhost"},
                                      {"Access-Control-Request-Method", "GET"},
                                      {"Access-Control-Request-Headers", "authorization"}};
  struct Case {
    const char* method;
    const char* path;
    httplib::Headers extra;
    int status;
    const char* content_type;  // prefix; empty: not checked
  };
  const Case cases[] = {
      {"OPTIONS", "/_health", {}, 404, ""},
      {"OPTIONS", "/health", {}, 405, ""},
      {"OPTIONS", "/healthz", {}, 405, ""},
      {"OPTIONS", "/readyz", {}, 405, ""},
      {"GET", "/_health", {}, 200, "text/html"},
      {"GET", "/_health", {{"Authorization", "Bearer tok-2"}}, 200, "text/html"},
      {"GET", "/_health", {{"Authorization", "Bearer tok-1"}}, 200, "text/html"},
      {"GET", "/health", {}, 200, "application/json"},
      {"GET", "/healthz", {}, 200, "application/json"},
      {"GET", "/readyz", {}, 200, "application/json"},
      {"GET", "/startupz", {}, 200, "application/json"},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = from_page;
    for (const auto& h : c.extra) req.headers.insert(h);
    auto res = client.send(req);
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    // An empty content_type skips the check, since *"" is the terminating zero.
    if (*c.content_type) {
      EXPECT_TRUE(res->get_header_value("Content-Type").starts_with(c.content_type)) << c.path;
    }
    for (const auto& [name, value] : res->headers) {
      std::string lower = name;
      // Header names are compared in lower case because HTTP header names are case-insensitive.
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_FALSE(lower.starts_with("access-control-")) << c.method << " " << c.path << ": " << name;
    }
  }
  // The request log names each request, with its origin and whether it
  // carried a token (never the token itself).
  const auto seen = gateway.request_log(std::size(cases), std::chrono::seconds(5));
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[0].method, "OPTIONS");
  EXPECT_EQ(seen[0].path, "/_health");
  EXPECT_EQ(seen[0].status, 404);
  EXPECT_EQ(seen[0].origin, "korvel-app://localhost");
  // Entry 4 is the GET /_health without Authorization and entry 5 the one carrying tok-2, so the
  // log records that a token came, whichever it was.
  EXPECT_FALSE(seen[4].authorization);
  EXPECT_TRUE(seen[5].authorization);
}

// Until it is ready, the stand-in answers its readiness routes 503 and its
// liveness routes 200: the runtime's readiness wait must tell them apart.
TEST(FakeNodeGateway, NotReadyYetAnswersOnlyLiveness) {
  FakeGatewayProcess gateway({.env = {{"FAKE_NODE_NEVER_READY", "1"}}});
  httplib::Client client("127.0.0.1", gateway.port());
  // While never ready, readiness routes answer 503 and liveness routes 200.
  const std::pair<const char*, int> cases[] = {{"/_health", 503}, {"/readyz", 503}, {"/health", 200}, {"/healthz", 200}};
  for (const auto& [path, status] : cases) {
    auto res = client.Get(path, {{"Authorization", "Bearer fake-gateway-token"}});
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, status) << path;
  }
}

TEST(FakeNodeGateway, AcceptsButNeverAnswers) {
  FakeGatewayProcess gateway({.env = {{"FAKE_NODE_ACCEPT_NO_ANSWER", "1"}}});
  httplib::Client client("127.0.0.1", gateway.port());
  // 0 s plus 300000 µs is a 300 ms read timeout: the connection is accepted but no answer comes,
  // so Get fails after 300 ms instead of hanging.
  client.set_read_timeout(0, 300000);
  auto res = client.Get("/_health", {{"Authorization", "Bearer fake-gateway-token"}});
  EXPECT_FALSE(res);
}

TEST(FakeNode, RecordsPluginInstallsAndExitStatuses) {
  TempDir dir;
  const auto record = dir / "calls.jsonl";
  ScopedEnv record_env("FAKE_NODE_RECORD_FILE", record.string());
  ScopedEnv fail_env("FAKE_NODE_PLUGINS_FAIL_SPECS", "@wecom/wecom-openclaw-plugin");
  // Installs the launcher at dir/bin/node; the environment set above reaches the runs started
  // through std::system.
  install_fake_node_launcher(dir / "bin" / "node");
  const std::string node = (dir / "bin" / "node").string();
  int ok = std::system((node + " /rt/openclaw.mjs plugins install @openclaw/feishu --force >/dev/null").c_str());
  int bad = std::system((node + " /rt/openclaw.mjs plugins install @wecom/wecom-openclaw-plugin --force 2>/dev/null").c_str());
  // WEXITSTATUS takes the exit code from the wait status std::system returns: 0 for the spec not
  // listed in FAKE_NODE_PLUGINS_FAIL_SPECS, 1 for the listed one.
  EXPECT_EQ(WEXITSTATUS(ok), 0);
  EXPECT_EQ(WEXITSTATUS(bad), 1);
  auto calls = read_invocations(record);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].mode, "plugins");
  // The recorded argv[0] is kFakeNodePath, not the launcher path under dir/bin.
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{kFakeNodePath, "/rt/openclaw.mjs", "plugins", "install",
                                                     "@openclaw/feishu", "--force"}));
  // Each invocation also records its environment, read back through env_value.
  EXPECT_EQ(calls[0].env_value("FAKE_NODE_RECORD_FILE"), record.string());
}

TEST(Archives, TarGzKeepsTypesModesAndHostileNames) {
  ArchiveBuilder b;
  // Besides the usual types, the names "../escape" and "/abs" must come through as written, so
  // tests can offer unsafe paths to an extractor.
  b.dir("top", 0700)
      .file("top/run", "#!/bin/sh\n", 0755)
      .symlink("top/link", "run")
      .hardlink("top/hard", "top/run")
      .file("../escape", "x")
      .file("/abs", "y");
  std::string tgz = b.tar_gz();
  ASSERT_GE(tgz.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(tgz[0]), 0x1f);  // gzip magic
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  ASSERT_EQ(archive_read_open_memory(a, tgz.data(), tgz.size()), ARCHIVE_OK);
  std::map<std::string, std::string> seen;
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // Each entry is reduced to "filetype:perm", plus ">target" for a symlink and "=target" for a
    // hard link, keyed by its stored path.
    std::string what = std::to_string(archive_entry_filetype(e)) + ":" + std::to_string(archive_entry_perm(e));
    if (archive_entry_symlink(e)) what += ">" + std::string(archive_entry_symlink(e));
    if (archive_entry_hardlink(e)) what += "=" + std::string(archive_entry_hardlink(e));
    seen[archive_entry_pathname(e)] = what;
  }
  archive_read_free(a);
  // Directories are read back with a trailing slash. Permissions appear in decimal: 0700 is 448,
  // 0755 is 493 and 0777 is 511.
  EXPECT_EQ(seen["top/"], std::to_string(AE_IFDIR) + ":448");
  EXPECT_EQ(seen["top/run"], std::to_string(AE_IFREG) + ":493");
  EXPECT_EQ(seen["top/link"], std::to_string(AE_IFLNK) + ":511>run");
  // Only the link target is checked for the hard link, from its '=' onwards.
  EXPECT_EQ(seen["top/hard"].substr(seen["top/hard"].find('=')), "=top/run");
  EXPECT_TRUE(seen.count("../escape"));
  EXPECT_TRUE(seen.count("/abs"));
}

TEST(Archives, TheSameArchiveBuiltInAnotherSecondIsTheSameBytes) {
  // A test states an archive's digest from one build and serves another:
  // both must be the same bytes whenever they are built.
  const std::string tar_gz = runtime_archive("2026.9.5").tar_gz();
  const std::string zip = skill_archive("s").zip();
  const auto first_second = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // Spins until the wall clock enters a new second, so the rebuild below happens in a different
  // second from the first build.
  while (std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) == first_second) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(runtime_archive("2026.9.5").tar_gz() == tar_gz);
  EXPECT_TRUE(skill_archive("s").zip() == zip);
}

TEST(Archives, ZipWithBadCrcFailsOnRead) {
  auto b = skill_archive("pkg", "# my skill\n", {{"notes.txt", "hello notes"}});
  for (bool corrupt : {false, true}) {
    // The same builder is read once intact and once with SKILL.md's stored data altered, under a
    // CRC recorded for the unaltered data.
    std::string zip = corrupt ? b.zip_with_bad_crc("pkg/SKILL.md") : b.zip();
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    ASSERT_EQ(archive_read_open_memory(a, zip.data(), zip.size()), ARCHIVE_OK);
    archive_entry* e = nullptr;
    bool failed = false;
    std::string skill;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      char buffer[256];
      la_ssize_t n;
      std::string data;
      while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<std::size_t>(n));
      if (n < 0) failed = true;
      if (std::string(archive_entry_pathname(e)) == "pkg/SKILL.md") skill = data;
    }
    archive_read_free(a);
    // A read error must occur exactly when the archive was altered; the intact zip must also give
    // back the SKILL.md text.
    EXPECT_EQ(failed, corrupt);
    if (!corrupt) {
      EXPECT_EQ(skill, "# my skill\n");
    }
  }
}

TEST(Helpers, StderrCaptureAndTempHome) {
  fs::path home_path;
  {
    TempHome home;
    home_path = home.path();
    EXPECT_EQ(std::string(std::getenv("HOME")), home_path.string());
    StderrCapture capture;
    // The second line has no line feed; lines() still returns it as the last element.
    fprintf(stderr, "first line\nsecond");
    EXPECT_TRUE(capture.has_line("first line"));
    EXPECT_EQ(capture.lines().back(), "second");
  }
  // Leaving the scope restores HOME and removes the temporary home with its contents.
  EXPECT_FALSE(fs::exists(home_path));
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FakeBackend, ChunkedBodyWithoutLengthAndCut) {
  FakeBackend backend;
  backend.route("/chunked", Reply::bytes(std::string(3000, 'c')).paced(1000, std::chrono::milliseconds(10)).chunked());
  backend.route("/chunked-cut", Reply::bytes(std::string(3000, 'c')).paced(1000, std::chrono::milliseconds(0)).chunked().cut_after(1000));
  auto whole = get(backend, "/chunked");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body.size(), 3000u);
  // A chunked reply carries no Content-Length, yet the full 3000 bytes arrive.
  EXPECT_FALSE(whole->has_header("Content-Length"));
  EXPECT_EQ(whole->get_header_value("Transfer-Encoding"), "chunked");
  // Cut after 1000 bytes, the chunked body never gets its final chunk, so the request fails.
  EXPECT_FALSE(get(backend, "/chunked-cut"));
}
