// The whole application in this process: the real shell and window on the
// test's display, the real page and bundle, the fake back end serving a
// runtime archive whose gateway is the fake node. The test drives the page
// by evaluating script in it, as its controls would, and reads back what the
// page shows.

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "gtk_window.hpp"
#include "korvel/site_app/app.hpp"
#include "korvel/test_support/archives.hpp"
#include "korvel/test_support/fake_backend.hpp"
#include "korvel/test_support/fake_node.hpp"
#include "korvel/test_support/temp_home.hpp"

// The toolkit and the web engine keep allocations for the life of the process
// and are not instrumented; only our own leaks count.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
         "leak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libfontconfig.so\nleak:libpango\n"
         "leak:libcairo\nleak:libharfbuzz\nleak:libgdk_pixbuf\nleak:libatk\nleak:libatspi\nleak:libX11.so\n"
         "leak:libEGL\nleak:libGL\nleak:libepoxy\nleak:libsoup\nleak:libgstreamer\nleak:libdbus\nleak:libgbm\n"
         "leak:libmesa\nleak:_dri.so\nleak:libxkbcommon\n";
}

// See tests/sanitizers/webkit-ubsan.supp: the engine's type information seen
// through the instrumented standard library is no fault of ours.
extern "C" const char* __ubsan_default_options() { return "suppressions=" KORVEL_PAGE_UBSAN_SUPPRESSIONS; }

namespace {

namespace fs = std::filesystem;
namespace ts = korvel_test_support;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "u1:e1";
constexpr const char* kVersion = "2026.9.5";
// Payload {"sub":"u1"}: with the enterprise id e1 the page's start is for u1:e1.
constexpr const char* kJwt = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1MSJ9.c2lnbmF0dXJlLXNpZ25hdHVyZQ";

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Runs `body` (the body of an async function) in the page of the window
// "main" and gives its JSON result.
std::expected<Json, std::string> in_page(korvel_shell::App& app, const std::string& body,
                                         std::chrono::seconds limit = 60s) {
  using Outcome = std::expected<Json, std::string>;
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  app.run_on_main_thread([&app, body, promise] {
    auto window = app.window("main");
    auto* gtk = dynamic_cast<korvel_shell::gtk::GtkShellWindow*>(window.get());
    if (gtk == nullptr || gtk->view() == nullptr) {
      promise->set_value(std::unexpected(std::string("no page")));
      return;
    }
    auto* keep = new std::shared_ptr<std::promise<Outcome>>(promise);
    webkit_web_view_call_async_javascript_function(
        gtk->view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<Outcome>>> p(static_cast<std::shared_ptr<std::promise<Outcome>>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            (*p)->set_value(std::unexpected(std::string(error != nullptr ? error->message : "script failed")));
            if (error != nullptr) g_error_free(error);
            return;
          }
          gchar* text = jsc_value_to_json(value, 0);
          (*p)->set_value(Json::parse(text == nullptr ? "null" : text, nullptr, false));
          g_free(text);
          g_object_unref(value);
        },
        keep);
  });
  if (future.wait_for(limit) != std::future_status::ready) return std::unexpected(std::string("the page did not answer"));
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string("the application ended"));
  }
}

// Polls the page until `body` gives true.
bool page_until(korvel_shell::App& app, const std::string& body, std::chrono::seconds limit) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    auto r = in_page(app, body);
    if (r && *r == true) return true;
  }
  return false;
}

std::string js(const std::string& text) { return Json(text).dump(); }

class AppWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display (scripts/test.sh starts Xvfb)";
    // The single-instance socket lives in a private directory of this test.
    ::chmod(runtime_dir_.path().c_str(), 0700);
    sign_in(kUser);
    archive_ = ts::runtime_archive(kVersion).tar_gz();
    backend_.archive("/dl/runtime.tar.gz", archive_);
    backend_.manifest(kVersion, backend_.url("/dl/runtime.tar.gz"), ts::sha256_hex(archive_), archive_.size());
  }
  void TearDown() override {
    for (pid_t pid : leftovers_) ::kill(-pid, SIGKILL);
  }

  void sign_in(const std::string& key) {
    ts::write_file(session_dir_ / "korvel-session.json",
                   R"({"version": 1, "accessToken": "a", "refreshToken": "r", "expiresAt": 0, "updatedAt": 0,
                       "updatedBy": "launcher", "userKey": ")" + key + "\"}");
  }

  // Runs the application until the window closes; `drive` runs on a thread
  // of its own once the page has started, and closes the window at its end.
  int run(const std::function<void(korvel_shell::App&)>& drive) {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    std::jthread driver;
    korvel_site_app_lib::RunOptions options;
    options.args = std::vector<std::string>{"korvel-site"};
    options.args->insert(options.args->end(), extra_args_.begin(), extra_args_.end());
    options.store_dir = home_.path() / "store";
    options.on_ready = [&](korvel_shell::App& app) {
      app.listen("launcher-handoff", [this](const korvel_shell::Event&) { ++announced_; });
      app.listen("page-ready", [&](const korvel_shell::Event&) {
        {
          std::lock_guard lock(m);
          ready = true;
        }
        cv.notify_all();
      });
      driver = std::jthread([&, &app = app] {
        {
          std::unique_lock lock(m);
          if (!cv.wait_for(lock, 120s, [&] { return ready; })) ADD_FAILURE() << "the page never finished starting";
        }
        if (ready) drive(app);
        if (auto window = app.window("main")) (void)window->close();
      });
    };
    const int code = korvel_site_app_lib::run_application(std::move(options));
    if (driver.joinable()) driver.join();
    return code;
  }

  std::string runtime_text(const char* name) const { return ts::read_file(home_.runtime_dir() / name); }
  bool runtime_has(const char* name) const { return fs::exists(home_.runtime_dir() / name); }

  std::string invoke_start(const std::string& user_key) const {
    return "return await window.__KORVEL__.invoke('start_openclaw_runtime', {jwt: " + js(kJwt) +
           ", coreBaseUrl: " + js(backend_.base_url()) + ", userKey: " + js(user_key) + "});";
  }

  ts::TempHome home_;
  ts::TempDir runtime_dir_{"korvel-xdg-"};
  ts::TempDir session_dir_{"korvel-session-"};
  ts::ScopedEnv xdg_runtime_{"XDG_RUNTIME_DIR", runtime_dir_.path().string()};
  ts::ScopedEnv xdg_data_{"XDG_DATA_HOME", (home_.path() / "data").string()};
  ts::ScopedEnv session_env_{"KORVEL_SESSION_RUNTIME_DIR", session_dir_.path().string()};
  ts::ScopedEnv settings_{"GSETTINGS_BACKEND", "memory"};
  ts::ScopedEnv no_bus_{"NO_AT_BRIDGE", "1"};
  ts::ScopedEnv paint_{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"};
  ts::FakeBackend backend_;
  std::string archive_;
  std::vector<pid_t> leftovers_;
  std::vector<std::string> extra_args_;  // after the program path
  std::atomic<int> announced_{0};         // "launcher-handoff" events seen
};

TEST_F(AppWindow, StartFromAnEmptyHomeThroughThePageThenCloseStopsIt) {
  // The archive comes in a few pieces, so the download is reported more than once.
  backend_.route("/dl/runtime.tar.gz", ts::Reply::bytes(archive_).paced(archive_.size() / 6 + 1, 500ms));
  pid_t gateway = 0;
  const int code = run([&](korvel_shell::App& app) {
    // The page notes every state its status shows, as it shows it: a look
    // now and then misses a state that lasts less than the time between two
    // looks, which a loaded machine stretches to seconds.
    ASSERT_TRUE(in_page(app, R"(
      window.__progress = [];
      window.__pills = [];
      const pill = document.getElementById('status-pill');
      // A record holds the value before its change: the value after it is
      // the next record's, or the value now for the last one.
      new MutationObserver((records) => records.forEach((r, i) => window.__pills.push(
          i + 1 < records.length ? records[i + 1].oldValue : pill.dataset.status)))
          .observe(pill, {attributes: true, attributeFilter: ['data-status'], attributeOldValue: true});
      await window.__KORVEL__.listen('openclaw-download-progress', (m) => window.__progress.push(m.payload));
      return true;)"));
    auto submitted = in_page(app, "const $ = (id) => document.getElementById(id);"
                                  "$('jwt').value = " + js(kJwt) + "; $('base-url').value = " + js(backend_.base_url()) +
                                  "; $('enterprise-id').value = 'e1'; $('start-form').requestSubmit(); return true;");
    ASSERT_TRUE(submitted) << submitted.error();

    EXPECT_TRUE(page_until(app, "return document.getElementById('status-pill').dataset.status === 'running';", 120s));
    // Progress reached the page while the start was still pending: the
    // status showed the download before it showed the runtime running.
    auto shown = in_page(app, R"(
      const downloading = window.__pills.indexOf('downloading');
      return downloading >= 0 && downloading < window.__pills.lastIndexOf('running') &&
             window.__progress.some((p) => p.phase === 'downloading');)");
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(*shown, true) << in_page(app, "return window.__pills;").value_or(Json()).dump();
    const std::string base = "http://127.0.0.1:" + runtime_text("openclaw.port");
    EXPECT_TRUE(page_until(app, "return document.getElementById('endpoint-base').textContent === " + js(base) + ";", 30s));
    // The page checks the gateway on its own once it has the endpoint, and
    // the gateway (which sends no CORS headers, like the runtime) answers.
    EXPECT_TRUE(page_until(app, "return document.getElementById('health').dataset.health === 'reachable';", 30s));
    auto phases = in_page(app, "return window.__progress.map((p) => p.phase);");
    ASSERT_TRUE(phases);
    EXPECT_EQ(phases->front(), "manifest");
    EXPECT_EQ(phases->back(), "done");

    auto status = in_page(app, "return await window.__KORVEL__.invoke('get_openclaw_status');");
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, Json::parse(std::string(R"({"status":"running","version":")") + kVersion + R"(","last_error":null})"));
    gateway = static_cast<pid_t>(std::stol(runtime_text("openclaw.pid")));
    leftovers_.push_back(gateway);

    // The same key again is answered from the record, with no request.
    const auto requests = backend_.requests().size();
    auto again = in_page(app, invoke_start(kUser));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, "running");
    EXPECT_EQ(backend_.requests().size(), requests);
    EXPECT_TRUE(alive(gateway));
  });
  EXPECT_EQ(code, 0);
  ASSERT_GT(gateway, 1);
  // Closing the window stopped (and reaped) the gateway this process spawned.
  EXPECT_FALSE(alive(gateway));
  EXPECT_FALSE(runtime_has("openclaw.port"));
  EXPECT_FALSE(runtime_has("openclaw.token"));
  EXPECT_TRUE(runtime_has("openclaw.pid"));
  EXPECT_EQ(runtime_text("openclaw.userkey"), kUser);
}

TEST_F(AppWindow, AnotherKeyStopsTheLocalRuntimeBeforeCoordinating) {
  ts::ScopedEnv stubborn("FAKE_NODE_IGNORE_SIGTERM", "1");
  pid_t first = 0;
  pid_t second = 0;
  const int code = run([&](korvel_shell::App& app) {
    auto started = in_page(app, invoke_start(kUser), 120s);
    ASSERT_TRUE(started) << started.error();
    first = static_cast<pid_t>(std::stol(runtime_text("openclaw.pid")));
    leftovers_.push_back(first);

    // What the next start's first request finds of the old runtime.
    std::promise<std::array<bool, 3>> seen;
    std::once_flag once;
    const std::string manifest = Json{{"platform", "mac_intel"}, {"version", kVersion},
                                      {"downloadUrl", backend_.url("/dl/runtime.tar.gz")},
                                      {"sha256", ts::sha256_hex(archive_)}, {"sizeBytes", archive_.size()},
                                      {"archiveType", "tar.gz"}}.dump();
    backend_.route(ts::FakeBackend::kManifestPath, [&, manifest](const ts::RecordedRequest&, std::size_t) {
      std::call_once(once, [&] {
        seen.set_value({alive(first), runtime_has("openclaw.port"), runtime_has("openclaw.token")});
      });
      return ts::Reply::json(manifest);
    });
    sign_in("u2:e2");
    auto switched = in_page(app, invoke_start("u2:e2"), 120s);
    ASSERT_TRUE(switched) << switched.error();
    EXPECT_EQ(*switched, "running");
    auto at_request = seen.get_future();
    ASSERT_EQ(at_request.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(at_request.get(), (std::array<bool, 3>{false, false, false}));
    second = static_cast<pid_t>(std::stol(runtime_text("openclaw.pid")));
    leftovers_.push_back(second);
  });
  EXPECT_EQ(code, 0);
  EXPECT_NE(first, second);
  EXPECT_FALSE(alive(second));
}

TEST_F(AppWindow, FailedStartShowsItsErrorAndStatusFailed) {
  backend_.route(ts::FakeBackend::kManifestPath, ts::Reply::json(R"({"error":"down"})", 503));
  const int code = run([&](korvel_shell::App& app) {
    auto submitted = in_page(app, "const $ = (id) => document.getElementById(id);"
                                  "$('jwt').value = " + js(kJwt) + "; $('base-url').value = " + js(backend_.base_url()) +
                                  "; $('user-key').value = " + js(kUser) + "; $('start-form').requestSubmit(); return true;");
    ASSERT_TRUE(submitted) << submitted.error();
    EXPECT_TRUE(page_until(app, "return document.getElementById('status-pill').dataset.status === 'failed';", 60s));
    auto status = in_page(app, "return await window.__KORVEL__.invoke('get_openclaw_status');");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["status"], "failed");
    const std::string error = (*status)["last_error"].get<std::string>();
    EXPECT_TRUE(error.starts_with("openclaw runtime install failed: ")) << error;
    auto shown = in_page(app, "return document.getElementById('runtime-error-text').textContent;");
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, error);
    // The advice above the text points at the back end.
    EXPECT_TRUE(page_until(app, "return document.getElementById('failure-hint').dataset.kind === 'backend';", 30s));

    // Without the launcher's session, a start fails at once, and the page
    // says that the application runs for a user signed in through it.
    fs::remove(session_dir_ / "korvel-session.json");
    ASSERT_TRUE(in_page(app, "document.getElementById('start-form').requestSubmit(); return true;"));
    EXPECT_TRUE(page_until(app, "return document.getElementById('runtime-error-text').textContent === "
                                "'OpenClaw session identity changed' && "
                                "document.getElementById('failure-hint').dataset.kind === 'session';",
                           60s));
  });
  EXPECT_EQ(code, 0);
}

TEST_F(AppWindow, ClosingLeavesAnAttachedRuntimeRunning) {
  ts::FakeGatewayProcess gateway({});
  ts::write_file(home_.runtime_dir() / "openclaw.port", std::to_string(gateway.port()));
  ts::write_file(home_.runtime_dir() / "openclaw.token", gateway.token());
  ts::write_file(home_.runtime_dir() / "openclaw.userkey", kUser);
  const int code = run([&](korvel_shell::App& app) {
    auto started = in_page(app, invoke_start(kUser));
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, "running");
    auto endpoint = in_page(app, "return await window.__KORVEL__.invoke('get_openclaw_endpoint');");
    ASSERT_TRUE(endpoint);
    EXPECT_EQ((*endpoint)["token"], gateway.token());
    EXPECT_EQ((*endpoint)["version"], "");
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(gateway.wait_exit(500ms)) << "the attached gateway was stopped";
  EXPECT_TRUE(runtime_has("openclaw.port"));
  EXPECT_TRUE(runtime_has("openclaw.token"));
}

TEST_F(AppWindow, ClosingDuringAStartEndsTheStartWithTheApplication) {
  // An archive that would take minutes: the start is still downloading when
  // the window closes.
  backend_.route("/dl/runtime.tar.gz", ts::Reply::bytes(archive_).paced(64, 2s));
  Clock::time_point closed_at;
  const int code = run([&](korvel_shell::App& app) {
    auto asked = in_page(app, "window.__KORVEL__.invoke('start_openclaw_runtime', {jwt: " + js(kJwt) +
                                  ", coreBaseUrl: " + js(backend_.base_url()) + ", userKey: " + js(kUser) +
                                  "}).catch(() => {}); return true;");
    ASSERT_TRUE(asked) << asked.error();
    ASSERT_TRUE(backend_.wait_for_requests("/dl/runtime.tar.gz", 1, 60s));
    closed_at = Clock::now();
  });
  EXPECT_EQ(code, 0);
  // The start's task was told to stop and was waited for: the application
  // ended well before the download could have, and left no spawn behind.
  EXPECT_LT(Clock::now() - closed_at, 60s);
  EXPECT_FALSE(runtime_has("openclaw.pid"));
  const int lock = ::open((home_.runtime_dir() / "openclaw.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0) << "the spawn lock is still held";
  ::close(lock);
}

TEST_F(AppWindow, ALaunchTicketIsQueuedWithoutAnEventAndTakenByThePage) {
  const std::string ticket = "0123456789abcdef0123456789ABCDEF01234567";
  extra_args_ = {"--handoff=" + ticket, "korvel-site://handoff?ticket=not-a-ticket"};
  const int code = run([&](korvel_shell::App& app) {
    // The page took the queue at its start and lists the ticket.
    EXPECT_TRUE(page_until(app,
                           "return [...document.querySelectorAll('#handoff-list li')].some((li) => li.dataset.ticket === " +
                               js(ticket) + ");",
                           30s));
    auto again = in_page(app, "return await window.__KORVEL__.invoke('take_pending_launcher_handoffs');");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, Json::array());
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(announced_, 0);
}

TEST_F(AppWindow, UnknownNamesGetTheShellsNotFoundError) {
  const int code = run([&](korvel_shell::App& app) {
    for (const char* name : {"Get_openclaw_status", "get_openclaw_statu", "get_openclaw_status "}) {
      auto answer = in_page(app, "try { await window.__KORVEL__.invoke(" + js(name) +
                                     "); return 'answered'; } catch (e) { return String(e && e.message || e); }");
      ASSERT_TRUE(answer);
      EXPECT_EQ(*answer, "command " + std::string(name) + " not found") << name;
    }
    auto tickets = in_page(app, "return await window.__KORVEL__.invoke('take_pending_launcher_handoffs');");
    ASSERT_TRUE(tickets);
    EXPECT_EQ(*tickets, Json::array());
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
