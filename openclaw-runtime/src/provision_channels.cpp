/*
 * Fetches the signed-in user's messaging channels from the back end and maps channel platforms to
 * plugin manifest ids. sync_user_channels mirrors the agent sync. A blank JWT, or any send, status
 * or decode failure, yields a successful empty result, and only a failure to build the request is
 * returned as an error. Successful replies are logged with their channel count and platform list,
 * then returned unchanged.
 */
#include "korvel/openclaw_runtime/provision_channels.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "backend_fetch.hpp"
#include "korvel/common/log.hpp"
#include "korvel/common/text.hpp"

namespace korvel_openclaw_runtime::provision {

namespace {

namespace log = korvel_common::log;

std::string platforms_of(const MeChannelsResponse& reply) {
  std::string out;
  // Joins platform names with commas in reply order: feishu then wecom give "feishu,wecom", and no
  // channels give an empty string.
  for (const auto& channel : reply.channels) {
    if (!out.empty()) out += ',';
    out += channel.platform;
  }
  return out;
}

}  // namespace

error::Result<std::optional<MeChannelsResponse>> sync_user_channels(std::string_view jwt,
                                                                    std::string_view core_base_url,
                                                                    const std::optional<std::string>& enterprise_id,
                                                                    std::stop_token stop,
                                                                    std::chrono::milliseconds timeout) {
  // Unlike the agent sync, a blank JWT is skipped without a log line.
  if (korvel_common::text::trim_whitespace(jwt).empty()) return std::optional<MeChannelsResponse>();

  const std::string url = requests::me_channels_url(core_base_url);
  auto request = requests::start_backend_request(requests::BackendRequest{url, timeout, std::string(jwt), enterprise_id});
  if (!request) return std::unexpected(std::move(request.error()));

  auto outcome = backend_fetch::fetch(*request, std::move(stop), requests::kJsonReplyCap);
  // The visitor returns a plain optional, which becomes the success value of the Result, so fetch
  // failures never surface as errors.
  return std::visit(
      [&](auto&& result) -> std::optional<MeChannelsResponse> {
        using T = std::decay_t<decltype(result)>;
        if constexpr (std::is_same_v<T, backend_fetch::SendFailed>) {
          log::line("[channels_sync] GET " + url + " failed: " + result.error.text() + " — skip");
        } else if constexpr (std::is_same_v<T, backend_fetch::BadStatus>) {
          log::line("[channels_sync] GET " + url + " status=" + http::status_text(result.head.status) + " — skip");
        } else if constexpr (std::is_same_v<T, backend_fetch::BodyFailed>) {
          log::line("[channels_sync] decode response failed: " + result.error.text() + " — skip");
        } else if constexpr (std::is_same_v<T, backend_fetch::TooLarge>) {
          log::line("[channels_sync] decode response failed: " +
                    backend_fetch::too_large_text(requests::kJsonReplyCap) + " — skip");
        } else {
          auto reply = decode_me_channels(result.body);
          if (!reply) {
            log::line("[channels_sync] decode response failed: " + decode_failure(reply.error()).text() + " — skip");
            return std::nullopt;
          }
          log::line("[channels_sync] synced " + std::to_string(reply->channels.size()) + " channels (platforms: " +
                    platforms_of(*reply) + ")");
          return std::move(*reply);
        }
        return std::nullopt;
      },
      std::move(outcome));
}

// Only feishu and wecom have a plugin manifest id, and wecom's differs from its platform name; any
// other platform yields nullopt.
std::optional<std::string_view> channel_plugin_manifest_id(std::string_view platform) {
  if (platform == "feishu") return "feishu";
  if (platform == "wecom") return "wecom-openclaw-plugin";
  return std::nullopt;
}

}  // namespace korvel_openclaw_runtime::provision
