#pragma once

// Captures everything written to file descriptor 2 while the object lives (the
// log lines of the code under test): fd 2 is pointed at a temporary file and
// restored on destruction.

#include <string>
#include <vector>

namespace korvel_test_support {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far.
  [[nodiscard]] std::string text() const;
  // The same, split at line feeds (no empty last element).
  [[nodiscard]] std::vector<std::string> lines() const;
  // True when some line equals `line` exactly (without its line feed).
  [[nodiscard]] bool has_line(const std::string& line) const;

 private:
  int saved_fd_ = -1;
  int file_fd_ = -1;
};

}  // namespace korvel_test_support
