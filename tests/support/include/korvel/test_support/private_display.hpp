#pragma once

// A virtual display of a test's own: tests that move the pointer or drag
// between windows must not disturb the windows of other tests that share
// the display of the test command.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace korvel_test_support {

// An X server for this test alone, so that no other window covers ours in a
// screenshot and typed keys reach only our page.
class PrivateDisplay {
 public:
  // `screen`: the size and depth of its one screen, as Xvfb's -screen takes it.
  explicit PrivateDisplay(std::string screen = "1280x800x24") {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", std::move(screen),
                                     "-nolisten", "tcp",
                                     // Ends with its last client, should this process die first.
                                     "-terminate"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // The toolkit ends the process with _exit() when its display goes
      // away, and no destructor runs then: the server goes with us.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      close(fds[0]);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(null_fd);
    close(fds[1]);
    if (pid_ < 0) {
      pid_ = -1;
      close(fds[0]);
      return;
    }
    // Xvfb writes its display number once it accepts clients.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (poll(&p, 1, 500) <= 0) continue;
      char buffer[32];
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      number.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') != std::string::npos) name_ = ":" + number.substr(0, number.find('\n'));
  }
  ~PrivateDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;
  // Empty when the server did not start.
  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace korvel_test_support
