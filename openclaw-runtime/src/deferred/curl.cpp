// libcurl's functions that the HTTP client calls.

#include <curl/curl.h>

#include <cstdarg>

#include "deferred/library.hpp"

namespace {
// The first call of any forwarder below, curl_global_init included, opens libcurl and with it the
// libraries it depends on.
constinit korvel_openclaw_runtime::deferred::Library libcurl{KORVEL_LIBCURL_SONAME};
}  // namespace

KORVEL_DEFERRED_FUNCTION(libcurl, CURLcode, curl_global_init, (long flags), (flags))
KORVEL_DEFERRED_FUNCTION(libcurl, CURL*, curl_easy_init, (void), ())
KORVEL_DEFERRED_FUNCTION(libcurl, void, curl_easy_cleanup, (CURL * curl), (curl))
KORVEL_DEFERRED_FUNCTION(libcurl, const char*, curl_easy_strerror, (CURLcode code), (code))
KORVEL_DEFERRED_FUNCTION(libcurl, void, curl_free, (void* p), (p))
KORVEL_DEFERRED_FUNCTION(libcurl, curl_slist*, curl_slist_append, (curl_slist * list, const char* data), (list, data))
KORVEL_DEFERRED_FUNCTION(libcurl, void, curl_slist_free_all, (curl_slist * list), (list))

KORVEL_DEFERRED_FUNCTION(libcurl, CURLM*, curl_multi_init, (void), ())
KORVEL_DEFERRED_FUNCTION(libcurl, CURLMcode, curl_multi_cleanup, (CURLM * multi), (multi))
KORVEL_DEFERRED_FUNCTION(libcurl, CURLMcode, curl_multi_add_handle, (CURLM * multi, CURL* easy), (multi, easy))
KORVEL_DEFERRED_FUNCTION(libcurl, CURLMcode, curl_multi_remove_handle, (CURLM * multi, CURL* easy), (multi, easy))
KORVEL_DEFERRED_FUNCTION(libcurl, CURLMcode, curl_multi_perform, (CURLM * multi, int* running), (multi, running))
KORVEL_DEFERRED_FUNCTION(libcurl, CURLMcode, curl_multi_poll,
                         (CURLM * multi, curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms, int* ret),
                         (multi, extra_fds, extra_nfds, timeout_ms, ret))
KORVEL_DEFERRED_FUNCTION(libcurl, CURLMcode, curl_multi_wakeup, (CURLM * multi), (multi))
KORVEL_DEFERRED_FUNCTION(libcurl, CURLMsg*, curl_multi_info_read, (CURLM * multi, int* queued), (multi, queued))
KORVEL_DEFERRED_FUNCTION(libcurl, const char*, curl_multi_strerror, (CURLMcode code), (code))

KORVEL_DEFERRED_FUNCTION(libcurl, CURLU*, curl_url, (void), ())
KORVEL_DEFERRED_FUNCTION(libcurl, void, curl_url_cleanup, (CURLU * url), (url))
KORVEL_DEFERRED_FUNCTION(libcurl, CURLUcode, curl_url_get,
                         (CURLU * url, CURLUPart what, char** part, unsigned int flags), (url, what, part, flags))
KORVEL_DEFERRED_FUNCTION(libcurl, CURLUcode, curl_url_set,
                         (CURLU * url, CURLUPart what, const char* part, unsigned int flags), (url, what, part, flags))
KORVEL_DEFERRED_FUNCTION(libcurl, const char*, curl_url_strerror, (CURLUcode code), (code))

// The option's number says the type of its one value, as libcurl itself
// reads it: the ranges start at CURLOPTTYPE_LONG, _OBJECTPOINT,
// _FUNCTIONPOINT, _OFF_T and _BLOB.
extern "C" __attribute__((visibility("hidden"))) CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  using Setopt = CURLcode (*)(CURL*, CURLoption, ...);
  // curl_easy_setopt takes one value whose type depends on the option, which the macro cannot
  // forward, so the real function is looked up here instead, once.
  static const auto real = libcurl.function<Setopt>("curl_easy_setopt");
  std::va_list values;
  va_start(values, option);
  CURLcode result;
  // Each option number lies in the range of its value's type, and the ranges rise in the order
  // tested here. CURLOPT_URL, an object-pointer option, has its value read as void*, and a write
  // callback option as a function pointer.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    // Long options, such as time-outs and on/off flags, sit below the object-pointer range.
    result = real(curl, option, va_arg(values, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = real(curl, option, va_arg(values, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    // Callbacks are read as a generic function pointer and passed on in that same form.
    result = real(curl, option, va_arg(values, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    // curl_off_t values, which are sizes and offsets, are read at their own width rather than as
    // long.
    result = real(curl, option, va_arg(values, curl_off_t));
  } else {
    // Blob options take a pointer to a struct curl_blob.
    result = real(curl, option, va_arg(values, void*));
  }
  // Every branch only stores its result, so va_end is reached on each path before returning.
  va_end(values);
  return result;
}
