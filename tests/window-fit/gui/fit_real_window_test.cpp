#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "gui_harness.hpp"
#include "korvel/test_support/case_alone.hpp"
#include "korvel/window_fit/window_fit.hpp"

extern char** environ;

namespace korvel_shell_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json size_json(PhysicalSize s) { return {s.width, s.height}; }

// What the window looks like now, asked on the event-loop thread.
json window_state(Window& w) {
  json s;
  s["visible"] = w.is_visible().value();
  s["inner"] = size_json(w.inner_size().value());
  s["outer"] = size_json(w.outer_size().value());
  auto p = w.outer_position().value();
  s["position"] = {p.x, p.y};
  auto m = w.current_monitor().value();
  if (m) {
    s["work_area"] = {m->work_area.position.x, m->work_area.position.y, m->work_area.size.width,
                      m->work_area.size.height};
  }
  return s;
}

// The page waits for the first fit to take effect, keeps a screenshot, asks
// for a size far below the minimum and reports both states.
const char* kPage = R"JS(
  const fitted = async () => {
    for (let i = 0; i < 300; ++i) {
      const s = await K.invoke("test_state");
      if (s.visible && s.inner[0] < 2400) return s;
      await sleep(100);
    }
    return await K.invoke("test_state");
  };
  const fit = await fitted();
  await new Promise(r => requestAnimationFrame(() => setTimeout(r, 300)));
  await K.invoke("test_screenshot");
  await K.invoke("test_shrink");
  let shrunk;
  for (let i = 0; i < 300; ++i) {
    shrunk = await K.invoke("test_state");
    if (shrunk.inner[0] !== fit.inner[0]) break;
    await sleep(100);
  }
  return {fit, shrunk};
)JS";

struct Seen {
  json before;
  json report;
  int exit_code = -1;
};

// A window configured larger than any work area here, fitted by install().
Seen run_oversized_window(const std::string& shot_name) {
  fs::path dir = KORVEL_TEST_ARTIFACT_DIR;
  fs::create_directories(dir);
  fs::path shot = dir / shot_name;
  fs::remove(shot);

  Seen seen;
  Harness h;
  h.setup = [&](App& app) -> Result<void> {
    auto w = app.window("main");
    if (!w) return fail("no main window");
    seen.before = window_state(*w);
    return korvel_window_fit::install(*w);
  };
  h.handler = [&](App& app, CommandCall& call) {
    auto w = app.window("main");
    if (call.name == "test_state") {
      call.reply->resolve(window_state(*w));
      return true;
    }
    if (call.name == "test_shrink") {
      auto r = w->set_size(PhysicalSize{10, 10});
      call.reply->resolve(static_cast<bool>(r));
      return true;
    }
    if (call.name == "test_screenshot") {
      app.spawn([shot, call = std::move(call)](std::stop_token) {
        std::string cmd = "import -window root '" + shot.string() + "'";
        int rc = std::system(cmd.c_str());
        call.reply->resolve(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1);
      });
      return true;
    }
    return false;
  };
  std::string page = test_page(kPage, "<h1 style='font:40px sans-serif'>fitted to the work area</h1>");
  Context ctx = page_context(page, std::make_shared<ListAuthority>(std::vector<std::string>{}));
  ctx.windows[0].width = 2400;
  ctx.windows[0].height = 1500;
  ctx.windows[0].visible = false;
  auto out = h.run(std::move(ctx));
  seen.exit_code = out.exit_code;
  seen.report = out.report;
  EXPECT_TRUE(fs::exists(shot)) << shot;
  return seen;
}

// Inside the work area with the 16-pixel margin, at most nine tenths of it,
// centred (to the pixel the halving drops), and the content no larger than
// configured.
void expect_fitted(const json& s) {
  ASSERT_TRUE(s.contains("work_area")) << s.dump();
  const int ax = s["work_area"][0], ay = s["work_area"][1], aw = s["work_area"][2], ah = s["work_area"][3];
  const int x = s["position"][0], y = s["position"][1], w = s["outer"][0], h = s["outer"][1];
  EXPECT_EQ(s["visible"], true);
  EXPECT_GE(x, ax + 16) << s.dump();
  EXPECT_GE(y, ay + 16) << s.dump();
  EXPECT_LE(x + w, ax + aw - 16) << s.dump();
  EXPECT_LE(y + h, ay + ah - 16) << s.dump();
  EXPECT_LE(w, aw * 9 / 10) << s.dump();
  EXPECT_LE(h, ah * 9 / 10) << s.dump();
  EXPECT_LE(std::abs((x - ax) - (ax + aw - (x + w))), 1) << s.dump();
  EXPECT_LE(std::abs((y - ay) - (ay + ah - (y + h))), 1) << s.dump();
  EXPECT_LE(s["inner"][0].get<int>(), 2400);
  EXPECT_LE(s["inner"][1].get<int>(), 1500);
}

TEST(RealWindow, LargerThanTheWorkAreaIsFittedCentredAndGivenItsMinimumSize) {
  Seen seen = run_oversized_window("window-fit-bare-display.png");
  ASSERT_EQ(seen.exit_code, 0) << seen.report.dump();
  EXPECT_EQ(seen.before["visible"], false);
  EXPECT_EQ(seen.before["inner"], json({2400, 1500}));
  const json& r = seen.report["result"];
  expect_fitted(r["fit"]);
  // The smallest size the window accepts is the minimum fit_window set.
  EXPECT_EQ(r["shrunk"]["inner"], json({900, 560})) << r.dump();
}

// ---- with a window manager ----

// Starts `argv` with this process's environment, DISPLAY set to `display`
// when it is given.
pid_t spawn(const std::vector<std::string>& argv, const std::string& display = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> variables;
  for (char** e = environ; *e != nullptr; ++e) {
    if (display.empty() || std::string_view(*e).substr(0, 8) != "DISPLAY=") variables.emplace_back(*e);
  }
  if (!display.empty()) variables.push_back("DISPLAY=" + display);
  std::vector<char*> envp;
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return -1;
  return pid;
}

// Reads what a child writes to `fd` until a line feed, waiting at most `ms`.
std::string read_line(int fd, int ms) {
  std::string out;
  while (out.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) break;
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// A display of its own (the number chosen by the server) with openbox on it.
// Both are ended and reaped when the fixture goes. This process's DISPLAY
// stays as it is.
class FramedDisplay {
 public:
  FramedDisplay() {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return;
    xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0", "1920x1080x24", "-nolisten",
                   "tcp", "-noreset"});
    close(pipe_fds[1]);
    std::string number = read_line(pipe_fds[0], 10000);
    close(pipe_fds[0]);
    if (xvfb_ <= 0 || number.empty()) return;
    display_ = ":" + number.substr(0, number.find('\n'));

    // openbox runs its start-up command once it manages the screen; that
    // command tells us through a named pipe (openbox closes inherited
    // descriptors of what it starts).
    char dir_template[] = "/tmp/korvel-wm-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return;
    dir_ = dir_template;
    fs::path fifo = dir_ / "ready";
    if (mkfifo(fifo.c_str(), 0600) != 0) return;
    int ready = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (ready < 0) return;
    openbox_ = spawn({"openbox", "--sm-disable", "--startup", "sh -c 'echo ready > " + fifo.string() + "'"}, display_);
    ready_ = openbox_ > 0 && read_line(ready, 10000) == "ready\n";
    close(ready);
  }
  ~FramedDisplay() {
    stop(openbox_);
    stop(xvfb_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] const std::string& display() const { return display_; }

 private:
  static void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  pid_t xvfb_ = -1;
  pid_t openbox_ = -1;
  std::string display_;
  fs::path dir_;
  bool ready_ = false;
};

TEST(RealWindow, TheFirstFitSeesTheFrameTheWindowManagerGives) {
  // The toolkit keeps the first display a process opens: the window is made
  // in a process of its own, on the display with the window manager.
  if (!korvel_test_support::running_alone()) {
    FramedDisplay display;
    ASSERT_TRUE(display.ready()) << "no window manager on " << display.display();
    korvel_test_support::run_alone({{"DISPLAY", display.display()}});
    return;
  }
  Seen seen = run_oversized_window("window-fit-framed.png");
  ASSERT_EQ(seen.exit_code, 0) << seen.report.dump();
  // Before the first show the backend already knows the frame.
  const json& before = seen.before;
  EXPECT_EQ(before["visible"], false);
  EXPECT_GT(before["outer"][1].get<int>(), before["inner"][1].get<int>()) << before.dump();

  const json& r = seen.report["result"];
  const json& fit = r["fit"];
  expect_fitted(fit);
  // The frame measured on the shown window is the one announced before.
  EXPECT_EQ(fit["outer"][0].get<int>() - fit["inner"][0].get<int>(),
            before["outer"][0].get<int>() - before["inner"][0].get<int>())
      << fit.dump() << before.dump();
  EXPECT_EQ(fit["outer"][1].get<int>() - fit["inner"][1].get<int>(),
            before["outer"][1].get<int>() - before["inner"][1].get<int>())
      << fit.dump() << before.dump();
  EXPECT_EQ(r["shrunk"]["inner"], json({900, 560})) << r.dump();
}

}  // namespace
}  // namespace korvel_shell_test
