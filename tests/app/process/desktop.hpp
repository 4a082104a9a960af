#pragma once

// The built application as a user runs it: a process of its own on an X
// server of the test's own, with a home and XDG directories of its own, seen
// and driven only from outside (window list, pixels, keyboard, mouse and the
// clipboard). Every process started here, and everything those processes
// start, is ended and reaped when the session ends.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "korvel/test_support/private_display.hpp"

namespace korvel_app_process_test {

namespace fs = std::filesystem;

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Runs a program to its end with the given environment; its exit status and
// standard output. -1 when it could not start or was killed.
struct ProgramResult {
  int status = -1;
  std::string output;
};
ProgramResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// An Xvfb of its own, and a connection to it.
class PrivateDisplay {
 public:
  PrivateDisplay();
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  [[nodiscard]] bool ok() const { return connection_ != nullptr; }
  [[nodiscard]] const std::string& name() const { return server_.name(); }
  [[nodiscard]] pid_t server_pid() const { return server_.pid(); }

  // Mapped top-level windows, and the process each names in _NET_WM_PID.
  [[nodiscard]] std::vector<std::pair<unsigned long, pid_t>> mapped_windows();
  [[nodiscard]] std::vector<unsigned long> windows_of(pid_t pid);
  [[nodiscard]] Rect geometry(unsigned long window);
  // Asks the window to close, as a window manager's close button does.
  void request_close(unsigned long window);

 private:
  korvel_test_support::PrivateDisplay server_{"1920x1080x24"};
  void* connection_ = nullptr;  // Display*
};

// One launch of a program.
class Launch {
 public:
  Launch(pid_t pid, fs::path log) : pid_(pid), log_(std::move(log)) {}
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool started() const { return pid_ > 0; }
  // The exit status once the process has ended within `limit` (128 + signal
  // for a signal); none while it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  [[nodiscard]] std::optional<int> exit_status() const { return status_; }
  // What the program wrote on stdout and stderr so far.
  [[nodiscard]] std::string output() const;

 private:
  pid_t pid_;
  fs::path log_;
  std::optional<int> status_;
};

// A user's session: the display, a temporary home and XDG directories, the
// launches, and the clean-up of every process they started.
class DesktopSession {
 public:
  DesktopSession(fs::path program, fs::path artifacts);
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  [[nodiscard]] bool ready() const { return display_.ok(); }
  [[nodiscard]] PrivateDisplay& display() { return display_; }
  [[nodiscard]] const fs::path& home() const { return home_; }
  // XDG_DATA_HOME of the launched programs.
  [[nodiscard]] fs::path data_home() const { return root_ / "data"; }
  [[nodiscard]] const fs::path& artifacts() const { return artifacts_; }
  [[nodiscard]] std::vector<std::string> environment() const;

  Launch& launch(const std::vector<std::string>& args);

  // The window of the process once it is mapped, within `limit`.
  std::optional<unsigned long> wait_for_window(pid_t pid, std::chrono::milliseconds limit);

  // The page's visible text: a click on an empty spot of the top bar, select
  // all, copy, and the clipboard read back.
  std::string page_text(unsigned long window);
  // Reads the page's text until `wanted` holds for it, within `limit`; the
  // last text read, and whether it held.
  std::pair<bool, std::string> wait_for_page(unsigned long window, std::chrono::milliseconds limit,
                                             const std::function<bool(const std::string&)>& wanted);

  // Keyboard and pointer through xdotool.
  int xdotool(const std::vector<std::string>& args);

  // A screenshot of the window into the artifacts, once two shots a second
  // apart agree (the engine paints late on a busy machine). False when the
  // window never settled.
  bool screenshot(unsigned long window, const std::string& name);

  // Every live process that descends from this test, except the X server.
  [[nodiscard]] std::vector<pid_t> descendants() const;
  // Ends (SIGTERM, then SIGKILL after `grace`) and reaps all of them.
  void end_all(std::chrono::milliseconds grace);

 private:
  fs::path program_;
  fs::path artifacts_;
  fs::path root_;
  fs::path home_;
  PrivateDisplay display_;
  std::vector<std::unique_ptr<Launch>> launches_;
  int launch_count_ = 0;
};

// Texts of the page in one locale (frontend/locales/<locale>/nav.json).
std::map<std::string, std::string> page_texts(const fs::path& locale_file);

// How the page abbreviates a ticket in its list.
std::string abbreviated(const std::string& ticket);

// A fresh ticket: 40 hexadecimal digits in mixed case.
std::string random_ticket();

}  // namespace korvel_app_process_test
