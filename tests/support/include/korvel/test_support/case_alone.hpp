#pragma once

// Runs one test case in a process of its own: this test program started
// again with a filter that selects only that case. The toolkit keeps the
// first display a process opens (and some settings it reads once, such as
// the scale from GDK_SCALE or the application's name), so a case that needs
// a display of its own or such a setting cannot share its process with the
// cases that ran before it. The case's body runs in the new process; its
// failures are reported in the calling one as the case's own.
//
//   TEST(Window, Something) {
//     if (!korvel_test_support::alone_on_private_display()) return;
//     ...  // runs in the case's own process, on its own display
//   }

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvel/test_support/private_display.hpp"

extern char** environ;

namespace korvel_test_support {

// Variables to set (a value) or to remove (nullopt) in the case's process.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

namespace case_alone_detail {

// Names the case a process was started to run alone.
inline constexpr const char* kVariable = "KORVEL_TEST_CASE_ALONE";

inline std::string current_case() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return {};
  return std::string(info->test_suite_name()) + "." + info->name();
}

// Reports the failures the case's process wrote to its result file, each at
// its own file and line where it has them.
inline void report_failure(const std::string& text) {
  const auto line_end = text.find('\n');
  const std::string first = text.substr(0, line_end);
  const auto colon = first.rfind(':');
  if (colon != std::string::npos && colon + 1 < first.size() &&
      first.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
    const std::string file = first.substr(0, colon);
    const int line = std::atoi(first.c_str() + colon + 1);
    std::string rest = line_end == std::string::npos ? "" : text.substr(line_end + 1);
    // The report below starts with that line itself.
    if (rest.starts_with("Failed\n")) rest.erase(0, 7);
    ADD_FAILURE_AT(file.c_str(), line) << rest;
    return;
  }
  ADD_FAILURE() << text;
}

}  // namespace case_alone_detail

// Whether this process was started to run the current case alone.
inline bool running_alone() {
  const char* named = std::getenv(case_alone_detail::kVariable);
  return named != nullptr && named == case_alone_detail::current_case();
}

// Runs the current case in a process of its own, its environment this one's
// changed by `env`, and waits for it at most `limit` (it is killed then).
// Every failure of that run is a failure of the case here; a skip there is a
// skip here.
inline void run_alone(const EnvChanges& env = {}, std::chrono::seconds limit = std::chrono::seconds(280)) {
  namespace fs = std::filesystem;
  const std::string name = case_alone_detail::current_case();
  if (name.empty()) {
    ADD_FAILURE() << "run_alone() is called outside a test case";
    return;
  }
  std::error_code ec;
  std::string result_template = (fs::temp_directory_path() / "korvel-case-XXXXXX.json").string();
  const int result_fd = mkstemps(result_template.data(), 5);
  if (result_fd < 0) {
    ADD_FAILURE() << "cannot make a result file: " << std::strerror(errno);
    return;
  }
  ::close(result_fd);
  const fs::path result_file = result_template;

  // Everything the child needs is made before it exists: between fork and
  // exec a threaded process may only make plain system calls.
  // The program file of this process, even if it was replaced since (a
  // build while the tests run).
  std::vector<std::string> args = {"/proc/self/exe",
                                   "--gtest_filter=" + name,
                                   "--gtest_also_run_disabled_tests",
                                   "--gtest_repeat=1",
                                   "--gtest_shuffle=0",
                                   "--gtest_output=json:" + result_file.string()};
  std::vector<std::string> variables;
  auto changed = [&](std::string_view entry) {
    const std::string_view key = entry.substr(0, entry.find('='));
    if (key == case_alone_detail::kVariable) return true;
    for (const auto& [k, v] : env)
      if (key == k) return true;
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e)
    if (!changed(*e)) variables.emplace_back(*e);
  for (const auto& [k, v] : env)
    if (v) variables.push_back(k + "=" + *v);
  variables.push_back(std::string(case_alone_detail::kVariable) + "=" + name);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);

  std::cout.flush();
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    // Ends with this process should it die first.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (child < 0) {
    ADD_FAILURE() << "cannot start the case's process: " << std::strerror(errno);
    fs::remove(result_file, ec);
    return;
  }

  int status = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended) {
    const pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r == child) {
      ended = true;
    } else if (r < 0 && errno != EINTR) {
      break;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << name << " did not end within " << limit.count() << " s in its own process";
      fs::remove(result_file, ec);
      return;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (!ended) {
    ADD_FAILURE() << "lost the case's process: " << std::strerror(errno);
    fs::remove(result_file, ec);
    return;
  }

  std::ifstream in(result_file);
  const auto report = nlohmann::json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(),
                                            nullptr, false);
  fs::remove(result_file, ec);
  const std::string how = WIFEXITED(status)   ? "with status " + std::to_string(WEXITSTATUS(status))
                          : WIFSIGNALED(status) ? "by signal " + std::to_string(WTERMSIG(status))
                                                : "abnormally";
  // The case's entry in the report: {"name", "classname", "result", "failures"}.
  std::optional<nlohmann::json> entry;
  if (report.is_object() && report.contains("testsuites")) {
    for (const auto& suite : report["testsuites"]) {
      if (!suite.contains("testsuite")) continue;
      for (const auto& t : suite["testsuite"]) {
        if (t.value("classname", "") + "." + t.value("name", "") == name && t.value("status", "") == "RUN") entry = t;
      }
    }
  }
  if (!entry) {
    ADD_FAILURE() << name << " left no result in its own process (it ended " << how << ")";
    return;
  }
  const auto failures = entry->value("failures", nlohmann::json::array());
  for (const auto& f : failures) case_alone_detail::report_failure(f.value("failure", f.dump()));
  // Ending badly after the case passed: a sanitizer's report at exit, a crash
  // in the toolkit's teardown.
  if (failures.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    ADD_FAILURE() << name << " passed in its own process, which then ended " << how;
  }
  if (failures.empty() && entry->value("result", "") == "SKIPPED") GTEST_SKIP() << "skipped in its own process";
}

// In the case's own process: true, the body goes on. Elsewhere: runs the
// case alone (see run_alone) and gives false; the body then returns.
inline bool alone_in_process(const EnvChanges& env = {},
                             std::chrono::seconds limit = std::chrono::seconds(280)) {
  if (running_alone()) return true;
  run_alone(env, limit);
  return false;
}

// The same on a display of the case's own (a PrivateDisplay with `screen`),
// which its process finds in DISPLAY: no other test's window covers its
// windows, takes its pointer or keyboard, or holds its clipboard.
inline bool alone_on_private_display(const std::string& screen = "1280x800x24", EnvChanges env = {},
                                     std::chrono::seconds limit = std::chrono::seconds(280)) {
  if (running_alone()) return true;
  PrivateDisplay display(screen);
  if (display.name().empty()) {
    ADD_FAILURE() << "Xvfb did not start";
    return false;
  }
  env.emplace_back("DISPLAY", display.name());
  run_alone(env, limit);
  return false;
}

}  // namespace korvel_test_support
