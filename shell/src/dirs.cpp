/*
 * Resolves well-known directories by XDG conventions on Linux. An environment variable counts only
 * when it holds an absolute path; otherwise a fixed path under the home directory is used. User
 * directories such as Downloads are looked up by key in user-dirs.dirs inside the config
 * directory. Application-scoped kinds append the application identifier to their base and fail
 * without one. The numeric overload checks the range before casting to BaseDirectory.
 */
#include "korvel/shell/dirs.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "korvel/common/home.hpp"

namespace korvel_shell::dirs {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> env_dir(const char* name) {
  const char* v = std::getenv(name);
  // An empty or relative value is ignored, so the caller falls back to its default.
  if (v == nullptr || *v == '\0' || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

Result<fs::path> home() {
  auto h = korvel_common::home_directory();
  if (!h) return fail("home dir not found");
  return *h;
}

Result<fs::path> xdg(const char* var, const char* fallback) {
  if (auto d = env_dir(var)) return *d;
  auto h = home();
  if (!h) return std::unexpected(h.error());
  return *h / fallback;
}

// XDG user directories ("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"" lines).
Result<fs::path> user_dir(std::string_view key) {
  auto h = home();
  if (!h) return std::unexpected(h.error());
  // user-dirs.dirs lives in the config directory, so XDG_CONFIG_HOME applies here as well.
  auto config = xdg("XDG_CONFIG_HOME", ".config");
  if (!config) return std::unexpected(config.error());
  // If the file is missing, the stream fails, the loop never runs, and the "unknown path" error is
  // returned.
  std::ifstream in(*config / "user-dirs.dirs");
  std::string line;
  std::string prefix = "XDG_" + std::string(key) + "_DIR=";
  while (std::getline(in, line)) {
    if (!line.starts_with(prefix)) continue;
    std::string value = line.substr(prefix.size());
    // Surrounding double quotes are stripped before the value is read.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // $HOME is expanded by plain text concatenation. With home /home/u, "$HOME/Downloads" becomes
    // /home/u/Downloads.
    if (value.starts_with("$HOME")) return fs::path(h->string() + value.substr(5));
    // Values in any other form are skipped, and the search goes on to later lines.
    if (!value.empty() && value[0] == '/') return fs::path(value);
  }
  return fail("unknown path: the desktop names no " + std::string(key) + " directory");
}

}  // namespace

Result<fs::path> resolve(BaseDirectory kind, std::string_view identifier) {
  auto app = [&](Result<fs::path> base) -> Result<fs::path> {
    if (!base) return base;
    // Only the application-scoped kinds need an identifier; the base error, if any, is passed on
    // first.
    if (identifier.empty()) return fail("unknown path: the application has no identifier");
    return *base / std::string(identifier);
  };
  switch (kind) {
    case BaseDirectory::Audio: return user_dir("MUSIC");
    case BaseDirectory::Cache: return xdg("XDG_CACHE_HOME", ".cache");
    case BaseDirectory::Config: return xdg("XDG_CONFIG_HOME", ".config");
    case BaseDirectory::Data:
    case BaseDirectory::LocalData: return xdg("XDG_DATA_HOME", ".local/share");
    case BaseDirectory::Document: return user_dir("DOCUMENTS");
    case BaseDirectory::Download: return user_dir("DOWNLOAD");
    case BaseDirectory::Picture: return user_dir("PICTURES");
    case BaseDirectory::Public: return user_dir("PUBLICSHARE");
    case BaseDirectory::Video: return user_dir("VIDEOS");
    case BaseDirectory::Resource: {
      std::error_code ec;
      // On Linux, /proc/self/exe links to the running executable, so resources are taken from its
      // directory.
      fs::path exe = fs::read_symlink("/proc/self/exe", ec);
      if (ec) return fail("unknown path: " + ec.message());
      return exe.parent_path();
    }
    case BaseDirectory::Temp:
      if (auto d = env_dir("TMPDIR")) return *d;
      return fs::path("/tmp");
    case BaseDirectory::AppConfig: return app(xdg("XDG_CONFIG_HOME", ".config"));
    case BaseDirectory::AppData:
    case BaseDirectory::AppLocalData: return app(xdg("XDG_DATA_HOME", ".local/share"));
    case BaseDirectory::AppCache: return app(xdg("XDG_CACHE_HOME", ".cache"));
    case BaseDirectory::AppLog: {
      // Example: with XDG_DATA_HOME unset, home /home/u and identifier app.id, the result is
      // /home/u/.local/share/app.id/logs.
      auto d = app(xdg("XDG_DATA_HOME", ".local/share"));
      if (!d) return d;
      return *d / "logs";
    }
    case BaseDirectory::Desktop: return user_dir("DESKTOP");
    case BaseDirectory::Executable: {
      if (auto d = env_dir("XDG_BIN_HOME")) return *d;
      return xdg("XDG_DATA_HOME_UNUSED", ".local/bin");
    }
    case BaseDirectory::Font: {
      auto d = xdg("XDG_DATA_HOME", ".local/share");
      if (!d) return d;
      return *d / "fonts";
    }
    case BaseDirectory::Home: return home();
    case BaseDirectory::Runtime:
      if (auto d = env_dir("XDG_RUNTIME_DIR")) return *d;
      // There is no home-based fallback for the runtime directory.
      return fail("unknown path: XDG_RUNTIME_DIR is not set");
    case BaseDirectory::Template: return user_dir("TEMPLATES");
  }
  return fail("unknown base directory");
}

Result<fs::path> resolve(std::uint64_t kind, std::string_view identifier) {
  // Zero and any value above Template are rejected before the cast, so the switch only sees listed
  // kinds.
  if (kind < 1 || kind > static_cast<std::uint64_t>(BaseDirectory::Template)) {
    return fail("unknown base directory " + std::to_string(kind));
  }
  return resolve(static_cast<BaseDirectory>(kind), identifier);
}

}  // namespace korvel_shell::dirs
