// Whole-path benchmark of getting a gateway, run on demand:
//
//   korvel_gateway_bench [--rounds N]
//
// 1. Attach latency: attach_or_spawn against a healthy gateway already bound
//    to the key (session read, singleton files, one health probe), against
//    `curl` probing the same gateway's /_health; the ratio of medians.
// 2. Cold start overhead: attach_or_spawn from an empty home (manifest,
//    download, verification, extraction, configuration, spawn, readiness),
//    minus the fixed 1.5 s pause after the spawn and whatever of the fake
//    gateway's own start-up does not overlap that pause: what the program
//    itself adds.
// 3. Sign-out reaction: a sign-out while the gateway is still becoming ready
//    (it never answers), from the removal of the session file to the
//    readiness step's return, the child having been sent SIGTERM. The goal is
//    250 ms, the period of the readiness monitor's identity check; the
//    sign-outs are spread over that period.
//
// Build it in a Release build without sanitizers (-DKORVEL_BUILD_BENCH=ON).

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <thread>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "korvel/openclaw_runtime/coordinator.hpp"
#include "korvel/openclaw_runtime/health.hpp"
#include "korvel/openclaw_runtime/singleton.hpp"
#include "korvel/openclaw_runtime/spawn/readiness.hpp"
#include "korvel/process/command.hpp"
#include "korvel/test_support/archives.hpp"
#include "korvel/test_support/fake_backend.hpp"
#include "korvel/test_support/fake_node.hpp"
#include "korvel/test_support/temp_home.hpp"

namespace ts = korvel_test_support;
namespace coordinator = korvel_openclaw_runtime::coordinator;
namespace types = korvel_openclaw_runtime::types;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUser = "bench:user";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void sign_in(const std::filesystem::path& session_dir) {
  ts::write_file(session_dir / "korvel-session.json",
                 R"({"version":1,"accessToken":"a","refreshToken":"r","expiresAt":0,"updatedAt":0,)"
                 R"("updatedBy":"bench","userKey":")" + std::string(kUser) + "\"}");
}

int run_curl(std::uint16_t port, const std::string& token) {
  std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", "--noproxy", "*", "-H",
                                   "Authorization: Bearer " + token,
                                   "http://127.0.0.1:" + std::to_string(port) + "/_health"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

void attach_latency(int rounds) {
  ts::TempHome home;
  ts::TempDir session_dir;
  ts::ScopedEnv session_env("KORVEL_SESSION_RUNTIME_DIR", session_dir.path().string());
  sign_in(session_dir.path());
  ts::FakeGatewayProcess gateway({});
  korvel_openclaw_runtime::singleton::publish_singleton_files(home.runtime_dir(), gateway.port(), gateway.token(),
                                                              gateway.pid(), kUser);
  types::SpawnOpts opts{"jwt", "http://127.0.0.1:9", std::nullopt, kUser, std::nullopt};
  std::vector<double> ours;
  std::vector<double> curl;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto outcome = coordinator::attach_or_spawn(opts);
    auto t1 = Clock::now();
    if (!outcome || !std::holds_alternative<types::Attached>(*outcome)) {
      std::cerr << "attach failed\n";
      return;
    }
    ours.push_back(ms(t1 - t0));
    auto c0 = Clock::now();
    run_curl(gateway.port(), gateway.token());
    curl.push_back(ms(Clock::now() - c0));
  }
  std::cout << "attach latency: attach_or_spawn " << median(ours) << " ms, curl probe " << median(curl)
            << " ms, ratio " << median(ours) / median(curl) << " (median of " << rounds << ")\n";
}

void cold_start(int rounds) {
  std::vector<double> overheads;
  std::vector<double> totals;
  std::vector<double> gateway_starts;
  for (int i = 0; i < rounds; ++i) {
    // The fake gateway's own time from exec to answering its first probe.
    auto g0 = Clock::now();
    double gateway_start = 0;
    {
      ts::FakeGatewayProcess gateway({});
      while (!korvel_openclaw_runtime::health::is_alive(gateway.port(), gateway.token())) {
        std::this_thread::sleep_for(1ms);
      }
      gateway_start = ms(Clock::now() - g0);
    }
    ts::TempHome home;
    ts::TempDir session_dir;
    ts::ScopedEnv session_env("KORVEL_SESSION_RUNTIME_DIR", session_dir.path().string());
    sign_in(session_dir.path());
    ts::FakeBackend backend;
    std::string archive = ts::runtime_archive("2026.9.5").tar_gz();
    backend.archive("/dl/runtime.tar.gz", archive);
    backend.manifest("2026.9.5", backend.url("/dl/runtime.tar.gz"), ts::sha256_hex(archive), archive.size());
    types::SpawnOpts opts{"jwt", backend.base_url(), std::nullopt, kUser, std::nullopt};
    auto t0 = Clock::now();
    auto outcome = coordinator::attach_or_spawn(opts);
    double total = ms(Clock::now() - t0);
    if (!outcome || !std::holds_alternative<types::Spawned>(*outcome)) {
      std::cerr << "cold start failed: " << (outcome ? "attached" : outcome.error().text()) << "\n";
      return;
    }
    auto& runtime = std::get<types::Spawned>(*outcome).runtime;
    ::kill(-static_cast<pid_t>(runtime.pid), SIGKILL);
    (void)runtime.child.wait();
    totals.push_back(total);
    gateway_starts.push_back(gateway_start);
    // The gateway starts during the pause, so only start-up time beyond the
    // pause would add to the total.
    overheads.push_back(total - 1500.0 - std::max(0.0, gateway_start - 1500.0));
  }
  std::cout << "cold start: total " << median(totals) << " ms, fake gateway start-up " << median(gateway_starts)
            << " ms, fixed pause 1500 ms, overhead " << median(overheads) << " ms (median of " << rounds
            << ")\n";
}

void sign_out_reaction(int rounds) {
  std::vector<double> reactions;
  for (int i = 0; i < rounds; ++i) {
    ts::TempDir session_dir;
    ts::TempDir dir;
    ts::ScopedEnv session_env("KORVEL_SESSION_RUNTIME_DIR", session_dir.path().string());
    sign_in(session_dir.path());
    const std::string token = "bench-gateway-token";
    auto cmd = korvel_process::command(std::string(ts::kFakeNodePath));
    cmd.arg((dir.path() / "openclaw.mjs").string()).arg("gateway");
    cmd.env("OPENCLAW_GATEWAY_PORT", "0").env("OPENCLAW_GATEWAY_TOKEN", token);
    cmd.env("FAKE_NODE_PORT_FILE", (dir.path() / "port").string());
    cmd.env("FAKE_NODE_PROBE_LOG", (dir.path() / "probes.log").string());
    cmd.env("FAKE_NODE_NEVER_READY", "1");
    cmd.stdout_to(korvel_process::Stdio::null()).stderr_to(korvel_process::Stdio::null());
    cmd.new_process_group();
    auto child = cmd.spawn();
    if (!child) {
      std::cerr << "sign-out reaction: cannot start the gateway: " << child.error().text() << "\n";
      return;
    }
    const auto until = Clock::now() + 60s;
    while (!std::filesystem::exists(dir.path() / "port") && Clock::now() < until) std::this_thread::sleep_for(5ms);
    if (!std::filesystem::exists(dir.path() / "port")) {
      std::cerr << "sign-out reaction: the gateway never listened\n";
      (void)child->kill_group(SIGKILL);
      return;
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(ts::read_file(dir.path() / "port")));
    // Once the wait has probed, a sign-out at a point spread over the period.
    Clock::time_point signed_out{};
    std::jthread signer([&] {
      while (!std::filesystem::exists(dir.path() / "probes.log") && Clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      std::this_thread::sleep_for(250ms * i / rounds);
      signed_out = Clock::now();
      std::filesystem::remove(session_dir.path() / "korvel-session.json");
      ts::write_file(session_dir.path() / "korvel-session.logout", "");
    });
    auto r = korvel_openclaw_runtime::spawn::await_gateway_ready(
        korvel_openclaw_runtime::spawn::GatewayReadiness{port, token, 30s, kUser}, *child);
    const auto ended = Clock::now();
    signer.join();
    auto status = child->wait({}, Clock::now() + 5s);
    if (r || r.error().full() != "openclaw failed health check: OpenClaw session identity changed" || !status ||
        status->signal() != SIGTERM) {
      std::cerr << "sign-out reaction: the wait did not end on the sign-out with SIGTERM: "
                << (r ? "ready" : r.error().full()) << "\n";
      (void)child->kill_group(SIGKILL);
      return;
    }
    reactions.push_back(ms(ended - signed_out));
  }
  std::cout << "sign-out reaction: median " << median(reactions) << " ms, longest "
            << *std::max_element(reactions.begin(), reactions.end()) << " ms, goal 250 ms (" << rounds
            << " sign-outs over one period)\n";
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 25;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--rounds") rounds = std::stoi(argv[i + 1]);
  }
  attach_latency(rounds);
  cold_start(std::max(3, rounds / 5));
  sign_out_reaction(std::max(5, rounds / 2));
  return 0;
}
