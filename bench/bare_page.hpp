#pragma once

#include <cstddef>

// The page files of the bare web-view program, embedded at build time.
namespace bare_page {

struct File {
  const char* path;  // "/index.html"
  const char* content_type;
  const unsigned char* bytes;
  std::size_t size;
};

extern const File kFiles[];
extern const std::size_t kFileCount;

}  // namespace bare_page
