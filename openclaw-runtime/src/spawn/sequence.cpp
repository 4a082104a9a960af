#include "korvel/openclaw_runtime/spawn/sequence.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "korvel/common/files.hpp"
#include "korvel/common/home.hpp"
#include "korvel/common/log.hpp"
#include "korvel/common/text.hpp"
#include "korvel/common/wait.hpp"
#include "korvel/openclaw_runtime/install_skill.hpp"
#include "korvel/openclaw_runtime/paths.hpp"
#include "korvel/openclaw_runtime/provision_agents.hpp"
#include "korvel/openclaw_runtime/provision_channels.hpp"
#include "korvel/openclaw_runtime/session_guard.hpp"
#include "korvel/openclaw_runtime/shutdown.hpp"
#include "korvel/openclaw_runtime/singleton.hpp"
#include "korvel/openclaw_runtime/spawn/channels.hpp"
#include "korvel/openclaw_runtime/spawn/gateway_command.hpp"
#include "korvel/openclaw_runtime/spawn/legacy_move.hpp"
#include "korvel/openclaw_runtime/spawn/readiness.hpp"
#include "korvel/openclaw_runtime/spawn/runtime_config.hpp"
#include "korvel/openclaw_runtime/spawn/session_migration.hpp"
#include "korvel/openclaw_runtime/spawn/version_rule.hpp"

namespace korvel_openclaw_runtime::spawn {
namespace {

namespace fs = std::filesystem;
using error::Result;
using korvel_common::log::line;
using types::SpawnedRuntime;

constexpr const char* kAbandoned = "spawn abandoned";

std::unexpected<ChainedError> fail(ChainedError e) { return std::unexpected(std::move(e)); }

// After a wait that the caller may have cut short: an abandoned start goes no
// further, whatever the step made of its interrupted wait.
bool abandoned(const std::stop_token& stop) { return stop.stop_requested(); }

Result<void> check_identity(const std::string& user_key) {
  auto r = session_guard::ensure_current_identity(user_key);
  if (!r) return fail(ChainedError(r.error()));
  return {};
}

struct RuntimeFiles {
  fs::path node_program;
  fs::path entry_script;
  bool developer = false;
};

Result<RuntimeFiles> locate_runtime_files(const fs::path& runtime_dir, const std::string& version) {
  std::error_code ec;
  if (version == "dev") {
    RuntimeFiles files{"node", runtime_dir / "upstream" / "openclaw" / "openclaw.mjs", true};
    if (!fs::exists(files.entry_script, ec)) {
      return fail(ChainedError::msg("dev 模式:找不到 " + files.entry_script.string() +
                                    "(请先 cd upstream/openclaw && pnpm install && pnpm build)"));
    }
    return files;
  }
  RuntimeFiles files{runtime_dir / "node", runtime_dir / "openclaw.mjs", false};
  if (!fs::exists(files.node_program, ec)) {
    return fail(ChainedError::msg("node binary not found at " + files.node_program.string()));
  }
  if (!fs::exists(files.entry_script, ec)) {
    return fail(ChainedError::msg("openclaw.mjs not found at " + files.entry_script.string()));
  }
  return files;
}

std::expected<korvel_process::Fd, korvel_common::IoError> open_truncated(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(korvel_common::IoError::from_errno(errno));
  return korvel_process::Fd(fd);
}

struct GatewayLogs {
  korvel_process::Fd stdout_log;
  korvel_process::Fd stderr_log;
};

Result<GatewayLogs> open_gateway_logs() {
  auto runtime_dir = paths::korvel_runtime_dir();
  if (!runtime_dir) return fail(ChainedError(runtime_dir.error()));
  const fs::path logs = *runtime_dir / "logs";
  if (auto r = korvel_common::files::create_dirs(logs); !r) {
    return fail(ChainedError(r.error()).context("mkdir runtime logs"));
  }
  auto out = open_truncated(logs / "openclaw-stdout.log");
  if (!out) return fail(ChainedError(out.error()));
  auto err = open_truncated(logs / "openclaw-stderr.log");
  if (!err) return fail(ChainedError(err.error()));
  return GatewayLogs{std::move(*out), std::move(*err)};
}

// "korvel-llm-proxy", then each distinct plugin id in the order of its first channel.
std::vector<std::string> plugin_allow_list(const std::optional<provision::MeChannelsResponse>& channels) {
  std::vector<std::string> allow = {"korvel-llm-proxy"};
  if (!channels) return allow;
  for (const auto& channel : channels->channels) {
    auto id = provision::channel_plugin_manifest_id(channel.platform);
    if (!id) continue;
    if (std::find(allow.begin(), allow.end(), *id) == allow.end()) allow.emplace_back(*id);
  }
  return allow;
}

// A keyed runtime backs up the per-user root when either place holds legacy
// session history; the path of the archive, or none when no backup was needed.
Result<std::optional<fs::path>> backup_if_legacy(const fs::path& user_root, const fs::path& config_dir,
                                                 const fs::path& agents_home, const std::string& user_key) {
  auto in_config = session_migration::has_legacy_sessions(config_dir);
  if (!in_config) return fail(std::move(in_config.error()));
  bool legacy = *in_config;
  if (!legacy) {
    auto in_agents = session_migration::has_legacy_sessions(agents_home);
    if (!in_agents) return fail(std::move(in_agents.error()));
    legacy = *in_agents;
  }
  if (!legacy) return std::optional<fs::path>();
  if (auto r = check_identity(user_key); !r) return fail(std::move(r.error()));
  auto archive = session_migration::backup_legacy_state(user_root);
  if (!archive) return fail(std::move(archive.error()));
  return std::optional<fs::path>(*archive);
}

Result<void> write_config_document(const fs::path& config_path, const nlohmann::json& document) {
  std::string text;
  try {
    text = serialize_runtime_config(document);
  } catch (const std::exception& ex) {
    return fail(ChainedError::msg(ex.what()));
  }
  // The document carries the gateway token and the user's channel secrets:
  // readable by the owner only, from the first byte.
  if (auto r = korvel_common::files::write_owner_only(config_path, text); !r) {
    return fail(ChainedError(r.error()).context("write openclaw.json"));
  }
  return {};
}

Result<void> check_developer_node(const std::stop_token& stop) {
  auto output = korvel_process::command("node").arg("--version").output(stop);
  if (!output) {
    if (output.error().abandoned()) return fail(ChainedError::msg(kAbandoned));
    return fail(ChainedError::msg("dev 模式:找不到系统 node,请确保 PATH 上有 node 22.12+"));
  }
  return check_node_version_output(output->out);
}

// Asked once after the start-up pause: a child that already exited failed to
// start, and its error log says why.
Result<void> check_immediate_exit(korvel_process::Child& child) {
  auto exited = child.try_wait();
  if (!exited || !*exited) return {};
  auto runtime_dir = paths::korvel_runtime_dir();
  if (!runtime_dir) return fail(ChainedError(runtime_dir.error()));
  const fs::path log_path = *runtime_dir / "logs" / "openclaw-stderr.log";
  auto log = korvel_common::files::read_whole(log_path);
  // The text goes to the page: a log that is not UTF-8 shows no tail at all
  // rather than raw bytes.
  std::string tail = log && korvel_common::text::is_valid_utf8(*log) ? last_lines(*log, 20) : std::string();
  return fail(ChainedError::msg("openclaw 进程立即退出 (status=" + (*exited)->text() + ")\nstderr 末尾:\n" + tail +
                                "\n完整日志: " + log_path.string()));
}

// A start abandoned after its gateway was spawned takes the gateway with it:
// nothing else would ever stop it, since it is not ready and no later start
// attaches to it. Its group is stopped as the other stop paths do: the child
// is collected only after the SIGKILL, so that a helper of it that outlives
// it is still found by the group's number. Then the files that named it go.
void stop_abandoned_gateway(korvel_process::Child& child, const fs::path& runtime_dir) {
  constexpr std::chrono::milliseconds kTermGrace{500};
  (void)child.kill_group(SIGTERM);
  // The start's own stop was requested already: the pause must not see it.
  korvel_common::sleep_for(kTermGrace, {});
  (void)child.kill_group(SIGKILL);
  (void)child.wait();
  auto named = shutdown::read_pid_file(runtime_dir / singleton::kPidFile);
  if (named && shutdown::parse_pid(named->text) == child.id()) {
    std::error_code ignored;
    fs::remove(runtime_dir / singleton::kTokenFile, ignored);
  }
  singleton::forget_pid_file(runtime_dir, static_cast<std::uint32_t>(child.id()));
}

struct Provisioned {
  std::optional<provision::MeAgentsResponse> agents;
  std::optional<provision::MeChannelsResponse> channels;
};

// Agents, store skills and channels from the back end, each best effort.
Provisioned provision_account(const SpawnInputs& in, const fs::path& agents_home, const fs::path& skills_home,
                              const std::stop_token& stop) {
  Provisioned out;
  auto agents = provision::sync_user_agents(in.jwt, in.core_base_url, in.enterprise_id, agents_home, stop);
  if (agents) {
    out.agents = std::move(*agents);
  } else {
    line("[openclaw spawn] agent_sync error: " + agents.error().plain() + " — 继续启动,agents.list 留空");
  }
  if (abandoned(stop)) return out;
  auto skills = install::sync_user_skills(in.jwt, in.core_base_url, in.enterprise_id, skills_home, stop);
  if (!skills) {
    line("[openclaw spawn] skill_sync error: " + skills.error().plain() + " — 继续启动,商店 skill 留待下次对账");
  }
  if (abandoned(stop)) return out;
  auto channels = provision::sync_user_channels(in.jwt, in.core_base_url, in.enterprise_id, stop);
  if (channels) {
    out.channels = std::move(*channels);
  } else {
    line("[openclaw spawn] channels_sync error: " + channels.error().plain() + " — 继续启动,channels 0/0");
  }
  return out;
}

}  // namespace

std::string last_lines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view one = text.substr(0, end);
    if (end != std::string_view::npos && !one.empty() && one.back() == '\r') one.remove_suffix(1);
    lines.push_back(one);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  std::size_t first = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i != first) out += '\n';
    out += lines[i];
  }
  return out;
}

Result<void> check_node_version_output(std::string_view output) {
  const std::string reported(korvel_common::text::trim_whitespace(korvel_common::text::lossy_utf8(output)));
  auto [major, minor] = major_minor(reported);
  if (major > 22 || (major == 22 && minor && *minor >= 12)) return {};
  return fail(ChainedError::msg("openclaw 需要 Node.js >= 22.12,当前 PATH 上 node 是 " + reported +
                                "\n请升级:n install 22 && n use 22 && n alias default 22"));
}

Result<SpawnedRuntime> spawn_runtime_impl(const SpawnInputs& in, std::stop_token stop, const SpawnTimings& timings) {
  // Where the child finds the user's command-line tools, and where this
  // program keeps the singleton files.
  auto home = korvel_common::home_directory();
  if (!home) return fail(ChainedError::msg("resolve user home for korvel CLI PATH"));
  const char* app_path = std::getenv("PATH");
  auto child_path = path_with_user_cli(*home, app_path ? std::optional<std::string>(app_path) : std::nullopt);
  if (!child_path) return fail(std::move(child_path.error()).context("prepend korvel CLI directory to runtime PATH"));
  auto runtime_dir = paths::korvel_runtime_dir();
  if (!runtime_dir) return fail(ChainedError(runtime_dir.error()));

  // No gateway of an earlier run may survive this start; then the per-user
  // root (with what older builds kept in the product home moved into it), a
  // port and a fresh token.
  singleton::cleanup_orphan_runtime(*runtime_dir, stop);
  auto user_root = paths::openclaw_user_root(in.user_key);
  if (!user_root) return fail(ChainedError(user_root.error()));
  migrate_legacy_openclaw_if_needed(*user_root);
  auto port = singleton::find_free_port();
  if (!port) return fail(ChainedError(port.error()));
  const std::string token = singleton::generate_token();

  // The account's agents, store skills and channels, each best effort.
  const fs::path agents_home = provision::default_agents_home(*user_root);
  const fs::path skills_home = install::default_skills_home(*user_root);
  Provisioned account = provision_account(in, agents_home, skills_home, stop);
  if (abandoned(stop)) return fail(ChainedError::msg(kAbandoned));

  // The runtime's files, the gateway's logs, the config directory.
  auto files = locate_runtime_files(in.runtime_dir, in.version);
  if (!files) return fail(std::move(files.error()));
  auto logs = open_gateway_logs();
  if (!logs) return fail(std::move(logs.error()));
  const fs::path config_dir = *user_root / ".openclaw";
  const fs::path config_path = config_dir / "openclaw.json";
  if (auto r = korvel_common::files::create_dirs(config_dir); !r) {
    return fail(ChainedError(r.error()).context("mkdir openclaw-config"));
  }

  // The configuration document, with a backup of legacy history taken first
  // when a keyed runtime will migrate it.
  auto agents_block = build_agents_config_block(agents_home, account.agents ? &*account.agents : nullptr);
  auto channels_block = build_channels_config_block(account.channels ? &*account.channels : nullptr);
  auto document = build_runtime_config(token, plugin_allow_list(account.channels), std::move(agents_block),
                                       std::move(channels_block), in.default_llm ? &*in.default_llm : nullptr,
                                       in.version, files->entry_script);
  if (!document) return fail(std::move(document.error()));
  auto keyed = runtime_uses_keyed_agents(in.version, files->entry_script);
  if (!keyed) return fail(std::move(keyed.error()));
  std::optional<fs::path> backup;
  if (*keyed) {
    auto made = backup_if_legacy(*user_root, config_dir, agents_home, in.user_key);
    if (!made) return fail(std::move(made.error()));
    backup = *made;
  }
  if (auto r = write_config_document(config_path, *document); !r) return fail(std::move(r.error()));

  // The runtime's own migration of the backed-up history, for the same user
  // before and after it.
  if (backup) {
    if (auto r = check_identity(in.user_key); !r) return fail(std::move(r.error()));
    auto imported = session_migration::import_and_validate(stop, files->node_program.string(), files->entry_script,
                                                           *user_root, config_dir, *backup);
    if (abandoned(stop)) return fail(ChainedError::msg(kAbandoned));
    if (!imported) return fail(std::move(imported.error()));
    if (auto r = check_identity(in.user_key); !r) return fail(std::move(r.error()));
  }

  // Channel plugins, best effort: a channel without its plugin is one the
  // gateway does not serve, not a reason to fail the start.
  if (account.channels && !account.channels->channels.empty()) {
    auto plugins = ensure_channel_plugins_installed(files->node_program, files->entry_script, config_path,
                                                    account.channels->channels, *child_path, stop);
    if (!plugins) {
      line("[openclaw spawn] ensure_channel_plugins_installed warn: " + plugins.error().plain() +
           " — channels 可能 0/0");
    }
    if (abandoned(stop)) return fail(ChainedError::msg(kAbandoned));
  }

  // The gateway command, the last checks (a developer's node, the readiness
  // deadline, the user once more), then the child.
  GatewayCommandInputs command_inputs{files->node_program, files->entry_script, in.runtime_dir, files->developer,
                                      in.jwt, in.core_base_url, *port, token, config_path, config_dir, *user_root,
                                      agents_home, in.default_llm, *child_path, std::move(logs->stdout_log),
                                      std::move(logs->stderr_log)};
  korvel_process::Command command = build_gateway_command(std::move(command_inputs));
  if (files->developer) {
    if (auto r = check_developer_node(stop); !r) return fail(std::move(r.error()));
  }
  auto deadline = readiness_timeout(in.version, files->entry_script);
  if (!deadline) return fail(std::move(deadline.error()));
  if (timings.readiness_deadline) *deadline = *timings.readiness_deadline;
  if (auto r = check_identity(in.user_key); !r) return fail(std::move(r.error()));
  // The child is held until "openclaw.pid" names it: should this process die
  // at any point before (even by SIGKILL), the child ends without running
  // the gateway, and a gateway never runs unnamed. From then on the next
  // start's clean-up finds it; its port and token follow only with
  // readiness, so nothing attaches to it before.
  auto child = command.held_until_released().spawn();
  if (!child) return fail(ChainedError(child.error()).context("spawn " + files->node_program.string()));
  const auto pid = static_cast<std::uint32_t>(child->id());
  if (timings.child_spawned) timings.child_spawned(child->id(), *port);
  if (auto written = singleton::write_token_file(*runtime_dir, token); !written) {
    (void)child->kill(SIGKILL);
    (void)child->wait();
    return fail(ChainedError(written.error()).context("write openclaw.token"));
  }
  if (auto written = singleton::write_pid_file(*runtime_dir, pid); !written) {
    // Released, it would run with nothing naming it: after a crash of this
    // process no later start could find it. It ends held, having run nothing,
    // and the token recorded for it goes with it.
    (void)child->kill(SIGKILL);
    (void)child->wait();
    std::error_code ignored;
    fs::remove(*runtime_dir / singleton::kTokenFile, ignored);
    return fail(ChainedError(written.error()).context("write openclaw.pid"));
  }
  // The release answers once the node program has replaced the held step, so
  // a node the kernel refuses fails the spawn itself, with the kernel's error.
  if (auto released = child->release(stop); !released) {
    stop_abandoned_gateway(*child, *runtime_dir);
    if (abandoned(stop)) return fail(ChainedError::msg(kAbandoned));
    return fail(ChainedError(released.error()).context("spawn " + files->node_program.string()));
  }

  // A child that dies at once, then readiness.
  if (!korvel_common::sleep_for(timings.startup_pause, stop)) {
    stop_abandoned_gateway(*child, *runtime_dir);
    return fail(ChainedError::msg(kAbandoned));
  }
  if (auto r = check_immediate_exit(*child); !r) return fail(std::move(r.error()));
  if (auto r = await_gateway_ready(GatewayReadiness{*port, token, *deadline, in.user_key}, *child, stop); !r) {
    if (abandoned(stop)) stop_abandoned_gateway(*child, *runtime_dir);
    return fail(std::move(r.error()));
  }

  // Only a ready gateway is published for a later start to attach to.
  singleton::publish_singleton_files(*runtime_dir, *port, token, pid, in.user_key);
  return SpawnedRuntime{endpoint::OpenclawEndpoint::make(*port, token, in.version), token, std::move(*child), pid,
                        *port};
}

}  // namespace korvel_openclaw_runtime::spawn
