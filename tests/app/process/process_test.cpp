// The built korvel-site program, run as a user runs it: its own process on an
// X server of the test's own, with a temporary home and XDG directories (so
// single instance and the product home belong to the test alone). What the
// page shows is read from outside: select all, copy, and the clipboard.
// Screenshots of the start form and of the running state are kept in
// <build>/test-artifacts/app/process/.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop.hpp"
#include "korvel/test_support/archives.hpp"
#include "korvel/test_support/fake_backend.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = korvel_test_support;
using namespace korvel_app_process_test;
using namespace std::chrono_literals;

// Generous bounds: a sanitizer build on a busy machine starts slowly. None is
// a speed test (bench/ measures speed).
constexpr auto kStart = 180s;
constexpr auto kPage = 90s;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The page lists a ticket as its abbreviation, then where it came from.
std::string line_after(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  std::string current;
  while (std::getline(in, current)) {
    if (current == line) {
      std::string next;
      std::getline(in, next);
      return next;
    }
  }
  return "<no line \"" + line + "\">";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// The two ways a ticket reaches the program on its command line: the
// launcher's argument, and a deep link that the desktop file's handler passes on.
struct TicketArgument {
  const char* name;
  std::string (*make)(const std::string& ticket);
};
void PrintTo(const TicketArgument& argument, std::ostream* out) { *out << argument.name; }
const TicketArgument kTicketArguments[] = {
    {"HandoffOption", [](const std::string& t) { return "--handoff=" + t; }},
    {"DeepLink", [](const std::string& t) { return "korvel-site://handoff?ticket=" + t; }},
};

class WholeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/xdotool", "/usr/bin/xclip", "/usr/bin/import"}) {
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is missing (scripts/install-deps.sh)";
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name) {
      if (c == '/') c = '.';
    }
    session_ = std::make_unique<DesktopSession>(KORVEL_SITE_EXE,
                                                fs::path(KORVEL_TEST_ARTIFACT_DIR) / "app" / "process" / name);
    ASSERT_TRUE(session_->ready()) << "Xvfb did not start";
    texts_ = page_texts(KORVEL_PAGE_LOCALE_EN);
    ASSERT_FALSE(texts_.empty()) << KORVEL_PAGE_LOCALE_EN;
  }
  // Ends and reaps whatever is still running: the program, the web engine's
  // processes, a gateway.
  void TearDown() override { session_.reset(); }

  const std::string& text(const std::string& key) { return texts_[key]; }

  // Starts the program and waits for its window and for `awaited` in the
  // page. The page is read from outside through the clipboard, and a busy
  // web process can miss a copy: the text that showed `awaited` is kept, so
  // that a test need not read the page once more.
  struct Started {
    Launch* app = nullptr;
    unsigned long window = 0;  // 0: no window, or the page never showed `awaited`
    std::string page;
  };
  Started start_first(const std::vector<std::string>& args, const std::string& awaited) {
    Launch& app = session_->launch(args);
    EXPECT_TRUE(app.started());
    auto window = session_->wait_for_window(app.pid(), kStart);
    EXPECT_TRUE(window.has_value()) << "no window; program output:\n" << app.output();
    if (!window) return {&app, 0, {}};
    auto [ok, page] = session_->wait_for_page(*window, kPage, [&](const std::string& t) { return contains(t, awaited); });
    EXPECT_TRUE(ok) << "the page never showed \"" << awaited << "\"; it shows:\n" << page << "\nprogram output:\n"
                    << app.output();
    return {&app, ok ? *window : 0, std::move(page)};
  }

  std::unique_ptr<DesktopSession> session_;
  std::map<std::string, std::string> texts_;
};

class LaunchTicket : public WholeProcess, public ::testing::WithParamInterface<TicketArgument> {};

TEST_P(LaunchTicket, IsQueuedWithoutAnEventAndTheFirstTakeGivesItToThePage) {
  const std::string ticket = random_ticket();
  auto [app, window, page] = start_first({GetParam().make(ticket)}, abbreviated(ticket));
  ASSERT_NE(window, 0u);
  // The page listens before its first take: a ticket announced by an event
  // would be listed with the time it came, a taken one as "at launch".
  EXPECT_EQ(line_after(page, abbreviated(ticket)), text("handoff.atLaunch")) << page;
  EXPECT_EQ(occurrences(page, abbreviated(ticket)), 1u) << page;
  EXPECT_FALSE(contains(page, text("handoff.empty"))) << page;
  EXPECT_EQ(session_->display().mapped_windows().size(), 1u);
  EXPECT_FALSE(app->wait_exit(0ms).has_value()) << app->output();
}

INSTANTIATE_TEST_SUITE_P(Arguments, LaunchTicket, ::testing::ValuesIn(kTicketArguments),
                         [](const auto& test) { return std::string(test.param.name); });

class SecondLaunch : public WholeProcess, public ::testing::WithParamInterface<TicketArgument> {};

TEST_P(SecondLaunch, EndsWithStatusZeroBeforeAnyWindowAndTheRunningPageReceivesItsTicket) {
  // The runtime's status is filled in after the page's first take, so the
  // page listens for tickets by then.
  auto [first, window, shown] = start_first({}, text("runtime.status") + "\n" + text("status.idle"));
  ASSERT_NE(window, 0u);

  const std::string ticket = random_ticket();
  Launch& second = session_->launch({GetParam().make(ticket)});
  ASSERT_TRUE(second.started());
  // Watch for a window of the second process for as long as it lives.
  std::size_t its_windows = 0;
  const auto deadline = std::chrono::steady_clock::now() + kStart;
  while (!second.wait_exit(20ms) && std::chrono::steady_clock::now() < deadline) {
    its_windows += session_->display().windows_of(second.pid()).size();
  }
  ASSERT_TRUE(second.exit_status().has_value()) << "the second launch did not end; output:\n" << second.output();
  EXPECT_EQ(*second.exit_status(), 0) << second.output();
  EXPECT_EQ(its_windows, 0u);
  EXPECT_EQ(second.output(), "");

  auto [ok, page] = session_->wait_for_page(window, kPage, [&](const std::string& t) {
    return contains(t, abbreviated(ticket));
  });
  ASSERT_TRUE(ok) << "the running page never showed the ticket; it shows:\n" << page << "\nfirst instance:\n"
                  << first->output();
  EXPECT_NE(line_after(page, abbreviated(ticket)), text("handoff.atLaunch")) << page;
  EXPECT_EQ(occurrences(page, abbreviated(ticket)), 1u) << page;
  const auto windows = session_->display().mapped_windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows.front().second, first->pid());
  EXPECT_FALSE(first->wait_exit(0ms).has_value()) << first->output();
}

INSTANTIATE_TEST_SUITE_P(Arguments, SecondLaunch, ::testing::ValuesIn(kTicketArguments),
                         [](const auto& test) { return std::string(test.param.name); });

// The libraries the dynamic loader maps for `file` before it runs, by soname:
// an executable traced by its own loader, a shared library listed by
// `loader`.
std::map<std::string, std::string> loaded_at_start(const std::string& file, const std::string& loader = {}) {
  const std::string command = loader.empty() ? "LD_TRACE_LOADED_OBJECTS=1 '" + file + "' 2>&1"
                                             : "'" + loader + "' --list '" + file + "' 2>&1";
  std::map<std::string, std::string> found;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return found;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    // "\tlibz.so.1 => /lib/x86_64-linux-gnu/libz.so.1 (0x...)" or "\t/lib64/ld-linux-x86-64.so.2 (0x...)"
    std::istringstream in(line);
    std::string name, arrow, path;
    in >> name >> arrow >> path;
    found[fs::path(name).filename().string()] = arrow == "=>" ? path : name;
  }
  ::pclose(pipe);
  return found;
}

// A second launch ends before it touches the toolkit, so the libraries it
// maps at start are nearly all it pays for. Everything the program maps
// then must be the web engine's own or the C++ runtime's: the HTTP, TLS and
// archive stacks (libcurl and its 14 companions) wait for their first use.
TEST(Libraries, EveryLibraryMappedAtStartIsTheWebEnginesOrTheCppRuntimes) {
  const auto program = loaded_at_start(KORVEL_SITE_EXE);
  ASSERT_TRUE(program.contains("libwebkit2gtk-4.1.so.0")) << "no trace of the program's libraries";
  std::string loader;
  for (const auto& [name, path] : program) {
    if (name.starts_with("ld-linux")) loader = path;
  }
  ASSERT_FALSE(loader.empty());
  std::set<std::string> allowed{"libwebkit2gtk-4.1.so.0", "libstdc++.so.6", "linux-vdso.so.1"};
  for (const char* root : {"libwebkit2gtk-4.1.so.0", "libstdc++.so.6"}) {
    for (const auto& [name, path] : loaded_at_start(program.at(root), loader)) allowed.insert(name);
  }
  std::vector<std::string> extra;
  for (const auto& [name, path] : program) {
    // A sanitizer build brings its runtimes; they are not the program's.
    const bool sanitizer = name.starts_with("libasan.") || name.starts_with("libubsan.");
    if (!allowed.contains(name) && !sanitizer) extra.push_back(name);
  }
  EXPECT_EQ(extra, std::vector<std::string>{});
}

TEST_F(WholeProcess, TwoLaunchesAtOnceEndWithOneInstanceThatHoldsBothTickets) {
  const std::string ticket_a = random_ticket();
  const std::string ticket_b = random_ticket();
  Launch& a = session_->launch({"--handoff=" + ticket_a});
  Launch& b = session_->launch({"--handoff=" + ticket_b});
  ASSERT_TRUE(a.started() && b.started());

  const auto deadline = std::chrono::steady_clock::now() + kStart;
  while (!a.wait_exit(10ms) && !b.wait_exit(10ms) && std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_TRUE(a.exit_status() || b.exit_status()) << "neither launch ended\nA:\n" << a.output() << "\nB:\n"
                                                  << b.output();
  Launch& ended = a.exit_status() ? a : b;
  Launch& kept = a.exit_status() ? b : a;
  const std::string& kept_ticket = a.exit_status() ? ticket_b : ticket_a;
  const std::string& ended_ticket = a.exit_status() ? ticket_a : ticket_b;
  EXPECT_EQ(*ended.exit_status(), 0) << ended.output();

  auto window = session_->wait_for_window(kept.pid(), kStart);
  ASSERT_TRUE(window.has_value()) << kept.output();
  auto [ok, page] = session_->wait_for_page(*window, kPage, [&](const std::string& t) {
    return contains(t, abbreviated(kept_ticket)) && contains(t, abbreviated(ended_ticket));
  });
  ASSERT_TRUE(ok) << "the page shows:\n" << page << "\nprogram output:\n" << kept.output();
  // The forwarded ticket may come before the page listens (then the first
  // take has it) or after (then an event brings it): either is right.
  EXPECT_EQ(line_after(page, abbreviated(kept_ticket)), text("handoff.atLaunch")) << page;
  EXPECT_EQ(occurrences(page, abbreviated(ended_ticket)), 1u) << page;
  EXPECT_FALSE(kept.wait_exit(0ms).has_value()) << kept.output();
  const auto windows = session_->display().mapped_windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows.front().second, kept.pid());
}

// The whole road through the page: typed token and back-end address, the
// runtime downloaded from the fake back end, its gateway (the fake node)
// started and shown as running; closing the window stops that gateway.
// Disabled until the form's input is reliable from outside: on a loaded
// machine the start is never pressed (typed keys lag behind, and a pasted
// token has not yet been seen to reach the field).
TEST_F(WholeProcess, StartFormThenRunningStateThenCloseStopsTheRuntime) {
  ts::FakeBackend backend;
  const std::string archive = ts::runtime_archive("2026.9.5").tar_gz();
  backend.archive("/dl/runtime.tar.gz", archive);
  backend.manifest("2026.9.5", backend.url("/dl/runtime.tar.gz"), ts::sha256_hex(archive), archive.size());

  // A signed-in user whose launcher wrote the session, and the back-end
  // address the page kept from an earlier visit: only the token is typed.
  // Header {"alg":"none"}, payload {"sub":"u-42"}: the user key u-42:none.
  const std::string jwt = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1LTQyIn0.c2lnbmF0dXJl";
  const fs::path runtime = session_->home() / ".korvel" / "runtime";
  fs::create_directories(runtime);
  std::ofstream(runtime / "korvel-session.json")
      << R"({"version": 1, "accessToken": "a", "refreshToken": "r", "expiresAt": 0, "updatedAt": 0,)"
      << R"( "updatedBy": "launcher", "userKey": "u-42:none"})";
  const fs::path store = session_->data_home() / "site.korvel.desktop";
  fs::create_directories(store);
  std::ofstream(store / "settings.json") << nlohmann::json{{"coreBaseUrl", backend.base_url()}}.dump();

  Launch& app = session_->launch({});
  auto window = session_->wait_for_window(app.pid(), kStart);
  ASSERT_TRUE(window.has_value()) << app.output();
  ASSERT_TRUE(session_->screenshot(*window, "start-form.png")) << "the start form never settled";

  // The token field has the focus from the page's start; keys go to the
  // window under the pointer. The engine handles keys in order, so the
  // Return that submits the form comes after the whole token; no click may
  // come between them (a click can overtake keys still queued).
  const Rect g = session_->display().geometry(*window);
  session_->xdotool({"mousemove", "--sync", std::to_string(g.x + g.width / 2), std::to_string(g.y + g.height / 2)});
  session_->xdotool({"type", "--delay", "20", jwt});
  session_->xdotool({"key", "Return"});

  // The start is over once the runtime directory names the gateway's port;
  // only then is the page read (which clicks).
  bool published = false;
  for (auto until = std::chrono::steady_clock::now() + kStart; !published && std::chrono::steady_clock::now() < until;) {
    published = !read_file(runtime / "openclaw.port").empty();
    if (!published) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(published) << "no runtime was started; the page shows:\n"
                         << session_->page_text(*window) << "\nprogram output:\n"
                         << app.output();

  auto [ok, page] = session_->wait_for_page(*window, kStart, [&](const std::string& t) {
    const std::string port = read_file(runtime / "openclaw.port");
    return !port.empty() && contains(t, text("status.running")) && contains(t, "http://127.0.0.1:" + port);
  });
  ASSERT_TRUE(ok) << "the page never showed the running runtime; it shows:\n" << page << "\nprogram output:\n"
                  << app.output();
  EXPECT_TRUE(backend.count(ts::FakeBackend::kManifestPath) >= 1);
  EXPECT_TRUE(session_->screenshot(*window, "running.png")) << "the running state never settled";

  // The gateway the page names answers for the token of the runtime directory.
  const int port = std::stoi(read_file(runtime / "openclaw.port"));
  httplib::Client gateway("127.0.0.1", port);
  gateway.set_connection_timeout(2s);
  gateway.set_read_timeout(2s);
  auto health = gateway.Get("/_health", {{"Authorization", "Bearer " + read_file(runtime / "openclaw.token")}});
  ASSERT_TRUE(health) << "the gateway does not answer";
  EXPECT_EQ(health->status, 200);
  const pid_t gateway_pid = static_cast<pid_t>(std::stol(read_file(runtime / "openclaw.pid")));
  ASSERT_FALSE(process_gone(gateway_pid));

  session_->display().request_close(*window);
  const auto status = app.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << "the program did not end after its window closed:\n" << app.output();
  EXPECT_EQ(*status, 0) << app.output();
  bool stopped = false;
  for (int i = 0; i < 200 && !stopped; ++i) {
    stopped = process_gone(gateway_pid);
    if (!stopped) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(stopped) << "the gateway outlived the window that started it";
  EXPECT_FALSE(fs::exists(runtime / "openclaw.port"));
}

}  // namespace
