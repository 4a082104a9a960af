#include "korvel/process/processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "decimal.hpp"
#include "korvel/common/files.hpp"

namespace korvel_process::processes {
namespace {

constexpr std::string_view kListenState = "0A";

using detail::parse_number;

// The row's fields, split at blanks.
std::vector<std::string_view> fields_of(std::string_view row) {
  std::vector<std::string_view> fields;
  while (true) {
    auto start = row.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    row.remove_prefix(start);
    auto end = row.find_first_of(" \t");
    fields.push_back(row.substr(0, end));
    if (end == std::string_view::npos) break;
    row.remove_prefix(end);
  }
  return fields;
}

// An address as the tables print it: 8 or 32 hexadecimal digits, each group
// of 8 a 32-bit word in host order. The bytes as they go on the wire.
std::optional<std::vector<unsigned char>> address_bytes(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::vector<unsigned char> bytes;
  for (std::size_t at = 0; at < hex.size(); at += 8) {
    auto word = parse_number<std::uint32_t>(hex.substr(at, 8), 16);
    if (!word) return std::nullopt;
    unsigned char raw[4];
    std::memcpy(raw, &*word, sizeof raw);
    bytes.insert(bytes.end(), raw, raw + 4);
  }
  return bytes;
}

bool takes_loopback_connections(const std::vector<unsigned char>& address) {
  using Bytes = std::vector<unsigned char>;
  static const std::array<Bytes, 5> kAccepted = {
      Bytes{127, 0, 0, 1},
      Bytes{0, 0, 0, 0},
      Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
      Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1},
  };
  return std::find(kAccepted.begin(), kAccepted.end(), address) != kAccepted.end();
}

// Which of `wanted` the process holds open; empty when none, or when its
// descriptors cannot be read (gone, or not ours to see).
std::vector<std::uint64_t> held_of(pid_t pid, const std::vector<std::uint64_t>& wanted) {
  std::vector<std::uint64_t> held;
  const std::string dir_path = "/proc/" + std::to_string(pid) + "/fd";
  int dir_fd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return held;
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    ::close(dir_fd);
    return held;
  }
  char link[64];
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(dir_fd, entry->d_name, link, sizeof link);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) continue;
    auto inode = socket_inode(std::string_view(link, static_cast<std::size_t>(n)));
    if (inode && std::find(wanted.begin(), wanted.end(), *inode) != wanted.end() &&
        std::find(held.begin(), held.end(), *inode) == held.end()) {
      held.push_back(*inode);
    }
  }
  ::closedir(dir);
  return held;
}

}  // namespace

std::optional<std::uint64_t> loopback_listener_inode(std::string_view row, std::uint16_t port) {
  auto fields = fields_of(row);
  // sl, local address, remote address, state, queues, timer, retransmits, uid, timeout, inode, ...
  if (fields.size() < 10 || fields[3] != kListenState) return std::nullopt;
  const std::string_view local = fields[1];
  auto colon = local.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto local_port = parse_number<std::uint16_t>(local.substr(colon + 1), 16);
  if (!local_port || *local_port != port) return std::nullopt;
  auto address = address_bytes(local.substr(0, colon));
  if (!address || !takes_loopback_connections(*address)) return std::nullopt;
  return parse_number<std::uint64_t>(fields[9], 10);
}

std::optional<std::uint64_t> socket_inode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return std::nullopt;
  link.remove_prefix(kPrefix.size());
  link.remove_suffix(1);
  return parse_number<std::uint64_t>(link, 10);
}

std::vector<std::uint64_t> loopback_listener_inodes(std::uint16_t port) {
  std::vector<std::uint64_t> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = korvel_common::files::read_whole(table);
    if (!text) continue;
    std::string_view rest(*text);
    while (!rest.empty()) {
      auto end = rest.find('\n');
      if (auto inode = loopback_listener_inode(rest.substr(0, end), port)) inodes.push_back(*inode);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return inodes;
}

bool held_by(std::uint16_t port, const OwnerRule& expected, std::span<const pid_t> look_first) {
  std::vector<std::uint64_t> unconfirmed = loopback_listener_inodes(port);
  if (unconfirmed.empty()) return false;
  // A socket counts as ours once one holder of it is expected. Only expected
  // processes have their descriptors read: the rule is cheaper than a walk
  // over every descriptor of every process.
  auto confirm = [&](pid_t pid) {
    if (!expected(pid)) return false;
    auto held = held_of(pid, unconfirmed);
    if (held.empty()) return false;
    std::erase_if(unconfirmed, [&](std::uint64_t inode) {
      return std::find(held.begin(), held.end(), inode) != held.end();
    });
    return unconfirmed.empty();
  };
  for (pid_t pid : look_first) {
    if (pid > 0 && confirm(pid)) return true;
  }
  for (pid_t pid : all_pids()) {
    if (std::find(look_first.begin(), look_first.end(), pid) != look_first.end()) continue;
    if (confirm(pid)) return true;
  }
  return false;
}

}  // namespace korvel_process::processes
