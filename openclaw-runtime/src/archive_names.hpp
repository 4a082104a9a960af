#pragma once

// Entry names of the archives we unpack are UTF-8 (zip's UTF-8 flag, pax
// headers), and file names on disk are bytes. libarchive converts names
// through the process's locale, which fails for every non-ASCII name under
// the C locale that a program gets when nothing ever set one. Both extractors
// therefore read names as UTF-8 whatever the locale.

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <optional>
#include <string>

namespace korvel_openclaw_runtime::archive_names {

// Makes the calling thread's locale UTF-8 (C.UTF-8) for as long as it lives,
// so that libarchive's name conversions are UTF-8 to UTF-8 and never lose a
// character. Only this thread is affected; where the system has no such locale,
// nothing changes.
class Utf8ThreadLocale {
 public:
  Utf8ThreadLocale() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    if (utf8_ != static_cast<locale_t>(0)) previous_ = ::uselocale(utf8_);
  }
  Utf8ThreadLocale(const Utf8ThreadLocale&) = delete;
  Utf8ThreadLocale& operator=(const Utf8ThreadLocale&) = delete;
  ~Utf8ThreadLocale() {
    if (utf8_ == static_cast<locale_t>(0)) return;
    ::uselocale(previous_);
    ::freelocale(utf8_);
  }

 private:
  locale_t utf8_;
  locale_t previous_ = static_cast<locale_t>(0);
};

// Names without zip's UTF-8 flag are read as UTF-8 too, rather than in the
// locale's charset. Returns what libarchive answered (a reader without the zip
// format ignores the option).
inline int read_names_as_utf8(archive* reader) {
  return archive_read_set_format_option(reader, "zip", "hdrcharset", "UTF-8");
}

// The entry's name as UTF-8 bytes, falling back to the raw name; none when
// the entry has no name at all.
inline std::optional<std::string> pathname(archive_entry* entry) {
  if (const char* utf8 = archive_entry_pathname_utf8(entry)) return std::string(utf8);
  if (const char* raw = archive_entry_pathname(entry)) return std::string(raw);
  return std::nullopt;
}

inline std::optional<std::string> hardlink(archive_entry* entry) {
  if (const char* utf8 = archive_entry_hardlink_utf8(entry)) return std::string(utf8);
  if (const char* raw = archive_entry_hardlink(entry)) return std::string(raw);
  return std::nullopt;
}

inline std::optional<std::string> symlink(archive_entry* entry) {
  if (const char* utf8 = archive_entry_symlink_utf8(entry)) return std::string(utf8);
  if (const char* raw = archive_entry_symlink(entry)) return std::string(raw);
  return std::nullopt;
}

}  // namespace korvel_openclaw_runtime::archive_names
