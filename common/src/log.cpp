#include "korvel/common/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace korvel_common::log {

void line(std::string_view text) {
  std::string buffer;
  buffer.reserve(text.size() + 1);
  buffer.append(text);
  buffer.push_back('\n');
  const char* data = buffer.data();
  std::size_t left = buffer.size();
  // A pipe takes up to PIPE_BUF bytes atomically; a longer line may be split by
  // the kernel, and then the rest follows at once.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace korvel_common::log
