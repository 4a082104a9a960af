#include "korvel/openclaw_runtime/install.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "backend_fetch.hpp"
#include "korvel/common/files.hpp"
#include "korvel/common/json_record.hpp"
#include "korvel/common/text.hpp"
#include "korvel/openclaw_runtime/archive.hpp"
#include "korvel/openclaw_runtime/download.hpp"
#include "korvel/openclaw_runtime/http.hpp"
#include "korvel/openclaw_runtime/paths.hpp"
#include "korvel/openclaw_runtime/requests.hpp"

namespace korvel_openclaw_runtime::download {
namespace {

using error::ChainedError;
namespace files = korvel_common::files;

constexpr const char* kDevPathVariable = "KORVEL_OPENCLAW_DEV_PATH";

// ---- text helpers ---------------------------------------------------------------



// A text quoted and escaped the way JSON writes it, so that control bytes in
// a back-end value cannot garble an error line.
std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- steps ----------------------------------------------------------------------

std::optional<std::string> dev_path_variable() {
  const char* value = std::getenv(kDevPathVariable);
  if (value == nullptr || !korvel_common::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string developer_error(const std::string& value) {
  return "KORVEL_OPENCLAW_DEV_PATH=" + value +
         " 但找不到 upstream/openclaw/openclaw.mjs。\n"
         "请先在 korvel-openclaw 仓库跑:\n"
         "  git submodule update --init --recursive\n"
         "  bash scripts/apply-patches.sh\n"
         "  pnpm install && pnpm build:skills\n"
         "  cd upstream/openclaw && pnpm install";
}

bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<InstalledRuntime> developer_checkout(const std::optional<ProgressCallback>& progress) {
  for (const auto& root : collect_dev_candidates()) {
    if (!metadata_readable(root / "upstream" / "openclaw" / "openclaw.mjs")) continue;
    emit(progress, "done", 1, 1, "dev 模式:使用 " + root.string() + "(跳过下载)");
    return InstalledRuntime{root, "dev"};
  }
  return std::nullopt;
}

// The marker of a finished install; nothing when it cannot be read as text.
// Only a regular file counts: a FIFO in its place would block every start.
std::optional<std::string> read_marker(const fs::path& install_dir) {
  auto bytes = files::read_regular_file(install_dir / ".sha256");
  if (!bytes || !korvel_common::text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// The archive and the validator its download kept beside it.
void remove_archive(const fs::path& archive) {
  std::error_code ignored;
  fs::remove(archive, ignored);
  fs::remove(validator_path(archive), ignored);
}

void remove_install_dir(const fs::path& install_dir) {
  std::error_code ignored;
  fs::remove_all(install_dir, ignored);
}

// The reuse step: the finished install of this version, when its marker says
// it came from the archive the manifest names. A stale or unmarked directory
// is removed so that the install starts clean.
std::optional<InstalledRuntime> reusable_install(const RemoteManifest& manifest, const fs::path& install_dir,
                                                 const std::optional<ProgressCallback>& progress) {
  std::error_code ec;
  if (!fs::exists(install_dir, ec)) return std::nullopt;
  auto marker = read_marker(install_dir);
  if (!marker) {
    remove_install_dir(install_dir);
    return std::nullopt;
  }
  if (!manifest.sha256) {
    emit(progress, "done", 1, 1, std::string("已命中本地缓存(manifest 无 sha 校验)"));
    return InstalledRuntime{install_dir, manifest.version};
  }
  if (korvel_common::text::trim_whitespace(*marker) != *manifest.sha256) {
    remove_install_dir(install_dir);
    return std::nullopt;
  }
  emit(progress, "done", 1, 1, std::string("已命中本地缓存"));
  return InstalledRuntime{install_dir, manifest.version};
}

Result<InstalledRuntime> install_from_manifest(const RemoteManifest& manifest,
                                               const std::optional<ProgressCallback>& progress,
                                               std::stop_token stop) {
  auto root = paths::openclaw_install_root();
  if (!root) return std::unexpected(ChainedError(std::move(root.error())));
  if (auto r = files::create_dirs(*root); !r) {
    return std::unexpected(ChainedError(std::move(r.error())).context("create install root"));
  }
  const fs::path install_dir = *root / manifest.version;
  if (auto reused = reusable_install(manifest, install_dir, progress)) return std::move(*reused);

  const fs::path archive = *root / ("openclaw-" + manifest.version + "-tmp." + manifest.archive_type);
  if (auto r = download_to(manifest, archive, progress, stop); !r) return std::unexpected(std::move(r.error()));

  if (manifest.sha256) {
    emit(progress, "verifying", 0, 1, std::string("校验 sha256"));
    if (auto r = verify_archive(archive, *manifest.sha256); !r) return std::unexpected(std::move(r.error()));
  }

  emit(progress, "extracting", 0, 1, std::string("解压"));
  if (auto r = files::create_dirs(install_dir); !r) {
    return std::unexpected(ChainedError(std::move(r.error())).context("create install dir"));
  }
  if (auto r = extract_archive(archive, install_dir, manifest.archive_type); !r) {
    // An archive that fails to unpack is damaged: kept, it would look
    // complete to every later start, which would then fail without asking
    // the back end again. One of a type we cannot unpack is not damaged.
    if (is_supported_archive_type(manifest.archive_type)) remove_archive(archive);
    return std::unexpected(std::move(r.error()));
  }

  // The marker goes last: a directory without it is never taken as finished.
  // It replaces whatever the archive may have put under that name.
  if (manifest.sha256) (void)files::replace_whole(install_dir / ".sha256", *manifest.sha256);
  remove_archive(archive);
  emit(progress, "done", 1, 1, std::nullopt);
  return InstalledRuntime{install_dir, manifest.version};
}

}  // namespace

std::vector<fs::path> collect_dev_candidates() {
  auto value = dev_path_variable();
  if (!value) return {};
  return {fs::path(*value)};
}

std::optional<std::pair<fs::path, std::string>> latest_installed_runtime() {
  auto home = paths::korvel_home();
  if (!home) return std::nullopt;
  const fs::path root = *home / "openclaw";
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return std::nullopt;

  std::optional<fs::path> best;
  struct timespec best_time {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    std::error_code entry_ec;
    if (!fs::is_directory(entry, entry_ec) || !metadata_readable(entry / "openclaw.mjs")) continue;
    struct stat st {};
    struct timespec when {};
    if (::lstat(entry.c_str(), &st) == 0) when = st.st_mtim;
    const bool later = !best || when.tv_sec > best_time.tv_sec ||
                       (when.tv_sec == best_time.tv_sec && when.tv_nsec > best_time.tv_nsec);
    if (later) {
      best = entry;
      best_time = when;
    }
  }
  if (!best) return std::nullopt;
  return std::make_pair(*best, korvel_common::text::lossy_utf8(best->filename().native()));
}

std::optional<std::string> manifest_name_problem(const RemoteManifest& manifest) {
  const std::string& version = manifest.version;
  if (version.empty() || version == "." || version == ".." || version.find('/') != std::string::npos ||
      version.find('\0') != std::string::npos) {
    return "manifest version " + quoted(version) + " cannot name an install directory";
  }
  const std::string& type = manifest.archive_type;
  if (type.find('/') != std::string::npos || type.find('\0') != std::string::npos) {
    return "manifest archiveType " + quoted(type) + " cannot be part of a file name";
  }
  return std::nullopt;
}

Result<RemoteManifest> fetch_manifest(std::string_view jwt, std::string_view core_base_url,
                                      std::stop_token stop) {
  // No time-out and no enterprise scoping: the manifest request is bounded
  // only by the start's own limit.
  auto request = requests::start_backend_request(
      {requests::runtime_manifest_url(core_base_url), std::nullopt, std::string(jwt), std::nullopt});
  if (!request) return std::unexpected(std::move(request.error()));
  request->query("compat", std::string(kManifestCompat));

  // Streamed rather than sent whole, to tell a request that failed from a
  // body that could not be read, and to refuse a reply too large to be a
  // manifest while it arrives (nothing else bounds it: no time-out applies).
  std::optional<http::ResponseHead> head;
  std::string body;
  bool too_large = false;
  auto sent = request->send_streaming(
      stop,
      [&](const http::ResponseHead& h) {
        head = h;
        auto announced = h.content_length();
        too_large = h.is_success() && announced && *announced > requests::kJsonReplyCap;
        return !too_large;
      },
      [&](std::string_view chunk) {
        if (body.size() + chunk.size() > requests::kJsonReplyCap) {
          // An error reply this large is shown without its body.
          too_large = head->is_success();
          return false;
        }
        body.append(chunk);
        return true;
      });
  if (too_large) {
    return std::unexpected(ChainedError::msg(backend_fetch::too_large_text(requests::kJsonReplyCap))
                               .context("parse manifest"));
  }
  if (!sent && !head) return std::unexpected(ChainedError(std::move(sent.error())).context("manifest GET failed"));
  if (!head->is_success()) {
    if (!sent) body.clear();  // an unreadable body counts as empty
    http::Response response{*head, std::move(body)};
    return std::unexpected(
        ChainedError::msg("manifest GET → " + http::status_text(head->status) + ": " + response.text()));
  }
  if (!sent) return std::unexpected(ChainedError(std::move(sent.error())).context("parse manifest"));

  auto manifest = decode_manifest(body);
  if (!manifest) return std::unexpected(ChainedError(std::move(manifest.error())).context("parse manifest"));
  if (auto problem = manifest_name_problem(*manifest)) {
    return std::unexpected(ChainedError::msg(std::move(*problem)).context("parse manifest"));
  }
  return std::move(*manifest);
}

Result<InstalledRuntime> ensure_installed_impl(std::string_view jwt, std::string_view core_base_url,
                                               const std::optional<ProgressCallback>& progress,
                                               std::stop_token stop) {
  if (auto dev = developer_checkout(progress)) return std::move(*dev);
  if (auto value = dev_path_variable()) return std::unexpected(ChainedError::msg(developer_error(*value)));

  emit(progress, "manifest", 0, 0, std::string("拉取 openclaw runtime manifest"));
  auto manifest = fetch_manifest(jwt, core_base_url, stop);
  if (!manifest) {
    // An abandoned start ends here; only a back end that could not answer
    // makes us settle for what is installed.
    if (stop.stop_requested()) return std::unexpected(std::move(manifest.error()));
    if (auto installed = latest_installed_runtime()) {
      emit(progress, "done", 1, 1, "manifest 不可达,回退已安装版本 " + installed->second + "(自愈)");
      return InstalledRuntime{std::move(installed->first), std::move(installed->second)};
    }
    return std::unexpected(std::move(manifest.error()));
  }
  return install_from_manifest(*manifest, progress, stop);
}

}  // namespace korvel_openclaw_runtime::download
