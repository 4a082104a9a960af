// The embedded page in the application's real window (GTK + WebKit) on a
// display of its own, with the application's commands answered by a test
// handler and the gateway played by the fake `node`, which answers like the
// runtime (no CORS). Input is typed with xdotool, as a user would; the test
// reads the page's DOM through the web view, and keeps screenshots of the
// start form, the progress, the running and failed states and the page in
// Chinese in the build tree.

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
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "korvel/test_support/private_display.hpp"

#include "korvel/shell/builder.hpp"
#include "korvel/shell/plugins.hpp"
#include "korvel/site_config/application_context.hpp"
#include "korvel/site_config/embedded_assets.hpp"
#include "korvel/test_support/fake_node.hpp"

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
  // A start that waits half-way through its download until the test lets it go.
  bool held = false;
  bool released = false;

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

// How the test's start command ends.
struct StartPlan {
  enum class Outcome { Spawned, Attached, Failed };
  Outcome outcome = Outcome::Spawned;
  std::string error;               // the failure text, for Failed
  bool hold_mid_download = false;  // wait at half the download for PageLog::released
  std::string gateway_base_url;
  std::string gateway_ws_url;
};

// Answers the application's five commands the way the application does,
// with canned runtime data.
bool answer(korvel_shell::App& app, korvel_shell::CommandCall& call, PageLog& log, const StartPlan& plan) {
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
    app.spawn([&app, &log, &plan, reply](std::stop_token stop) {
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
        if (plan.hold_mid_download && step["phase"] == "downloading" && step["downloaded"] == (24ull << 20)) {
          log.note([&] { log.held = true; });
          std::unique_lock lock(log.mutex);
          while (!log.released && !stop.stop_requested()) log.changed.wait_for(lock, 100ms);
        }
        std::this_thread::sleep_for(60ms);
      }
      if (plan.outcome == StartPlan::Outcome::Failed) {
        log.note([&] { log.status = Json{{"status", "failed"}, {"version", nullptr}, {"last_error", plan.error}}; });
        reply->reject(plan.error);
        return;
      }
      const bool attached = plan.outcome == StartPlan::Outcome::Attached;
      const std::string version = attached ? "" : "2026.10.2";
      log.note([&] {
        log.status = Json{{"status", "running"}, {"version", version}, {"last_error", nullptr}};
        log.endpoint = Json{{"base_url", plan.gateway_base_url},
                            {"ws_url", plan.gateway_ws_url},
                            {"token", kGatewayToken},
                            {"version", version}};
      });
      reply->resolve("running");
    });
    return true;
  }
  return false;
}

// ---- Reading the page ------------------------------------------------------------

// The web view of the application's only window, found through the toolkit
// as any inspector would (event-loop thread only).
WebKitWebView* find_web_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = find_web_view(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

struct Evaluation {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<std::string> json;
  std::string error;

  void finish(std::optional<std::string> value, std::string failure) {
    {
      std::lock_guard lock(mutex);
      json = std::move(value);
      error = std::move(failure);
      done = true;
    }
    done_cv.notify_all();
  }
};

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<Evaluation>> owner(static_cast<std::shared_ptr<Evaluation>*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    (*owner)->finish(std::nullopt, error != nullptr ? error->message : "script failed");
  } else {
    char* text = jsc_value_to_string(value);
    (*owner)->finish(std::string(text), "");
    g_free(text);
    g_object_unref(value);
  }
  if (error != nullptr) g_error_free(error);
}

// Evaluates `expression` in the page and gives its value as JSON; none when
// the page could not be reached or the script failed (the reason in `why`).
std::optional<Json> page_value(korvel_shell::App& app, const std::string& expression, std::string* why = nullptr) {
  auto evaluation = std::make_shared<Evaluation>();
  const std::string script = "JSON.stringify((() => { return (" + expression + "); })() ?? null)";
  app.run_on_main_thread([evaluation, script] {
    WebKitWebView* view = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr && view == nullptr; w = w->next) view = find_web_view(GTK_WIDGET(w->data));
    g_list_free(windows);
    if (view == nullptr) return evaluation->finish(std::nullopt, "no web view");
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, on_evaluated,
                                        new std::shared_ptr<Evaluation>(evaluation));
  });
  std::unique_lock lock(evaluation->mutex);
  if (!evaluation->done_cv.wait_for(lock, 20s, [&] { return evaluation->done; })) {
    if (why) *why = "the page did not answer";
    return std::nullopt;
  }
  if (!evaluation->json) {
    if (why) *why = evaluation->error;
    return std::nullopt;
  }
  return Json::parse(*evaluation->json);
}

// Polls the page until `expression` is true; false when it never was.
bool page_becomes(korvel_shell::App& app, const std::string& expression, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto v = page_value(app, expression); v && *v == Json(true)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::string text_of(korvel_shell::App& app, const std::string& id) {
  auto v = page_value(app, "document.getElementById(" + Json(id).dump() + ")?.textContent");
  return v && v->is_string() ? v->get<std::string>() : std::string("<none>");
}

// The accessible name of every control a user can reach (shown and not
// inert), by the name computation's main rules: aria-labelledby, aria-label,
// the control's labels, a button's own text, title.
constexpr const char* kControlNames = R"JS((() => {
  const shown = (el) => el.getClientRects().length > 0 && !el.closest('[hidden],[aria-hidden="true"]');
  const text = (el) => (el ? el.innerText : '').replace(/\s+/g, ' ').trim();
  const name = (el) => {
    const by = el.getAttribute('aria-labelledby');
    if (by) return by.split(/\s+/).map((id) => text(document.getElementById(id))).join(' ').trim();
    const aria = (el.getAttribute('aria-label') || '').trim();
    if (aria) return aria;
    if (el.labels && el.labels.length) return [...el.labels].map(text).join(' ').trim();
    if (el.tagName === 'BUTTON') return text(el);
    return (el.getAttribute('title') || '').trim();
  };
  const controls = document.querySelectorAll(
    'button, input, select, textarea, a[href], [role="progressbar"], [role="group"], [tabindex]:not([tabindex="-1"])');
  return [...controls].filter(shown).map((el) => ({id: el.id || el.dataset.locale || el.dataset.ticket || el.tagName,
                                                  role: el.getAttribute('role') || el.tagName.toLowerCase(),
                                                  name: name(el)}));
})())JS";

// Every reachable control has a name of its own: none empty, none shared.
std::string control_name_faults(korvel_shell::App& app) {
  std::string why;
  auto controls = page_value(app, kControlNames, &why);
  if (!controls) return "controls not read: " + why;
  std::string faults;
  std::map<std::string, std::string> seen;
  for (const auto& c : *controls) {
    const std::string name = c["name"].get<std::string>();
    const std::string id = c["id"].get<std::string>();
    if (name.empty()) faults += "no name: " + id + "; ";
    std::string folded = name;
    for (auto& ch : folded) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!name.empty() && seen.contains(folded)) faults += "\"" + name + "\" names " + seen[folded] + " and " + id + "; ";
    seen[folded] = id;
  }
  return faults;
}

std::string name_of(korvel_shell::App& app, const std::string& id) {
  auto controls = page_value(app, kControlNames);
  if (!controls) return "<unread>";
  for (const auto& c : *controls) {
    if (c["id"] == id) return c["name"].get<std::string>();
  }
  return "<not shown>";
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
    store_dir_ = home_ / "store";
    fs::create_directories(store_dir_);
    fs::create_directories(artifacts_);
  }
  void TearDown() override {
    std::error_code ec;
    if (!home_.empty()) fs::remove_all(home_, ec);
  }

  // Builds the application's window with the real bundle and runs its event
  // loop while `drive` plays the user on another thread; `drive` answers ""
  // or what went wrong.
  void run_page(PageLog& log, const StartPlan& plan, const std::function<std::string(korvel_shell::App&)>& drive) {
    auto made = korvel_site_config::build_application_context(korvel_site_config::embedded_asset_bundle());
    ASSERT_TRUE(made) << made.error();
    const auto context = std::move(*made);
    korvel_shell::Builder builder;
    builder.args({"korvel-site-page-test"});
    builder.plugin(korvel_shell::plugins::store(store_dir_));
    korvel_shell::App* app = nullptr;
    builder.invoke_handler([&](korvel_shell::CommandCall& call) { return answer(*app, call, log, plan); });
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
      // Generous bounds: the machine may be busy; none of them is a speed test.
      if (!log.wait(120s, [&] { return log.ready; })) {
        failure = "the page never finished starting";
      } else {
        failure = drive(*app);
      }
      // A held start must not keep the event loop's end waiting.
      log.note([&] { log.released = true; });
      app->exit(failure.empty() ? 0 : 1);
    });
    const int code = (*built)->run();
    driver.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(code, failure.empty() ? 0 : 1);

    std::lock_guard lock(log.mutex);
    EXPECT_TRUE(log.errors.empty()) << log.errors.front();
    EXPECT_EQ(log.ready_payload, Json::parse(R"({"errors":0})"));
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
  fs::path store_dir_;
  fs::path artifacts_ = fs::path(KORVEL_TEST_ARTIFACT_DIR) / "page";
};

// Types the token and presses Return, as a user would.
std::string type_token_and_start(PageLog& log) {
  run_program({"xdotool", "mousemove", "20", "20"});
  if (run_program({"xdotool", "type", "--delay", "15", kJwt}) != 0) return "xdotool type failed";
  run_program({"xdotool", "key", "Return"});
  if (!log.wait(60s, [&] { return !log.start_args.empty(); })) return "the start command never came";
  return "";
}

TEST_F(PageWindow, StartFormThenRunningStateWithAnHonestGatewayCheck) {
  korvel_test_support::FakeGatewayProcess gateway({.token = kGatewayToken});
  PageLog log;
  log.pending_tickets = {kLaunchTicket};
  // A back-end address remembered from an earlier session.
  std::ofstream(store_dir_ / "settings.json") << R"({"coreBaseUrl": "https://api.example.test"})";
  StartPlan plan;
  plan.gateway_base_url = "http://127.0.0.1:" + std::to_string(gateway.port());
  plan.gateway_ws_url = "ws://127.0.0.1:" + std::to_string(gateway.port());

  run_page(log, plan, [&](korvel_shell::App& app) -> std::string {
    screenshot("start-form.png");
    if (auto faults = control_name_faults(app); !faults.empty()) return "start form: " + faults;
    // The token field is named by its label alone, not by the button beside it.
    if (auto name = name_of(app, "jwt"); name != "Access token (JWT)") return "the token field is named \"" + name + "\"";
    if (page_value(app, "document.getElementById('status-pill').getAttribute('role')") != Json("status")) {
      return "the status is no live region";
    }
    if (page_value(app, "document.querySelectorAll('dialog').length") != Json(0)) return "a dialog is still there";

    if (auto fault = type_token_and_start(log); !fault.empty()) return fault;

    // The runtime's gateway answers a page of another origin without CORS:
    // the page can only learn that it answers, and says so.
    if (!page_becomes(app, "document.getElementById('health').dataset.health === 'reachable'", 60s)) {
      return "the gateway check shows " + text_of(app, "health-text") + ", requests seen: " +
             std::to_string(gateway.request_log().size());
    }
    const auto requests = gateway.request_log(1, 5s);
    if (requests.empty()) return "the page never checked the gateway";
    for (const auto& r : requests) {
      if (r.method != "GET") return "the page sent " + r.method + " " + r.path;
      if (r.authorization) return "the token went to the gateway in a header the runtime does not read";
      if (r.path.find(kGatewayToken) != std::string::npos) return "the token went into the address";
    }
    if (text_of(app, "health-text") != "Reachable") return "the check reads " + text_of(app, "health-text");
    if (text_of(app, "runtime-version") != "2026.10.2") return "version " + text_of(app, "runtime-version");

    log.note([&] { log.pending_tickets.push_back(kLiveTicket); });
    (void)app.emit("launcher-handoff", Json(kLiveTicket));
    (void)app.emit("launcher-handoff", Json(kLiveTicket));
    if (!log.wait(30s, [&] { return log.takes >= 2 && log.pending_tickets.empty(); })) {
      return "an announced ticket was not taken";
    }
    if (!page_becomes(app, "document.querySelectorAll('#handoff-list li').length === 2", 30s)) return "tickets not shown";

    // The token field keeps the focus: a changed token goes to the runtime.
    if (type("Z") != 0) return "xdotool type failed";
    if (!log.wait(30s, [&] { return !log.refresh_args.empty(); })) return "the changed token was not refreshed";

    if (auto faults = control_name_faults(app); !faults.empty()) return "running: " + faults;
    // Each ticket's copy button says which ticket it copies.
    for (const char* ticket : {kLaunchTicket, kLiveTicket}) {
      auto name = page_value(app, std::string("document.querySelector('#handoff-list li[data-ticket=\"") + ticket +
                                      "\"] button')?.getAttribute('aria-label')");
      const std::string shown = std::string(ticket).substr(0, 6);
      if (!name || !name->is_string() || name->get<std::string>().find(shown) == std::string::npos) {
        return std::string("the copy button of ") + ticket + " is named " + (name ? name->dump() : "<none>");
      }
    }
    screenshot("running.png");

    // With the gateway gone, the next check says so.
    gateway.signal_group(SIGKILL);
    (void)gateway.wait_exit(5s);
    (void)page_value(app, "document.getElementById('health-check').click()");
    if (!page_becomes(app, "document.getElementById('health').dataset.health === 'unreachable'", 30s)) {
      return "a stopped gateway reads " + text_of(app, "health-text");
    }
    return "";
  });

  std::lock_guard lock(log.mutex);
  ASSERT_EQ(log.start_args.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(log.start_args[0].dump()),
            nlohmann::json::parse(std::string(R"({"jwt":")") + kJwt + R"(","coreBaseUrl":"https://api.example.test"})"));
  ASSERT_EQ(log.refresh_args.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(log.refresh_args[0].dump()),
            nlohmann::json::parse(std::string(R"({"jwt":")") + kJwt + R"(Z"})"));
  // The start remembered the address; an empty enterprise id is not kept.
  const auto saved = nlohmann::json::parse(std::ifstream(store_dir_ / "settings.json"));
  EXPECT_EQ(saved.value("coreBaseUrl", ""), "https://api.example.test");
  EXPECT_FALSE(saved.contains("enterpriseId"));
}

// A failed start's text is on screen at the window's opening size, the long
// tail of a child's log included, without the user scrolling.
TEST_F(PageWindow, FailedStartShowsItsTextWithoutScrolling) {
  PageLog log;
  std::ofstream(store_dir_ / "settings.json") << R"({"coreBaseUrl": "https://api.example.test"})";
  StartPlan plan;
  plan.outcome = StartPlan::Outcome::Failed;
  plan.error = "openclaw runtime spawn failed: openclaw 进程立即退出 (status=exit status: 3)\nstderr 末尾:\n";
  for (int i = 6; i <= 25; ++i) plan.error += "line " + std::to_string(i) + "\n";
  plan.error += "完整日志: /root/.korvel/runtime/logs/openclaw-stderr.log";

  run_page(log, plan, [&](korvel_shell::App& app) -> std::string {
    if (auto fault = type_token_and_start(log); !fault.empty()) return fault;
    if (!page_becomes(app, "document.getElementById('status-pill').dataset.status === 'failed'", 60s)) {
      return "the status never read failed";
    }
    if (page_value(app, "[innerWidth, innerHeight]") != Json::parse("[1280,800]")) {
      return "the window is not at its opening size: " + page_value(app, "[innerWidth, innerHeight]")->dump();
    }
    if (text_of(app, "runtime-error-text") != plan.error) return "the error reads " + text_of(app, "runtime-error-text");
    const auto box = page_value(app, R"JS((() => {
      const r = document.getElementById('runtime-error-text').getBoundingClientRect();
      return {top: r.top, bottom: r.bottom, height: r.height, scrolled: scrollY};
    })())JS");
    if (!box) return "the error box was not read";
    if ((*box)["scrolled"] != 0) return "the page scrolled: " + box->dump();
    if ((*box)["top"].get<double>() < 0 || (*box)["bottom"].get<double>() > 800 || (*box)["height"].get<double>() < 40) {
      return "the error text is not on screen: " + box->dump();
    }
    screenshot("failed.png");
    return "";
  });
}

// The progress while the runtime downloads, then a runtime that another
// process started, and the whole page in Chinese.
TEST_F(PageWindow, ProgressThenAttachedRuntimeInChinese) {
  korvel_test_support::FakeGatewayProcess gateway({.token = kGatewayToken});
  PageLog log;
  log.pending_tickets = {kLaunchTicket};
  std::ofstream(store_dir_ / "settings.json") << R"({"coreBaseUrl": "https://api.example.test"})";
  StartPlan plan;
  plan.outcome = StartPlan::Outcome::Attached;
  plan.hold_mid_download = true;
  plan.gateway_base_url = "http://127.0.0.1:" + std::to_string(gateway.port());
  plan.gateway_ws_url = "ws://127.0.0.1:" + std::to_string(gateway.port());

  run_page(log, plan, [&](korvel_shell::App& app) -> std::string {
    if (auto fault = type_token_and_start(log); !fault.empty()) return fault;
    if (!log.wait(60s, [&] { return log.held; })) return "the start never reached half its download";
    if (!page_becomes(app, "document.getElementById('progress-bar').getAttribute('aria-valuenow') === '50'", 30s)) {
      return "the progress bar never showed half";
    }
    if (auto name = name_of(app, "progress-bar"); name != "Getting the runtime ready") {
      return "the progress bar is named \"" + name + "\"";
    }
    if (auto faults = control_name_faults(app); !faults.empty()) return "progress: " + faults;
    screenshot("progress.png");
    log.note([&] { log.released = true; });

    if (!page_becomes(app, "document.getElementById('health').dataset.health === 'reachable'", 60s)) {
      return "the gateway check shows " + text_of(app, "health-text");
    }
    // Another process started it: its version is not known here.
    const std::string unknown = "Unknown, started by another process";
    if (text_of(app, "runtime-version") != unknown) return "version reads " + text_of(app, "runtime-version");
    if (text_of(app, "endpoint-version") != unknown) return "gateway version reads " + text_of(app, "endpoint-version");

    (void)page_value(app, "document.querySelector('#locale-switch button[data-locale=\"zh-CN\"]').click()");
    if (!page_becomes(app, "document.documentElement.lang === 'zh-CN' && document.getElementById('health-text').textContent === '可以连接'", 30s)) {
      return "the page did not switch to Chinese: " + text_of(app, "health-text");
    }
    if (auto name = name_of(app, "locale-switch"); name != "语言") return "the language switch is named \"" + name + "\"";
    if (text_of(app, "runtime-version") != "未知（由其他进程启动）") return "version reads " + text_of(app, "runtime-version");
    if (auto name = name_of(app, "jwt"); name != "访问令牌（JWT）") return "the token field is named \"" + name + "\"";
    if (auto faults = control_name_faults(app); !faults.empty()) return "Chinese: " + faults;
    screenshot("zh-CN.png");
    return "";
  });
}

// The language chosen in an earlier session is read while the page loads:
// the first text is already in it, and the other remembered settings still
// come from the same store.
TEST_F(PageWindow, StartsInTheRememberedLanguage) {
  PageLog log;
  std::ofstream(store_dir_ / "settings.json") << R"({"locale": "zh-CN", "coreBaseUrl": "https://api.example.test"})";
  StartPlan plan;

  run_page(log, plan, [&](korvel_shell::App& app) -> std::string {
    if (page_value(app, "document.documentElement.lang") != Json("zh-CN")) return "the page is not in Chinese";
    const auto tagline = page_value(app, "document.querySelector('.brand-tagline').textContent");
    if (tagline != Json("你的智能体，在这台电脑上运行")) return "the tagline reads " + (tagline ? tagline->dump() : "nothing");
    if (page_value(app, "document.querySelector('#locale-switch [aria-pressed=\"true\"]')?.dataset.locale") !=
        Json("zh-CN")) {
      return "the language switch does not show Chinese as chosen";
    }
    if (!page_becomes(app, "document.getElementById('base-url').value === 'https://api.example.test'", 30s)) {
      return "the remembered back-end address is not filled in";
    }
    return "";
  });
}

}  // namespace
