// The HTTP stack (libcurl, and through it the TLS, LDAP, SSH and RTMP
// libraries it was built with), libarchive and libcrypto are not linked into
// the program: each loads on the first call of one of its functions. A
// launch that only hands its arguments to the running instance ends before
// any request, and so does every start until its first request; for them
// those fifteen libraries would be most of what the process pays for beyond
// the toolkit's own.
//
// The files beside this one define, under the library's own declarations
// from its header, each function the code calls; the definition forwards to
// the library's function, looked up once.

#pragma once

#include <mutex>

namespace korvel_openclaw_runtime::deferred {

class Library {
 public:
  explicit constexpr Library(const char* soname) : soname_(soname) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The library's own definition of `name`, the library loaded on the first
  // call. Without the library or the function the process ends as the
  // dynamic loader would have ended it at start: one line on standard error
  // and status 127.
  void* symbol(const char* name);

  template <typename Function>
  Function function(const char* name) {
    return reinterpret_cast<Function>(symbol(name));
  }

 private:
  void* handle();

  const char* soname_;
  std::once_flag loaded_;
  void* handle_ = nullptr;
};

}  // namespace korvel_openclaw_runtime::deferred

// Defines the C function `name` with the parameter list `params` (as the
// library's header declares it: the compiler rejects any other) to call the
// library's definition with `args`. Hidden, so that a library loaded in the
// same process never binds to the forwarder in place of its sibling.
#define KORVEL_DEFERRED_FUNCTION(library, result, name, params, args)          \
  extern "C" __attribute__((visibility("hidden"))) result name params {        \
    static const auto real = (library).function<decltype(&::name)>(#name);    \
    return real args;                                                          \
  }
