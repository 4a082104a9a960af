/*
 * Assembles the node command that starts the gateway. The environment carries identity, port,
 * token, config and state paths, proxy settings, the bundled skills, the browser CLI and the
 * default model. build_gateway_command applies these helpers in order on one Command. Output goes
 * to the given log descriptors, and the child gets its own process group. Free helpers build the
 * child PATH, the back-end URLs and the provider key placeholder.
 */
#include "korvel/openclaw_runtime/spawn/gateway_command.hpp"

#include <unistd.h>

#include <array>
#include <system_error>
#include <utility>

#include "korvel/common/files.hpp"
#include "korvel/common/log.hpp"
#include "korvel/common/text.hpp"
#include "korvel/openclaw_runtime/singleton.hpp"

namespace korvel_openclaw_runtime::spawn {

namespace {

using korvel_common::log::line;
using korvel_process::Command;

struct ProviderKey {
  std::string_view provider;
  std::string_view variable;
};

// Maps a default-model provider to the variable its key is read from. moonshotai and moonshotai-cn
// share one variable, and lookup takes the first match.
constexpr std::array<ProviderKey, 14> kProviderKeys{{
    {"xai", "XAI_API_KEY"},
    {"zai", "ZAI_API_KEY"},
    {"zhipu", "ZHIPU_API_KEY"},
    {"groq", "GROQ_API_KEY"},
    {"qwen", "DASHSCOPE_API_KEY"},
    {"openai", "OPENAI_API_KEY"},
    {"mistral", "MISTRAL_API_KEY"},
    {"deepseek", "DEEPSEEK_API_KEY"},
    {"cerebras", "CEREBRAS_API_KEY"},
    {"anthropic", "ANTHROPIC_API_KEY"},
    {"fireworks", "FIREWORKS_API_KEY"},
    {"moonshotai", "MOONSHOT_API_KEY"},
    {"moonshotai-cn", "MOONSHOT_API_KEY"},
    {"openrouter", "OPENROUTER_API_KEY"},
}};

// The gateway talks to loopback addresses and to the back end; an inherited
// proxy would capture both.
constexpr std::array<const char*, 6> kProxyVariables{"HTTP_PROXY", "HTTPS_PROXY", "http_proxy",
                                                     "https_proxy", "ALL_PROXY",   "all_proxy"};

// Logs only whether the JWT is set and its length, never its text.
void log_jwt_presence(std::string_view jwt) {
  line(std::string("[openclaw spawn] KORVEL_USER_JWT present=") + (jwt.empty() ? "false" : "true") +
       " length=" + std::to_string(jwt.size()));
}

// Drops every inherited proxy variable and exempts kGatewayNoProxy under both spellings of the
// no-proxy variable.
void set_proxy_environment(Command& cmd) {
  for (const char* name : kProxyVariables) cmd.env_remove(name);
  cmd.env("NO_PROXY", std::string(kGatewayNoProxy));
  cmd.env("no_proxy", std::string(kGatewayNoProxy));
}

void set_identity_and_gateway_environment(Command& cmd, const GatewayCommandInputs& in) {
  cmd.env("KORVEL_USER_JWT", in.jwt);
  cmd.env("KORVEL_CORE_BASE", in.core_base_url);
  // KORVEL_CORE_BASE keeps the base as given, while the _URL form adds /api/v1 after trailing
  // slashes are trimmed.
  cmd.env("KORVEL_CORE_BASE_URL", core_api_url(in.core_base_url));
  cmd.env("OPENCLAW_GATEWAY_PORT", std::to_string(in.port));
  cmd.env("OPENCLAW_GATEWAY_TOKEN", in.gateway_token);
  cmd.env("OPENCLAW_GATEWAY_BIND_HOST", "127.0.0.1");
  cmd.env("OPENCLAW_CONFIG_PATH", in.config_path.string());
  cmd.env("OPENCLAW_STATE_DIR", (in.config_dir / "state").string());
  cmd.env("OPENCLAW_HOME", in.user_root.string());
  cmd.env("OPENCLAW_CHANNELS_ENABLED", "internal,menubar");
  cmd.env("KORVEL_OPENCLAW_HOME", in.user_root.string());
  cmd.env("KORVEL_AGENT_HOME", in.agents_home.string());
  cmd.env("KORVEL_PARENT_PID", std::to_string(::getpid()));
}

// Without the variable the runtime finds its bundled skills by walking up
// from its entry script, which is right for a developer checkout only.
void set_bundled_skills_dir(Command& cmd, const fs::path& runtime_dir) {
  const fs::path skills = runtime_dir / "skills";
  std::error_code ec;
  // Set only when the directory exists; otherwise the warning is logged and the variable stays
  // unset.
  if (fs::is_directory(skills, ec)) {
    line("[openclaw spawn] OPENCLAW_BUNDLED_SKILLS_DIR=" + skills.string());
    cmd.env("OPENCLAW_BUNDLED_SKILLS_DIR", skills.string());
  } else {
    line("[openclaw spawn] warn: " + skills.string() + " 不存在,fallback 到 openclaw walk-up 算法");
  }
}

// A packaged runtime ships its browser CLI beside it; ".entry" names the
// script (relative to the CLI directory, or absolute).
void set_browser_cli(Command& cmd, const GatewayCommandInputs& in) {
  const fs::path cli_dir = in.runtime_dir / "playwright-cli";
  auto entry = korvel_common::files::read_whole(cli_dir / ".entry");
  // An unreadable or non-UTF-8 .entry leaves both variables unset without a log line.
  if (!entry || !korvel_common::text::is_valid_utf8(*entry)) return;
  const std::string_view trimmed = korvel_common::text::trim_whitespace(*entry);
  // An absolute entry replaces cli_dir in the join, and an empty one leaves just the directory,
  // which the trimmed.empty() test refuses.
  const fs::path joined = cli_dir / fs::path(std::string(trimmed));
  std::error_code ec;
  if (!trimmed.empty() && fs::exists(joined, ec)) {
    cmd.env("KORVEL_PLAYWRIGHT_NODE", in.node_program.string());
    cmd.env("KORVEL_PLAYWRIGHT_CLI", joined.string());
    line("[openclaw spawn] KORVEL_PLAYWRIGHT_CLI=" + joined.string());
  } else {
    line("[openclaw spawn] warn: playwright-cli .entry 指向不存在的 " + joined.string());
  }
}

void set_default_model(Command& cmd, const std::optional<llm_config::EnterpriseDefaultLlm>& llm) {
  if (!llm) {
    line("[openclaw spawn] no enterprise default LLM (用上游硬编码 openai/gpt-5.5 fallback)");
    return;
  }
  line("[openclaw spawn] KORVEL_DEFAULT_PROVIDER=" + llm->provider + " KORVEL_DEFAULT_MODEL=" + llm->model);
  cmd.env("KORVEL_DEFAULT_PROVIDER", llm->provider);
  cmd.env("KORVEL_DEFAULT_MODEL", llm->model);
  // A provider listed in kProviderKeys also gets its key variable set to a generated placeholder
  // rather than a real key; other providers get none.
  const auto variable = provider_key_variable(llm->provider);
  if (!variable) return;
  cmd.env(std::string(*variable), provider_key_placeholder());
  line("[openclaw spawn] " + std::string(*variable) + " sentinel injected");
}

}  // namespace

error::Result<std::string> path_with_user_cli(const fs::path& home, const std::optional<std::string>& app_path) {
  // Puts ~/.local/bin first, then each colon-separated piece of app_path in order, empty pieces
  // included. Example: home /h with "/usr/bin:/bin" gives "/h/.local/bin:/usr/bin:/bin".
  std::vector<std::string> entries{(home / ".local" / "bin").string()};
  if (app_path) {
    std::string_view rest = *app_path;
    for (;;) {
      const auto colon = rest.find(':');
      entries.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Split pieces cannot hold a colon, so only the home-derived entry can fail this check.
    if (entries[i].find(':') != std::string::npos) {
      return std::unexpected(ChainedError::msg("PATH entry contains \":\": " + entries[i]));
    }
    if (i > 0) joined += ':';
    joined += entries[i];
  }
  return joined;
}

std::optional<std::string_view> provider_key_variable(std::string_view provider) {
  for (const auto& key : kProviderKeys) {
    if (key.provider == provider) return key.variable;
  }
  return std::nullopt;
}

std::string provider_key_placeholder() {
  // The fixed prefix is followed by the first kProviderKeyPlaceholderTail characters of a fresh
  // random token, so each call gives a different value.
  return std::string(kProviderKeyPlaceholderPrefix) +
         singleton::generate_token().substr(0, kProviderKeyPlaceholderTail);
}

// Example: "base//" becomes "base", and a string of only slashes becomes empty.
std::string_view trim_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

std::string core_api_url(std::string_view core_base_url) {
  return std::string(trim_trailing_slashes(core_base_url)) + "/api/v1";
}

std::string model_proxy_url(std::string_view core_base_url) {
  return std::string(trim_trailing_slashes(core_base_url)) + "/api/v1/platform/llm/openai/v1";
}

// Taken by value so the log descriptors can be moved into the child's stdout and stderr.
korvel_process::Command build_gateway_command(GatewayCommandInputs in) {
  log_jwt_presence(in.jwt);
  const std::string proxy_url = model_proxy_url(in.core_base_url);

  Command cmd = korvel_process::command(in.node_program);
  cmd.env("PATH", in.child_path);
  cmd.arg(in.entry_script.string());
  cmd.arg("gateway");

  set_proxy_environment(cmd);
  set_identity_and_gateway_environment(cmd, in);
  set_bundled_skills_dir(cmd, in.runtime_dir);
  // Developer runs never get the packaged browser CLI variables.
  if (!in.developer) set_browser_cli(cmd, in);
  cmd.env("KORVEL_LLM_PROXY_ENABLED", "1");
  cmd.env("KORVEL_LLM_OPENAI_BASE_URL", proxy_url);
  set_default_model(cmd, in.default_llm);
  line("[openclaw spawn] KORVEL_LLM_PROXY_ENABLED=1 KORVEL_LLM_OPENAI_BASE_URL=" + proxy_url);

  cmd.stdout_to(korvel_process::Stdio::from_fd(std::move(in.stdout_log)));
  cmd.stderr_to(korvel_process::Stdio::from_fd(std::move(in.stderr_log)));
  // The gateway heads its own process group, so the group can be stopped as one.
  cmd.new_process_group();
  return cmd;
}

}  // namespace korvel_openclaw_runtime::spawn
