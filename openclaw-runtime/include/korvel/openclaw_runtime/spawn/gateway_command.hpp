#pragma once

// The command that runs the OpenClaw gateway child: program, arguments, the
// environment it changes (in order), its standard streams and process group.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/openclaw_runtime/error.hpp"
#include "korvel/openclaw_runtime/llm_config.hpp"
#include "korvel/process/command.hpp"

namespace korvel_openclaw_runtime::spawn {

namespace fs = std::filesystem;

// The loopback names the gateway must never send through a proxy.
inline constexpr std::string_view kGatewayNoProxy = "localhost,127.0.0.1,::1";
// The provider-key placeholder: this prefix plus the first 16 characters of a
// freshly drawn gateway token (47 characters). It holds no credential; it only
// makes the runtime's provider look configured so requests reach the model
// proxy, which adds the real key.
inline constexpr std::string_view kProviderKeyPlaceholderPrefix = "RJALLQ_KU_PXVGT_FSN_RNFCF_ZXAF_";
inline constexpr std::size_t kProviderKeyPlaceholderTail = 16;

// The child's PATH: "<home>/.local/bin" first (the korvel CLI), then every
// entry of `app_path` in order, empty entries kept and nothing de-duplicated.
// With no `app_path`, "<home>/.local/bin" alone. Fails (plain text
// `PATH entry contains ":": <entry>`) when the home directory holds ":",
// since such an entry cannot be represented in a PATH value.
error::Result<std::string> path_with_user_cli(const fs::path& home, const std::optional<std::string>& app_path);

// The API-key variable that gets the placeholder for an enterprise default
// model of `provider` (compared byte for byte); none for any other provider.
std::optional<std::string_view> provider_key_variable(std::string_view provider);

// A fresh placeholder value (see kProviderKeyPlaceholderPrefix); different on
// every call.
std::string provider_key_placeholder();

// The core base URL without any trailing "/".
std::string_view trim_trailing_slashes(std::string_view url);
// "<trimmed base>/api/v1" (appended even when the base already ends in it).
std::string core_api_url(std::string_view core_base_url);
// "<trimmed base>/api/v1/platform/llm/openai/v1"
std::string model_proxy_url(std::string_view core_base_url);

// Everything the gateway command is made of, prepared by the spawn sequence
// (R the runtime directory, U the per-user root, K the product home).
struct GatewayCommandInputs {
  fs::path node_program;   // R/"node", or the bare name "node" for a developer checkout
  fs::path entry_script;   // R/"openclaw.mjs", or R/"upstream"/"openclaw"/"openclaw.mjs"
  fs::path runtime_dir;    // R
  bool developer = false;  // the version is exactly "dev"
  std::string jwt;         // as the front end passed it; never logged
  std::string core_base_url;  // as the front end passed it, not trimmed
  std::uint16_t port = 0;
  std::string gateway_token;
  fs::path config_path;  // U/".openclaw"/"openclaw.json"
  fs::path config_dir;   // U/".openclaw"
  fs::path user_root;    // U
  fs::path agents_home;  // U/"openclaw-agents"
  std::optional<llm_config::EnterpriseDefaultLlm> default_llm;
  std::string child_path;  // from path_with_user_cli
  // K/"runtime"/"logs"/"openclaw-stdout.log" and "openclaw-stderr.log", opened
  // (truncated) for writing; the command takes them over.
  korvel_process::Fd stdout_log;
  korvel_process::Fd stderr_log;
};

// Builds (does not start) `<node program> <entry script> gateway` with stdin
// from /dev/null, stdout/stderr to the two logs, the child leading a new
// process group, the working directory inherited, and the environment:
//   PATH = child PATH; HTTP_PROXY, HTTPS_PROXY, http_proxy, https_proxy,
//   ALL_PROXY, all_proxy removed; NO_PROXY, no_proxy; KORVEL_USER_JWT,
//   KORVEL_CORE_BASE, KORVEL_CORE_BASE_URL; OPENCLAW_GATEWAY_PORT,
//   OPENCLAW_GATEWAY_TOKEN, OPENCLAW_GATEWAY_BIND_HOST, OPENCLAW_CONFIG_PATH,
//   OPENCLAW_STATE_DIR, OPENCLAW_HOME, OPENCLAW_CHANNELS_ENABLED;
//   KORVEL_OPENCLAW_HOME, KORVEL_AGENT_HOME, KORVEL_PARENT_PID;
//   OPENCLAW_BUNDLED_SKILLS_DIR (when R/"skills" is a directory);
//   KORVEL_PLAYWRIGHT_NODE, KORVEL_PLAYWRIGHT_CLI (packaged runtime whose
//   browser CLI entry resolves); KORVEL_LLM_PROXY_ENABLED,
//   KORVEL_LLM_OPENAI_BASE_URL; KORVEL_DEFAULT_PROVIDER, KORVEL_DEFAULT_MODEL
//   and the provider's key placeholder (with a default model).
// Everything else is inherited. Prints the "[openclaw spawn] " lines on
// stderr (the JWT only as presence and length). Never fails.
korvel_process::Command build_gateway_command(GatewayCommandInputs inputs);

}  // namespace korvel_openclaw_runtime::spawn
