/*
 * Brings the skills home in line with the back end's manifest of store skills for the JWT's user.
 * sync_user_skills fetches the manifest, then install_pass installs each store skill whose marker
 * hash differs, then prune_pass removes store-marked directories the manifest no longer lists. A
 * shared Counters tallies the work for one summary log line. Fetch failures and a stop request end
 * the sync quietly with success; only request setup and an unreadable skills home surface as
 * errors.
 */
#include <system_error>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "backend_fetch.hpp"
#include "korvel/common/log.hpp"
#include "korvel/common/text.hpp"
#include "korvel/openclaw_runtime/install_skill.hpp"
#include "korvel/openclaw_runtime/provision.hpp"

namespace korvel_openclaw_runtime::install {

namespace {

using korvel_common::IoError;
namespace log = korvel_common::log;

// Tallies for the closing log line: manifest entries of every origin, successful installs, and
// directories actually removed.
struct Counters {
  std::size_t manifest = 0;
  std::size_t installed = 0;
  std::size_t pruned = 0;
};

bool is_store(const std::string& origin) { return origin == kStoreOrigin; }

// The manifest, or none after its one log line.
std::optional<std::vector<SkillManifestEntry>> fetch_manifest(const http::Request& request, const std::string& url,
                                                              std::stop_token stop) {
  // The reply body is capped at kJsonReplyCap. Each failure alternative logs one line and yields
  // nullopt, and the last branch decodes the body as a list of manifest entries.
  auto outcome = backend_fetch::fetch(request, std::move(stop), requests::kJsonReplyCap);
  return std::visit(
      [&](auto&& result) -> std::optional<std::vector<SkillManifestEntry>> {
        using T = std::decay_t<decltype(result)>;
        if constexpr (std::is_same_v<T, backend_fetch::SendFailed>) {
          log::line("[skill_sync] GET " + url + " failed: " + result.error.text() + " — skip");
        } else if constexpr (std::is_same_v<T, backend_fetch::BadStatus>) {
          log::line("[skill_sync] GET " + url + " status=" + http::status_text(result.head.status) + " — skip");
        } else if constexpr (std::is_same_v<T, backend_fetch::BodyFailed>) {
          log::line("[skill_sync] decode manifest failed: " + result.error.text() + " — skip");
        } else if constexpr (std::is_same_v<T, backend_fetch::TooLarge>) {
          log::line("[skill_sync] decode manifest failed: " + backend_fetch::too_large_text(requests::kJsonReplyCap) +
                    " — skip");
        } else {
          auto entries = korvel_common::json_record::decode<std::vector<SkillManifestEntry>>(result.body);
          if (!entries) {
            log::line("[skill_sync] decode manifest failed: " + provision::decode_failure(entries.error()).text() +
                      " — skip");
            return std::nullopt;
          }
          return std::move(*entries);
        }
        return std::nullopt;
      },
      std::move(outcome));
}

// Compares the stored hash with the manifest hash without regard to ASCII case, so "AB12" matches
// "ab12". A missing marker or a different length means the skill is installed again.
bool marker_is_current(const fs::path& skill_dir, const std::string& sha256) {
  auto marker = read_marker(skill_dir);
  if (!marker) return false;
  if (marker->sha256.size() != sha256.size()) return false;
  for (std::size_t i = 0; i < sha256.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(marker->sha256[i]) != lower(sha256[i])) return false;
  }
  return true;
}

// Returns false when the start was abandoned in the middle.
bool install_pass(const std::vector<SkillManifestEntry>& manifest, std::string_view jwt,
                  std::string_view core_base_url, const std::optional<std::string>& enterprise_id,
                  const fs::path& skills_home, const std::stop_token& stop, Counters& counters) {
  for (const auto& entry : manifest) {
    if (!is_store(entry.origin)) continue;
    // Nothing is read under a slug that could name another place than a
    // directory of the skills home; the install refuses it and says why.
    if (is_valid_slug(entry.slug) && marker_is_current(skills_home / entry.slug, entry.sha256)) continue;
    // Stop is checked before each install and again after a failed one, so a failure caused by the
    // stop is not logged as an install error.
    if (stop.stop_requested()) return false;
    auto installed = install_skill(skills_home, entry.slug, entry.sha256, entry.archive_url, jwt, core_base_url,
                                   enterprise_id, stop);
    if (installed) {
      ++counters.installed;
    } else {
      if (stop.stop_requested()) return false;
      // Other failures are logged and the pass moves to the next entry; only successes raise the
      // installed count.
      log::line("[skill_sync] install " + entry.slug + " failed: " + installed.error().plain());
    }
  }
  return true;
}

// Removes the store-marked directories whose marker names a slug the manifest
// no longer lists as a store skill. Anything without such a marker stays.
Result<void> prune_pass(const std::vector<SkillManifestEntry>& manifest, const fs::path& skills_home,
                        Counters& counters) {
  // Slugs to keep come from store entries whether or not their install succeeded, so a failed
  // update leaves the old directory in place.
  std::unordered_set<std::string> keep;
  for (const auto& entry : manifest) {
    if (is_store(entry.origin)) keep.insert(entry.slug);
  }

  std::error_code ec;
  auto home_status = fs::status(skills_home, ec);
  if (ec || !fs::exists(home_status)) return {};  // nothing to prune (for example, never created)

  fs::directory_iterator it(skills_home, ec);
  if (ec) return std::unexpected(ChainedError(IoError::from_error_code(ec)).context("read skills_home"));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while advancing ends the pass early but still reports success.
    if (ec) break;
    const fs::path path = it->path();
    std::error_code kind_ec;
    // Non-directories, and entries whose kind cannot be read, are never removed.
    if (!fs::is_directory(path, kind_ec) || kind_ec) continue;
    auto marker = read_marker(path);
    if (!marker || !is_store(marker->origin) || keep.contains(marker->slug)) continue;
    // remove_all takes a symbolic link itself away, never what it points at.
    std::error_code remove_ec;
    fs::remove_all(path, remove_ec);
    // A failed removal is skipped silently and not counted.
    if (!remove_ec) ++counters.pruned;
  }
  return {};
}

}  // namespace

Result<void> sync_user_skills(std::string_view jwt, std::string_view core_base_url,
                              const std::optional<std::string>& enterprise_id, const fs::path& skills_home,
                              std::stop_token stop, std::chrono::milliseconds manifest_timeout) {
  // A blank or whitespace-only JWT skips the whole sync with success.
  if (korvel_common::text::trim_whitespace(jwt).empty()) return {};

  const std::string url = requests::me_skills_manifest_url(core_base_url);
  auto request =
      requests::start_backend_request(requests::BackendRequest{url, manifest_timeout, std::string(jwt), enterprise_id});
  if (!request) return std::unexpected(std::move(request.error()));

  auto manifest = fetch_manifest(*request, url, stop);
  // The fetch failure was already logged; the sync ends with success and runs no install or prune.
  if (!manifest) return {};

  Counters counters;
  counters.manifest = manifest->size();
  // An abandoned install pass also skips pruning and the summary line, so a stopped start removes
  // nothing.
  if (!install_pass(*manifest, jwt, core_base_url, enterprise_id, skills_home, stop, counters)) return {};
  // Only an unreadable skills home becomes an error here.
  if (auto pruned = prune_pass(*manifest, skills_home, counters); !pruned) return pruned;

  log::line("[skill_sync] manifest=" + std::to_string(counters.manifest) +
            " installed=" + std::to_string(counters.installed) + " pruned=" + std::to_string(counters.pruned));
  return {};
}

}  // namespace korvel_openclaw_runtime::install
