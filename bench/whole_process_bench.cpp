// Whole-process benchmark of the application against the bare web-view
// program (bare_webview.cpp), run on demand on an X server of its own:
//
//   korvel_whole_process_bench --app PATH --bare PATH [--rounds N]
//
// 1. Start: from the spawn of the process to the first paint of text that
//    only the page's script puts there (the tagline of the top bar, filled
//    in from the locale file once the first module runs). The driver polls
//    the window's pixels from outside, so the application is given nothing
//    it would not have anyway; both programs show the same page at the same
//    window size on the same display, and the reference pixels come from the
//    bare program.
// 2. Memory: PSS summed over the process and every descendant (the web and
//    network processes of the web engine), read from /proc/PID/smaps_rollup
//    once the page has settled (two readings 500 ms apart within 1 MiB).
// 3. Hand-over: a second launch of the application with a "--handoff="
//    argument while a first instance runs, from spawn to exit status 0,
//    against the bare program started with --no-window, which ends before it
//    touches the toolkit (only the shared libraries load).
//
// Each result is a ratio of medians of runs that alternate between the two
// programs in the same session. Every run gets its own HOME and XDG
// directories. Build it in a Release build without sanitizers.

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvel/test_support/private_display.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_since(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---- processes ---------------------------------------------------------------------

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] >= '1' && e->d_name[0] <= '9') out.push_back(std::atoi(e->d_name));
  }
  closedir(d);
  return out;
}

// The process and everything below it.
std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (pid_t p : all_pids()) {
    if (auto pp = parent_of(p)) parent[p] = *pp;
  }
  std::vector<pid_t> tree = {root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [child, pp] : parent) {
      if (pp == tree[i]) tree.push_back(child);
    }
  }
  return tree;
}

// One field of /proc/PID/smaps_rollup, in KiB (0 when absent).
long rollup_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return 0;
}

long tree_pss_kib(pid_t root) {
  long sum = 0;
  for (pid_t p : process_tree(root)) sum += rollup_kib(p, "Pss");
  return sum;
}

// Pages no other process maps: unlike PSS, this does not move when other
// programs on the machine happen to map the same libraries.
long tree_private_kib(pid_t root) {
  long sum = 0;
  for (pid_t p : process_tree(root)) sum += rollup_kib(p, "Private_Clean") + rollup_kib(p, "Private_Dirty");
  return sum;
}

// Ends the program and whatever it started. This process is a subreaper, so
// the web engine's processes come back to it when their parent dies.
void end_tree(pid_t root) {
  std::vector<pid_t> tree = process_tree(root);
  kill(root, SIGTERM);
  wait_exit(root);
  const auto deadline = Clock::now() + 5s;
  bool killed = false;
  while (!tree.empty()) {
    std::erase_if(tree, [](pid_t p) {
      if (waitpid(p, nullptr, WNOHANG) == p) return true;
      return kill(p, 0) != 0;  // gone, reaped by someone else
    });
    if (!killed && Clock::now() > deadline) {
      for (pid_t p : tree) kill(p, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// ---- the X server --------------------------------------------------------------------

using korvel_test_support::PrivateDisplay;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

class XScreen {
 public:
  explicit XScreen(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    if (display_ != nullptr) pid_atom_ = XInternAtom(display_, "_NET_WM_PID", False);
    // Windows of ended runs vanish between a listing and the questions about
    // them; such errors are expected, not fatal.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XScreen() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // The mapped top-level window of the process, if it has one yet.
  std::optional<Window> window_of(pid_t pid) {
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::optional<Window> found;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count)) return found;
    for (unsigned int i = 0; i < count && !found; ++i) {
      XWindowAttributes attrs;
      if (!XGetWindowAttributes(display_, children[i], &attrs) || attrs.map_state != IsViewable) continue;
      if (window_pid(children[i]) == pid) found = children[i];
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  Rect geometry(Window w) {
    XWindowAttributes attrs{};
    XGetWindowAttributes(display_, w, &attrs);
    return {attrs.x, attrs.y, attrs.width, attrs.height};
  }

  // The pixels of a rectangle of the window, 0xRRGGBB each; empty when the
  // window is gone or the rectangle lies outside it.
  std::vector<unsigned long> pixels(Window w, Rect r) {
    std::vector<unsigned long> out;
    XImage* image = XGetImage(display_, w, r.x, r.y, static_cast<unsigned>(r.w), static_cast<unsigned>(r.h),
                              AllPlanes, ZPixmap);
    if (image == nullptr) return out;
    out.reserve(static_cast<std::size_t>(r.w) * r.h);
    for (int y = 0; y < r.h; ++y) {
      for (int x = 0; x < r.w; ++x) out.push_back(XGetPixel(image, x, y) & 0xffffff);
    }
    XDestroyImage(image);
    return out;
  }

 private:
  std::optional<pid_t> window_pid(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<pid_t> pid;
    if (XGetWindowProperty(display_, w, pid_atom_, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success &&
        data != nullptr && items == 1 && format == 32) {
      pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data != nullptr) XFree(data);
    return pid;
  }

  Display* display_ = nullptr;
  Atom pid_atom_ = 0;
};

// What the script paints: the text pixels of the reference region (those
// that differ from its most common colour). The region counts as painted
// when nine in ten of them are there.
struct Reference {
  Rect rect;
  std::vector<unsigned long> pixels;
  unsigned long background = 0;
  std::size_t ink = 0;

  void take(std::vector<unsigned long> p) {
    pixels = std::move(p);
    std::map<unsigned long, std::size_t> counts;
    for (auto c : pixels) ++counts[c];
    background = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
    ink = std::count_if(pixels.begin(), pixels.end(), [&](auto c) { return c != background; });
  }
  bool painted(const std::vector<unsigned long>& now) const {
    if (now.size() != pixels.size() || ink == 0) return false;
    std::size_t same = 0;
    for (std::size_t i = 0; i < now.size(); ++i) {
      if (pixels[i] != background && now[i] == pixels[i]) ++same;
    }
    return same * 10 >= ink * 9;
  }
};

// ---- one run of a program ---------------------------------------------------------------

class Session {
 public:
  Session(std::string display, fs::path root) : display_(std::move(display)), root_(std::move(root)) {}

  // A fresh home and XDG directories, so no run profits from another's caches.
  std::vector<std::string> fresh_environment() {
    const fs::path dir = root_ / ("run-" + std::to_string(++counter_));
    for (const char* sub : {"home", "runtime", "data", "config", "cache", "state"}) fs::create_directories(dir / sub);
    fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    return environment_for(dir);
  }
  std::vector<std::string> environment_for(const fs::path& dir) {
    std::vector<std::string> env;
    static const std::set<std::string> replaced = {"DISPLAY", "HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME",
                                                   "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                                                   "GSETTINGS_BACKEND", "NO_AT_BRIDGE", "DBUS_SESSION_BUS_ADDRESS", "WEBKIT_DISABLE_COMPOSITING_MODE",
                                                   "WAYLAND_DISPLAY"};
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (!replaced.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    env.push_back("DISPLAY=" + display_);
    env.push_back("HOME=" + (dir / "home").string());
    env.push_back("XDG_RUNTIME_DIR=" + (dir / "runtime").string());
    env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (dir / "cache").string());
    env.push_back("XDG_STATE_HOME=" + (dir / "state").string());
    // No session bus on a bench machine: keep settings in memory and do not
    // look for the accessibility bus. The same for both programs.
    env.push_back("GSETTINGS_BACKEND=memory");
    env.push_back("NO_AT_BRIDGE=1");
    // Under Xvfb the engine's accelerated mode never shows the page to a
    // reader of the window's pixels; both programs draw without it.
    env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
    return env;
  }
  fs::path log() const { return root_ / "programs.log"; }

 private:
  std::string display_;
  fs::path root_;
  int counter_ = 0;
};

struct RunResult {
  bool ok = false;
  std::string failure;
  double window_ms = 0;  // spawn to a mapped window
  double script_ms = 0;  // spawn to the script's text on screen
  double pss_mib = 0;
  double private_mib = 0;
  std::size_t processes = 0;
};

// Waits for the window of `pid`, then for `done(window)`; polls every 2 ms.
template <class Done>
bool poll_window(XScreen& screen, pid_t pid, Clock::time_point t0, std::chrono::seconds limit, RunResult& r,
                 Window& window, Done done) {
  const auto deadline = t0 + limit;
  bool mapped = false;
  while (Clock::now() < deadline) {
    if (!mapped) {
      if (auto w = screen.window_of(pid)) {
        window = *w;
        mapped = true;
        r.window_ms = ms_since(t0, Clock::now());
      }
    }
    if (mapped && done(window)) {
      r.script_ms = ms_since(t0, Clock::now());
      return true;
    }
    std::this_thread::sleep_for(2ms);
  }
  r.failure = mapped ? "the script's text never appeared" : "no window appeared";
  return false;
}

// Summed PSS once two readings 500 ms apart differ by less than 1 MiB (at
// most ten readings), after two quiet seconds.
void read_settled_memory(pid_t pid, RunResult& r) {
  std::this_thread::sleep_for(2s);
  long last = tree_pss_kib(pid);
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(500ms);
    const long now = tree_pss_kib(pid);
    const bool settled = std::labs(now - last) < 1024;
    last = now;
    if (settled) break;
  }
  r.pss_mib = static_cast<double>(last) / 1024.0;
  r.private_mib = static_cast<double>(tree_private_kib(pid)) / 1024.0;
  r.processes = process_tree(pid).size();
}

RunResult run_page(XScreen& screen, Session& session, const std::vector<std::string>& argv, const Reference& ref,
                   bool memory) {
  RunResult r;
  const auto env = session.fresh_environment();
  const auto t0 = Clock::now();
  const pid_t pid = spawn(argv, env, session.log().string());
  if (pid < 0) {
    r.failure = "cannot start " + argv[0];
    return r;
  }
  Window window = 0;
  r.ok = poll_window(screen, pid, t0, 60s, r, window,
                     [&](Window w) { return ref.painted(screen.pixels(w, ref.rect)); });
  if (r.ok && memory) read_settled_memory(pid, r);
  end_tree(pid);
  return r;
}

std::optional<Rect> parse_rect(const std::string& text) {
  std::istringstream in(text);
  Rect r;
  if (!(in >> r.x >> r.y >> r.w >> r.h) || r.w <= 0 || r.h <= 0) return std::nullopt;
  return r;
}

// Runs the bare program in its layout mode and reads the element's box.
std::optional<Rect> element_rect(Session& session, const std::string& bare, int width, int height,
                                 const std::string& selector) {
  const fs::path out = session.log().parent_path() / "rect.txt";
  fs::remove(out);
  const auto env = session.fresh_environment();
  const pid_t pid = spawn({bare, "--width", std::to_string(width), "--height", std::to_string(height), "--print-rect",
                           selector},
                          env, out.string());
  if (pid < 0) return std::nullopt;
  std::thread guard([pid] {
    // The layout run has a minute at most; a page that never finishes its
    // start-up would otherwise hold the driver forever.
    for (int i = 0; i < 600 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(100ms);
    kill(pid, SIGKILL);
  });
  const int code = wait_exit(pid);
  guard.join();
  end_tree(pid);
  std::ifstream in(out);
  std::string line;
  std::optional<Rect> rect;
  while (std::getline(in, line)) {
    if (auto r = parse_rect(line)) rect = r;
  }
  return code == 0 ? rect : std::nullopt;
}

// Spawn to exit; the exit status in `code`.
double timed_exit(Session& session, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  int& code) {
  const auto t0 = Clock::now();
  const pid_t pid = spawn(argv, env, session.log().string());
  code = pid < 0 ? -1 : wait_exit(pid);
  return ms_since(t0, Clock::now());
}

std::string fixed(double v, int digits = 1) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, v);
  return buffer;
}

std::string hex_ticket(int n) {
  char buffer[41];
  std::snprintf(buffer, sizeof buffer, "%040x", n);
  return buffer;
}

}  // namespace

int main(int argc, char** argv) {
  std::string app;
  std::string bare;
  int rounds = 7;
#ifdef KORVEL_SITE_EXE
  app = KORVEL_SITE_EXE;
#endif
#ifdef KORVEL_BARE_WEBVIEW_EXE
  bare = KORVEL_BARE_WEBVIEW_EXE;
#endif
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--app") app = argv[i + 1];
    else if (a == "--bare") bare = argv[i + 1];
    else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  if (app.empty() || bare.empty()) {
    std::cerr << "usage: korvel_whole_process_bench --app PATH --bare PATH [--rounds N]\n";
    return 2;
  }
  // The web engine's processes outlive a killed parent for a moment; as a
  // subreaper this driver gets them back and reaps them.
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  PrivateDisplay display("1920x1080x24");
  if (display.name().empty()) {
    std::cerr << "Xvfb did not start\n";
    return 1;
  }
  char pattern[] = "/tmp/korvel-whole-process-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = pattern;
  Session session(display.name(), root);
  XScreen screen(display.name());
  if (!screen.ok()) {
    std::cerr << "cannot open " << display.name() << "\n";
    return 1;
  }
  int status = 0;
  auto fail = [&](const std::string& text) {
    std::cerr << text << " (program output: " << session.log() << ")\n";
    status = 1;
  };

  // The application's window size, so that the bare program lays the page out alike.
  Rect app_window;
  {
    RunResult r;
    const auto env = session.fresh_environment();
    const auto t0 = Clock::now();
    const pid_t pid = spawn({app}, env, session.log().string());
    Window w = 0;
    const bool ok = pid > 0 && poll_window(screen, pid, t0, 60s, r, w, [](Window) { return true; });
    if (ok) app_window = screen.geometry(w);
    if (pid > 0) end_tree(pid);
    if (!ok) {
      fail("the application showed no window: " + r.failure);
      return status;
    }
  }
  const auto rect = element_rect(session, bare, app_window.w, app_window.h, ".brand-tagline");
  if (!rect) {
    fail("the bare program did not lay out the page");
    return status;
  }
  // The reference pixels: the bare program's settled page.
  Reference ref;
  ref.rect = *rect;
  const std::vector<std::string> bare_page = {bare, "--width", std::to_string(app_window.w), "--height",
                                              std::to_string(app_window.h)};
  {
    const auto env = session.fresh_environment();
    const auto t0 = Clock::now();
    const pid_t pid = spawn(bare_page, env, session.log().string());
    RunResult r;
    Window w = 0;
    const bool ok = poll_window(screen, pid, t0, 60s, r, w, [](Window) { return true; });
    // Settled: the same text pixels for a whole second.
    std::vector<unsigned long> last;
    int same = 0;
    const auto deadline = Clock::now() + 60s;
    while (ok && same < 10 && Clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      auto now = screen.pixels(w, ref.rect);
      ref.take(now);
      same = (now == last && ref.ink >= 20) ? same + 1 : 0;
      last = std::move(now);
    }
    end_tree(pid);
    if (!ok || ref.ink < 20) {
      fail("no reference text in the tagline's box");
      return status;
    }
  }
  std::cout << "window " << app_window.w << "x" << app_window.h << "; script text box " << rect->x << "," << rect->y
            << " " << rect->w << "x" << rect->h << " (" << ref.ink << " text pixels)\n";

  // Start and memory, alternating which program goes first.
  std::vector<double> app_start, bare_start, app_window_ms, bare_window_ms, app_pss, bare_pss, app_private,
      bare_private;
  (void)run_page(screen, session, {app}, ref, false);  // warm the file cache for both
  (void)run_page(screen, session, bare_page, ref, false);
  for (int round = 0; round < rounds && status == 0; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool app_turn = (round + turn) % 2 == 0;
      RunResult r = run_page(screen, session, app_turn ? std::vector<std::string>{app} : bare_page, ref, true);
      if (!r.ok) {
        fail(std::string(app_turn ? "application" : "bare program") + ": " + r.failure);
        break;
      }
      (app_turn ? app_start : bare_start).push_back(r.script_ms);
      (app_turn ? app_window_ms : bare_window_ms).push_back(r.window_ms);
      (app_turn ? app_pss : bare_pss).push_back(r.pss_mib);
      (app_turn ? app_private : bare_private).push_back(r.private_mib);
      std::cout << "round " << round + 1 << " " << (app_turn ? "app " : "bare") << ": window " << fixed(r.window_ms)
                << " ms, script text " << fixed(r.script_ms) << " ms, PSS " << fixed(r.pss_mib) << " MiB (private " << fixed(r.private_mib) << ") in "
                << r.processes << " processes\n";
    }
  }
  if (status != 0) return status;

  // Hand-over to a running instance.
  std::vector<double> handover, bare_exit;
  {
    const auto env = session.fresh_environment();
    const auto t0 = Clock::now();
    const pid_t first = spawn({app}, env, session.log().string());
    RunResult r;
    Window w = 0;
    if (first < 0 || !poll_window(screen, first, t0, 60s, r, w,
                                  [&](Window win) { return ref.painted(screen.pixels(win, ref.rect)); })) {
      if (first > 0) end_tree(first);
      fail("the first instance did not start: " + r.failure);
      return status;
    }
    const auto bare_env = session.fresh_environment();
    int code = 0;
    (void)timed_exit(session, {app, "--handoff=" + hex_ticket(0)}, env, code);  // warm
    (void)timed_exit(session, {bare, "--no-window"}, bare_env, code);
    for (int round = 0; round < rounds * 3 && status == 0; ++round) {
      for (int turn = 0; turn < 2; ++turn) {
        const bool app_turn = (round + turn) % 2 == 0;
        const double ms = app_turn ? timed_exit(session, {app, "--handoff=" + hex_ticket(round + 1)}, env, code)
                                   : timed_exit(session, {bare, "--no-window"}, bare_env, code);
        if (code != 0) {
          fail(std::string(app_turn ? "second launch" : "bare --no-window") + " ended with status " +
               std::to_string(code));
          break;
        }
        (app_turn ? handover : bare_exit).push_back(ms);
        // The first instance answers a hand-over by raising its window and
        // updating its page; that work is not the next launch's to pay for.
        std::this_thread::sleep_for(500ms);
      }
    }
    end_tree(first);
  }
  if (status != 0) return status;

  const double start_ratio = median(app_start) / median(bare_start);
  const double pss_ratio = median(app_pss) / median(bare_pss);
  const double handover_ratio = median(handover) / median(bare_exit);
  std::cout << "\nmedians of " << rounds << " runs each (" << handover.size() << " for the hand-over)\n"
            << "window mapped:        app " << fixed(median(app_window_ms)) << " ms, bare "
            << fixed(median(bare_window_ms)) << " ms\n"
            << "start to script text: app " << fixed(median(app_start)) << " ms, bare " << fixed(median(bare_start))
            << " ms, ratio " << fixed(start_ratio, 3) << " (goal <= 1.1)\n"
            << "settled PSS:          app " << fixed(median(app_pss)) << " MiB, bare " << fixed(median(bare_pss))
            << " MiB, ratio " << fixed(pss_ratio, 3) << " (goal <= 1.1)\n"
            << "settled private:      app " << fixed(median(app_private)) << " MiB, bare "
            << fixed(median(bare_private)) << " MiB, ratio " << fixed(median(app_private) / median(bare_private), 3)
            << "\n"
            << "hand-over to exit 0:  app " << fixed(median(handover)) << " ms, bare --no-window "
            << fixed(median(bare_exit)) << " ms, ratio " << fixed(handover_ratio, 3) << "\n";
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
