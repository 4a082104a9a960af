// libarchive's functions that the archive reader and extractor call.

#include <archive.h>
#include <archive_entry.h>

#include <cstdarg>
#include <cstdio>

#include "deferred/library.hpp"

namespace {
// Constant-initialized, so it exists before any dynamic initializer could call a forwarder. It
// holds only the soname; the library is opened on the first symbol lookup, and only once even when
// threads race to it.
constinit korvel_openclaw_runtime::deferred::Library libarchive{KORVEL_LIBARCHIVE_SONAME};
}  // namespace

// Each expansion defines an extern "C" function under libarchive's own name. The compiler checks
// its signature against archive.h, and it resolves the real function on its first call into a
// function-local static.
#define KORVEL_ARCHIVE(result, name, params, args) KORVEL_DEFERRED_FUNCTION(libarchive, result, name, params, args)
using archive_t = struct archive;
using entry_t = struct archive_entry;

// These definitions are the program's only libarchive symbols, so a libarchive function called
// elsewhere needs an entry here in the same form. The library's own type names (la_ssize_t,
// la_int64_t, __LA_MODE_T) keep each signature identical to the header's.
KORVEL_ARCHIVE(int, archive_errno, (archive_t * a), (a))
KORVEL_ARCHIVE(const char*, archive_error_string, (archive_t * a), (a))

KORVEL_ARCHIVE(archive_t*, archive_read_new, (void), ())
KORVEL_ARCHIVE(int, archive_read_free, (archive_t * a), (a))
KORVEL_ARCHIVE(int, archive_read_support_format_tar, (archive_t * a), (a))
KORVEL_ARCHIVE(int, archive_read_support_format_zip_seekable, (archive_t * a), (a))
KORVEL_ARCHIVE(int, archive_read_set_format_option, (archive_t * a, const char* m, const char* o, const char* v),
               (a, m, o, v))
KORVEL_ARCHIVE(int, archive_read_open,
               (archive_t * a, void* data, archive_open_callback* open, archive_read_callback* read,
                archive_close_callback* close),
               (a, data, open, read, close))
KORVEL_ARCHIVE(int, archive_read_open_fd, (archive_t * a, int fd, size_t block_size), (a, fd, block_size))
KORVEL_ARCHIVE(int, archive_read_open_memory, (archive_t * a, const void* buffer, size_t size), (a, buffer, size))
KORVEL_ARCHIVE(int, archive_read_next_header, (archive_t * a, entry_t** entry), (a, entry))
KORVEL_ARCHIVE(la_ssize_t, archive_read_data, (archive_t * a, void* buffer, size_t size), (a, buffer, size))
KORVEL_ARCHIVE(int, archive_read_data_block, (archive_t * a, const void** buffer, size_t* size, la_int64_t* offset),
               (a, buffer, size, offset))

KORVEL_ARCHIVE(archive_t*, archive_write_new, (void), ())
KORVEL_ARCHIVE(archive_t*, archive_write_disk_new, (void), ())
KORVEL_ARCHIVE(int, archive_write_disk_set_options, (archive_t * a, int flags), (a, flags))
KORVEL_ARCHIVE(int, archive_write_add_filter_gzip, (archive_t * a), (a))
KORVEL_ARCHIVE(int, archive_write_set_filter_option, (archive_t * a, const char* m, const char* o, const char* v),
               (a, m, o, v))
KORVEL_ARCHIVE(int, archive_write_set_format_pax_restricted, (archive_t * a), (a))
KORVEL_ARCHIVE(int, archive_write_set_bytes_in_last_block, (archive_t * a, int bytes), (a, bytes))
KORVEL_ARCHIVE(int, archive_write_open_fd, (archive_t * a, int fd), (a, fd))
KORVEL_ARCHIVE(int, archive_write_header, (archive_t * a, entry_t* entry), (a, entry))
KORVEL_ARCHIVE(la_ssize_t, archive_write_data, (archive_t * a, const void* buffer, size_t size), (a, buffer, size))
KORVEL_ARCHIVE(la_ssize_t, archive_write_data_block,
               (archive_t * a, const void* buffer, size_t size, la_int64_t offset), (a, buffer, size, offset))
KORVEL_ARCHIVE(int, archive_write_finish_entry, (archive_t * a), (a))
KORVEL_ARCHIVE(int, archive_write_close, (archive_t * a), (a))
KORVEL_ARCHIVE(int, archive_write_free, (archive_t * a), (a))

KORVEL_ARCHIVE(entry_t*, archive_entry_new, (void), ())
KORVEL_ARCHIVE(void, archive_entry_free, (entry_t * e), (e))
KORVEL_ARCHIVE(__LA_MODE_T, archive_entry_filetype, (entry_t * e), (e))
KORVEL_ARCHIVE(const char*, archive_entry_pathname, (entry_t * e), (e))
KORVEL_ARCHIVE(const char*, archive_entry_pathname_utf8, (entry_t * e), (e))
KORVEL_ARCHIVE(const char*, archive_entry_hardlink, (entry_t * e), (e))
KORVEL_ARCHIVE(const char*, archive_entry_hardlink_utf8, (entry_t * e), (e))
KORVEL_ARCHIVE(const char*, archive_entry_symlink, (entry_t * e), (e))
KORVEL_ARCHIVE(const char*, archive_entry_symlink_utf8, (entry_t * e), (e))
KORVEL_ARCHIVE(void, archive_entry_copy_pathname, (entry_t * e, const char* path), (e, path))
KORVEL_ARCHIVE(void, archive_entry_copy_symlink, (entry_t * e, const char* path), (e, path))
KORVEL_ARCHIVE(void, archive_entry_copy_stat, (entry_t * e, const struct stat* st), (e, st))
KORVEL_ARCHIVE(void, archive_entry_set_pathname, (entry_t * e, const char* path), (e, path))
KORVEL_ARCHIVE(void, archive_entry_set_hardlink, (entry_t * e, const char* path), (e, path))
KORVEL_ARCHIVE(void, archive_entry_set_symlink, (entry_t * e, const char* path), (e, path))
KORVEL_ARCHIVE(void, archive_entry_set_size, (entry_t * e, la_int64_t size), (e, size))

// libarchive formats the message itself and has no form that takes a
// va_list: format it here and hand over the finished text.
extern "C" __attribute__((visibility("hidden"))) void archive_set_error(archive_t* a, int error, const char* format,
                                                                        ...) {
  using SetError = void (*)(archive_t*, int, const char*, ...);
  // The macro cannot forward a variadic argument list, so the real function is looked up by name
  // here, once, on the first error that is set.
  static const auto real = libarchive.function<SetError>("archive_set_error");
  // A null format is passed on as it is, and no variable argument is read.
  if (!format) {
    real(a, error, nullptr);
    return;
  }
  // Longer messages are cut: vsnprintf keeps the first 1023 bytes and always ends the text with a
  // terminator.
  char message[1024];
  std::va_list values;
  va_start(values, format);
  // The variable arguments are read only here; the count vsnprintf returns, which is the
  // untruncated length, is not used.
  std::vsnprintf(message, sizeof message, format, values);
  va_end(values);
  // The finished text goes in as the argument of "%s", so a percent sign it holds, as in "50%
  // done", is not read again as a directive.
  real(a, error, "%s", message);
}
