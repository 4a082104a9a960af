/*
 * Provides the JSON decode entry points for the agent and channel replies, plus constant default
 * strings.
 */
#include <utility>

#include "korvel/openclaw_runtime/provision.hpp"

namespace korvel_openclaw_runtime::provision {

std::string default_granted_via() { return "unknown"; }
std::string default_access_policy() { return "whitelist"; }
std::string default_connection_mode() { return "websocket"; }

std::expected<MeAgentsResponse, DecodeError> decode_me_agents(std::string_view body) {
  return korvel_common::json_record::decode<MeAgentsResponse>(body);
}

std::expected<MeChannelsResponse, DecodeError> decode_me_channels(std::string_view body) {
  return korvel_common::json_record::decode<MeChannelsResponse>(body);
}

// Wraps a decode error as a Decode-kind HttpError that keeps the decoder's message, so decode
// failures log through the same text() as transport errors.
http::HttpError decode_failure(const DecodeError& error) {
  return http::HttpError{http::HttpError::Kind::Decode, "error decoding response body", error.message};
}

}  // namespace korvel_openclaw_runtime::provision
