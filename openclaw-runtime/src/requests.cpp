/*
 * Derives back-end URLs from a core base URL. Platform endpoints go through core_api_base, which
 * ensures a single /api/v1 suffix. The per-user me endpoints append the full /api/v1/openclaw/me
 * path to the base with only its trailing slashes removed.
 */
#include "korvel/openclaw_runtime/requests.hpp"

#include <utility>

#include "korvel/common/text.hpp"

namespace korvel_openclaw_runtime::requests {

namespace {

constexpr std::string_view kApiSuffix = "/api/v1";
constexpr std::string_view kMePath = "/api/v1/openclaw/me";

}  // namespace

std::string per_user_base(std::string_view core_base_url) {
  while (!core_base_url.empty() && core_base_url.back() == '/') core_base_url.remove_suffix(1);
  return std::string(core_base_url);
}

std::string core_api_base(std::string_view core_base_url) {
  std::string base = per_user_base(core_base_url);
  // A base of host/api/v1/ is returned as host/api/v1, while a bare host gains /api/v1.
  if (base.size() >= kApiSuffix.size() && std::string_view(base).substr(base.size() - kApiSuffix.size()) == kApiSuffix) {
    return base;
  }
  return base + std::string(kApiSuffix);
}

std::string runtime_manifest_url(std::string_view core_base_url) {
  return core_api_base(core_base_url) + "/platform/openclaw-runtime/mac_intel/manifest";
}

std::string default_model_url(std::string_view core_base_url) {
  return core_api_base(core_base_url) + "/platform/openclaw/llm-config/default";
}

std::string me_agents_url(std::string_view core_base_url) {
  return per_user_base(core_base_url) + std::string(kMePath) + "/agents";
}

std::string me_channels_url(std::string_view core_base_url) {
  return per_user_base(core_base_url) + std::string(kMePath) + "/channels";
}

std::string me_skills_manifest_url(std::string_view core_base_url) {
  return per_user_base(core_base_url) + std::string(kMePath) + "/skills/manifest";
}

std::string skill_archive_url(std::string_view core_base_url, std::string_view archive_url) {
  // Any value starting with http, including https, is taken as absolute; otherwise it is appended
  // to the trimmed base, so /a.tgz on host/ gives host/a.tgz.
  if (archive_url.substr(0, 4) == "http") return std::string(archive_url);
  return per_user_base(core_base_url) + std::string(archive_url);
}

bool scopes_request(const std::optional<std::string>& enterprise_id) {
  // A missing id, or one made only of whitespace, leaves the request unscoped.
  return enterprise_id && !korvel_common::text::trim_whitespace(*enterprise_id).empty();
}

}  // namespace korvel_openclaw_runtime::requests
