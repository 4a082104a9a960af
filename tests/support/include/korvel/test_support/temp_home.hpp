#pragma once

// Temporary directories and environment changes that undo themselves.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace korvel_test_support {

namespace fs = std::filesystem;

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on
// destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "korvel-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }
  [[nodiscard]] fs::path operator/(const fs::path& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// Sets (or, with no value, unsets) one environment variable and restores the
// previous state on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Makes `dir` the process's working directory and goes back to the previous
// one on destruction: a test that left the process in a temporary directory
// would leave the later tests of the process in a directory that is gone.
class ScopedCurrentPath {
 public:
  explicit ScopedCurrentPath(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCurrentPath() {
    std::error_code ignored;
    fs::current_path(previous_, ignored);
  }
  ScopedCurrentPath(const ScopedCurrentPath&) = delete;
  ScopedCurrentPath& operator=(const ScopedCurrentPath&) = delete;

 private:
  fs::path previous_;
};

// A temporary home directory: HOME points at it while the object lives.
class TempHome {
 public:
  TempHome();
  [[nodiscard]] const fs::path& path() const { return dir_.path(); }
  // <home>/.korvel and <home>/.korvel/runtime (not created).
  [[nodiscard]] fs::path korvel_home() const { return path() / ".korvel"; }
  [[nodiscard]] fs::path runtime_dir() const { return korvel_home() / "runtime"; }

 private:
  TempDir dir_;
  ScopedEnv home_;
};

// Writes a whole file (parents created); throws on failure.
void write_file(const fs::path& file, const std::string& bytes);
// Reads a whole file; throws on failure.
std::string read_file(const fs::path& file);

}  // namespace korvel_test_support
