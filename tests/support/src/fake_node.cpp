/*
 * Helpers for tests that run a fake node program in place of a real runtime: they install it as a
 * launcher script, a self-replacing script or a linked copy, read back the JSON-lines and text
 * logs it writes, and find live members of a process group through /proc. FakeGatewayProcess
 * starts that program as a gateway in its own process group, with an environment pointing it at
 * port and log files in a private temporary directory, and then polls those files: wait_listening
 * for the port, request_log for requests, probe_log for probes. Its destructor kills the whole
 * group, reaps the child and removes the directory.
 */
#include "korvel/test_support/fake_node.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "korvel/test_support/temp_home.hpp"

// The process environment, copied into the gateway's environment before spawning.
extern char** environ;

namespace korvel_test_support {

std::string fake_node_launcher_script() {
  // "$@" passes every argument through unchanged, and exec replaces the shell so the fake program
  // keeps the script's pid.
  return "#!/bin/sh\nexec '" + std::string(kFakeNodePath) + "' \"$@\"\n";
}

void install_fake_node_launcher(const fs::path& file) {
  write_file(file, fake_node_launcher_script());
  // replace sets exactly rwxr-xr-x, whatever mode the file was written with.
  fs::permissions(file, fs::perms(0755), fs::perm_options::replace);
}

std::string runtime_node_script() {
  const std::string program = kFakeNodePath;
  // When run, the script links or copies the fake program to a name made unique by the shell's
  // pid, moves it over its own path and re-executes it, so later runs start the program directly;
  // rm runs only if mv or exec fails, and the last exec runs the program from its own path when
  // neither link nor copy worked.
  return "#!/bin/sh\n"
         "tmp=\"$0.fake-node.$$\"\n"
         "if ln -f '" + program + "' \"$tmp\" 2>/dev/null || cp '" + program + "' \"$tmp\" 2>/dev/null; then\n"
         "  mv -f \"$tmp\" \"$0\" && exec \"$0\" \"$@\"\n"
         "  rm -f \"$tmp\"\n"
         "fi\n"
         "exec '" + program + "' \"$@\"\n";
}

void install_fake_node_program(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::error_code linked;
  // A hard link shares the program's contents; when it fails, for example because the file already
  // exists, the copy overwrites the target.
  fs::create_hard_link(kFakeNodePath, file, linked);
  if (linked) fs::copy_file(kFakeNodePath, file, fs::copy_options::overwrite_existing);
}

std::optional<std::string> FakeNodeInvocation::env_value(const std::string& name) const {
  // An absent variable gives nullopt, while one set to an empty value gives an empty string.
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeNodeInvocation> read_invocations(const fs::path& record_file) {
  std::vector<FakeNodeInvocation> out;
  std::ifstream in(record_file);
  std::string line;
  // Each non-empty line is one JSON object; a malformed line or a missing key throws from
  // nlohmann::json, and a missing file yields an empty list.
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto doc = nlohmann::json::parse(line);
    FakeNodeInvocation inv;
    inv.mode = doc.at("mode").get<std::string>();
    inv.argv = doc.at("argv").get<std::vector<std::string>>();
    inv.env = doc.at("env").get<std::map<std::string, std::string>>();
    inv.cwd = doc.at("cwd").get<std::string>();
    inv.pid = doc.at("pid").get<long>();
    inv.pgid = doc.at("pgid").get<long>();
    inv.ppid = doc.at("ppid").get<long>();
    inv.stdin_target = doc.at("stdin").get<std::string>();
    inv.stdout_target = doc.at("stdout").get<std::string>();
    inv.stderr_target = doc.at("stderr").get<std::string>();
    out.push_back(std::move(inv));
  }
  return out;
}

std::vector<GatewayRequest> read_gateway_requests(const fs::path& log_file) {
  std::vector<std::pair<unsigned long, GatewayRequest>> numbered;
  std::ifstream in(log_file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto doc = nlohmann::json::parse(line);
    numbered.emplace_back(doc.at("arrival").get<unsigned long>(),
                          GatewayRequest{doc.at("method").get<std::string>(), doc.at("path").get<std::string>(),
                                         doc.at("status").get<int>(), doc.at("origin").get<std::string>(),
                                         doc.at("authorization").get<bool>()});
  }
  // Orders lines by their arrival numbers rather than file order; stable_sort keeps lines with
  // equal numbers in file order.
  std::stable_sort(numbered.begin(), numbered.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<GatewayRequest> out;
  out.reserve(numbered.size());
  for (auto& [arrival, request] : numbered) out.push_back(std::move(request));
  return out;
}

std::vector<pid_t> process_group_members(pid_t group) {
  std::vector<pid_t> members;
  // Each numeric /proc entry is a process, checked through getpgid, which returns -1 for one that
  // has already gone away.
  for (const auto& entry : fs::directory_iterator("/proc", std::filesystem::directory_options::skip_permission_denied)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // The group leader itself is excluded, so only other processes in its group are returned.
    if (pid == group || ::getpgid(pid) != group) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The state letter sits two characters after the last ')', searched from the end because the
    // command name in parentheses may contain ')'; zombies, marked 'Z', are dropped since they
    // have already exited.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') continue;
    members.push_back(pid);
  }
  return members;
}

std::vector<GatewaySignal> read_signal_log(const fs::path& log_file, long pid) {
  std::vector<GatewaySignal> out;
  std::ifstream in(log_file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long long ns = 0;
    GatewaySignal record;
    // Each line is nanoseconds, pid and event word separated by blanks; lines that do not parse
    // are skipped, and pid 0 keeps every record.
    if (!(fields >> ns >> record.pid >> record.event)) continue;
    if (pid != 0 && record.pid != pid) continue;
    // The count is taken as time since steady_clock's epoch, so it compares with
    // steady_clock::now() only if the writer read that same clock.
    record.at = std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
    out.push_back(std::move(record));
  }
  return out;
}

std::vector<GatewaySignal> wait_gone_in_signal_log(const fs::path& log_file, long pid,
                                                   std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto seen = read_signal_log(log_file, pid);
    const bool gone = std::any_of(seen.begin(), seen.end(), [](const auto& r) { return r.event == "gone"; });
    // Returns the last records read either way, so after a timeout the caller checks for a gone
    // event itself.
    if (gone || std::chrono::steady_clock::now() >= deadline) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// ---- FakeGatewayProcess ------------------------------------------------------------

FakeGatewayProcess::FakeGatewayProcess(Options options) : options_(std::move(options)) {
  // mkdtemp replaces the X's in place and creates the directory with owner-only access.
  char pattern[] = "/tmp/korvel-fake-gateway-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;

  std::map<std::string, std::string> env;
  // Copying into a map lets later assignments override inherited values; options_.env is applied
  // last and so also wins over the gateway variables set here.
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env["OPENCLAW_GATEWAY_PORT"] = std::to_string(options_.port);
  env["OPENCLAW_GATEWAY_TOKEN"] = options_.token;
  env["FAKE_NODE_PORT_FILE"] = (dir_ / "port").string();
  env["FAKE_NODE_PROBE_LOG"] = (dir_ / "probes.log").string();
  env["FAKE_NODE_REQUEST_LOG"] = (dir_ / "requests.log").string();
  for (const auto& [k, v] : options_.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp and argv point into local strings that stay alive until posix_spawn returns.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string program = options_.program;
  std::string entry = (dir_ / "openclaw.mjs").string();
  std::string gateway = "gateway";
  std::vector<char*> argv{program.data(), entry.data(), gateway.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin reads /dev/null and stdout and stderr go to truncated logs in the directory, so the
  // child never shares the test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string out_log = (dir_ / "stdout.log").string();
  std::string err_log = (dir_ / "stderr.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, out_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Process group 0 makes the child lead a new group whose id is its pid, which is what
  // kill(-pid_, ...) in signal_group and the destructor reaches.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) throw std::runtime_error("cannot start the fake gateway: " + std::string(std::strerror(rc)));
  if (options_.wait_until_listening && !wait_listening()) {
    throw std::runtime_error("the fake gateway did not start listening");
  }
}

FakeGatewayProcess::~FakeGatewayProcess() {
  // SIGKILL to the group also ends processes the gateway started, and waitpid reaps the child so
  // no zombie outlives the object.
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  // Removal errors are ignored so the destructor never throws.
  fs::remove_all(dir_, ec);
}

bool FakeGatewayProcess::wait_listening(std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  const fs::path file = dir_ / "port";
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    // The port file's existence is taken as the sign that the gateway listens, and its contents
    // are parsed as the port number.
    if (fs::exists(file, ec)) {
      port_ = static_cast<std::uint16_t>(std::stoi(read_file(file)));
      return true;
    }
    int status = 0;
    // If the child exits first it is reaped here and the wait fails at once instead of running out
    // the deadline.
    if (!reaped_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::vector<std::string> FakeGatewayProcess::probe_log() const {
  std::vector<std::string> lines;
  std::ifstream in(dir_ / "probes.log");
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<GatewayRequest> FakeGatewayProcess::request_log(std::size_t at_least,
                                                            std::chrono::milliseconds within) const {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto seen = read_gateway_requests(dir_ / "requests.log");
    // Returns what was read at the deadline even when fewer than at_least, so callers check the
    // size.
    if (seen.size() >= at_least || std::chrono::steady_clock::now() >= deadline) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void FakeGatewayProcess::signal_group(int sig) const {
  // Once the child is reaped its pid may be reused by another process, so no signal is sent.
  if (pid_ > 0 && !reaped_) ::kill(-pid_, sig);
}

std::optional<int> FakeGatewayProcess::wait_exit(std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // The raw waitpid status, to be read with WIFEXITED, WEXITSTATUS or WIFSIGNALED; nullopt
      // means the child was still running at the deadline.
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace korvel_test_support
