/*
 * Sends file descriptor 2 into an unnamed temporary file while the object lives, and puts the
 * saved descriptor back on destruction. Each switch and each read first flushes both C stdio and
 * std::cerr, so output buffered before the capture is not caught, and output written during it is.
 * text() reads the whole file, lines() splits that text on line feeds, and has_line() looks for an
 * exact match among those lines.
 */
#include "korvel/test_support/stderr_capture.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

namespace korvel_test_support {

StderrCapture::StderrCapture() {
  std::fflush(stderr);
  std::cerr.flush();
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvel-stderr-XXXXXX";
  file_fd_ = ::mkstemp(pattern.data());
  if (file_fd_ < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(pattern.c_str());
  saved_fd_ = ::dup(STDERR_FILENO);
  ::dup2(file_fd_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  std::cerr.flush();
  ::dup2(saved_fd_, STDERR_FILENO);
  ::close(saved_fd_);
  ::close(file_fd_);
}

std::string StderrCapture::text() const {
  std::fflush(stderr);
  std::cerr.flush();
  std::string out;
  char buffer[4096];
  off_t offset = 0;
  for (;;) {
    // pread leaves the file offset alone, and that offset is the one descriptor 2 shares after
    // dup2, so later stderr writes still append at the end.
    ssize_t n = ::pread(file_fd_, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

std::vector<std::string> StderrCapture::lines() const {
  std::vector<std::string> out;
  std::string all = text();
  std::size_t start = 0;
  // A final line feed yields no empty last line: "a\nb" gives {"a","b"} and "a\n" gives {"a"},
  // while empty text gives no lines.
  while (start < all.size()) {
    auto end = all.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(all.substr(start));
      break;
    }
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool StderrCapture::has_line(const std::string& line) const {
  for (const auto& l : lines()) {
    if (l == line) return true;
  }
  return false;
}

}  // namespace korvel_test_support
