#pragma once

// The fake `node` program of the tests (target korvel_fake_node; its path is
// kFakeNodePath). It plays, chosen by its arguments:
//
//   node --version                                   -> "version"
//   node <dir>/korvel-desktop-migrate.mjs ...        -> "migrate"
//   node <entry> plugins install <spec> --force      -> "plugins"
//   node <entry> gateway ...                         -> "gateway"
//   anything else: a line on stderr, exit status 64.
//
// Behaviour is chosen through the environment (all optional):
//
// Every mode
//   FAKE_NODE_RECORD_FILE      append one JSON line per run: {"mode","argv","env","cwd","pid",
//                              "pgid","ppid","stdin","stdout","stderr"} (the last three are what
//                              /proc/self/fd/0..2 point at); read it back with read_invocations
//
// version
//   FAKE_NODE_VERSION          the version printed (default "v22.12.0"), followed by "\n"
//   FAKE_NODE_VERSION_EXIT_STATUS  exit status (default 0)
//
// migrate (the history migration script)
//   FAKE_NODE_MIGRATE_SLEEP_MS     sleep before answering (default 0)
//   FAKE_NODE_MIGRATE_STDOUT       report printed on stdout
//                                  (default {"ready":true,"totals":{"issues":0}})
//   FAKE_NODE_MIGRATE_STDERR       text printed on stderr (default none)
//   FAKE_NODE_MIGRATE_EXIT_STATUS  exit status (default 0)
//
// plugins (the plugin installer)
//   FAKE_NODE_PLUGINS_EXIT_STATUS  exit status of every install (default 0)
//   FAKE_NODE_PLUGINS_FAIL_SPECS   comma-separated specs whose install exits 1
//   FAKE_NODE_PLUGINS_KILL_SELF    "1": end by SIGKILL (no exit status)
//
// gateway (listens on OPENCLAW_GATEWAY_BIND_HOST, default 127.0.0.1, port
// OPENCLAW_GATEWAY_PORT) answers like the runtime's gateway: no Access-Control-*
// header on any route; GET /_health 200 text/html whatever the token once ready
// (503 before); GET /health and /healthz 200 (live); GET /readyz and /startupz
// 200 once ready (503 before); OPTIONS /_health 404; OPTIONS /health, /healthz,
// /readyz 405; anything else 404)
// Like the runtime, a second gateway on the state (OPENCLAW_STATE_DIR) of one that runs
// writes "another OpenClaw process owns gateway-lifecycle" to stderr and exits 78.
// Like the runtime, the gateway sets its process title before it does anything else:
// /proc/PID/cmdline then reads "openclaw-gateway" and NUL bytes, comm "openclaw-gatewa".
//   FAKE_NODE_KEEP_COMMAND_LINE "1": the command line and comm stay as started
//   FAKE_NODE_HEALTH_REQUIRES_TOKEN "1": GET /_health answers 401 unless it carries exactly
//                              "Authorization: Bearer $OPENCLAW_GATEWAY_TOKEN" (the runtime
//                              itself does not check it there)
//   FAKE_NODE_STDOUT_LINES     lines (separated by "\n" in the value) written to stdout at start
//   FAKE_NODE_STDERR_LINES     the same for stderr (also before FAKE_NODE_EXIT_AT_ONCE exits)
//   FAKE_NODE_PORT_FILE        once listening, the bound port is written here (whole file, by
//                              rename); with OPENCLAW_GATEWAY_PORT=0 a free port is chosen
//   FAKE_NODE_READY_AFTER_MS   answer 503 until this many ms after start (default 0)
//   FAKE_NODE_NOT_READY_PROBES answer 503 to this many /_health requests first (default 0)
//   FAKE_NODE_NEVER_READY      "1": /_health and the readiness routes always answer 503
//   FAKE_NODE_HEALTH_STATUS    status of a ready probe with the right token (default 200)
//   FAKE_NODE_LISTEN_AFTER_MS  bind only after this many ms (connections are refused before)
//   FAKE_NODE_LISTEN_IN_CHILD  "1": a child of the gateway (same process group, not its leader)
//                              binds and serves; the gateway waits for it and ends as it ends
//   FAKE_NODE_ACCEPT_NO_ANSWER "1": accept connections and never answer anything; each
//                              accepted connection appends "<ms since start> unanswered\n" to
//                              FAKE_NODE_PROBE_LOG as soon as it is accepted
//   FAKE_NODE_EXIT_AT_ONCE     "1": write the stderr lines and exit before listening
//   FAKE_NODE_EXIT_AFTER_MS    exit this many ms after start while serving
//   FAKE_NODE_EXIT_STATUS      exit status of the two exits above (default 1)
//   FAKE_NODE_IGNORE_SIGTERM   "1": SIGTERM is ignored (SIGKILL still ends it)
//   FAKE_NODE_PROBE_LOG        append "<ms since start> <status>\n" per /_health request
//   FAKE_NODE_REQUEST_LOG      append one JSON line per request answered: {"arrival" (its
//                              number in the order requests were routed),"method","path",
//                              "status","origin","authorization" (whether one was sent)};
//                              read it back with read_gateway_requests
//   FAKE_NODE_SIGNAL_LOG       append "<CLOCK_MONOTONIC ns> <gateway pid> SIGTERM\n" when a SIGTERM
//                              arrives (also when FAKE_NODE_IGNORE_SIGTERM ignores it) and
//                              "<ns> <pid> gone\n" once the gateway has ended, whatever ended it
//                              (noted by a watcher process outside the gateway's group, as an
//                              uncatchable SIGKILL cannot be noted by the gateway itself);
//                              read it back with read_signal_log
//   FAKE_NODE_WATCHER_LATE_MS  the watcher above does nothing for this many ms after it is
//                              forked, as on a loaded machine that runs it late (default 0)
//   On SIGTERM (not ignored) the gateway writes "fake gateway: SIGTERM" to stderr and then
//   dies of the signal.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvel_test_support {

namespace fs = std::filesystem;

inline constexpr const char* kFakeNodePath = KORVEL_FAKE_NODE_PATH;

// A /bin/sh script that runs the fake node with its own arguments, for places
// where a runtime's "node" file must be small (archives, PATH directories).
std::string fake_node_launcher_script();
// Writes that script to `file` with mode 0755 (parents created).
void install_fake_node_launcher(const fs::path& file);
// A runtime's "node" as an archive carries it: a small script that, on its
// first run, puts the fake node program itself in its own place (a hard link,
// or a copy on another file system) and runs it from there. So the gateway's
// executable (/proc/PID/exe) is the install's node, as with a real runtime.
std::string runtime_node_script();
// Puts the fake node program itself at `file` (parents created): a hard link,
// or a copy where a link cannot be made.
void install_fake_node_program(const fs::path& file);

// One run of the fake node, as written to FAKE_NODE_RECORD_FILE.
struct FakeNodeInvocation {
  std::string mode;
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  std::string cwd;
  long pid = 0;
  long pgid = 0;
  long ppid = 0;
  std::string stdin_target;
  std::string stdout_target;
  std::string stderr_target;

  [[nodiscard]] std::optional<std::string> env_value(const std::string& name) const;
};
// Every record in the file, in order (none when the file does not exist).
std::vector<FakeNodeInvocation> read_invocations(const fs::path& record_file);

// One request as the gateway logged it to FAKE_NODE_REQUEST_LOG.
struct GatewayRequest {
  std::string method;
  std::string path;
  int status = 0;
  std::string origin;          // empty when the request had no Origin header
  bool authorization = false;  // whether it carried an Authorization header
};
// Every record in the file, in the order the requests arrived (none when the
// file does not exist).
std::vector<GatewayRequest> read_gateway_requests(const fs::path& log_file);

// One line of FAKE_NODE_SIGNAL_LOG: "SIGTERM" or "gone", with the gateway's
// pid and the time on the steady clock (both use CLOCK_MONOTONIC).
struct GatewaySignal {
  std::chrono::steady_clock::time_point at;
  long pid = 0;
  std::string event;
};
// Every record in the file, in the order written (none when the file does not
// exist). With `pid` non-zero, only that gateway's records.
std::vector<GatewaySignal> read_signal_log(const fs::path& log_file, long pid = 0);
// Waits (up to `within`) until the log holds the "gone" line of `pid`, which
// the watcher writes shortly after the exit; then returns that gateway's records.
std::vector<GatewaySignal> wait_gone_in_signal_log(const fs::path& log_file, long pid,
                                                   std::chrono::milliseconds within = std::chrono::seconds(60));

// The fake node started by the test itself as a gateway child (new process
// group, stdin from /dev/null). The destructor kills the group and reaps it.
class FakeGatewayProcess {
 public:
  struct Options {
    std::string token = "fake-gateway-token";
    std::uint16_t port = 0;  // 0: the gateway picks a free port
    std::vector<std::pair<std::string, std::string>> env;  // extra FAKE_NODE_* and others
    std::string program = kFakeNodePath;  // the node program run (see install_fake_node_program)
    bool wait_until_listening = true;
  };

  explicit FakeGatewayProcess(Options options);
  ~FakeGatewayProcess();
  FakeGatewayProcess(const FakeGatewayProcess&) = delete;
  FakeGatewayProcess& operator=(const FakeGatewayProcess&) = delete;

  // Waits until the gateway reported its port (false when it exited or the
  // time ran out).
  bool wait_listening(std::chrono::milliseconds within = std::chrono::seconds(60));
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] const std::string& token() const { return options_.token; }
  [[nodiscard]] const fs::path& dir() const { return dir_; }
  // Lines the gateway wrote to FAKE_NODE_PROBE_LOG: one per /_health request.
  [[nodiscard]] std::vector<std::string> probe_log() const;
  // Every request the gateway answered, in order (FAKE_NODE_REQUEST_LOG).
  // The gateway writes a request's line after its reply has gone out, so a
  // caller that has just read a reply waits (up to `within`) for the log to
  // hold `at_least` lines.
  [[nodiscard]] std::vector<GatewayRequest> request_log(std::size_t at_least = 0,
                                                       std::chrono::milliseconds within = {}) const;
  // Sends a signal to the gateway's process group.
  void signal_group(int sig) const;
  // Waits for the exit; the raw wait status, or none when still running after `within`.
  std::optional<int> wait_exit(std::chrono::milliseconds within);

 private:
  Options options_;
  fs::path dir_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::uint16_t port_ = 0;
};

}  // namespace korvel_test_support
