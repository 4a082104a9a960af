#pragma once

// The rules every request to the product back end follows: URLs under the core
// base URL, the Bearer JWT, enterprise scoping, time-outs and the success rule.
// Each caller decides what a failure means for it and logs it; nothing here logs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/openclaw_runtime/error.hpp"
#include "korvel/openclaw_runtime/http.hpp"

namespace korvel_openclaw_runtime::requests {

// Total time limits of the requests that have one (the runtime manifest and
// archive have none).
inline constexpr std::chrono::milliseconds kDefaultModelTimeout{5'000};
inline constexpr std::chrono::milliseconds kUserRequestTimeout{10'000};  // agents, channels, skills manifest
inline constexpr std::chrono::milliseconds kSkillArchiveTimeout{60'000};

// The most a JSON reply of the back end may hold (manifest, agents, channels,
// skills manifest, default model). Far above any real reply; it bounds the
// memory a reply takes and the time its parse runs, which no time-out does.
inline constexpr std::uint64_t kJsonReplyCap = 16 * 1024 * 1024;

// The core base URL with every trailing "/" removed; nothing else changes.
std::string per_user_base(std::string_view core_base_url);

// The per-user base followed by "/api/v1" unless it already ends with exactly
// "/api/v1" (case-sensitive).
std::string core_api_base(std::string_view core_base_url);

// The URLs of the back-end requests.
std::string runtime_manifest_url(std::string_view core_base_url);  // query pair "compat" added by the caller
std::string default_model_url(std::string_view core_base_url);
std::string me_agents_url(std::string_view core_base_url);
std::string me_channels_url(std::string_view core_base_url);
std::string me_skills_manifest_url(std::string_view core_base_url);
// The archive URL unchanged when it begins with "http", else the per-user base
// immediately followed by it.
std::string skill_archive_url(std::string_view core_base_url, std::string_view archive_url);

// Whether an enterprise id scopes a request: given and not empty once Unicode
// white space is removed at both ends.
bool scopes_request(const std::optional<std::string>& enterprise_id);

// Adds "X-Enterprise-Id" with the id's bytes unchanged. A byte in 0x00-0x08,
// 0x0A-0x1F or 0x7F marks the request failed with the client's builder error
// instead (nothing will be sent); tab, blank and bytes 0x80-0xFF are sent as
// they are. A request that already failed is returned unchanged.
http::Request& with_enterprise_id_header(http::Request& request, std::string_view enterprise_id);

// Enterprise scoping: when scopes_request(id), the query pair "enterpriseId"
// with the id unchanged, then with_enterprise_id_header; otherwise nothing.
http::Request& scope_to_enterprise(http::Request& request, const std::optional<std::string>& enterprise_id);

// What a request needs beyond its URL.
struct BackendRequest {
  std::string url;
  std::optional<std::chrono::milliseconds> timeout;  // none: a client without time-out
  std::optional<std::string> jwt;                    // none: no Authorization header
  std::optional<std::string> enterprise_id;          // scoping (only for the requests that are scoped)
};

// Builds the client with the request's time-out and starts the GET with the
// Authorization header and the enterprise scoping. A client that cannot be
// built fails with the context "build local http client". The request is not
// sent; a builder failure (a control byte in the enterprise id, say) is
// reported by its send.
error::Result<http::Request> start_backend_request(const BackendRequest& spec);

// The success rule: a status from 200 to 299.
constexpr bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace korvel_openclaw_runtime::requests
