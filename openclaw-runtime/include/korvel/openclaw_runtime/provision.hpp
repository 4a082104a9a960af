/*
 * The structs mirror the JSON replies of the agents and channels requests, and each RecordSpec
 * maps a member to its wire key and marks it required, optional or defaulted. decode_me_agents and
 * decode_me_channels pass whole bodies to the shared decoder, which reaches nested records through
 * their own specs: a MeAgentsResponse holds MeAgent values, each with one AgentWorkspace and a
 * list of PrivateSkillRef. decode_failure turns a decoding failure into an HttpError of the same
 * shape the client gives for an undecodable body, so callers can handle both alike.
 */
#pragma once

// The back end's records of the user's agents and messaging channels, decoded
// by the shared strict record decoder.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/json_record.hpp"
#include "korvel/openclaw_runtime/http_error.hpp"

namespace korvel_openclaw_runtime::provision {

using Json = korvel_common::json_record::Json;
using DecodeError = korvel_common::json_record::DecodeError;

// The starting texts of the defaulted members granted_via, access_policy and connection_mode, each
// named in one place.
std::string default_granted_via();     // "unknown"
std::string default_access_policy();   // "whitelist"
std::string default_connection_mode(); // "websocket"

// The texts of one agent's workspace files, in file order: SOUL.md, AGENTS.md,
// IDENTITY.md, USER.md, TOOLS.md, BOOTSTRAP.md, HEARTBEAT.md.
struct AgentWorkspace {
  // Each text is optional on its own: none means the back end sent nothing for that file.
  std::optional<std::string> soul_md;
  std::optional<std::string> agents_md;
  std::optional<std::string> identity_md;
  std::optional<std::string> user_md;
  std::optional<std::string> tools_md;
  std::optional<std::string> bootstrap_md;
  std::optional<std::string> heartbeat_md;
};

// A skill private to one agent; unlike SkillManifestEntry, its sha256 may be missing.
struct PrivateSkillRef {
  std::string slug;
  std::optional<std::string> sha256;
  std::string archive_url;  // absolute, or relative to the per-user base
};

struct MeAgent {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> emoji;
  std::optional<std::string> color;
  std::optional<std::string> vibe;
  AgentWorkspace workspace;
  // Held as a raw JSON value, not a record, so the decoder checks nothing inside it.
  Json config;  // any JSON value; null when not given
  std::optional<std::string> source;
  // Keeps "unknown" when the reply has no "grantedVia".
  std::string granted_via = default_granted_via();
  std::vector<PrivateSkillRef> private_skills;
};

struct MeAgentsResponse {
  // The member cannot be named after its wire key "default", which is a C++ keyword.
  std::optional<std::string> default_agent;  // "default"
  std::vector<MeAgent> agents;
};

struct MeChannel {
  std::string id;
  std::string platform;
  std::string account_id;
  std::string app_secret;
  std::optional<std::string> agent_id;
  std::optional<std::string> display_name;
  std::optional<std::string> verification_token;
  std::optional<std::string> encrypt_key;
  // "websocket" unless the reply gives "connectionMode"; is_default and access_policy below start
  // the same way from their initializers.
  std::string connection_mode = default_connection_mode();
  bool is_default = false;
  std::string access_policy = default_access_policy();
  // Empty when the reply has no "allowList".
  std::vector<std::string> allow_list;
};

struct MeChannelsResponse {
  std::vector<MeChannel> channels;
};

// Decoding of whole reply bodies; the failure carries the JSON reader's message.
std::expected<MeAgentsResponse, DecodeError> decode_me_agents(std::string_view body);
std::expected<MeChannelsResponse, DecodeError> decode_me_channels(std::string_view body);

// A decoding failure as the HTTP client reports an undecodable reply body: the
// text "error decoding response body", the reader's message as its source.
http::HttpError decode_failure(const DecodeError& error);

}  // namespace korvel_openclaw_runtime::provision

namespace korvel_common::json_record {

template <>
struct RecordSpec<korvel_openclaw_runtime::provision::AgentWorkspace> {
  using W = korvel_openclaw_runtime::provision::AgentWorkspace;
  static constexpr std::string_view name = "AgentWorkspace";
  // Every value must be written out in the array form, though each is optional.
  static constexpr std::size_t minimum_array_length = 7;
  // All seven keys are optional, so an object with none of them decodes to a workspace with every
  // file missing.
  static constexpr auto fields = std::make_tuple(
      optional("soulMd", &W::soul_md), optional("agentsMd", &W::agents_md), optional("identityMd", &W::identity_md),
      optional("userMd", &W::user_md), optional("toolsMd", &W::tools_md), optional("bootstrapMd", &W::bootstrap_md),
      optional("heartbeatMd", &W::heartbeat_md));
};

template <>
struct RecordSpec<korvel_openclaw_runtime::provision::PrivateSkillRef> {
  using P = korvel_openclaw_runtime::provision::PrivateSkillRef;
  static constexpr std::string_view name = "PrivateSkillRef";
  static constexpr auto fields = std::make_tuple(required("slug", &P::slug), optional("sha256", &P::sha256),
                                                 required("archiveUrl", &P::archive_url));
};

template <>
struct RecordSpec<korvel_openclaw_runtime::provision::MeAgent> {
  using A = korvel_openclaw_runtime::provision::MeAgent;
  static constexpr std::string_view name = "MeAgent";
  // "workspace" is required even though each of its files is optional, so an agent without the key
  // fails the whole decode. "config", "grantedVia" and "privateSkills" are defaulted and keep
  // their initial values when absent.
  static constexpr auto fields = std::make_tuple(
      required("id", &A::id), required("name", &A::name), optional("description", &A::description),
      optional("emoji", &A::emoji), optional("color", &A::color), optional("vibe", &A::vibe),
      required("workspace", &A::workspace), defaulted("config", &A::config), optional("source", &A::source),
      defaulted("grantedVia", &A::granted_via), defaulted("privateSkills", &A::private_skills));
};

template <>
struct RecordSpec<korvel_openclaw_runtime::provision::MeAgentsResponse> {
  using R = korvel_openclaw_runtime::provision::MeAgentsResponse;
  static constexpr std::string_view name = "MeAgentsResponse";
  // Neither key is needed: an empty object decodes to no default agent and an empty agent list.
  static constexpr auto fields =
      std::make_tuple(optional("default", &R::default_agent), defaulted("agents", &R::agents));
};

template <>
struct RecordSpec<korvel_openclaw_runtime::provision::MeChannel> {
  using C = korvel_openclaw_runtime::provision::MeChannel;
  static constexpr std::string_view name = "MeChannel";
  // Only id, platform, accountId and appSecret must be present; a channel lacking any of them
  // fails the decode, while the last four keys fall back to the member initializers.
  static constexpr auto fields = std::make_tuple(
      required("id", &C::id), required("platform", &C::platform), required("accountId", &C::account_id),
      required("appSecret", &C::app_secret), optional("agentId", &C::agent_id),
      optional("displayName", &C::display_name), optional("verificationToken", &C::verification_token),
      optional("encryptKey", &C::encrypt_key), defaulted("connectionMode", &C::connection_mode),
      defaulted("isDefault", &C::is_default), defaulted("accessPolicy", &C::access_policy),
      defaulted("allowList", &C::allow_list));
};

template <>
struct RecordSpec<korvel_openclaw_runtime::provision::MeChannelsResponse> {
  using R = korvel_openclaw_runtime::provision::MeChannelsResponse;
  static constexpr std::string_view name = "MeChannelsResponse";
  // A reply without "channels" decodes to zero channels instead of failing.
  static constexpr auto fields = std::make_tuple(defaulted("channels", &R::channels));
};

}  // namespace korvel_common::json_record
