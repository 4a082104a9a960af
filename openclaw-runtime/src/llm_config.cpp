/*
 * Asks the core back end for the enterprise's default LLM and turns the reply into a provider and
 * model pair, or into nothing. fetch_enterprise_default_llm builds the URL with
 * requests::default_model_url and sends a bearer-authenticated GET through a no-proxy client. It
 * then hands the outcome variant of backend_fetch::fetch to a visitor. Each failure kind is logged
 * once and yields std::nullopt, so callers only learn that no default is available. The success
 * branch parses JSON and defers to pick_default for the shape check.
 */
#include "korvel/openclaw_runtime/llm_config.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "backend_fetch.hpp"
#include "korvel/common/json_record.hpp"
#include "korvel/common/log.hpp"
#include "korvel/openclaw_runtime/http.hpp"
#include "korvel/openclaw_runtime/provision.hpp"

namespace korvel_openclaw_runtime::llm_config {

namespace {

namespace log = korvel_common::log;

// Both keys must be JSON strings; anything else means no default, silently.
std::optional<EnterpriseDefaultLlm> pick_default(const korvel_common::json_record::Json& value) {
  // A top-level array or scalar, such as a bare string, yields no default.
  if (!value.is_object()) return std::nullopt;
  auto provider = value.find("provider");
  auto model = value.find("model");
  if (provider == value.end() || model == value.end() || !provider->is_string() || !model->is_string()) {
    return std::nullopt;
  }
  return EnterpriseDefaultLlm{provider->get<std::string>(), model->get<std::string>()};
}

}  // namespace

std::optional<EnterpriseDefaultLlm> fetch_enterprise_default_llm(std::string_view core_base_url, std::string_view jwt,
                                                                 std::stop_token stop,
                                                                 std::chrono::milliseconds timeout) {
  const std::string url = requests::default_model_url(core_base_url);
  // The client is built on every call with the caller's timeout; if it cannot be built, the call
  // ends before any request exists.
  auto client = http::no_proxy_client_with_timeout(timeout);
  if (!client) {
    log::line("[openclaw] build http client failed: " + client.error().text() + " (用上游 fallback)");
    return std::nullopt;
  }
  http::Request request = client->get(url);
  request.bearer_auth(jwt);

  // The body is read only up to kJsonReplyCap bytes; a longer reply takes the TooLarge branch.
  auto outcome = backend_fetch::fetch(request, std::move(stop), requests::kJsonReplyCap);
  return std::visit(
      [&](auto&& result) -> std::optional<EnterpriseDefaultLlm> {
        using T = std::decay_t<decltype(result)>;
        if constexpr (std::is_same_v<T, backend_fetch::SendFailed>) {
          log::line("[openclaw] fetch enterprise default LLM failed: " + result.error.text() + " (用上游 fallback)");
        } else if constexpr (std::is_same_v<T, backend_fetch::BadStatus>) {
          log::line("[openclaw] enterprise default LLM endpoint " + http::status_text(result.head.status) +
                    " (用上游 fallback)");
        } else if constexpr (std::is_same_v<T, backend_fetch::BodyFailed>) {
          log::line("[openclaw] parse default LLM response failed: " + result.error.text());
        } else if constexpr (std::is_same_v<T, backend_fetch::TooLarge>) {
          log::line("[openclaw] parse default LLM response failed: " +
                    backend_fetch::too_large_text(requests::kJsonReplyCap));
        } else {
          auto document = korvel_common::json_record::parse(result.body);
          if (!document) {
            log::line("[openclaw] parse default LLM response failed: " +
                      provision::decode_failure(document.error()).text());
            return std::nullopt;
          }
          // Well-formed JSON of the wrong shape returns nullopt here with no log line, unlike
          // every other failure path.
          auto picked = pick_default(document->root());
          if (picked) log::line("[openclaw] enterprise default LLM = " + picked->provider + "/" + picked->model);
          return picked;
        }
        // Only the four failure branches reach this point, each after its one log line.
        return std::nullopt;
      },
      std::move(outcome));
}

}  // namespace korvel_openclaw_runtime::llm_config
