/*
 * Gives tests a private temporary directory, temporary environment variables and whole-file
 * helpers. TempDir makes a unique directory under TMPDIR, or under /tmp, and on destruction
 * restores owner permissions throughout the tree before removing it, without ever throwing.
 * ScopedEnv sets or unsets one variable and on destruction puts back the value it found, or unsets
 * the variable if there was none. TempHome joins the two, pointing HOME at a fresh directory while
 * it lives. write_file and read_file move whole files as bytes and throw on failure.
 */
#include "korvel/test_support/temp_home.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace korvel_test_support {

TempDir::TempDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so afterwards pattern holds the path it created.
  if (!::mkdtemp(pattern.data())) {
    throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    // Symlinks are skipped because is_directory follows them, and a link that points outside the
    // tree would otherwise have its target's permissions changed.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  // The iterator never yields path_ itself, so the root gets its permissions here.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before setenv can change it; previous_ stays empty when the variable
  // was unset, so the destructor unsets it instead of setting an empty string.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

TempHome::TempHome() : dir_("korvel-home-"), home_("HOME", dir_.path().string()) {}

void write_file(const fs::path& file, const std::string& bytes) {
  // Missing parent directories are created; a bare file name has no parent and skips this step.
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + file.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // This second check catches a write that fails after the open succeeded.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace korvel_test_support
