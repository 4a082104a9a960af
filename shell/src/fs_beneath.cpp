#include "fs_beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "korvel/common/text.hpp"

namespace korvel_shell::fs_scope {
namespace stdfs = std::filesystem;
using J = nlohmann::ordered_json;

namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows

std::expected<UniqueFd, int> kernel_open(int root_fd, const stdfs::path& relative, int flags) {
  open_how how{};
  // With O_PATH openat2 takes no other flags than these.
  int extra = (flags & O_PATH) != 0 ? O_CLOEXEC : O_CLOEXEC | O_NOCTTY;
  how.flags = static_cast<std::uint64_t>(flags | extra);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof(how));
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != EINTR && errno != EAGAIN) return std::unexpected(errno);
  }
}

std::deque<std::string> components(const stdfs::path& p) {
  std::deque<std::string> out;
  for (const auto& c : p)
    if (!c.empty() && c != "/" && c != ".") out.push_back(c.string());
  return out;
}

std::expected<std::string, int> read_link(int fd) {
  std::string target(4096, '\0');
  ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
  if (n < 0) return std::unexpected(errno);
  if (static_cast<std::size_t>(n) >= target.size()) return std::unexpected(ENAMETOOLONG);
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// One component at a time, never following a link by name: each step opens
// the next name with O_NOFOLLOW below the directory reached so far, and a
// link found there is read and walked the same way. ".." goes back up the
// directories walked and never above the root.
std::expected<UniqueFd, int> component_open(int root_fd, const stdfs::path& root_path, const stdfs::path& relative,
                                            int flags) {
  std::vector<UniqueFd> dirs;  // below the root; the root itself is root_fd
  auto current = [&] { return dirs.empty() ? root_fd : dirs.back().get(); };
  std::deque<std::string> todo = components(relative);
  int links = 0;
  UniqueFd last;
  bool at_dir = true;  // whether `last` is still to be taken from `dirs`
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      if (dirs.empty()) return std::unexpected(EXDEV);
      dirs.pop_back();
      continue;
    }
    UniqueFd fd(::openat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return std::unexpected(ELOOP);
      auto target = read_link(fd.get());
      if (!target) return std::unexpected(target.error());
      stdfs::path t(*target);
      std::deque<std::string> spliced;
      if (t.is_absolute()) {
        // Followed only when it names a place below the root; the walk then
        // starts again at the root.
        auto rest = t.lexically_normal().lexically_relative(root_path);
        if (rest.empty() || *rest.begin() == "..") return std::unexpected(EXDEV);
        dirs.clear();
        spliced = components(rest);
      } else {
        spliced = components(t);
      }
      todo.insert(todo.begin(), spliced.begin(), spliced.end());
      continue;
    }
    if (todo.empty()) {
      last = std::move(fd);
      at_dir = false;
      break;
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
    dirs.push_back(std::move(fd));
  }
  if (at_dir) {
    // The walk ended on a directory (the root itself, or after "..").
    last = UniqueFd(::fcntl(current(), F_DUPFD_CLOEXEC, 0));
    if (!last) return std::unexpected(errno);
  }
  if ((flags & O_PATH) != 0 && (flags & O_DIRECTORY) == 0) return last;
  // Reopen the very file the walk reached, not a name that may have changed.
  std::string self = "/proc/self/fd/" + std::to_string(last.get());
  UniqueFd reopened(::open(self.c_str(), flags | O_CLOEXEC | O_NOCTTY));
  if (!reopened) return std::unexpected(errno);
  return reopened;
}

std::string os_error(const std::string& what, int err) {
  return what + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

std::int64_t millis(const timespec& t) { return std::int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000; }

J stat_json(const struct stat& st, bool is_link) {
  J j;
  j["isFile"] = S_ISREG(st.st_mode);
  j["isDirectory"] = S_ISDIR(st.st_mode);
  j["isSymlink"] = is_link;
  j["size"] = static_cast<std::uint64_t>(st.st_size);
  j["mtime"] = millis(st.st_mtim);
  j["atime"] = millis(st.st_atim);
  j["birthtime"] = nullptr;
  j["readonly"] = (st.st_mode & 0222) == 0;
  j["fileAttributes"] = nullptr;
  j["dev"] = static_cast<std::uint64_t>(st.st_dev);
  j["ino"] = static_cast<std::uint64_t>(st.st_ino);
  j["mode"] = static_cast<std::uint32_t>(st.st_mode);
  j["nlink"] = static_cast<std::uint64_t>(st.st_nlink);
  j["uid"] = static_cast<std::uint32_t>(st.st_uid);
  j["gid"] = static_cast<std::uint32_t>(st.st_gid);
  j["rdev"] = static_cast<std::uint64_t>(st.st_rdev);
  j["blksize"] = static_cast<std::uint64_t>(st.st_blksize);
  j["blocks"] = static_cast<std::uint64_t>(st.st_blocks);
  return j;
}

// Where the kernel says an open descriptor leads.
std::optional<std::string> real_path(int fd) {
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  std::string out(4096, '\0');
  ssize_t n = ::readlink(self.c_str(), out.data(), out.size());
  if (n < 0 || static_cast<std::size_t>(n) >= out.size()) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::expected<std::string, int> read_at_most(int fd, std::size_t limit, std::size_t expected) {
  // Read in place into room for what the file's size says, and a little
  // more: the text crosses to the page with a few bytes put before it, and
  // that room spares copying a large text into a fresh buffer to add them.
  constexpr std::size_t kSlack = 16;
  constexpr std::size_t kChunk = 65536;
  std::string out;
  out.reserve(std::min(expected, limit) + kSlack);
  std::size_t have = 0;
  for (;;) {
    // One byte more than the limit tells a file that ends there from one
    // that goes on.
    const std::size_t want = std::min(std::max(out.capacity() - have, kChunk), limit + 1 - have);
    ssize_t n = 0;
    out.resize_and_overwrite(have + want, [&](char* data, std::size_t) {
      n = ::read(fd, data + have, want);
      return have + (n > 0 ? static_cast<std::size_t>(n) : 0);
    });
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    have += static_cast<std::size_t>(n);
    if (n == 0) return out;
    if (have > limit) return std::unexpected(EFBIG);
  }
}

std::expected<UniqueFd, int> open_beneath(int root_fd, const stdfs::path& root_path, const stdfs::path& relative,
                                          int flags, Walk walk) {
  if (walk == Walk::Kernel) {
    auto fd = kernel_open(root_fd, relative, flags);
    // Without openat2, or for an absolute link (which the kernel refuses to
    // resolve below a root), walk it ourselves.
    if (fd || (fd.error() != ENOSYS && fd.error() != EXDEV)) return fd;
  }
  return component_open(root_fd, root_path, relative, flags);
}

Result<J> perform(const Scope& scope, std::string_view command, const stdfs::path& requested, Walk walk) {
  const std::string shown = requested.string();
  auto forbidden = [&] { return fail("forbidden path: " + shown); };
  auto rooted = scope.admit_rooted(requested);
  if (!rooted) return std::unexpected(rooted.error());
  // The scope's own directory may be missing yet: then so is everything in it.
  UniqueFd root(::open(rooted->root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const int root_error = root ? 0 : errno;
  auto open = [&](const stdfs::path& relative, int flags) -> std::expected<UniqueFd, int> {
    if (!root) return std::unexpected(root_error);
    // Opening a FIFO to read would wait for a writer, and hold the worker
    // that asked for as long as none comes: with O_NONBLOCK the open returns
    // at once, and what was opened is checked before anything reads it.
    if ((flags & O_PATH) == 0) flags |= O_NONBLOCK;
    auto fd = open_beneath(root.get(), rooted->root, relative, flags, walk);
    if (!fd) return fd;
    // The kernel's own word on where the descriptor leads is checked against
    // the scope again, so a deny entry holds even against a racing link.
    auto real = real_path(fd->get());
    if (!real || !scope.holds(*real)) return std::unexpected(EXDEV);
    return fd;
  };
  auto refused = [](int err) { return err == EXDEV || err == ELOOP; };

  if (command == "exists") {
    auto fd = open(rooted->relative, O_PATH);
    if (fd) return J(true);
    if (refused(fd.error())) return forbidden();
    return J(false);
  }
  if (command == "stat") {
    auto fd = open(rooted->relative, O_PATH);
    if (!fd) {
      if (refused(fd.error())) return forbidden();
      return fail(os_error("failed to get metadata of path " + shown, fd.error()));
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return fail(os_error("failed to get metadata of path " + shown, errno));
    return stat_json(st, false);
  }
  if (command == "read_text_file") {
    auto fd = open(rooted->relative, O_RDONLY);
    if (!fd) {
      if (refused(fd.error())) return forbidden();
      return fail("failed to open file at path: " + shown + " with error: " + os_error("open", fd.error()));
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) {
      return fail("failed to open file at path: " + shown + " with error: " + os_error("open", errno));
    }
    if (S_ISDIR(st.st_mode)) {
      return fail("failed to open file at path: " + shown + " with error: " + os_error("read", EISDIR));
    }
    if (!S_ISREG(st.st_mode)) return fail("failed to open file at path: " + shown + " with error: not a regular file");
    // The size said now spares reading a big file; the bounded read holds
    // against one that grows meanwhile.
    std::expected<std::string, int> text = std::unexpected(EFBIG);
    if (static_cast<std::uint64_t>(st.st_size) <= kMaxReadBytes) {
      text = read_at_most(fd->get(), kMaxReadBytes, static_cast<std::size_t>(st.st_size));
    }
    if (!text && text.error() == EFBIG) {
      return fail("failed to read file at path: " + shown +
                  " with error: the file is larger than " + std::to_string(kMaxReadBytes >> 20) +
                  " MiB, the most a read returns");
    }
    if (!text) return fail("failed to open file at path: " + shown + " with error: " + os_error("read", text.error()));
    korvel_common::text::make_valid_utf8(*text);
    return J(std::move(*text));
  }
  if (command != "read_dir") return fail("unknown file-system command `" + std::string(command) + "`");
  auto dir_fd = open(rooted->relative, O_RDONLY | O_DIRECTORY);
  if (!dir_fd) {
    if (refused(dir_fd.error())) return forbidden();
    return fail(os_error("failed to read directory at path: " + shown, dir_fd.error()));
  }
  int listing_fd = ::fcntl(dir_fd->get(), F_DUPFD_CLOEXEC, 0);
  DIR* dir = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
  if (dir == nullptr) {
    int err = errno;
    if (listing_fd >= 0) ::close(listing_fd);
    return fail(os_error("failed to read directory at path: " + shown, err));
  }
  J entries = J::array();
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat own {};
    if (::fstatat(dir_fd->get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
    bool is_link = S_ISLNK(own.st_mode);
    struct stat target = own;
    if (is_link) {
      // What a link leads to counts only while it stays inside.
      target = {};
      auto fd = open(rooted->relative / name, O_PATH);
      if (!fd || ::fstat(fd->get(), &target) != 0) target = {};
    }
    J j;
    j["name"] = korvel_common::text::lossy_utf8(name);
    j["isDirectory"] = S_ISDIR(target.st_mode);
    j["isFile"] = S_ISREG(target.st_mode);
    j["isSymlink"] = is_link;
    entries.push_back(std::move(j));
  }
  ::closedir(dir);
  return entries;
}

}  // namespace korvel_shell::fs_scope
