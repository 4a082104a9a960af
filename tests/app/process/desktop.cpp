#include "desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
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
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace korvel_app_process_test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

std::optional<pid_t> parent_of(pid_t pid) {
  // Plain reads: a process that ends between the open and the read fails the
  // read with ESRCH, which a stream turns into an exception (a busy machine
  // ends processes all the time).
  std::string text;
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  char state = 0;
  pid_t ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return ppid;
}

std::vector<pid_t> tree_below(pid_t root) {
  std::map<pid_t, pid_t> parent;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      const pid_t p = std::atoi(e->d_name);
      if (auto pp = parent_of(p)) parent[p] = *pp;
    }
    closedir(d);
  }
  std::vector<pid_t> tree = {root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [child, pp] : parent) {
      if (pp == tree[i]) tree.push_back(child);
    }
  }
  tree.erase(tree.begin());
  return tree;
}

Display* x(void* connection) { return static_cast<Display*>(connection); }

long differing_pixels(const fs::path& a, const fs::path& b) {
  auto r = run_program({"compare", "-metric", "AE", a.string(), b.string(), "null:"}, {});
  // compare writes the figure on stderr, which run_program folds into the output.
  try {
    return static_cast<long>(std::stod(r.output));
  } catch (...) {
    return -1;
  }
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  ProgramResult result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return result;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      result.output.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// ---- PrivateDisplay ------------------------------------------------------------------

PrivateDisplay::PrivateDisplay() {
  if (server_.name().empty()) return;
  connection_ = XOpenDisplay(server_.name().c_str());
  // Windows may vanish between a listing and the questions about them, or
  // with a program that ends: a question about a window that has gone gets
  // an empty answer instead of ending the test.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

PrivateDisplay::~PrivateDisplay() {
  if (connection_ != nullptr) XCloseDisplay(x(connection_));
}

std::vector<std::pair<unsigned long, pid_t>> PrivateDisplay::mapped_windows() {
  std::vector<std::pair<unsigned long, pid_t>> out;
  if (connection_ == nullptr) return out;
  Display* d = x(connection_);
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attrs{};
      if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      pid_t pid = -1;
      if (XGetWindowProperty(d, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                             &data) == Success &&
          data != nullptr && items == 1 && format == 32) {
        pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
      }
      if (data != nullptr) XFree(data);
      // Input-only and tiny helper windows are not what a user sees.
      if (attrs.c_class == InputOutput && attrs.width > 1 && attrs.height > 1) out.emplace_back(children[i], pid);
    }
  }
  if (children != nullptr) XFree(children);
  return out;
}

std::vector<unsigned long> PrivateDisplay::windows_of(pid_t pid) {
  std::vector<unsigned long> out;
  for (const auto& [w, p] : mapped_windows()) {
    if (p == pid) out.push_back(w);
  }
  return out;
}

Rect PrivateDisplay::geometry(unsigned long window) {
  XWindowAttributes attrs{};
  if (connection_ == nullptr || !XGetWindowAttributes(x(connection_), window, &attrs)) return {};
  return {attrs.x, attrs.y, attrs.width, attrs.height};
}

void PrivateDisplay::request_close(unsigned long window) {
  Display* d = x(connection_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &event);
  XFlush(d);
}

// ---- Launch --------------------------------------------------------------------------

std::optional<int> Launch::wait_exit(std::chrono::milliseconds limit) {
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

std::string Launch::output() const {
  std::ifstream in(log_);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// ---- DesktopSession -------------------------------------------------------------------

DesktopSession::DesktopSession(fs::path program, fs::path artifacts)
    : program_(std::move(program)), artifacts_(std::move(artifacts)) {
  // Processes whose parent dies (the web engine's, the gateway's) come back
  // to this process, which can then end and reap them.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  fs::create_directories(artifacts_);
  char pattern[] = "/tmp/korvel-app-process-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  root_ = pattern;
  home_ = root_ / "home";
  for (const char* sub : {"home", "runtime", "data", "data-dirs/share", "config", "cache", "state"}) {
    fs::create_directories(root_ / sub);
  }
  fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
}

DesktopSession::~DesktopSession() {
  end_all(3s);
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
}

std::vector<std::string> DesktopSession::environment() const {
  static const std::set<std::string> replaced = {
      "DISPLAY",         "HOME",           "XDG_RUNTIME_DIR",   "XDG_DATA_HOME",        "XDG_DATA_DIRS",
      "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",    "GSETTINGS_BACKEND",    "NO_AT_BRIDGE",
      "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",            "WEBKIT_DISABLE_COMPOSITING_MODE",
      "LANG",            "LANGUAGE",       "LC_ALL",            "LC_MESSAGES"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!replaced.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  env.push_back("DISPLAY=" + display_.name());
  env.push_back("HOME=" + home_.string());
  env.push_back("XDG_RUNTIME_DIR=" + (root_ / "runtime").string());
  env.push_back("XDG_DATA_HOME=" + (root_ / "data").string());
  // Our own first; the system's after it, where the toolkit finds its schemas and icons.
  env.push_back("XDG_DATA_DIRS=" + (root_ / "data-dirs/share").string() + ":/usr/local/share:/usr/share");
  env.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
  env.push_back("XDG_CACHE_HOME=" + (root_ / "cache").string());
  env.push_back("XDG_STATE_HOME=" + (root_ / "state").string());
  // No session bus here: settings in memory, no accessibility bus.
  env.push_back("GSETTINGS_BACKEND=memory");
  env.push_back("NO_AT_BRIDGE=1");
  // Under Xvfb the engine's accelerated mode leaves the window's pixels
  // empty for a reader from outside; the plain mode paints into them.
  env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
  // The page picks its language from the system's; the tests read English.
  env.push_back("LANG=C.UTF-8");
  return env;
}

Launch& DesktopSession::launch(const std::vector<std::string>& args) {
  const fs::path log = artifacts_ / ("launch-" + std::to_string(++launch_count_) + ".log");
  fs::remove(log);
  std::vector<std::string> argv = {program_.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto a = c_strings(argv);
  const auto env = environment();
  auto e = c_strings(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  launches_.push_back(std::make_unique<Launch>(pid, log));
  return *launches_.back();
}

std::optional<unsigned long> DesktopSession::wait_for_window(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto windows = display_.windows_of(pid);
    if (!windows.empty()) return windows.front();
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

int DesktopSession::xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, environment()).status;
}

std::string DesktopSession::page_text(unsigned long window) {
  const Rect g = display_.geometry(window);
  // A busy web process can miss the copy (the clipboard then reads empty):
  // the reading is tried again a few times before it counts.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The middle of the top bar holds nothing to click on; a click there
    // takes the focus out of any text field, so that select-all takes the page.
    xdotool({"mousemove", "--sync", std::to_string(g.x + g.width / 2), std::to_string(g.y + 12), "click", "1"});
    xdotool({"key", "ctrl+a"});
    xdotool({"key", "ctrl+c"});
    // The keys are only queued: a loaded machine copies seconds later, and a
    // clipboard read at once found it empty every time for minutes.
    std::string copied;
    for (const auto until = Clock::now() + 15s; copied.empty() && Clock::now() < until;) {
      auto r = run_program({"timeout", "5", "xclip", "-selection", "clipboard", "-o"}, environment());
      if (r.status == 0) copied = std::move(r.output);
      if (copied.empty()) std::this_thread::sleep_for(200ms);
    }
    // A click a little lower in the same empty bar drops the selection
    // again, so that a screenshot shows the page as the user sees it (on the
    // same spot it would count as a double click).
    xdotool({"mousemove", "--sync", std::to_string(g.x + g.width / 2), std::to_string(g.y + 40), "click", "1"});
    if (!copied.empty()) return copied;
    std::this_thread::sleep_for(300ms);
  }
  return {};
}

std::pair<bool, std::string> DesktopSession::wait_for_page(unsigned long window, std::chrono::milliseconds limit,
                                                           const std::function<bool(const std::string&)>& wanted) {
  const auto deadline = Clock::now() + limit;
  std::string text;
  while (Clock::now() < deadline) {
    text = page_text(window);
    if (wanted(text)) return {true, text};
    std::this_thread::sleep_for(300ms);
  }
  return {false, text};
}

bool DesktopSession::screenshot(unsigned long window, const std::string& name) {
  const fs::path out = artifacts_ / name;
  const fs::path previous = artifacts_ / ("previous-" + name);
  std::error_code ec;
  fs::remove(out, ec);
  fs::remove(previous, ec);
  bool settled = false;
  for (int shot = 0; shot < 30 && !settled; ++shot) {
    if (shot > 0) {
      fs::rename(out, previous, ec);
      std::this_thread::sleep_for(1s);
    }
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", window);
    if (run_program({"import", "-window", id, out.string()}, environment()).status != 0) continue;
    const long changed = shot == 0 ? -1 : differing_pixels(out, previous);
    // Up to a blinking caret; and more than an empty window.
    settled = changed >= 0 && changed < 2000 && fs::file_size(out, ec) > 20'000;
  }
  fs::remove(previous, ec);
  return settled;
}

std::vector<pid_t> DesktopSession::descendants() const {
  auto all = tree_below(getpid());
  std::erase(all, display_.server_pid());
  return all;
}

void DesktopSession::end_all(std::chrono::milliseconds grace) {
  auto alive = descendants();
  for (pid_t p : alive) kill(p, SIGTERM);
  const auto deadline = Clock::now() + grace;
  bool killed = false;
  for (int round = 0; round < 2000; ++round) {
    alive = descendants();
    for (pid_t p : alive) {
      int status = 0;
      if (waitpid(p, &status, WNOHANG) == p) {
        for (auto& l : launches_) {
          if (l->pid() == p) (void)l->wait_exit(0ms);
        }
      }
    }
    alive = descendants();
    if (alive.empty()) return;
    if (!killed && Clock::now() >= deadline) {
      for (pid_t p : alive) kill(p, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// ---- the page ---------------------------------------------------------------------------

std::map<std::string, std::string> page_texts(const fs::path& locale_file) {
  std::map<std::string, std::string> out;
  std::ifstream in(locale_file);
  const auto json = nlohmann::json::parse(in, nullptr, false);
  if (!json.is_object()) return out;
  for (const auto& [key, value] : json.items()) {
    if (value.is_string()) out[key] = value.get<std::string>();
  }
  return out;
}

std::string abbreviated(const std::string& ticket) {
  return ticket.size() > 14 ? ticket.substr(0, 6) + "\u2026" + ticket.substr(ticket.size() - 6) : ticket;
}

std::string random_ticket() {
  static const char digits[] = "0123456789abcdefABCDEF";
  std::random_device device;
  std::mt19937 engine(device());
  std::uniform_int_distribution<int> pick(0, 21);
  std::string t;
  for (int i = 0; i < 40; ++i) t += digits[pick(engine)];
  return t;
}

}  // namespace korvel_app_process_test
