/*
 * Pulls the signed-in user's agent list from the back end and turns each agent into a workspace
 * directory of markdown files under the agents home, then installs its private skills.
 * sync_user_agents drives the flow, and fetch_agents turns every transport or decode failure into
 * a logged skip. Agents with a safe id are written through write_agent_workspace, which routes
 * each file through write_if_changed so unchanged files stay untouched. A stop request halts
 * further disk work, but the remaining agents stay in the returned reply.
 */
#include "korvel/openclaw_runtime/provision_agents.hpp"

#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "backend_fetch.hpp"
#include "korvel/common/files.hpp"
#include "korvel/common/log.hpp"
#include "korvel/common/text.hpp"
#include "korvel/openclaw_runtime/install_skill.hpp"

namespace korvel_openclaw_runtime::provision {

namespace {

namespace files = korvel_common::files;
namespace log = korvel_common::log;
namespace text = korvel_common::text;

// Chosen at compile time, so the value names the platform the binary was built for.
constexpr std::string_view kOs =
#if defined(__APPLE__)
    "macos";
#elif defined(__linux__)
    "linux";
#elif defined(_WIN32)
    "windows";
#elif defined(__FreeBSD__)
    "freebsd";
#else
    "unknown";
#endif

constexpr std::string_view kArch =
#if defined(__x86_64__) || defined(_M_X64)
    "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
    "x86";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__)
    "powerpc64";
#else
    "unknown";
#endif

// An environment variable that is set and valid UTF-8 (possibly empty).
std::optional<std::string> unicode_env(const char* name) {
  // A value that is not valid UTF-8 is treated the same as an unset variable.
  const char* value = std::getenv(name);
  if (!value || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string local_user_name() {
  // USER is checked before USERNAME; a set but empty USER still wins and yields the empty string.
  if (auto user = unicode_env("USER")) return *user;
  if (auto user = unicode_env("USERNAME")) return *user;
  return {};
}

std::string debug_option(const std::optional<std::string>& value) {
  // Renders an optional for the sync log: Some( around the quoted value and ), or None.
  return value ? "Some(" + text::debug_quoted(*value) + ")" : "None";
}

// The reply, or none after its one log line.
std::optional<MeAgentsResponse> fetch_agents(const http::Request& request, const std::string& url,
                                             std::stop_token stop) {
  auto outcome = backend_fetch::fetch(request, std::move(stop), requests::kJsonReplyCap);
  return std::visit(
      [&](auto&& result) -> std::optional<MeAgentsResponse> {
        using T = std::decay_t<decltype(result)>;
        if constexpr (std::is_same_v<T, backend_fetch::SendFailed>) {
          log::line("[agent_sync] GET " + url + " failed: " + result.error.text() + " — skip");
        } else if constexpr (std::is_same_v<T, backend_fetch::BadStatus>) {
          log::line("[agent_sync] GET " + url + " status=" + http::status_text(result.head.status) + " — skip");
        } else if constexpr (std::is_same_v<T, backend_fetch::BodyFailed>) {
          log::line("[agent_sync] decode response failed: " + result.error.text() + " — skip");
        } else if constexpr (std::is_same_v<T, backend_fetch::TooLarge>) {
          log::line("[agent_sync] decode response failed: " + backend_fetch::too_large_text(requests::kJsonReplyCap) +
                    " — skip");
        } else {
          auto reply = decode_me_agents(result.body);
          if (!reply) {
            log::line("[agent_sync] decode response failed: " + decode_failure(reply.error()).text() + " — skip");
            return std::nullopt;
          }
          return std::move(*reply);
        }
        // Only the four failure branches reach this point, each after its single log line.
        return std::nullopt;
      },
      std::move(outcome));
}

// Returns false when the start was abandoned in the middle.
bool install_private_skills(const MeAgent& agent, const fs::path& agents_home, std::string_view jwt,
                            std::string_view core_base_url, const std::optional<std::string>& enterprise_id,
                            const std::stop_token& stop) {
  // An agent with no private skills never checks the stop token here, so it cannot mark the sync
  // abandoned.
  if (agent.private_skills.empty()) return true;
  const fs::path skills_dir = agents_home / agent.id / "skills";
  for (const auto& skill : agent.private_skills) {
    if (stop.stop_requested()) return false;
    auto installed = install::install_skill(skills_dir, skill.slug, skill.sha256, skill.archive_url, jwt,
                                            core_base_url, enterprise_id, stop);
    if (!installed) {
      // Rechecking the stop token tells a cancelled install from a failed one. Cancellation aborts
      // the loop. Any other failure is logged and the next skill is still tried, so true comes
      // back even if every install failed.
      if (stop.stop_requested()) return false;
      log::line("[agent_sync] private skill " + skill.slug + " for " + agent.id + " failed: " +
                installed.error().plain());
    }
  }
  return true;
}

}  // namespace

// Rejects empty, ".", "..", and ids containing '/' or NUL, so the id is used as a single path
// component.
bool is_safe_agent_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

Result<std::optional<MeAgentsResponse>> sync_user_agents(std::string_view jwt, std::string_view core_base_url,
                                                         const std::optional<std::string>& enterprise_id,
                                                         const fs::path& agents_home, std::stop_token stop,
                                                         std::chrono::milliseconds timeout) {
  // A blank or whitespace-only JWT is a successful no-op: nothing is fetched and the result holds
  // no reply.
  if (text::trim_whitespace(jwt).empty()) {
    log::line("[agent_sync] KORVEL_USER_JWT empty,skip sync");
    return std::optional<MeAgentsResponse>();
  }

  const std::string url = requests::me_agents_url(core_base_url);
  auto request = requests::start_backend_request(requests::BackendRequest{url, timeout, std::string(jwt), enterprise_id});
  // Only failing to build the client or request is an error; send and decode failures below become
  // an empty success.
  if (!request) return std::unexpected(std::move(request.error()));

  auto reply = fetch_agents(*request, url, stop);
  if (!reply) return std::optional<MeAgentsResponse>();

  // The agents home is created only after a reply arrives, so a failed fetch leaves the disk
  // untouched.
  if (auto made = files::create_dirs(agents_home); !made) {
    return std::unexpected(ChainedError(made.error()).context("mkdir agents_home"));
  }

  std::vector<MeAgent> kept;
  kept.reserve(reply->agents.size());
  bool abandoned = false;
  for (auto& agent : reply->agents) {
    if (!is_safe_agent_id(agent.id)) {
      // Such an id would put files outside the agents home, so the agent gets
      // nothing on disk and never reaches the runtime.
      log::line("[agent_sync] refused agent id " + text::debug_quoted(agent.id) +
                ": not a plain directory name — skip");
      continue;
    }
    // abandoned is sticky: once a stop is seen, later agents skip all disk work yet are still
    // pushed into kept.
    abandoned = abandoned || stop.stop_requested();
    if (!abandoned) {
      // A workspace write failure is only logged; the agent's skills are still installed and the
      // agent is kept.
      if (auto written = write_agent_workspace(agents_home, agent); !written) {
        log::line("[agent_sync] write workspace for " + agent.id + " failed: " + written.error().plain());
      }
      abandoned = !install_private_skills(agent, agents_home, jwt, core_base_url, enterprise_id, stop);
    }
    kept.push_back(std::move(agent));
  }
  reply->agents = std::move(kept);

  log::line("[agent_sync] synced " + std::to_string(reply->agents.size()) +
            " agents,default=" + debug_option(reply->default_agent));
  return reply;
}

Result<void> write_agent_workspace(const fs::path& agents_home, const MeAgent& agent) {
  const fs::path dir = agents_home / agent.id;
  if (auto made = files::create_dirs(dir); !made) {
    return std::unexpected(ChainedError(made.error()).context("mkdir " + dir.string()));
  }
  const AgentWorkspace& ws = agent.workspace;
  // IDENTITY.md and TOOLS.md are always written; a generated identity stands in when the back end
  // sends none.
  const std::string identity = ws.identity_md ? *ws.identity_md : generated_identity(agent);
  const std::string tools = tools_md_content(ws.tools_md);

  struct File {
    std::string_view name;
    const std::string* content;  // null: the back end sent none, the file stays as it is
  };
  const File files_in_order[] = {
      {"SOUL.md", ws.soul_md ? &*ws.soul_md : nullptr},
      {"AGENTS.md", ws.agents_md ? &*ws.agents_md : nullptr},
      {"IDENTITY.md", &identity},
      {"USER.md", ws.user_md ? &*ws.user_md : nullptr},
      {"TOOLS.md", &tools},
      {"BOOTSTRAP.md", ws.bootstrap_md ? &*ws.bootstrap_md : nullptr},
      {"HEARTBEAT.md", ws.heartbeat_md ? &*ws.heartbeat_md : nullptr},
  };
  // Files go out in this fixed order, and the first write failure returns at once, leaving later
  // files unwritten this round.
  for (const auto& file : files_in_order) {
    if (!file.content) continue;
    if (auto written = write_if_changed(dir / std::string(file.name), *file.content); !written) return written;
  }
  return {};
}

Result<void> write_if_changed(const fs::path& path, std::string_view content) {
  // The write is skipped only when the current file reads back, is valid UTF-8 and matches
  // exactly; a missing or unreadable file, or differing bytes, lead to a full rewrite.
  if (auto current = files::read_whole(path); current && text::is_valid_utf8(*current) && *current == content) {
    return {};
  }
  if (auto written = files::write_whole(path, content); !written) {
    return std::unexpected(ChainedError(written.error()).context("write " + path.string()));
  }
  return {};
}

fs::path default_agents_home(const fs::path& user_root) { return user_root / "openclaw-agents"; }

// For name Ada with vibe calm and no emoji or description, the result is "# IDENTITY\nName:
// Ada\nTagline: calm\n"; a description would follow after a blank line.
std::string generated_identity(const MeAgent& agent) {
  std::string out = "# IDENTITY\n";
  out += "Name: " + agent.name + "\n";
  if (agent.emoji) out += "Emoji: " + *agent.emoji + "\n";
  if (agent.vibe) out += "Tagline: " + *agent.vibe + "\n";
  if (agent.description) out += "\n" + *agent.description + "\n";
  return out;
}

std::string tools_md_content(const std::optional<std::string>& tools_md) {
  std::string out = tools_md ? *tools_md : std::string();
  // Back-end text without a final newline gets one, so the generated heading always follows a
  // blank line; with no back-end text the output starts with that blank line.
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += "\n## Local Device (auto)\n\n";
  out += "- OS: " + build_os_and_arch() + "\n";
  // An unset, empty or non-UTF-8 TZ drops the timezone line; the user line is dropped the same
  // way.
  if (auto tz = unicode_env("TZ"); tz && !tz->empty()) out += "- Timezone: " + *tz + "\n";
  if (auto user = local_user_name(); !user.empty()) out += "- User: " + user + "\n";
  return out;
}

std::string build_os_and_arch() { return std::string(kOs) + " / " + std::string(kArch); }

}  // namespace korvel_openclaw_runtime::provision
