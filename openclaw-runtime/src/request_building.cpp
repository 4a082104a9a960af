/*
 * Builds authenticated GET requests for the core back end, optionally scoped to an enterprise by
 * both a query parameter and an X-Enterprise-Id header. start_backend_request creates the client
 * and adds bearer auth, then calls scope_to_enterprise, which leaves header validation to
 * with_enterprise_id_header.
 */
#include <utility>

#include "korvel/openclaw_runtime/requests.hpp"

namespace korvel_openclaw_runtime::requests {

namespace {

// Tab (0x09) is the only byte below 0x20 allowed; bytes of 0x80 and above pass.
bool is_control_byte(unsigned char c) { return (c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F; }

}  // namespace

http::Request& with_enterprise_id_header(http::Request& request, std::string_view enterprise_id) {
  // A request already in a failed state is returned untouched, so its first failure is kept.
  if (request.failed()) return request;
  for (char c : enterprise_id) {
    if (is_control_byte(static_cast<unsigned char>(c))) {
      // The value never appears in the error: it is the caller's data.
      return request.fail(http::HttpError{http::HttpError::Kind::Builder,
                                          "builder error: invalid header value for `X-Enterprise-Id`", std::nullopt});
    }
  }
  return request.header("X-Enterprise-Id", std::string(enterprise_id));
}

http::Request& scope_to_enterprise(http::Request& request, const std::optional<std::string>& enterprise_id) {
  if (!scopes_request(enterprise_id)) return request;
  // The query parameter is added before the header check, and the untrimmed id is used for both.
  request.query("enterpriseId", *enterprise_id);
  return with_enterprise_id_header(request, *enterprise_id);
}

error::Result<http::Request> start_backend_request(const BackendRequest& spec) {
  auto client = spec.timeout ? http::no_proxy_client_with_timeout(*spec.timeout) : http::no_proxy_client();
  if (!client) return std::unexpected(ChainedError(std::move(client.error())).context("build local http client"));
  http::Request request = client->get(spec.url);
  if (spec.jwt) request.bearer_auth(*spec.jwt);
  // A rejected header is recorded on the request through fail(), not in the returned Result.
  scope_to_enterprise(request, spec.enterprise_id);
  return request;
}

}  // namespace korvel_openclaw_runtime::requests
