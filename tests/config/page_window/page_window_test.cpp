// The embedded page in the application's real window (GTK + WebKit) on a
// display of its own, with the application's commands answered by a test
// handler and the gateway played by a loopback server. Input is typed with
// xdotool, as a user would; screenshots of the start form and of the running
// state are kept in the build tree.

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvel/test_support/private_display.hpp"

#include "korvel/shell/builder.hpp"
#include "korvel/shell/plugins.hpp"
#include "korvel/site_config/application_context.hpp"
#include "korvel/site_config/embedded_assets.hpp"

extern char** environ;

// The toolkit and the web engine keep allocations for the life of the process
// and are not instrumented; only our own leaks count.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
         "leak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libfontconfig.so\nleak:libpango\n"
         "leak:libcairo\nleak:libharfbuzz\nleak:libgdk_pixbuf\nleak:libatk\nleak:libatspi\nleak:libX11.so\n"
         "leak:libEGL\nleak:libGL\nleak:libepoxy\nleak:libsoup\nleak:libgstreamer\nleak:libdbus\nleak:libgbm\n"
         "leak:libmesa\nleak:_dri.so\nleak:libxkbcommon\n";
}

// The script engine releases shared pointers through the instrumented copy
// of the standard library's code in this program; the vptr check then sees
// the engine's own type information and reports a type mismatch that is none.
extern "C" const char* __ubsan_default_options() { return "suppressions=" KORVEL_PAGE_UBSAN_SUPPRESSIONS; }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Runs a program to its end; its exit status, or -1 when it could not start.
int run_program(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Pixels that differ between two images, by ImageMagick's compare; -1 when
// they cannot be compared.
long differing_pixels(const std::string& a, const std::string& b) {
  const std::string command = "compare -metric AE '" + a + "' '" + b + "' null: 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string output;
  char buffer[128];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  pclose(pipe);
  try {
    return static_cast<long>(std::stod(output));
  } catch (...) {
    return -1;
  }
}

// The gateway's health route, with the CORS answers a page of another origin
// needs for a request that carries an Authorization header.
class FakeGateway {
 public:
  explicit FakeGateway(std::string token) : token_(std::move(token)) {
    auto cors = [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
      res.set_header("Access-Control-Allow-Headers", "authorization");
      res.set_header("Access-Control-Allow-Methods", "GET, OPTIONS");
    };
    server_.Options("/_health", [cors](const httplib::Request& req, httplib::Response& res) {
      cors(req, res);
      res.status = 204;
    });
    server_.Get("/_health", [this, cors](const httplib::Request& req, httplib::Response& res) {
      cors(req, res);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back({req.get_header_value("Authorization"), req.get_header_value("Origin")});
      }
      changed_.notify_all();
      const bool ok = req.get_header_value("Authorization") == "Bearer " + token_;
      res.status = ok ? 200 : 401;
      res.set_content(ok ? "{\"ok\":true}" : "{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  ~FakeGateway() {
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string ws_url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

  struct Seen {
    std::string authorization;
    std::string origin;
  };
  std::optional<Seen> wait_for_request(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [this] { return !requests_.empty(); })) return std::nullopt;
    return requests_.front();
  }

 private:
  std::string token_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> requests_;
};

// What the page did, as the native side saw it.
struct PageLog {
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
  Json ready_payload;
  std::vector<std::string> errors;
  std::vector<Json> start_args;
  std::vector<Json> refresh_args;
  int takes = 0;
  std::vector<std::string> pending_tickets;
  Json status = Json{{"status", "idle"}, {"version", nullptr}, {"last_error", nullptr}};
  Json endpoint = nullptr;

  bool wait(std::chrono::seconds limit, const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, done);
  }
  void note(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }
};

Json progress(const char* phase, std::uint64_t downloaded, std::uint64_t total, const char* message) {
  Json p;
  p["phase"] = phase;
  p["downloaded"] = downloaded;
  p["total"] = total;
  p["message"] = message == nullptr ? Json(nullptr) : Json(message);
  return p;
}

constexpr const char* kLaunchTicket = "0123456789abcdef0123456789ABCDEF01234567";
constexpr const char* kLiveTicket = "fedcba9876543210fedcba9876543210fedcba98";
constexpr const char* kGatewayToken = "gateway-token-for-the-page-test";
// Header {"alg":"none"}, payload {"sub":"u-42"}: the page shows the subject.
constexpr const char* kJwt = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1LTQyIn0.c2lnbmF0dXJl";

// Answers the application's five commands the way the application does,
// with canned runtime data.
bool answer(korvel_shell::App& app, korvel_shell::CommandCall& call, PageLog& log, const FakeGateway& gateway) {
  if (call.name == "get_openclaw_status") {
    std::lock_guard lock(log.mutex);
    call.reply->resolve(log.status);
    return true;
  }
  if (call.name == "get_openclaw_endpoint") {
    std::lock_guard lock(log.mutex);
    call.reply->resolve(log.endpoint);
    return true;
  }
  if (call.name == "take_pending_launcher_handoffs") {
    Json tickets = Json::array();
    log.note([&] {
      for (auto& t : log.pending_tickets) tickets.push_back(t);
      log.pending_tickets.clear();
      ++log.takes;
    });
    call.reply->resolve(tickets);
    return true;
  }
  if (call.name == "refresh_openclaw_jwt") {
    log.note([&] { log.refresh_args.push_back(Json::parse(call.args_text)); });
    call.reply->resolve(nullptr);
    return true;
  }
  if (call.name == "start_openclaw_runtime") {
    log.note([&] {
      log.start_args.push_back(Json::parse(call.args_text));
      log.status = Json{{"status", "downloading"}, {"version", nullptr}, {"last_error", nullptr}};
    });
    auto reply = call.reply;
    app.spawn([&app, &log, &gateway, reply](std::stop_token stop) {
      std::vector<Json> steps = {progress("manifest", 0, 0, "获取 OpenClaw 版本信息")};
      for (std::uint64_t mb = 0; mb <= 48; mb += 8) {
        steps.push_back(progress("downloading", mb << 20, 48ull << 20, "下载 OpenClaw 2026.10.2"));
      }
      steps.push_back(progress("verifying", 0, 1, "校验 SHA-256"));
      steps.push_back(progress("extracting", 0, 1, "解压 OpenClaw"));
      steps.push_back(progress("done", 1, 1, nullptr));
      for (const Json& step : steps) {
        if (stop.stop_requested()) return;
        (void)app.emit("openclaw-download-progress", step);
        std::this_thread::sleep_for(60ms);
      }
      log.note([&] {
        log.status = Json{{"status", "running"}, {"version", "2026.10.2"}, {"last_error", nullptr}};
        log.endpoint = Json{{"base_url", gateway.base_url()},
                            {"ws_url", gateway.ws_url()},
                            {"token", kGatewayToken},
                            {"version", "2026.10.2"}};
      });
      reply->resolve("running");
    });
    return true;
  }
  return false;
}

class PageWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/install-deps.sh)";
    ASSERT_FALSE(display_.name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", display_.name().c_str(), 1);
    // Without a compositor the engine's accelerated mode paints seconds late
    // on a loaded machine; the plain mode paints as the page changes.
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    char pattern[] = "/tmp/korvel-page-window-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home_ = pattern;
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    fs::create_directories(artifacts_);
  }
  void TearDown() override {
    std::error_code ec;
    if (!home_.empty()) fs::remove_all(home_, ec);
  }

  // The web engine paints some time after the page changes, later still on a
  // busy machine: shoot until two shots a second apart agree (up to a
  // blinking caret) and show more than an empty window.
  void screenshot(const std::string& name) {
    const fs::path out = artifacts_ / name;
    const fs::path previous = artifacts_ / ("previous-" + name);
    fs::remove(out);
    fs::remove(previous);
    bool settled = false;
    for (int shot = 0; shot < 30 && !settled; ++shot) {
      if (shot > 0) {
        fs::rename(out, previous);
        std::this_thread::sleep_for(1s);
      }
      ASSERT_EQ(run_program({"import", "-window", "root", out.string()}), 0) << name;
      const long changed = shot == 0 ? -1 : differing_pixels(out.string(), previous.string());
      settled = changed >= 0 && changed < 2000 && fs::file_size(out) > 20'000;
    }
    fs::remove(previous);
    EXPECT_TRUE(settled) << out << " never settled";
  }

  static int type(const std::string& text) {
    return run_program({"xdotool", "type", "--delay", "15", text});
  }

  korvel_test_support::PrivateDisplay display_;
  fs::path home_;
  fs::path artifacts_ = fs::path(KORVEL_TEST_ARTIFACT_DIR) / "page";
};

TEST_F(PageWindow, StartFormThenRunningStateWithoutScriptErrors) {
  FakeGateway gateway(kGatewayToken);
  PageLog log;
  log.pending_tickets = {kLaunchTicket};
  const fs::path store_dir = home_ / "store";
  fs::create_directories(store_dir);
  // A back-end address remembered from an earlier session.
  std::ofstream(store_dir / "settings.json") << R"({"coreBaseUrl": "https://api.example.test"})";

  auto built_context = korvel_site_config::build_application_context(korvel_site_config::embedded_asset_bundle());
  ASSERT_TRUE(built_context) << built_context.error();
  auto& context = *built_context;
  korvel_shell::Builder builder;
  builder.args({"korvel-site-page-test"});
  builder.plugin(korvel_shell::plugins::store(store_dir));
  korvel_shell::App* app = nullptr;
  builder.invoke_handler([&](korvel_shell::CommandCall& call) { return answer(*app, call, log, gateway); });
  builder.setup([&](korvel_shell::App& a) -> korvel_shell::Result<void> {
    a.listen("page-ready", [&](const korvel_shell::Event& e) {
      log.note([&] {
        log.ready = true;
        log.ready_payload = e.payload;
      });
    });
    a.listen("page-error", [&](const korvel_shell::Event& e) { log.note([&] { log.errors.push_back(e.payload.dump()); }); });
    // The application shows its window after fitting it to the monitor.
    auto window = a.window("main");
    if (!window) return korvel_shell::fail("no window main");
    return window->show();
  });
  auto built = std::move(builder).build(korvel_site_config::shell_context(context));
  ASSERT_TRUE(built.has_value()) << built.error().message;
  app = built->get();

  std::string failure;
  std::jthread driver([&](std::stop_token) {
    auto fail = [&](std::string text) {
      failure = std::move(text);
      app->exit(1);
    };
    // Generous bounds: the machine may be busy; none of them is a speed test.
    if (!log.wait(120s, [&] { return log.ready; })) return fail("the page never finished starting");
    screenshot("start-form.png");

    run_program({"xdotool", "mousemove", "20", "20"});
    if (type(kJwt) != 0) return fail("xdotool type failed");
    run_program({"xdotool", "key", "Return"});
    if (!log.wait(60s, [&] { return !log.start_args.empty(); })) return fail("the start command never came");

    const auto health = gateway.wait_for_request(60s);
    if (!health) return fail("the page never checked the gateway");
    if (health->authorization != std::string("Bearer ") + kGatewayToken) return fail("health check without the token");
    if (health->origin != "korvel-app://localhost") return fail("health check from origin " + health->origin);

    log.note([&] { log.pending_tickets.push_back(kLiveTicket); });
    (void)app->emit("launcher-handoff", Json(kLiveTicket));
    (void)app->emit("launcher-handoff", Json(kLiveTicket));
    if (!log.wait(30s, [&] { return log.takes >= 2 && log.pending_tickets.empty(); })) {
      return fail("an announced ticket was not taken");
    }

    // The token field keeps the focus: a changed token goes to the runtime.
    if (type("Z") != 0) return fail("xdotool type failed");
    if (!log.wait(30s, [&] { return !log.refresh_args.empty(); })) return fail("the changed token was not refreshed");

    screenshot("running.png");
    app->exit(0);
  });

  const int code = (*built)->run();
  driver.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(code, 0);

  std::lock_guard lock(log.mutex);
  EXPECT_TRUE(log.errors.empty()) << log.errors.front();
  EXPECT_EQ(log.ready_payload, Json::parse(R"({"errors":0})"));
  ASSERT_EQ(log.start_args.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(log.start_args[0].dump()),
            nlohmann::json::parse(std::string(R"({"jwt":")") + kJwt + R"(","coreBaseUrl":"https://api.example.test"})"));
  ASSERT_EQ(log.refresh_args.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(log.refresh_args[0].dump()),
            nlohmann::json::parse(std::string(R"({"jwt":")") + kJwt + R"(Z"})"));
  // The start remembered the address; an empty enterprise id is not kept.
  const auto saved = nlohmann::json::parse(std::ifstream(store_dir / "settings.json"));
  EXPECT_EQ(saved.value("coreBaseUrl", ""), "https://api.example.test");
  EXPECT_FALSE(saved.contains("enterpriseId"));
}

}  // namespace
