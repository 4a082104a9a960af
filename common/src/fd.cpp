/*
 * Wraps POSIX descriptors in an owning Fd and writes or syncs bytes through them; every
 * system-call failure comes back as an IoError built from errno.
 */
#include "korvel/common/fd.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace korvel_common {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<void, IoError> Fd::close() {
  const int fd = release();
  // The descriptor is released before close, so close runs at most once on it; an EINTR result
  // counts as success and close is not retried.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // A zero-byte write of a non-empty buffer would otherwise repeat forever, so it is reported as
    // an I/O error.
    if (n == 0) return std::unexpected(IoError::custom(std::errc::io_error, "failed to write whole buffer"));
    // A short write is not an error: the loop goes on with the bytes still left.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, IoError> flush_to_disk(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace korvel_common
