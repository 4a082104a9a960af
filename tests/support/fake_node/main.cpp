// The fake `node` program of the tests; see fake_node.hpp for the modes and the
// environment variables that choose its behaviour.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point g_start = Clock::now();

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::move(fallback);
}

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtol(v, nullptr, 10);
}

bool env_flag(const char* name) { return env_or(name, "") == "1"; }

long elapsed_ms() {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_start).count());
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Writes a multi-line environment value line by line, each with its line feed.
void write_lines(int fd, const char* variable) {
  const char* v = std::getenv(variable);
  if (!v || !*v) return;
  std::string text(v);
  if (text.back() != '\n') text.push_back('\n');
  write_all(fd, text);
}

void append_line(const std::string& file, const std::string& line) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // O_APPEND with one write keeps lines of concurrent runs whole.
  write_all(fd, line + "\n");
  ::close(fd);
}

std::string link_target(const char* path) {
  char buffer[4096];
  ssize_t n = ::readlink(path, buffer, sizeof buffer - 1);
  if (n < 0) return "";
  return std::string(buffer, static_cast<std::size_t>(n));
}

void record(const std::string& mode, int argc, char** argv) {
  const char* file = std::getenv("FAKE_NODE_RECORD_FILE");
  if (!file || !*file) return;
  nlohmann::ordered_json doc;
  doc["mode"] = mode;
  doc["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) doc["argv"].push_back(argv[i]);
  nlohmann::json env = nlohmann::json::object();
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  doc["env"] = std::move(env);
  char cwd[4096];
  doc["cwd"] = ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
  doc["pid"] = static_cast<long>(::getpid());
  doc["pgid"] = static_cast<long>(::getpgrp());
  doc["ppid"] = static_cast<long>(::getppid());
  doc["stdin"] = link_target("/proc/self/fd/0");
  doc["stdout"] = link_target("/proc/self/fd/1");
  doc["stderr"] = link_target("/proc/self/fd/2");
  append_line(file, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void sleep_ms(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// ---- version, migrate, plugins ---------------------------------------------------

int run_version() {
  write_all(1, env_or("FAKE_NODE_VERSION", "v22.12.0") + "\n");
  return static_cast<int>(env_number("FAKE_NODE_VERSION_EXIT_STATUS", 0));
}

int run_migrate() {
  sleep_ms(env_number("FAKE_NODE_MIGRATE_SLEEP_MS", 0));
  write_all(1, env_or("FAKE_NODE_MIGRATE_STDOUT", R"({"ready":true,"totals":{"issues":0}})"));
  write_all(2, env_or("FAKE_NODE_MIGRATE_STDERR", ""));
  return static_cast<int>(env_number("FAKE_NODE_MIGRATE_EXIT_STATUS", 0));
}

int run_plugins(const std::string& spec) {
  if (env_flag("FAKE_NODE_PLUGINS_KILL_SELF")) ::raise(SIGKILL);
  std::string failing = "," + env_or("FAKE_NODE_PLUGINS_FAIL_SPECS", "") + ",";
  if (!spec.empty() && failing.find("," + spec + ",") != std::string::npos) {
    write_all(2, "fake plugins: install " + spec + " failed\n");
    return 1;
  }
  write_all(1, "fake plugins: installed " + spec + "\n");
  return static_cast<int>(env_number("FAKE_NODE_PLUGINS_EXIT_STATUS", 0));
}

// ---- gateway ---------------------------------------------------------------------

void on_sigterm(int) {
  static const char text[] = "fake gateway: SIGTERM\n";
  ssize_t ignored = ::write(2, text, sizeof text - 1);
  (void)ignored;
  ::signal(SIGTERM, SIG_DFL);
  ::raise(SIGTERM);
}

// FAKE_NODE_SIGNAL_LOG: one line per event, "<CLOCK_MONOTONIC ns> <gateway pid> <event>",
// each written whole by one write on a descriptor opened for appending. Only
// async-signal-safe calls: the SIGTERM line is written from the handler.
int g_signal_log = -1;
pid_t g_gateway_pid = 0;
bool g_ignore_sigterm = false;

std::size_t put_decimal(char* out, unsigned long long value) {
  char digits[24];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

void log_event(const char* event) {
  if (g_signal_log < 0) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  char line[96];
  std::size_t n = put_decimal(line, static_cast<unsigned long long>(now.tv_sec) * 1000000000ULL +
                                        static_cast<unsigned long long>(now.tv_nsec));
  line[n++] = ' ';
  n += put_decimal(line + n, static_cast<unsigned long long>(g_gateway_pid));
  line[n++] = ' ';
  for (const char* c = event; *c != '\0' && n < sizeof line - 1; ++c) line[n++] = *c;
  line[n++] = '\n';
  ssize_t ignored = ::write(g_signal_log, line, n);
  (void)ignored;
}

void on_logged_sigterm(int) {
  const int saved = errno;
  log_event("SIGTERM");
  errno = saved;
  if (!g_ignore_sigterm) on_sigterm(SIGTERM);
}

// A SIGKILL cannot be caught, so the gateway cannot note it itself: a watcher
// outside the gateway's process group (a signal to the group spares it) holds
// the reading end of a pipe that only the gateway can write to, and notes
// "gone" once that end reports the gateway's exit. Then it exits too.
//
// The watcher starts in the gateway's group, and a loaded machine may run it
// long after the gateway goes on. So the gateway moves it out of the group
// itself before it goes on, and both hold every signal until then: one sent
// to the group meanwhile waits for the gateway's own handlers (installed by
// `handle_signals` before they are let through), and the watcher drops its
// copy, which was never meant for it. Only a SIGKILL in that moment, before
// the gateway notes anything, still ends both.
void watch_for_exit(void (*handle_signals)()) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    handle_signals();
    return;
  }
  sigset_t all;
  sigset_t before;
  ::sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, &before);
  const pid_t watcher = ::fork();
  if (watcher == 0) {
    sleep_ms(env_number("FAKE_NODE_WATCHER_LATE_MS", 0));
    ::setpgid(0, 0);
    // Ignoring a pending signal discards it; then the watcher is an ordinary
    // process again, which a signal of its own ends.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      ::signal(sig, SIG_IGN);
      ::signal(sig, SIG_DFL);
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::close(ends[1]);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    char byte;
    for (;;) {
      const ssize_t n = ::read(ends[0], &byte, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    log_event("gone");
    ::_exit(0);
  }
  if (watcher > 0) ::setpgid(watcher, watcher);
  ::close(ends[0]);
  if (watcher < 0) ::close(ends[1]);
  // The writing end stays open, unused, for the rest of the gateway's life.
  handle_signals();
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

void start_signal_log() {
  const char* file = std::getenv("FAKE_NODE_SIGNAL_LOG");
  if (!file || !*file) return;
  g_signal_log = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (g_signal_log < 0) return;
  g_gateway_pid = ::getpid();
  g_ignore_sigterm = env_flag("FAKE_NODE_IGNORE_SIGTERM");
  watch_for_exit([] { ::signal(SIGTERM, on_logged_sigterm); });
}

void publish_port(int port) {
  const char* file = std::getenv("FAKE_NODE_PORT_FILE");
  if (!file || !*file) return;
  std::string tmp = std::string(file) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, std::to_string(port));
  ::close(fd);
  ::rename(tmp.c_str(), file);
}

// Accepts connections and never answers: the probe must give up by itself.
// Each accepted connection is noted in the probe log as it is accepted, so a
// test can act while a probe hangs rather than guess when one started.
[[noreturn]] void serve_silently(const std::string& host, int port) {
  const std::string probe_log = env_or("FAKE_NODE_PROBE_LOG", "");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    write_all(2, "fake gateway: cannot bind " + host + ":" + std::to_string(port) + "\n");
    std::exit(1);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  publish_port(ntohs(addr.sin_port));
  std::vector<int> held;
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    held.push_back(c);
    if (!probe_log.empty()) append_line(probe_log, std::to_string(elapsed_ms()) + " unanswered");
  }
}

// FAKE_NODE_LISTEN_IN_CHILD: the gateway process stays the group's leader and
// a child of it, another member of the group, binds and serves; the leader
// waits for it and ends as it ends.
void listen_in_child_if_asked() {
  if (!env_flag("FAKE_NODE_LISTEN_IN_CHILD")) return;
  const pid_t server = ::fork();
  if (server <= 0) return;  // the child serves; a failed fork serves in place
  int status = 0;
  while (::waitpid(server, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
  }
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// The runtime lets one gateway run on a state: a second one started beside it
// ends at once with status 78. Taken after the watcher is forked, which must
// not hold the lock past the gateway's end.
bool owns_gateway_lifecycle() {
  const char* state = std::getenv("OPENCLAW_STATE_DIR");
  if (!state || !*state) return true;
  // The runtime makes its state directory when it is not there yet.
  std::error_code ignored;
  std::filesystem::create_directories(state, ignored);
  const std::string lock = std::string(state) + "/.fake-gateway-lifecycle.lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // held until the gateway ends
  ::close(fd);
  write_all(2, "another OpenClaw process owns gateway-lifecycle\n");
  return false;
}

int run_gateway() {
  listen_in_child_if_asked();
  if (env_flag("FAKE_NODE_IGNORE_SIGTERM")) {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    ::signal(SIGTERM, on_sigterm);
  }
  start_signal_log();
  if (!owns_gateway_lifecycle()) return 78;
  write_lines(1, "FAKE_NODE_STDOUT_LINES");
  write_lines(2, "FAKE_NODE_STDERR_LINES");
  const int exit_status = static_cast<int>(env_number("FAKE_NODE_EXIT_STATUS", 1));
  if (env_flag("FAKE_NODE_EXIT_AT_ONCE")) return exit_status;

  const std::string host = env_or("OPENCLAW_GATEWAY_BIND_HOST", "127.0.0.1");
  const int port = static_cast<int>(env_number("OPENCLAW_GATEWAY_PORT", -1));
  if (port < 0 || port > 65535) {
    write_all(2, "fake gateway: OPENCLAW_GATEWAY_PORT missing or invalid\n");
    return 2;
  }
  if (long after = env_number("FAKE_NODE_EXIT_AFTER_MS", -1); after >= 0) {
    std::thread([after, exit_status] {
      sleep_ms(after);
      write_all(2, "fake gateway: exiting\n");
      std::_Exit(exit_status);
    }).detach();
  }
  sleep_ms(env_number("FAKE_NODE_LISTEN_AFTER_MS", 0));
  if (env_flag("FAKE_NODE_ACCEPT_NO_ANSWER")) serve_silently(host, port);

  const std::string expected = "Bearer " + env_or("OPENCLAW_GATEWAY_TOKEN", "");
  const bool requires_token = env_flag("FAKE_NODE_HEALTH_REQUIRES_TOKEN");
  const long ready_after = env_number("FAKE_NODE_READY_AFTER_MS", 0);
  const bool never_ready = env_flag("FAKE_NODE_NEVER_READY");
  const int ready_status = static_cast<int>(env_number("FAKE_NODE_HEALTH_STATUS", 200));
  const std::string probe_log = env_or("FAKE_NODE_PROBE_LOG", "");
  const std::string request_log = env_or("FAKE_NODE_REQUEST_LOG", "");
  auto ready = [&] { return !never_ready && elapsed_ms() >= ready_after; };
  // A count rather than a time: a loaded machine can send the first probe late.
  const long not_ready_probes = env_number("FAKE_NODE_NOT_READY_PROBES", 0);
  std::atomic<long> health_probes{0};

  // Routes and answers as the runtime's gateway gives them: no CORS header
  // on any route, so a page of another origin gets no further than the
  // runtime lets it.
  httplib::Server server;
  server.Get("/_health", [&](const httplib::Request& req, httplib::Response& res) {
    const long now = elapsed_ms();
    int status;
    if (requires_token &&
        (req.get_header_value_count("Authorization") != 1 || req.get_header_value("Authorization") != expected)) {
      status = 401;
    } else if (health_probes++ < not_ready_probes || !ready()) {
      status = 503;
    } else {
      status = ready_status;
    }
    if (!probe_log.empty()) append_line(probe_log, std::to_string(now) + " " + std::to_string(status));
    res.status = status;
    if (status == 204 || status == 304) return;
    // The runtime serves its control page here, whatever the token.
    if (status >= 200 && status < 300) {
      res.set_content("<!doctype html><title>gateway</title><p>control</p>\n", "text/html; charset=utf-8");
    } else {
      res.set_content("not ready\n", "text/plain; charset=utf-8");
    }
  });
  for (const char* live : {"/health", "/healthz"}) {
    server.Get(live, [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ok":true,"status":"live"})", "application/json");
    });
  }
  for (const char* readiness : {"/readyz", "/startupz"}) {
    server.Get(readiness, [&](const httplib::Request&, httplib::Response& res) {
      const bool is_ready = ready();
      res.status = is_ready ? 200 : 503;
      res.set_content(is_ready ? R"({"ready":true})" : R"({"ready":false})", "application/json");
    });
  }
  server.Options("/_health", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("Not Found", "text/plain");
  });
  for (const char* route : {"/health", "/healthz", "/readyz"}) {
    server.Options(route, [](const httplib::Request&, httplib::Response& res) {
      res.status = 405;
      res.set_content("Method Not Allowed", "text/plain");
    });
  }
  if (!request_log.empty()) {
    // The logger runs after the reply has gone out, on the worker that
    // served the request, so two workers may write their lines in either
    // order. Each request is numbered as it is routed, on that same worker,
    // and the reader puts the lines back in that order.
    static std::atomic<unsigned long> arrivals{0};
    static thread_local unsigned long arrival = 0;
    server.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
      arrival = ++arrivals;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_logger([request_log](const httplib::Request& req, const httplib::Response& res) {
      nlohmann::ordered_json line;
      // A request refused before routing (one that could not be parsed)
      // takes the next number when it is logged.
      line["arrival"] = arrival != 0 ? arrival : ++arrivals;
      arrival = 0;
      line["method"] = req.method;
      line["path"] = req.path;
      line["status"] = res.status;
      line["origin"] = req.get_header_value("Origin");
      line["authorization"] = req.has_header("Authorization");
      append_line(request_log, line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    });
  }
  int bound = port;
  if (port == 0) {
    bound = server.bind_to_any_port(host);
  } else if (!server.bind_to_port(host, port)) {
    bound = -1;
  }
  if (bound <= 0) {
    write_all(2, "fake gateway: cannot bind " + host + ":" + std::to_string(port) + "\n");
    return 1;
  }
  write_all(1, "fake gateway listening on " + host + ":" + std::to_string(bound) + "\n");
  publish_port(bound);
  server.listen_after_bind();
  return 0;
}

// The runtime names itself once it runs: Node overwrites the whole argument
// area with the title, so /proc/PID/cmdline reads "openclaw-gateway" followed
// by NUL bytes and nothing of the script or the mode is left; comm is the
// title cut to 15 bytes. The real one does it a second or two after the
// spawn, long before it listens; the stand-in does it before anything else
// can look at it. FAKE_NODE_KEEP_COMMAND_LINE "1" leaves both untouched.
void set_gateway_title(int argc, char** argv) {
  if (env_flag("FAKE_NODE_KEEP_COMMAND_LINE") || argc < 1) return;
  constexpr std::string_view kTitle = "openclaw-gateway";
  char* begin = argv[0];
  char* end = argv[argc - 1] + std::strlen(argv[argc - 1]) + 1;
  const auto size = static_cast<std::size_t>(end - begin);
  std::memset(begin, 0, size);
  // The last byte stays NUL: the kernel then shows the whole area as it is.
  std::memcpy(begin, kTitle.data(), std::min(kTitle.size(), size - 1));
  ::prctl(PR_SET_NAME, "openclaw-gateway", 0, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string mode = "unknown";
  if (!args.empty() && args[0] == "--version") {
    mode = "version";
  } else if (!args.empty() && ends_with(args[0], "korvel-desktop-migrate.mjs")) {
    mode = "migrate";
  } else if (args.size() >= 3 && args[1] == "plugins" && args[2] == "install") {
    mode = "plugins";
  } else if (args.size() >= 2 && args[1] == "gateway") {
    mode = "gateway";
  }
  record(mode, argc, argv);
  if (mode == "gateway") set_gateway_title(argc, argv);

  if (mode == "version") return run_version();
  if (mode == "migrate") return run_migrate();
  if (mode == "plugins") return run_plugins(args.size() >= 4 ? args[3] : std::string());
  if (mode == "gateway") return run_gateway();
  write_all(2, "fake node: unknown invocation\n");
  return 64;
}
