// Every JSON reply of the back end is capped while it arrives: a reply that
// announces more than the cap is refused before its body is read, and one that
// grows past it is cut off there. The replies are read whole before they are
// parsed, so without the cap a careless or hostile server decides how much
// memory a start takes and how long its parse runs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/common/wait.hpp"
#include "korvel/openclaw_runtime/install.hpp"
#include "korvel/openclaw_runtime/install_skill.hpp"
#include "korvel/openclaw_runtime/llm_config.hpp"
#include "korvel/openclaw_runtime/provision_agents.hpp"
#include "korvel/openclaw_runtime/provision_channels.hpp"
#include "korvel/openclaw_runtime/requests.hpp"
#include "korvel/test_support/fake_backend.hpp"
#include "korvel/test_support/stderr_capture.hpp"
#include "korvel/test_support/temp_home.hpp"

namespace rt = korvel_openclaw_runtime;
namespace ts = korvel_test_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kCap = rt::requests::kJsonReplyCap;
const std::string kTooLarge = "reply body larger than " + std::to_string(kCap) + " bytes";

// The requests' own time-outs (5 s, 10 s) are given in place of the defaults:
// a reply of 16 MiB can take longer than those on a loaded machine, and a
// request that timed out first would never reach the cap. The suite's own
// time-out still ends a request that hangs.
constexpr auto kNoTimeLimit = std::chrono::milliseconds(std::chrono::hours(1));

// A server that answers every request with a head announcing a huge body, one
// byte of it, and then nothing: a client that waits for the body waits forever.
class AnnouncingServer {
 public:
  explicit AnnouncingServer(std::uint64_t announced) : announced_(announced) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~AnnouncingServer() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(announced_) + "\r\n\r\n{";
      (void)!::write(c, head.data(), head.size());
      held_.push_back(c);
    }
  }

  std::uint64_t announced_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> held_;
  std::jthread thread_;
};

// One back-end request as its owner makes it; gives what the owner reports
// about a failure: its log line, or its error's full text.
struct Request {
  std::string name;
  std::string_view path;
  std::string body_before;  // the reply is this, white space, then body_after
  std::string body_after;
  std::function<std::string(const std::string& base, std::stop_token stop)> run;
  std::string expected;
};

std::string logged(const std::function<void()>& call, std::string_view tag) {
  ts::StderrCapture err;
  call();
  for (const auto& line : err.lines()) {
    if (line.starts_with(tag)) return line;
  }
  return "";
}

std::vector<Request> requests_of_a_start(const std::filesystem::path& scratch) {
  return {
      {"agents", ts::FakeBackend::kAgentsPath, R"({"agents": [])", "}",
       [=](const std::string& base, std::stop_token stop) {
         return logged([&] { (void)rt::provision::sync_user_agents("jwt", base, std::nullopt, scratch / "agents", stop, kNoTimeLimit); },
                       "[agent_sync] decode");
       },
       "[agent_sync] decode response failed: " + kTooLarge + " — skip"},
      {"channels", ts::FakeBackend::kChannelsPath, R"({"channels": [])", "}",
       [](const std::string& base, std::stop_token stop) {
         return logged([&] { (void)rt::provision::sync_user_channels("jwt", base, std::nullopt, stop, kNoTimeLimit); },
                       "[channels_sync] decode");
       },
       "[channels_sync] decode response failed: " + kTooLarge + " — skip"},
      {"skills manifest", ts::FakeBackend::kSkillsManifestPath, "[", "]",
       [=](const std::string& base, std::stop_token stop) {
         return logged([&] { (void)rt::install::sync_user_skills("jwt", base, std::nullopt, scratch / "skills", stop, kNoTimeLimit); },
                       "[skill_sync] decode");
       },
       "[skill_sync] decode manifest failed: " + kTooLarge + " — skip"},
      {"default model", ts::FakeBackend::kDefaultModelPath, R"({"provider": "p", "model": "m")", "}",
       [](const std::string& base, std::stop_token stop) {
         return logged([&] { (void)rt::llm_config::fetch_enterprise_default_llm(base, "jwt", stop, kNoTimeLimit); },
                       "[openclaw] parse default LLM");
       },
       "[openclaw] parse default LLM response failed: " + kTooLarge},
      {"runtime manifest", ts::FakeBackend::kManifestPath,
       R"({"platform": "mac_intel", "version": "1.0.0", "downloadUrl": "http://127.0.0.1:1/a.tar.gz",
           "sha256": null, "sizeBytes": null, "archiveType": "tar.gz")",
       "}",
       [](const std::string& base, std::stop_token stop) {
         auto manifest = rt::download::fetch_manifest("jwt", base, stop);
         return manifest ? std::string("decoded") : manifest.error().full();
       },
       "parse manifest: " + kTooLarge},
  };
}

// Each request carries a reply of 16 MiB: one test case per request keeps
// what one test process moves (and how long it takes on a loaded machine)
// to a single such reply.
class ReplyCapOf : public ::testing::TestWithParam<std::string> {
 protected:
  Request request() const {
    for (auto& r : requests_of_a_start(scratch_.path())) {
      if (r.name == GetParam()) return r;
    }
    ADD_FAILURE() << "no request named " << GetParam();
    return {};
  }
  ts::TempDir scratch_;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(EveryRequestOfAStart, ReplyCapOf,
                         ::testing::Values("agents", "channels", "skills manifest", "default model",
                                           "runtime manifest"),
                         [](const ::testing::TestParamInfo<std::string>& param_info) {
                           std::string name = param_info.param;
                           for (char& c : name) {
                             if (c == ' ') c = '_';
                           }
                           return name;
                         });

TEST_P(ReplyCapOf, RepliesWithinTheCapAreRead) {
  // The cap is far above any real reply: one just under it still decodes.
  ts::FakeBackend backend;
  const Request r = request();
  std::string body = r.body_before;
  body.append(kCap - r.body_before.size() - r.body_after.size(), ' ');
  body += r.body_after;
  ASSERT_EQ(body.size(), kCap);
  backend.route(r.path, ts::Reply::json(std::move(body)).chunked());
  EXPECT_NE(r.run(backend.base_url(), {}), r.expected);
}

TEST_P(ReplyCapOf, ABodyThatGrowsPastTheCapIsCutOff) {
  ts::FakeBackend backend;
  const Request r = request();
  // Valid JSON once whole: only the cap makes it fail.
  std::string body = r.body_before;
  body.append(kCap + 1, ' ');
  body += r.body_after;
  backend.route(r.path, ts::Reply::json(std::move(body)).chunked());
  EXPECT_EQ(r.run(backend.base_url(), {}), r.expected);
}

TEST(ReplyCap, AnAnnouncedLengthAboveTheCapFailsBeforeTheBodyIsRead) {
  ts::TempDir scratch;
  AnnouncingServer server(std::uint64_t{1} << 30);
  for (const auto& r : requests_of_a_start(scratch.path())) {
    // No request here has a time-out of its own: a client that read on would
    // wait until this stop, long after the bound below.
    std::stop_source give_up;
    std::jthread watchdog([&](std::stop_token finished) {
      if (korvel_common::sleep_for(60s, finished)) give_up.request_stop();
    });
    auto started = Clock::now();
    EXPECT_EQ(r.run(server.base_url(), give_up.get_token()), r.expected) << r.name;
    EXPECT_LT(Clock::now() - started, 20s) << r.name;
  }
}

TEST(ReplyCap, StopEndsAManifestReplyThatTrickles) {
  ts::FakeBackend backend;
  // The whole reply would take over a minute to arrive.
  std::string body = R"({"platform": "mac_intel", "version": "1.0.0")" + std::string(16 * 1024, ' ') + "}";
  backend.route(ts::FakeBackend::kManifestPath, ts::Reply::json(body).paced(16, 100ms));
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto started = Clock::now();
  auto manifest = rt::download::fetch_manifest("jwt", backend.base_url(), stop.get_token());
  EXPECT_LT(Clock::now() - started, 20s);
  ASSERT_FALSE(manifest);
  EXPECT_NE(manifest.error().full().find("request cancelled"), std::string::npos) << manifest.error().full();
}
