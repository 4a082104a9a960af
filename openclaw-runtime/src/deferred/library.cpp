#include "deferred/library.hpp"

#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace korvel_openclaw_runtime::deferred {
namespace {

[[noreturn]] void end_as_the_loader_would(const char* what) {
  const char* detail = ::dlerror();
  std::string line = std::string(program_invocation_short_name) + ": " + what + ": " +
                     (detail ? detail : "unknown error") + "\n";
  // One write, so that the line is never interleaved with another thread's.
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(127);
}

}  // namespace

void* Library::handle() {
  std::call_once(loaded_, [this] {
    // RTLD_LOCAL: its symbols serve only the lookups below; RTLD_NOW: a
    // library that cannot be bound fails here, not in the middle of a call.
    handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) end_as_the_loader_would("error while loading shared libraries");
  });
  return handle_;
}

void* Library::symbol(const char* name) {
  void* library = handle();
  ::dlerror();
  void* found = ::dlsym(library, name);
  if (!found) end_as_the_loader_would("symbol lookup error");
  return found;
}

}  // namespace korvel_openclaw_runtime::deferred
