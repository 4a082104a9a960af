// The embedded page in the application's real window (GTK + WebKit) on a
// display of its own, with the application's commands answered by a test
// handler and the gateway played by the fake `node`, which answers like the
// runtime (no CORS). Input is typed with xdotool, as a user would; the test
// reads the page's DOM through the web view, runs the accessibility engine
// axe-core in it on every state of the page (in both languages and colour
// schemes), and keeps screenshots and the engine's findings in the build tree.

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
#include <iostream>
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

#include "korvel/test_support/archives.hpp"
#include "korvel/test_support/case_alone.hpp"
#include "korvel/test_support/fake_backend.hpp"
#include "korvel/test_support/temp_home.hpp"

#include "korvel/openclaw_runtime/coordinator.hpp"
#include "korvel/process/command.hpp"
#include "korvel/shell/builder.hpp"
#include "korvel/shell/plugins.hpp"
#include "korvel/site_config/application_context.hpp"
#include "korvel/site_app/openclaw/commands.hpp"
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
  // Later holds: the phases reached so far, and how many of them were let go.
  std::vector<std::string> later_holds;
  std::size_t later_releases = 0;
  bool finished = false;  // the case ended: nothing waits any longer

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
// The same subject with {"exp": 1700000000}, long past.
constexpr const char* kExpiredJwt = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1LTQyIiwiZXhwIjoxNzAwMDAwMDAwfQ.c2lnbmF0dXJl";

// Each phase of the progress list as "phase:done", "phase:active" or "phase:".
constexpr const char* kPhaseStates = R"JS([...document.querySelectorAll('#phases li')].map((li) =>
    li.dataset.phase + ':' + (li.classList.contains('done') ? 'done' : li.classList.contains('active') ? 'active' : '')))JS";

// How the test's start command ends.
struct StartPlan {
  enum class Outcome { Spawned, Attached, Failed };
  Outcome outcome = Outcome::Spawned;
  std::string error;               // the failure text, for Failed
  bool hold_mid_download = false;  // wait at half the download for PageLog::released (first start only)
  bool hold_later_phases = false;  // then wait at verifying, extracting and done for each later release
  bool installed = false;          // the runtime is installed already: nothing is downloaded
  // The first starts fail with these texts in turn; later ones end as `outcome`.
  std::vector<std::string> failures_in_turn;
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
    std::size_t turn = 0;
    log.note([&] {
      turn = log.start_args.size();
      log.start_args.push_back(Json::parse(call.args_text));
      log.status = Json{{"status", "downloading"}, {"version", nullptr}, {"last_error", nullptr}};
    });
    auto reply = call.reply;
    const bool hold = plan.hold_mid_download && turn == 0;
    const bool hold_later = plan.hold_later_phases && turn == 0;
    const bool fails = turn < plan.failures_in_turn.size() || plan.outcome == StartPlan::Outcome::Failed;
    const std::string error = turn < plan.failures_in_turn.size() ? plan.failures_in_turn[turn] : plan.error;
    app.spawn([&app, &log, &plan, reply, hold, hold_later, fails, error](std::stop_token stop) {
      // The reports and notes of the runtime's installer.
      std::vector<Json> steps = {progress("manifest", 0, 0, "拉取 openclaw runtime manifest")};
      if (plan.installed) {
        steps.push_back(progress("done", 1, 1, "已命中本地缓存"));
      } else {
        steps.push_back(progress("downloading", 0, 48ull << 20, "开始下载 openclaw runtime"));
        for (std::uint64_t mb = 8; mb <= 48; mb += 8) steps.push_back(progress("downloading", mb << 20, 48ull << 20, nullptr));
        steps.push_back(progress("downloading", 48ull << 20, 48ull << 20, "下载完成"));
        steps.push_back(progress("verifying", 0, 1, "校验 sha256"));
        steps.push_back(progress("extracting", 0, 1, "解压"));
        steps.push_back(progress("done", 1, 1, nullptr));
      }
      for (const Json& step : steps) {
        if (stop.stop_requested()) return;
        (void)app.emit("openclaw-download-progress", step);
        if (hold && step["phase"] == "downloading" && step["downloaded"] == (24ull << 20)) {
          log.note([&] { log.held = true; });
          std::unique_lock lock(log.mutex);
          while (!log.released && !stop.stop_requested()) log.changed.wait_for(lock, 100ms);
        }
        const std::string phase = step["phase"].get<std::string>();
        if (hold_later && (phase == "verifying" || phase == "extracting" || phase == "done")) {
          std::size_t index = 0;
          log.note([&] {
            index = log.later_holds.size();
            log.later_holds.push_back(phase);
          });
          std::unique_lock lock(log.mutex);
          while (log.later_releases <= index && !log.finished && !stop.stop_requested()) {
            log.changed.wait_for(lock, 100ms);
          }
        }
        std::this_thread::sleep_for(60ms);
      }
      if (fails) {
        log.note([&] { log.status = Json{{"status", "failed"}, {"version", nullptr}, {"last_error", error}}; });
        reply->reject(error);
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

// ---- The runtime's own failure texts ---------------------------------------------

// Failed starts of the real runtime: each text is what the application's
// start command puts into "last_error" (the text of attach_or_spawn's
// error), made by the runtime itself against the fake back end and the fake
// gateway. The page's advice is read from these texts, so a changed text
// shows here as a wrong hint instead of quietly falling to "other".
class RuntimeFailures {
 public:
  static constexpr const char* kUser = "u-42";
  static constexpr const char* kVersion = "2026.9.5";

  RuntimeFailures() {
    archive_ = korvel_test_support::runtime_archive(kVersion).tar_gz();
    backend_.archive("/dl/runtime.tar.gz", archive_);
    serve_runtime();
  }

  void serve_runtime() {
    backend_.manifest(kVersion, backend_.url("/dl/runtime.tar.gz"), korvel_test_support::sha256_hex(archive_),
                      archive_.size());
  }
  void sign_in(const std::string& user_key) {
    fs::remove(session_dir_ / "korvel-session.logout");
    korvel_test_support::write_file(
        session_dir_ / "korvel-session.json",
        R"({"version": 2, "accessToken": "a", "refreshToken": "r", "expiresAt": 0, "updatedAt": 0,)"
        R"( "updatedBy": "launcher", "userKey": ")" + user_key + R"("})");
  }
  // What the launcher does on sign-out.
  void sign_out() {
    fs::remove(session_dir_ / "korvel-session.json");
    korvel_test_support::write_file(session_dir_ / "korvel-session.logout", "");
  }
  korvel_test_support::FakeBackend& backend() { return backend_; }
  const std::string& archive() const { return archive_; }

  static korvel_openclaw_runtime::coordinator::CoordinatorTimings timings() {
    korvel_openclaw_runtime::coordinator::CoordinatorTimings t;
    t.spawn.readiness_deadline = 2s;
    t.spawn.startup_pause = 300ms;
    return t;
  }

  // The failure text of one start, as the start command reports it.
  std::string start(const korvel_openclaw_runtime::coordinator::CoordinatorTimings& timings = RuntimeFailures::timings(),
                    std::optional<std::string> base_url = std::nullopt) {
    namespace rt = korvel_openclaw_runtime;
    auto outcome = rt::coordinator::attach_or_spawn(
        rt::types::SpawnOpts{"jwt-value", base_url.value_or(backend_.base_url()), std::nullopt, kUser, std::nullopt}, {},
        timings);
    if (outcome) {
      // Not a failure at all: the gateway goes with its group.
      if (auto* spawned = std::get_if<rt::types::Spawned>(&*outcome)) {
        ::kill(-static_cast<pid_t>(spawned->runtime.pid), SIGKILL);
      }
      return "<the start succeeded>";
    }
    return outcome.error().text();
  }

 private:
  korvel_test_support::TempDir session_dir_{"korvel-session-"};
  korvel_test_support::ScopedEnv session_env_{"KORVEL_SESSION_RUNTIME_DIR", session_dir_.path().string()};
  korvel_test_support::FakeBackend backend_;
  std::string archive_;
};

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

// Runs `script` in the page as it stands and gives its value as text; none
// when the page could not be reached or the script failed (the reason in `why`).
std::optional<std::string> page_script(korvel_shell::App& app, const std::string& script, std::string* why = nullptr) {
  auto evaluation = std::make_shared<Evaluation>();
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
  if (!evaluation->done_cv.wait_for(lock, 60s, [&] { return evaluation->done; })) {
    if (why) *why = "the page did not answer";
    return std::nullopt;
  }
  if (!evaluation->json) {
    if (why) *why = evaluation->error;
    return std::nullopt;
  }
  return evaluation->json;
}

// Evaluates `expression` in the page and gives its value as JSON.
std::optional<Json> page_value(korvel_shell::App& app, const std::string& expression, std::string* why = nullptr) {
  auto text = page_script(app, "JSON.stringify((() => { return (" + expression + "); })() ?? null)", why);
  if (!text) return std::nullopt;
  return Json::parse(*text);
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

// ---- The accessibility engine -----------------------------------------------------

// Loads axe-core into the page once.
std::string inject_axe(korvel_shell::App& app) {
  if (page_value(app, "typeof window.axe") == Json("object")) return "";
  std::ifstream in(KORVEL_AXE_SCRIPT, std::ios::binary);
  if (!in) return std::string("axe-core is missing at ") + KORVEL_AXE_SCRIPT;
  // Run without asking for a value: the engine then makes no script value
  // of the large evaluation on this side; the engine's presence is polled.
  auto source = std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  app.run_on_main_thread([source] {
    WebKitWebView* view = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr && view == nullptr; w = w->next) view = find_web_view(GTK_WIDGET(w->data));
    g_list_free(windows);
    if (view != nullptr) {
      webkit_web_view_evaluate_javascript(view, source->c_str(), static_cast<gssize>(source->size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  });
  if (!page_becomes(app, "typeof window.axe === 'object'", 60s)) return "axe-core did not load";
  return "";
}

// Runs every rule of axe-core on the page as it is shown and gives its
// findings: {"violations": [...], "incomplete": [...]}, the second being what
// the engine could not decide and leaves to people ("needs review"); each
// with the rule, impact, the elements and why.
std::optional<Json> axe_findings(korvel_shell::App& app, std::string* why) {
  if (auto fault = inject_axe(app); !fault.empty()) {
    *why = fault;
    return std::nullopt;
  }
  (void)page_value(app, R"JS((() => {
    window.__axeResult = null;
    const shown = (list) => list.map((v) => ({
      id: v.id, impact: v.impact,
      nodes: v.nodes.map((n) => n.target.join(' ') + ' | ' + (n.failureSummary || '').replace(/\s+/g, ' '))}));
    axe.run(document, {resultTypes: ['violations', 'incomplete']}).then(
      (r) => { window.__axeResult = {violations: shown(r.violations), incomplete: shown(r.incomplete)}; },
      (e) => { window.__axeResult = {error: String(e)}; });
    return true;
  })())JS");
  if (!page_becomes(app, "window.__axeResult !== null", std::chrono::seconds(60))) {
    *why = "axe-core never finished";
    return std::nullopt;
  }
  auto result = page_value(app, "window.__axeResult", why);
  if (result && result->contains("error")) {
    *why = "axe-core failed: " + result->dump();
    return std::nullopt;
  }
  return result;
}

// The findings by impact, e.g. {"critical":0,"serious":2,...}.
Json impact_counts(const Json& findings) {
  Json counts = Json{{"critical", 0}, {"serious", 0}, {"moderate", 0}, {"minor", 0}};
  for (const auto& v : findings) {
    const std::string impact = v["impact"].is_string() ? v["impact"].get<std::string>() : "minor";
    counts[impact] = counts.value(impact, 0) + 1;
  }
  return counts;
}

// The keyboard focus indicator of every control a user can reach, as drawn:
// the outline each control shows when it has the focus from the keyboard,
// and its contrast against the colour around the control (the outline sits
// outside it) and, for an outline drawn inside, against the control's own
// background. The focus and the scroll position are put back afterwards.
constexpr const char* kFocusRings = R"JS((() => {
  const rgba = (c) => (c.match(/[\d.]+/g) || ['0', '0', '0', '0']).map(Number);
  const lum = (c) => rgba(c).slice(0, 3).map((v) => (v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)
                           .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
  // A translucent colour as painted over `under`.
  const over = (c, under) => {
    const [r, g, b, a = 1] = rgba(c);
    const u = rgba(under);
    return `rgb(${[r, g, b].map((v, i) => v * a + u[i] * (1 - a)).join(', ')})`;
  };
  const ratio = (a, b) => {
    const [x, y] = [lum(over(a, b)), lum(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  // The first opaque background from `el` outwards.
  const behind = (el) => {
    for (let e = el; e; e = e.parentElement) {
      const c = getComputedStyle(e).backgroundColor;
      const v = rgba(c);
      if (v.length < 4 || v[3] === 1) return c;
    }
    return matchMedia('(prefers-color-scheme: dark)').matches ? 'rgb(0, 0, 0)' : 'rgb(255, 255, 255)';
  };
  const before = document.activeElement;
  const scroll = [scrollX, scrollY];
  const controls = [...document.querySelectorAll('a[href], button, input, select, textarea, [tabindex]')].filter(
    (el) => el.tabIndex >= 0 && !el.disabled && el.getClientRects().length > 0 && !el.closest('[hidden], [inert]'));
  const out = [];
  for (const el of controls) {
    el.focus({preventScroll: true});
    const style = getComputedStyle(el);
    const width = parseFloat(style.outlineWidth) || 0;
    const offset = parseFloat(style.outlineOffset) || 0;
    const drawn = document.activeElement === el && style.outlineStyle !== 'none' && width > 0;
    const around = behind(el.parentElement);
    let contrast = drawn ? ratio(style.outlineColor, around) : 0;
    if (drawn && offset < 0) contrast = Math.min(contrast, ratio(style.outlineColor, behind(el)));
    out.push({id: el.id || el.dataset.locale || el.closest('li')?.dataset.ticket || el.tagName,
              visible: el.matches(':focus-visible'), style: style.outlineStyle, width, offset,
              color: style.outlineColor, around, contrast: Math.round(contrast * 100) / 100});
  }
  if (before && before !== document.body) before.focus({preventScroll: true});
  else document.activeElement?.blur();
  scrollTo(scroll[0], scroll[1]);
  return out;
})())JS";

// Controls whose focus indicator is missing, thinner than 2 px or below 3:1
// against what surrounds it; "" when there are none.
std::string focus_ring_faults(const Json& rings) {
  std::string faults;
  for (const auto& r : rings) {
    if (!r["visible"].get<bool>() || r["width"].get<double>() < 2 || r["contrast"].get<double>() < 3) {
      faults += "\n    " + r.dump();
    }
  }
  return faults;
}

class PageWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/install-deps.sh)";
    // Each case runs in a process of its own (see alone()); what follows is
    // for that process.
    if (!korvel_test_support::running_alone()) return;
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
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

  // The first line of each case: it runs in a process of its own on a
  // display of its own, since the toolkit keeps the first display a process
  // opens. True in that process; elsewhere false, once it has run there
  // (within the test command's own time bound).
  static bool alone() {
    return korvel_test_support::alone_on_private_display("1280x800x24", {}, std::chrono::seconds(560));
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
      // The web engine takes the page's colour scheme from the toolkit's.
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark_ ? TRUE : FALSE, nullptr);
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
      log.note([&] {
        log.released = true;
        log.finished = true;
      });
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

  // Runs axe-core on the page as shown and keeps its findings, the focus
  // indicators' contrast and a screenshot under `state`; "" unless a
  // critical or serious violation shows, a finding left for review is one
  // this page must not have, or a focus indicator is missing or too faint.
  std::string accessible_state(korvel_shell::App& app, const std::string& state) {
    // Colours are measured as painted: a fade-in still running would blend
    // them, so the finite animations end first (the endless ones, spinners
    // and pulsing dots, carry no text).
    if (!page_becomes(app, "document.getAnimations().every((a) => a.playState !== 'running' || "
                           "a.effect.getComputedTiming().iterations === Infinity)",
                      30s)) {
      return state + ": the page's animations never ended";
    }
    std::string why;
    auto findings = axe_findings(app, &why);
    if (!findings) return state + ": " + why;
    const Json& violations = (*findings)["violations"];
    const Json& incomplete = (*findings)["incomplete"];
    screenshot(state + ".png");
    auto rings = page_value(app, kFocusRings, &why);
    if (!rings) return state + ": focus indicators not read: " + why;
    const Json counts = impact_counts(violations);
    std::ofstream(artifacts_ / ("axe-" + state + ".json"))
        << Json{{"counts", counts}, {"violations", violations}, {"incomplete_counts", impact_counts(incomplete)},
                {"incomplete", incomplete}, {"focus_rings", *rings}}
               .dump(2)
        << "\n";
    double weakest = 99;
    for (const auto& r : *rings) weakest = std::min(weakest, r["contrast"].get<double>());
    std::cout << "[axe] " << state << ": violations " << counts.dump() << ", needs review "
              << impact_counts(incomplete).dump();
    for (const auto& v : incomplete) std::cout << " " << v["id"].get<std::string>();
    std::cout << "; focus indicators " << rings->size() << ", weakest " << weakest << ":1\n";
    std::string faults;
    for (const auto& v : violations) {
      if (v["impact"] != "critical" && v["impact"] != "serious") continue;
      faults += "\n  " + v["impact"].get<std::string>() + " " + v["id"].get<std::string>() + ":";
      for (const auto& node : v["nodes"]) faults += "\n    " + node.get<std::string>();
    }
    // Left for review: the engine cannot read text on a gradient or under
    // another element, and this test measures those colours itself; any
    // other serious finding is a fault like a violation.
    for (const auto& v : incomplete) {
      if (v["id"] == "color-contrast" || (v["impact"] != "critical" && v["impact"] != "serious")) continue;
      faults += "\n  needs review, " + v["impact"].get<std::string>() + " " + v["id"].get<std::string>() + ":";
      for (const auto& node : v["nodes"]) faults += "\n    " + node.get<std::string>();
    }
    if (auto weak = focus_ring_faults(*rings); !weak.empty()) faults += "\n  focus indicators:" + weak;
    return faults.empty() ? "" : state + " " + counts.dump() + ":" + faults;
  }

  static int type(const std::string& text) {
    return run_program({"xdotool", "type", "--delay", "15", text});
  }

  bool dark_ = false;
  fs::path home_;
  fs::path store_dir_;
  fs::path artifacts_ = fs::path(KORVEL_TEST_ARTIFACT_DIR) / "page";
};

// After a failure the way to try again is on screen, without scrolling.
std::string retry_in_view(korvel_shell::App& app) {
  const auto retry = page_value(app, R"JS((() => {
    const el = document.getElementById('failure-retry');
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return {top: r.top, bottom: r.bottom, height: innerHeight};
  })())JS");
  if (!retry || retry->is_null()) return "no retry button";
  if ((*retry)["top"].get<double>() < 0 || (*retry)["bottom"].get<double>() > (*retry)["height"].get<double>()) {
    return "the retry button is out of view: " + retry->dump();
  }
  return "";
}

// Types the token and presses Return, as a user would.
std::string type_token_and_start(PageLog& log) {
  run_program({"xdotool", "mousemove", "20", "20"});
  if (run_program({"xdotool", "type", "--delay", "15", kJwt}) != 0) return "xdotool type failed";
  run_program({"xdotool", "key", "Return"});
  if (!log.wait(60s, [&] { return !log.start_args.empty(); })) return "the start command never came";
  return "";
}

// What the application's status says once it has seen the gateway it
// spawned end by SIGKILL: the page learns it there, not from the gateway.
void gateway_killed(PageLog& log) {
  const std::string ended = korvel_site_app_lib::openclaw::commands::gateway_ended_text(
      korvel_process::ExitStatus::from_wait_status(SIGKILL));
  log.note([&] {
    log.status = Json{{"status", "failed"}, {"version", log.status["version"]}, {"last_error", ended}};
  });
}

TEST_F(PageWindow, StartFormThenRunningStateWithAnHonestGatewayCheck) {
  if (!alone()) return;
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
    const auto requests = gateway.request_log(1, 60s);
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

    // A gateway that lives but does not answer (stopped, or too slow for
    // the check): the page says so and keeps checking, and offers no start,
    // which would find the runtime running and do nothing.
    gateway.signal_group(SIGSTOP);
    if (!page_becomes(app, "document.getElementById('health').dataset.health === 'unreachable' && "
                           "!document.getElementById('gateway-lost').hidden",
                      60s)) {
      gateway.signal_group(SIGCONT);
      return "a stopped gateway reads " + text_of(app, "health-text");
    }
    const std::string silent = text_of(app, "gateway-lost");
    const bool offers_start = name_of(app, "gateway-restart") != "<not shown>";
    const std::string silent_pill = text_of(app, "status-pill-text");
    screenshot("gateway-silent.png");
    gateway.signal_group(SIGCONT);
    if (silent.find("not answering") == std::string::npos || silent.find("keeps checking") == std::string::npos) {
      return "a silent gateway: the page says \"" + silent + "\"";
    }
    if (offers_start) return "a silent gateway is offered a start";
    if (silent_pill != "Not answering") return "a silent gateway: the pill reads " + silent_pill;
    // Answering again, it is seen so without a click.
    if (!page_becomes(app, "document.getElementById('health').dataset.health === 'reachable' && "
                           "document.getElementById('gateway-lost').hidden",
                      60s)) {
      return "a gateway that answers again reads " + text_of(app, "health-text");
    }

    // With the gateway ended, the page notices on its own, learns from the
    // application that it ended, says so plainly and offers to start the
    // runtime it started again; the pill no longer reads "Running".
    gateway.signal_group(SIGKILL);
    (void)gateway.wait_exit(5s);
    gateway_killed(log);
    if (!page_becomes(app, "document.getElementById('health').dataset.health === 'unreachable' && "
                           "!document.getElementById('gateway-restart').hidden",
                      60s)) {
      return "an ended gateway reads " + text_of(app, "health-text") + ": " + text_of(app, "gateway-lost");
    }
    const std::string lost = text_of(app, "gateway-lost");
    if (lost.find("has ended") == std::string::npos || lost.find("reopen") != std::string::npos ||
        lost.find("signal: 9 (SIGKILL)") == std::string::npos) {
      return "the page says \"" + lost + "\"";
    }
    // It is the gateway's end, not a failed start.
    if (page_value(app, "document.getElementById('failure-card').hidden") != Json(true)) {
      return "an ended gateway shows as a failed start";
    }
    if (text_of(app, "status-pill-text") != "Ended") return "the pill reads " + text_of(app, "status-pill-text");
    if (auto name = name_of(app, "gateway-restart"); name != "Start again") return "the restart button: " + name;
    if (auto faults = control_name_faults(app); !faults.empty()) return "gateway lost: " + faults;
    screenshot("gateway-lost.png");

    // Started again: the same account's start, and a gateway that answers.
    korvel_test_support::FakeGatewayProcess restarted({.token = kGatewayToken});
    log.note([&] {
      plan.gateway_base_url = "http://127.0.0.1:" + std::to_string(restarted.port());
      plan.gateway_ws_url = "ws://127.0.0.1:" + std::to_string(restarted.port());
    });
    (void)page_value(app, "document.getElementById('gateway-restart').click()");
    if (!log.wait(60s, [&] { return log.start_args.size() == 2; })) return "Start again sent no start";
    if (!page_becomes(app, "document.getElementById('health').dataset.health === 'reachable' && "
                           "document.getElementById('gateway-lost').hidden",
                      60s)) {
      return "after starting again the gateway reads " + text_of(app, "health-text");
    }
    return "";
  });

  std::lock_guard lock(log.mutex);
  ASSERT_EQ(log.start_args.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(log.start_args[0].dump()),
            nlohmann::json::parse(std::string(R"({"jwt":")") + kJwt + R"(","coreBaseUrl":"https://api.example.test"})"));
  // Started again with the token as it reads now.
  EXPECT_EQ(nlohmann::json::parse(log.start_args[1].dump()),
            nlohmann::json::parse(std::string(R"({"jwt":")") + kJwt + R"(Z","coreBaseUrl":"https://api.example.test"})"));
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
  if (!alone()) return;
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
    if (auto fault = retry_in_view(app); !fault.empty()) return fault;
    const std::string first = text_of(app, "failure-when");
    if (first.find("attempt 1") == std::string::npos) return "the first failure reads \"" + first + "\"";
    screenshot("failed.png");

    // A retry that fails with the same text still shows that it ran, and
    // the retry button, hidden while the start ran, has the focus again.
    (void)page_value(app, "document.getElementById('failure-retry').focus()");
    run_program({"xdotool", "key", "Return"});
    if (!log.wait(60s, [&] { return log.start_args.size() == 2; })) return "the retry never started";
    if (!page_becomes(app, "!document.getElementById('failure-card').hidden && "
                           "document.getElementById('failure-when').textContent.includes('attempt 2')",
                      60s)) {
      return "after the retry the page reads \"" + text_of(app, "failure-when") + "\"";
    }
    if (auto fault = retry_in_view(app); !fault.empty()) return "after the retry: " + fault;
    if (page_value(app, "document.activeElement?.id") != Json("failure-retry")) {
      return "after the retry the focus is on " + page_value(app, "document.activeElement?.id")->dump();
    }
    screenshot("failed-again.png");
    return "";
  });
}

// The smallest window the application opens (900 x 560): the states a user
// meets first still pass the engine, and a failure keeps its retry in view.
TEST_F(PageWindow, SmallestWindowPassesTheAccessibilityEngine) {
  if (!alone()) return;
  korvel_test_support::FakeGatewayProcess gateway({.token = kGatewayToken});
  PageLog log;
  std::ofstream(store_dir_ / "settings.json") << R"({"coreBaseUrl": "https://api.example.test"})";
  StartPlan plan;
  std::string tail;
  for (int i = 6; i <= 25; ++i) tail += "line " + std::to_string(i) + "\n";
  plan.failures_in_turn = {"openclaw runtime spawn failed: openclaw 进程立即退出 (status=exit status: 3)\nstderr 末尾:\n" +
                           tail + "\n完整日志: /root/.korvel/runtime/logs/openclaw-stderr.log"};
  plan.gateway_base_url = "http://127.0.0.1:" + std::to_string(gateway.port());
  plan.gateway_ws_url = "ws://127.0.0.1:" + std::to_string(gateway.port());

  run_page(log, plan, [&](korvel_shell::App& app) -> std::string {
    auto window = app.window("main");
    if (!window || !window->set_size({900, 560})) return "the window could not be resized";
    if (!page_becomes(app, "innerWidth === 900 && innerHeight === 560", 30s)) {
      return "the page is " + page_value(app, "[innerWidth, innerHeight]")->dump();
    }
    if (auto fault = accessible_state(app, "small-form"); !fault.empty()) return fault;
    if (auto fault = type_token_and_start(log); !fault.empty()) return fault;
    if (!page_becomes(app, "!document.getElementById('failure-card').hidden", 60s)) return "the failure never showed";
    if (auto fault = retry_in_view(app); !fault.empty()) return fault;
    if (auto fault = accessible_state(app, "small-failed"); !fault.empty()) return fault;
    (void)page_value(app, "document.getElementById('failure-retry').click()");
    if (!page_becomes(app, "document.getElementById('health').dataset.health === 'reachable'", 60s)) {
      return "the gateway check shows " + text_of(app, "health-text");
    }
    if (auto fault = accessible_state(app, "small-running"); !fault.empty()) return fault;
    (void)page_value(app, "document.getElementById('start-edit').click()");
    if (!page_becomes(app, "!document.getElementById('start-card').classList.contains('compact')", 30s)) {
      return "the account form did not open again";
    }
    if (auto fault = accessible_state(app, "small-editing"); !fault.empty()) return fault;
    return "";
  });
}

// The progress while the runtime downloads, then a runtime that another
// process started, and the whole page in Chinese.
TEST_F(PageWindow, ProgressThenAttachedRuntimeInChinese) {
  if (!alone()) return;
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

    // Another process's gateway cannot be started again from here: the page
    // keeps telling to close the window and open it again.
    gateway.signal_group(SIGKILL);
    (void)gateway.wait_exit(5s);
    if (!page_becomes(app, "!document.getElementById('gateway-lost').hidden", 60s)) {
      return "a stopped attached gateway reads " + text_of(app, "health-text");
    }
    if (text_of(app, "gateway-lost").find("关闭此窗口并重新打开") == std::string::npos) {
      return "the page says \"" + text_of(app, "gateway-lost") + "\"";
    }
    if (name_of(app, "gateway-restart") != "<not shown>") return "an attached runtime offers to start again";
    return "";
  });
}

// The installer writes its notes in Chinese, for its log: the English page
// says them in English, the Chinese page as the installer wrote them, and
// neither shows a note it cannot say in its language.
TEST_F(PageWindow, InstallerNotesReadInThePageLanguage) {
  if (!alone()) return;
  korvel_test_support::FakeGatewayProcess gateway({.token = kGatewayToken});
  PageLog log;
  std::ofstream(store_dir_ / "settings.json") << R"({"coreBaseUrl": "https://api.example.test"})";
  StartPlan plan;
  plan.installed = true;
  plan.hold_later_phases = true;
  plan.gateway_base_url = "http://127.0.0.1:" + std::to_string(gateway.port());
  plan.gateway_ws_url = "ws://127.0.0.1:" + std::to_string(gateway.port());

  run_page(log, plan, [&](korvel_shell::App& app) -> std::string {
    if (auto fault = type_token_and_start(log); !fault.empty()) return fault;
    if (!log.wait(60s, [&] { return !log.later_holds.empty(); })) return "the start never reached its end";
    const std::string note = "document.getElementById('progress-detail')";
    if (!page_becomes(app, note + ".textContent === 'The installed runtime is used' && !" + note + ".hidden", 30s)) {
      return "the English page's note reads \"" + text_of(app, "progress-detail") + "\"";
    }
    (void)page_value(app, "document.querySelector('#locale-switch button[data-locale=\"zh-CN\"]').click()");
    if (!page_becomes(app, note + ".textContent === '已命中本地缓存'", 30s)) {
      return "the Chinese page's note reads \"" + text_of(app, "progress-detail") + "\"";
    }
    // A note the page does not know shows on the page of its language only.
    (void)app.emit("openclaw-download-progress", progress("done", 1, 1, "其他说明"));
    if (!page_becomes(app, note + ".textContent === '其他说明'", 30s)) {
      return "an unknown Chinese note on the Chinese page reads \"" + text_of(app, "progress-detail") + "\"";
    }
    (void)page_value(app, "document.querySelector('#locale-switch button[data-locale=\"en-US\"]').click()");
    if (!page_becomes(app, "document.documentElement.lang === 'en-US' && " + note + ".hidden", 30s)) {
      return "an unknown Chinese note on the English page reads \"" + text_of(app, "progress-detail") + "\"";
    }
    log.note([&] { log.later_releases = 1; });
    if (!page_becomes(app, "document.getElementById('health').dataset.health === 'reachable'", 60s)) {
      return "the gateway check shows " + text_of(app, "health-text");
    }
    return "";
  });
}

// What a failed start's text is about decides the page's advice; the text
// itself stays under it, with a button that copies it. The texts are made by
// the runtime's own start, failing in each way a user meets.
TEST_F(PageWindow, FailureHintFollowsTheFailure) {
  if (!alone()) return;
  namespace ts = korvel_test_support;
  struct Case {
    std::string error;
    const char* kind;
    const char* says;      // in the English hint
    std::string user_key;  // typed into the form for this start
  };
  std::vector<Case> cases;
  {
    RuntimeFailures runtime;
    // No launcher session, a signed-out one, or another user's.
    cases.push_back({runtime.start(), "session", "no launcher session was found", ""});
    runtime.sign_in("u-7");
    const std::string other_user = runtime.start();
    cases.push_back({other_user, "session", "no launcher session was found", ""});
    // With a user key of one's own the key itself may be what does not match.
    cases.push_back({other_user, "session", "may not match the user signed in", "u-7"});
    runtime.sign_in(RuntimeFailures::kUser);
    // The back end is not there, refuses the token, or is not the back end.
    {
      ts::FakeBackend gone;
      const std::string url = gone.base_url();
      gone.stop();
      cases.push_back({runtime.start(RuntimeFailures::timings(), url), "backend", "back-end address", ""});
    }
    runtime.backend().route(ts::FakeBackend::kManifestPath, ts::Reply::json(R"({"error":"invalid token"})", 401));
    cases.push_back({runtime.start(), "backend", "back-end address", ""});
    runtime.backend().route(ts::FakeBackend::kManifestPath, ts::Reply::text("<html>maintenance</html>"));
    cases.push_back({runtime.start(), "backend", "back-end address", ""});
    // The back end stops sending the runtime half-way; what arrived is kept.
    runtime.serve_runtime();
    runtime.backend().route("/dl/runtime.tar.gz", ts::Reply::bytes(runtime.archive())
                                                      .cut_after(runtime.archive().size() / 2)
                                                      .with_range(ts::RangeMode::Honour));
    cases.push_back({runtime.start(), "backend", "the next start resumes the download", ""});
    // A download that is not the runtime the manifest names.
    runtime.backend().archive("/dl/runtime.tar.gz", runtime.archive());
    runtime.backend().manifest(RuntimeFailures::kVersion, runtime.backend().url("/dl/runtime.tar.gz"),
                               std::string(64, '0'), runtime.archive().size());
    cases.push_back({runtime.start(), "other", "send the details below to your administrator", ""});
    runtime.serve_runtime();
    // The runtime was not ready in time, or ended before it was.
    {
      ts::ScopedEnv never("FAKE_NODE_NEVER_READY", "1");
      cases.push_back({runtime.start(), "runtime", "~/.korvel/runtime/logs/", ""});
      ts::ScopedEnv exits("FAKE_NODE_EXIT_AFTER_MS", "800");
      ts::ScopedEnv status("FAKE_NODE_EXIT_STATUS", "78");
      cases.push_back({runtime.start(), "runtime", "~/.korvel/runtime/logs/", ""});
    }
    {
      // Asked after the start-up pause: the pause the application waits.
      ts::ScopedEnv at_once("FAKE_NODE_EXIT_AT_ONCE", "1");
      ts::ScopedEnv lines("FAKE_NODE_STDERR_LINES", "boom");
      auto timings = RuntimeFailures::timings();
      timings.spawn.startup_pause = korvel_openclaw_runtime::spawn::SpawnTimings{}.startup_pause;
      cases.push_back({runtime.start(timings), "runtime", "~/.korvel/runtime/logs/", ""});
    }
    {
      // Signed out while the gateway starts: the session is the cause.
      ts::ScopedEnv never("FAKE_NODE_NEVER_READY", "1");
      auto timings = RuntimeFailures::timings();
      timings.spawn.readiness_deadline = 20s;
      timings.spawn.child_spawned = [&](pid_t, std::uint16_t) { runtime.sign_out(); };
      cases.push_back({runtime.start(timings), "session", "no launcher session was found", ""});
      runtime.sign_in(RuntimeFailures::kUser);
    }
    {
      // The whole start ran out of time (here while the back end was silent).
      runtime.backend().route(ts::FakeBackend::kManifestPath, ts::Reply::json("{}").with_delay(5s));
      auto timings = RuntimeFailures::timings();
      timings.spawn_path_limit = 300ms;
      cases.push_back({runtime.start(timings), "runtime", "~/.korvel/runtime/logs/", ""});
    }
  }
  // Failures that a start of this test cannot reach: from the error values
  // the runtime builds them with.
  cases.push_back({korvel_openclaw_runtime::OpenclawRuntimeError::no_runtime_available().text(), "runtime",
                   "~/.korvel/runtime/logs/", ""});
  cases.push_back({korvel_openclaw_runtime::OpenclawRuntimeError::no_free_port().text(), "other",
                   "send the details below to your administrator", ""});

  PageLog log;
  std::ofstream(store_dir_ / "settings.json") << R"({"coreBaseUrl": "https://api.example.test"})";
  StartPlan plan;
  for (const auto& c : cases) plan.failures_in_turn.push_back(c.error);
  std::string texts;
  for (const auto& c : cases) texts += "\n  " + c.error;
  std::cout << "the runtime's failure texts:" << texts << "\n";

  run_page(log, plan, [&](korvel_shell::App& app) -> std::string {
    (void)page_value(app, std::string("document.getElementById('jwt').value = ") + Json(kJwt).dump());
    for (const auto& c : cases) {
      (void)page_value(app, "document.getElementById('user-key').value = " + Json(c.user_key).dump());
      (void)page_value(app, "document.getElementById('start-form').requestSubmit()");
      if (!page_becomes(app, "document.getElementById('runtime-error-text').textContent === " + Json(c.error).dump() +
                                 " && !document.getElementById('failure-card').hidden",
                        60s)) {
        return "the failure was not shown: " + c.error + "; the page shows " + text_of(app, "runtime-error-text");
      }
      const auto kind = page_value(app, "document.getElementById('failure-hint').dataset.kind");
      const std::string hint = text_of(app, "failure-hint");
      if (kind != Json(c.kind)) return c.error + ": hint " + (kind ? kind->dump() : "<none>") + " \"" + hint + "\"";
      const bool session = hint.find("launcher") != std::string::npos;
      const bool backend = hint.find("back end") != std::string::npos;
      const bool logs = hint.find("~/.korvel/runtime/logs/") != std::string::npos;
      if (session != (c.kind == std::string("session")) || backend != (c.kind == std::string("backend")) ||
          logs != (c.kind == std::string("runtime")) || hint.find(c.says) == std::string::npos) {
        return c.error + ": the hint reads \"" + hint + "\"";
      }
      // The resumed download is said in the page's other language too.
      if (std::string(c.says).find("resumes") != std::string::npos) {
        (void)page_value(app, "document.querySelector('#locale-switch button[data-locale=\"zh-CN\"]').click()");
        if (!page_becomes(app, "document.documentElement.lang === 'zh-CN' && "
                               "document.getElementById('failure-hint').textContent.includes('继续下载')",
                          30s)) {
          return "the Chinese hint reads \"" + text_of(app, "failure-hint") + "\"";
        }
        (void)page_value(app, "document.querySelector('#locale-switch button[data-locale=\"en-US\"]').click()");
        if (!page_becomes(app, "document.documentElement.lang === 'en-US'", 30s)) return "the page stayed in Chinese";
      }
    }
    // The copy button puts the failure's own text on the clipboard.
    (void)page_value(app, "document.getElementById('error-copy').click()");
    if (!page_becomes(app, "!document.getElementById('toast').hidden", 30s)) return "copying showed nothing";
    FILE* clip = popen("xclip -o -selection clipboard 2>/dev/null", "r");
    std::string copied;
    char buffer[256];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, clip)) copied.append(buffer, n);
    pclose(clip);
    if (copied != cases.back().error) return "the clipboard holds \"" + copied + "\"";
    if (auto faults = control_name_faults(app); !faults.empty()) return "failed: " + faults;
    return "";
  });
  std::lock_guard lock(log.mutex);
  EXPECT_EQ(log.start_args.size(), cases.size());
}

struct Look {
  const char* locale;
  bool dark;
};

void PrintTo(const Look& look, std::ostream* out) { *out << look.locale << (look.dark ? " dark" : " light"); }

class PageStates : public PageWindow, public ::testing::WithParamInterface<Look> {};

// Each state of the page in each language and colour scheme passes the
// accessibility engine without a critical or serious violation, and keeps
// a screenshot; on the way: validation errors that take the focus to the
// field, progress that claims nothing ahead of time, and a tab order that
// follows the page from top to bottom.
TEST_P(PageStates, EveryStatePassesTheAccessibilityEngine) {
  if (!alone()) return;
  const Look look = GetParam();
  dark_ = look.dark;
  const std::string suffix = std::string("-") + look.locale + (look.dark ? "-dark" : "");
  const bool english = std::string(look.locale) == "en-US";
  korvel_test_support::FakeGatewayProcess gateway({.token = kGatewayToken});
  PageLog log;
  std::ofstream(store_dir_ / "settings.json") << Json{{"locale", look.locale}}.dump();
  StartPlan plan;
  plan.hold_mid_download = true;
  plan.hold_later_phases = true;
  plan.failures_in_turn = {
      "openclaw runtime spawn failed: openclaw failed health check: openclaw exited before becoming ready "
      "(status=exit status: 78)"};
  plan.gateway_base_url = "http://127.0.0.1:" + std::to_string(gateway.port());
  plan.gateway_ws_url = "ws://127.0.0.1:" + std::to_string(gateway.port());

  run_page(log, plan, [&](korvel_shell::App& app) -> std::string {
    if (page_value(app, "matchMedia('(prefers-color-scheme: dark)').matches") != Json(look.dark)) {
      return "the page is not in the asked colour scheme";
    }
    if (page_value(app, "document.documentElement.lang") != Json(look.locale)) return "the page is not in its language";
    if (auto fault = accessible_state(app, "form" + suffix); !fault.empty()) return fault;
    // What the engine leaves to people: the fields' borders stand out from
    // the card (3:1), a placeholder and the start button's text read like
    // text (4.5:1), measured once the focused field's border has faded back.
    (void)page_value(app, "(document.activeElement?.blur(), true)");
    if (!page_becomes(app, "document.getAnimations().every((a) => a.playState !== 'running' || "
                           "a.effect.getComputedTiming().iterations === Infinity)",
                      30s)) {
      return "the form's transitions never ended";
    }
    const auto fields = page_value(app, R"JS((() => {
      const rgb = (c) => c.match(/[\d.]+/g).slice(0, 3).map(Number);
      const lum = (c) => rgb(c).map((v) => (v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)
                               .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
      const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
      // The engine gives no computed style of a placeholder: its colour is
      // the one the page's ::placeholder rule sets, resolved in place (with
      // no rule, the engine's own grey reads 2.35:1 on white).
      const rule = [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules])
                     .find((r) => r.selectorText && r.selectorText.includes('::placeholder') && r.style.color);
      const out = [];
      for (const el of document.querySelectorAll('#start-form input')) {
        const style = getComputedStyle(el);
        let placeholder = 'rgb(169, 169, 169)';
        if (rule) {
          const probe = document.createElement('span');
          probe.style.color = rule.style.color;
          el.parentElement.append(probe);
          placeholder = getComputedStyle(probe).color;
          probe.remove();
        }
        out.push({id: el.id, border: ratio(style.borderTopColor, style.backgroundColor),
                  text: el.placeholder ? ratio(placeholder, style.backgroundColor) : null});
      }
      // The start button's text against each colour of its gradient (the
      // engine does not measure text on a gradient).
      const button = getComputedStyle(document.getElementById('start-button'));
      const stops = button.backgroundImage.match(/rgba?\([^)]*\)/g) || [];
      out.push({id: 'start-button', border: null, text: stops.length ? Math.min(...stops.map((c) => ratio(c, button.color))) : 0});
      return out;
    })())JS");
    if (!fields || fields->empty()) return "the form's fields were not read";
    for (const auto& f : *fields) {
      if ((f["border"].is_number() && f["border"].get<double>() < 3) || (f["text"].is_number() && f["text"].get<double>() < 4.5)) {
        return "field contrast: " + fields->dump();
      }
    }

    // Return on the start button with nothing filled in: the error names
    // the token field, which takes the focus and reads as invalid.
    const auto invalid_and_focused = [&](const std::string& id) {
      return page_becomes(app, "document.activeElement?.id === '" + id + "' && document.getElementById('" + id +
                                   "').getAttribute('aria-invalid') === 'true' && document.getElementById('" + id +
                                   "').getAttribute('aria-describedby').split(' ').includes('form-error') && "
                                   "!document.getElementById('form-error').hidden",
                          30s);
    };
    // Keys go to the window under the pointer (there is no window manager).
    run_program({"xdotool", "mousemove", "20", "20"});
    (void)page_value(app, "document.getElementById('start-button').focus()");
    run_program({"xdotool", "key", "Return"});
    if (!invalid_and_focused("jwt")) {
      return "an empty token: focus on " + page_value(app, "document.activeElement?.id")->dump() + ", aria-invalid " +
             page_value(app, "document.getElementById('jwt').getAttribute('aria-invalid')")->dump();
    }
    // The token pasted, the address still missing: the error moves on to
    // the address field. (Filled in by script: what counts here is where
    // the page puts the focus.)
    const auto fill = [&](const char* id, const std::string& value) {
      (void)page_value(app, std::string("(() => { const el = document.getElementById('") + id + "'); el.value = " +
                                Json(value).dump() + "; el.dispatchEvent(new Event('input', {bubbles: true})); })()");
    };
    // An expired token is named as such before anything is sent.
    fill("jwt", kExpiredJwt);
    if (!page_becomes(app, "document.getElementById('jwt-hint').classList.contains('error')", 30s)) {
      return "an expired token reads \"" + text_of(app, "jwt-hint") + "\"";
    }
    if (auto fault = accessible_state(app, "expired-token" + suffix); !fault.empty()) return fault;
    fill("jwt", kJwt);
    // The token's own claim, read unchecked: it names whom the token is for,
    // not a sign-in.
    const std::string claim = text_of(app, "jwt-hint");
    if (claim != (english ? "Token for u-42" : "令牌所属用户：u-42")) return "the token hint reads \"" + claim + "\"";
    (void)page_value(app, "document.getElementById('start-form').requestSubmit()");
    if (!invalid_and_focused("base-url")) {
      return "no back-end address: the address field was not marked and focused: " +
             page_value(app, "[document.activeElement?.id, document.getElementById('jwt').value.length, "
                             "document.getElementById('base-url').getAttribute('aria-invalid'), "
                             "document.getElementById('form-error').textContent]")
                 ->dump();
    }
    if (page_value(app, "document.getElementById('jwt').hasAttribute('aria-invalid')") != Json(false)) {
      return "the token field still reads as invalid";
    }
    if (auto fault = accessible_state(app, "validation-error" + suffix); !fault.empty()) return fault;
    fill("base-url", "https://api.example.test");
    if (page_value(app, "document.getElementById('base-url').hasAttribute('aria-invalid')") != Json(false)) {
      return "the corrected address still reads as invalid";
    }
    (void)page_value(app, "document.getElementById('start-form').requestSubmit()");
    if (!log.wait(60s, [&] { return !log.start_args.empty(); })) return "the start command never came";

    // Half-way through the download: the version check is done, the download
    // runs, nothing later claims to be done, and the pill says what runs.
    if (!log.wait(60s, [&] { return log.held; })) return "the start never reached half its download";
    if (!page_becomes(app, "document.getElementById('progress-bar').getAttribute('aria-valuenow') === '50'", 30s)) {
      return "the progress bar never showed half";
    }
    const auto phases = page_value(app, kPhaseStates);
    if (phases != Json::parse(R"(["manifest:done","downloading:active","verifying:","extracting:","starting:"])")) {
      return "phases at half the download: " + (phases ? phases->dump() : "<unread>");
    }
    if (text_of(app, "status-pill-text") != page_value(app, "document.querySelector('#phases li.active').textContent")) {
      return "the pill reads \"" + text_of(app, "status-pill-text") + "\" while the phase is downloading";
    }
    if (english && text_of(app, "progress-message") != "Downloading the runtime") {
      return "the English page reads \"" + text_of(app, "progress-message") + "\"";
    }
    // Bytes, speed and time left.
    const std::string figures = text_of(app, "progress-figures");
    // Counted in units of 1024, and named so.
    if (figures.find("24.0 MiB") == std::string::npos || figures.find("48.0 MiB") == std::string::npos ||
        figures.find("/s") == std::string::npos || figures.find(english ? "left" : "剩余") == std::string::npos) {
      return "the download figures read \"" + figures + "\"";
    }
    if (auto fault = accessible_state(app, "progress" + suffix); !fault.empty()) return fault;
    log.note([&] { log.released = true; });
    // The later phases, each held while the engine looks at it.
    const std::vector<std::pair<std::string, std::string>> later = {
        {"verifying", R"(["manifest:done","downloading:done","verifying:active","extracting:","starting:"])"},
        {"extracting", R"(["manifest:done","downloading:done","verifying:done","extracting:active","starting:"])"},
        {"done", R"(["manifest:done","downloading:done","verifying:done","extracting:done","starting:active"])"}};
    for (std::size_t i = 0; i < later.size(); ++i) {
      const auto& [phase, expected] = later[i];
      if (!log.wait(60s, [&] { return log.later_holds.size() > i; })) return "the start never reached " + phase;
      if (!page_becomes(app, "JSON.stringify(" + std::string(kPhaseStates) + ") === " + Json(expected).dump(), 30s)) {
        return "phases at " + phase + ": " + page_value(app, kPhaseStates)->dump();
      }
      // The installer's note beside the page's words, in the page's language.
      if (phase == "verifying" && text_of(app, "progress-detail") != (english ? "Checking SHA-256" : "校验 sha256")) {
        return "the note at verifying reads \"" + text_of(app, "progress-detail") + "\"";
      }
      if (auto fault = accessible_state(app, "phase-" + phase + suffix); !fault.empty()) return fault;
      log.note([&] { ++log.later_releases; });
    }

    if (!page_becomes(app, "document.getElementById('failure-hint').dataset.kind === 'runtime'", 60s)) {
      return "the failed start shows the hint " + text_of(app, "failure-hint");
    }
    if (text_of(app, "failure-hint").find("~/.korvel/runtime/logs/") == std::string::npos) {
      return "the hint does not say where the logs are: " + text_of(app, "failure-hint");
    }
    if (auto fault = accessible_state(app, "failed" + suffix); !fault.empty()) return fault;

    (void)page_value(app, "document.getElementById('start-form').requestSubmit()");
    if (!page_becomes(app, "document.getElementById('health').dataset.health === 'reachable'", 60s)) {
      return "the gateway check shows " + text_of(app, "health-text");
    }
    if (auto fault = accessible_state(app, "running" + suffix); !fault.empty()) return fault;

    // A new token while the runtime runs: the note says it was handed over.
    fill("jwt", std::string(kJwt) + "Z");
    if (!page_becomes(app, "!document.getElementById('jwt-refresh-note').hidden", 30s)) return "no token-refresh note";
    if (auto fault = accessible_state(app, "token-refresh" + suffix); !fault.empty()) return fault;

    // The account form opened again, then closed with Escape: the focus goes
    // back to the button that opened it.
    (void)page_value(app, "document.getElementById('start-edit').click()");
    if (!page_becomes(app, "!document.getElementById('start-card').classList.contains('compact') && "
                           "document.activeElement?.id === 'base-url'",
                      30s)) {
      return "the account form did not open again";
    }
    if (auto fault = accessible_state(app, "editing" + suffix); !fault.empty()) return fault;
    run_program({"xdotool", "key", "Escape"});
    if (!page_becomes(app, "document.getElementById('start-card').classList.contains('compact') && "
                           "document.activeElement?.id === 'start-edit'",
                      30s)) {
      return "Escape left the form " +
             page_value(app, "[document.getElementById('start-card').className, document.activeElement?.id]")->dump();
    }

    log.note([&] { log.pending_tickets = {kLaunchTicket, kLiveTicket}; });
    (void)app.emit("launcher-handoff", Json(kLaunchTicket));
    if (!page_becomes(app, "document.querySelectorAll('#handoff-list li').length === 2", 30s)) return "tickets not shown";
    if (auto fault = accessible_state(app, "tickets" + suffix); !fault.empty()) return fault;

    // Tab from the top: each control once, the main column top to bottom,
    // and after the last control the first one again, with no stop between.
    // A loaded machine handles a key long after xdotool sent it: each press
    // waits until the page has seen the focus move (a focusin, or the focus
    // leaving the page) before the next, or the stops read are shifted.
    (void)page_value(app, R"JS((() => {
      window.__focusMoves = 0;
      if (!window.__countingFocus) {
        window.__countingFocus = true;
        document.addEventListener('focusin', () => ++window.__focusMoves, true);
        document.addEventListener('focusout', (e) => { if (!e.relatedTarget) ++window.__focusMoves; }, true);
      }
      document.activeElement?.blur();
      window.scrollTo(0, 0);
      window.__focusMoves = 0;
      return true;
    })())JS");
    std::vector<Json> stops;
    for (int press = 0; press < 40; ++press) {
      const auto moves_before = page_value(app, "window.__focusMoves");
      if (!moves_before || !moves_before->is_number()) return "the focus moves were not counted";
      run_program({"xdotool", "key", "Tab"});
      if (!page_becomes(app, "window.__focusMoves > " + moves_before->dump(), 60s)) {
        return "Tab press " + std::to_string(press + 1) + " moved the focus nowhere within 60 s";
      }
      auto at = page_value(app, R"JS((() => {
        const el = document.activeElement;
        if (!el || el === document.body || el === document.documentElement) return {id: 'nothing'};
        const r = el.getBoundingClientRect();
        return {id: el.id || el.dataset.locale || el.closest('li')?.dataset.ticket || el.tagName,
                main: !!el.closest('.column-main'), top: r.top + scrollY};
      })())JS");
      if (!at) return "the focus was not read";
      if (!stops.empty() && (*at)["id"] == stops.front()["id"]) break;
      stops.push_back(*at);
    }
    std::string order;
    double last_top = -1;
    for (const auto& stop : stops) order += stop["id"].get<std::string>() + " ";
    for (const auto& stop : stops) {
      if (stop["id"] == "nothing") return "a tab stop on nothing: " + order;
      if (!stop["main"].get<bool>()) continue;
      if (stop["top"].get<double>() < last_top) return "the tab order goes up the page: " + order;
      last_top = stop["top"].get<double>();
    }
    if (stops.size() >= 40) return "the tab order never came back to its start: " + order;

    // The gateway silent: the page says so and keeps checking.
    gateway.signal_group(SIGSTOP);
    if (!page_becomes(app, "!document.getElementById('gateway-lost').hidden && "
                           "document.getElementById('gateway-restart').hidden",
                      60s)) {
      gateway.signal_group(SIGCONT);
      return "a silent gateway reads " + text_of(app, "health-text");
    }
    std::string silent = control_name_faults(app);
    if (silent.empty()) silent = accessible_state(app, "gateway-silent" + suffix);
    gateway.signal_group(SIGCONT);
    if (!silent.empty()) return "gateway silent: " + silent;
    if (!page_becomes(app, "document.getElementById('gateway-lost').hidden", 60s)) return "the gateway never answered again";

    // The gateway ended: the page offers to start it again.
    gateway.signal_group(SIGKILL);
    (void)gateway.wait_exit(5s);
    gateway_killed(log);
    if (!page_becomes(app, "!document.getElementById('gateway-lost').hidden && "
                           "!document.getElementById('gateway-restart').hidden",
                      60s)) {
      return "an ended gateway reads " + text_of(app, "health-text");
    }
    if (auto faults = control_name_faults(app); !faults.empty()) return "gateway lost: " + faults;
    if (auto fault = accessible_state(app, "gateway-lost" + suffix); !fault.empty()) return fault;
    return "";
  });
}

// The language chosen in an earlier session is read while the page loads:
// the first text is already in it, and the other remembered settings still
// come from the same store.
TEST_F(PageWindow, StartsInTheRememberedLanguage) {
  if (!alone()) return;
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

INSTANTIATE_TEST_SUITE_P(Looks, PageStates,
                         ::testing::Values(Look{"en-US", false}, Look{"zh-CN", false}, Look{"en-US", true},
                                           Look{"zh-CN", true}),
                         [](const ::testing::TestParamInfo<Look>& look) {
                           return std::string(look.param.locale[0] == 'e' ? "English" : "Chinese") +
                                  (look.param.dark ? "Dark" : "Light");
                         });

}  // namespace
