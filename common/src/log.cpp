#include "korvel/common/log.hpp"

#include <unistd.h>

#include <string>

#include "korvel/common/fd.hpp"

namespace korvel_common::log {

void line(std::string_view text) {
  std::string buffer;
  buffer.reserve(text.size() + 1);
  buffer.append(text);
  buffer.push_back('\n');
  // A pipe takes up to PIPE_BUF bytes atomically; a longer line may be split by
  // the kernel, and then the rest follows at once. A line that cannot be
  // written has nowhere else to go.
  (void)write_all(STDERR_FILENO, buffer);
}

}  // namespace korvel_common::log
