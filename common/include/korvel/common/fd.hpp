#pragma once

// An owned file descriptor, closed when the owner goes; moves, never copies.

#include <expected>
#include <string_view>
#include <utility>

#include "korvel/common/io_error.hpp"

namespace korvel_common {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Hands the descriptor over; the owner holds none afterwards.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1);
  // Closes now, so that a failing close (the last chance to learn of a failed
  // write on some file systems) reaches the caller. EINTR counts as closed.
  std::expected<void, IoError> close();

 private:
  int fd_ = -1;
};

// Writes every byte, going on after partial writes and EINTR.
std::expected<void, IoError> write_all(int fd, std::string_view bytes);

// Flushes what was written to the file to stable storage (fsync).
std::expected<void, IoError> flush_to_disk(int fd);

}  // namespace korvel_common
