#include "korvel/common/files.hpp"
#include "korvel/common/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

#include "korvel/common/fd.hpp"

namespace korvel_common::files {
namespace {

using korvel_common::Fd;

std::expected<void, IoError> open_write_close(const fs::path& path, std::string_view bytes,
                                              int flags, mode_t mode, bool sync) {
  Fd fd(::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno));
  if (auto r = write_all(fd.get(), bytes); !r) return r;
  if (sync) {
    if (auto r = flush_to_disk(fd.get()); !r) return r;
  }
  return fd.close();
}

std::expected<std::string, IoError> read_to_end(int fd) {
  std::string out;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::expected<std::string, IoError> read_whole(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno));
  return read_to_end(fd.get());
}

std::expected<int, IoError> open_without_blocking(const fs::path& path, int flags, mode_t mode,
                                                  OpenKinds kinds) {
  // O_NONBLOCK makes the open itself return at once on a FIFO (which would
  // otherwise wait for a peer); the type is then checked on what was opened,
  // so that a name swapped in between changes nothing.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  const bool allowed = S_ISREG(st.st_mode) ||
                       (kinds == OpenKinds::AnythingThatCannotBlock && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)));
  if (!allowed) return std::unexpected(IoError::custom(std::errc::invalid_argument, "not a regular file"));
  // Reads and writes of what is left never wait on a peer; plain blocking mode
  // keeps short writes and EAGAIN out of the callers' loops.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return std::unexpected(IoError::from_errno(errno));
  return owned.release();
}

std::expected<std::string, IoError> read_regular_file(const fs::path& path) {
  auto fd = open_without_blocking(path, O_RDONLY, 0, OpenKinds::RegularOnly);
  if (!fd) return std::unexpected(std::move(fd.error()));
  Fd owned(*fd);
  return read_to_end(owned.get());
}

std::optional<std::string> read_trimmed_text(const fs::path& path) {
  auto bytes = read_regular_file(path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::string(text::trim_whitespace(*bytes));
}

std::expected<void, IoError> write_whole(const fs::path& path, std::string_view bytes, mode_t mode) {
  return open_write_close(path, bytes, O_CREAT | O_TRUNC, mode, false);
}

std::expected<Fd, CreateError> open_exclusive(const fs::path& path, mode_t mode, CreateMode how) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(CreateError{CreateError::Step::Create, IoError::from_errno(errno)});
  // Through the descriptor, so it is the file just made that changes, whatever
  // has become of the name since.
  if (how == CreateMode::Exact && ::fchmod(fd.get(), mode) != 0) {
    return std::unexpected(CreateError{CreateError::Step::SetMode, IoError::from_errno(errno)});
  }
  return fd;
}

std::expected<void, IoError> create_exclusive(const fs::path& path, std::string_view bytes,
                                              mode_t mode) {
  auto fd = open_exclusive(path, mode);
  if (!fd) return std::unexpected(std::move(fd.error().cause));
  if (auto r = write_all(fd->get(), bytes); !r) return r;
  if (auto r = flush_to_disk(fd->get()); !r) return r;
  return fd->close();
}

std::expected<void, IoError> replace_whole(const fs::path& path, std::string_view bytes, mode_t mode) {
  std::random_device rd;
  fs::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
  if (auto r = open_write_close(tmp, bytes, O_CREAT | O_EXCL, mode, true); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    IoError err = IoError::from_errno(errno);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  return {};
}

std::expected<void, IoError> write_owner_only(const fs::path& path, std::string_view bytes) {
  // A file that already exists keeps its old mode until the fchmod below, but
  // by then it is empty: the new bytes only go into a file nobody else can read.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  if (auto r = write_all(fd.get(), bytes); !r) return r;
  return fd.close();
}

std::expected<void, IoError> set_mode(const fs::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<void, IoError> create_dirs(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  return {};
}

}  // namespace korvel_common::files
