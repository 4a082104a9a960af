/*
 * Turns the back end's channel list into the "channels" config block and makes sure each
 * platform's plugin is present. build_channels_config_block groups channels by platform and gives
 * each group one object of accounts, a default account, a connection mode and an access policy.
 * ensure_channel_plugins_installed first looks for a plugin bundled with the runtime. A keyed
 * runtime without one is an error. Otherwise it runs the runtime's own "plugins install" command,
 * whose failure is only logged.
 */
#include "korvel/openclaw_runtime/spawn/channels.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "korvel/common/files.hpp"
#include "korvel/common/log.hpp"
#include "korvel/process/command.hpp"
#include "korvel/openclaw_runtime/spawn/version_rule.hpp"

namespace korvel_openclaw_runtime::spawn {
namespace {

using Json = nlohmann::json;
using provision::MeChannel;

bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

// A signed 64-bit decimal: an optional "+" or "-", then digits only.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  // The sign is stripped only for the digit check, and text keeps it for the conversion. Examples:
  // "+42" gives 42 and "-7" gives -7, while "4a", "+" and "" give nullopt, and a value beyond
  // int64 fails in from_chars.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a leading "-" but not "+".
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Maps the generic channel fields to each platform's own key names. The verification token and
// encrypt key are added for every platform when non-empty.
Json account_object(const MeChannel& channel) {
  Json account = Json::object();
  if (channel.platform == "feishu") {
    account["appId"] = channel.account_id;
    account["appSecret"] = channel.app_secret;
  } else if (channel.platform == "wecom") {
    account["corpId"] = channel.account_id;
    account["corpSecret"] = channel.app_secret;
    if (present(channel.agent_id)) {
      // A numeric agent id such as "1000002" is written as the JSON number 1000002; any other text
      // stays a string.
      if (auto number = parse_i64(*channel.agent_id)) account["agentId"] = *number;
      else account["agentId"] = *channel.agent_id;
    }
  } else if (channel.platform == "dingtalk") {
    account["appKey"] = channel.account_id;
    account["appSecret"] = channel.app_secret;
    if (present(channel.agent_id)) account["robotCode"] = *channel.agent_id;
  } else {
    korvel_common::log::line("[channels] unknown platform '" + channel.platform +
                             "',\xE9\x80\x8F\xE4\xBC\xA0 raw account_id/app_secret");
    account["accountId"] = channel.account_id;
    account["appSecret"] = channel.app_secret;
  }
  if (present(channel.verification_token)) account["verificationToken"] = *channel.verification_token;
  if (present(channel.encrypt_key)) account["encryptKey"] = *channel.encrypt_key;
  return account;
}

// Needs a non-empty group, since the default falls back to group.front();
// build_channels_config_block never makes an empty one. Connection mode and policy each come from
// the first channel that sets them, else "websocket" and "whitelist".
Json platform_object(const std::string& platform, const std::vector<const MeChannel*>& group) {
  std::string connection_mode = "websocket";
  for (const MeChannel* c : group) {
    if (!c->connection_mode.empty()) {
      connection_mode = c->connection_mode;
      break;
    }
  }
  Json accounts = Json::object();
  std::optional<std::string> default_account;
  for (const MeChannel* c : group) {
    // Channels sharing an account id collapse into one account, with the later channel's fields
    // winning. The default is the first channel flagged is_default.
    accounts[c->account_id] = account_object(*c);
    if (!default_account && c->is_default) default_account = c->account_id;
  }
  if (!default_account) default_account = group.front()->account_id;

  std::string policy = "whitelist";
  for (const MeChannel* c : group) {
    if (!c->access_policy.empty()) {
      policy = c->access_policy;
      break;
    }
  }
  std::vector<std::string> allowed;
  // Allow lists of all channels are merged, sorted and de-duplicated: ["b","a"] and ["a"] become
  // ["a","b"].
  for (const MeChannel* c : group) allowed.insert(allowed.end(), c->allow_list.begin(), c->allow_list.end());
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());

  // Only "closed" disables the platform. allowFrom is the merged list under a whitelist when that
  // list is non-empty, a single "*" under all-enterprise, and absent otherwise.
  Json object{{"enabled", policy != "closed"},
              {"domain", platform},
              {"connectionMode", connection_mode},
              {"defaultAccount", *default_account},
              {"accounts", std::move(accounts)}};
  if (policy == "whitelist" && !allowed.empty()) object["allowFrom"] = allowed;
  if (policy == "all-enterprise") object["allowFrom"] = Json::array({"*"});
  return object;
}

struct ChannelPlugin {
  std::string_view id;
  std::string_view spec;
};

// Only feishu and wecom have a plugin; every other platform gets nullopt and is skipped with a log
// line.
std::optional<ChannelPlugin> plugin_for(const std::string& platform) {
  if (platform == "feishu") return ChannelPlugin{"feishu", "@openclaw/feishu"};
  if (platform == "wecom") return ChannelPlugin{"wecom-openclaw-plugin", "@wecom/wecom-openclaw-plugin"};
  return std::nullopt;
}

// A JSON file's value, or nothing when it cannot be read or is not JSON.
std::optional<Json> read_json_file(const std::filesystem::path& path) {
  auto text = korvel_common::files::read_whole(path);
  if (!text) return std::nullopt;
  // Parsing with exceptions turned off gives a discarded value on malformed input instead of
  // throwing.
  Json value = Json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool string_member_equals(const Json& object, const char* key, std::string_view expected) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// False when package.json is missing, is not an object, or has no string version; otherwise
// version_is_keyed decides.
bool runtime_root_is_keyed(const std::filesystem::path& runtime_root) {
  auto package = read_json_file(runtime_root / "package.json");
  if (!package || !package->is_object()) return false;
  auto version = package->find("version");
  if (version == package->end() || !version->is_string()) return false;
  return version_is_keyed(version->get_ref<const std::string&>());
}

std::string exit_text(const korvel_process::ExitStatus& status) {
  if (auto code = status.code()) return "Some(" + std::to_string(*code) + ")";
  return "None";
}

void run_installer(const std::filesystem::path& node, const std::filesystem::path& entry_script,
                   const std::filesystem::path& config_path, std::string_view spec, const std::string& platform,
                   std::string_view child_path, std::stop_token stop) {
  auto command = korvel_process::command(node);
  // Runs "<node> <entry> plugins install <spec> --force" with the given PATH, the config path and
  // a state directory beside it, with inherited proxy variables removed.
  command.arg(entry_script.string()).arg("plugins").arg("install").arg(std::string(spec)).arg("--force");
  command.env("PATH", std::string(child_path));
  command.env("OPENCLAW_CONFIG_PATH", config_path.string());
  command.env("OPENCLAW_STATE_DIR", (config_path.parent_path() / "state").string());
  for (const char* proxy : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    command.env_remove(proxy);
  }
  auto child = command.spawn();
  if (!child) {
    korvel_common::log::line("[plugin_install] " + std::string(spec) + " spawn failed: " + child.error().text() +
                             " \xE2\x80\x94 skip");
    return;
  }
  auto status = child->wait(stop);
  if (!status) {
    // Abandoned with the start: the installer must not outlive it.
    child->kill(SIGKILL);
    (void)child->wait();
    return;
  }
  // A failed install is only logged, and the start carries on.
  if (!status->success()) {
    korvel_common::log::line("[plugin_install] " + std::string(spec) + " exit=" + exit_text(*status) +
                             " \xE2\x80\x94 channels." + platform +
                             " \xE5\x8F\xAF\xE8\x83\xBD\xE4\xB8\x8D\xE5\xB7\xA5\xE4\xBD\x9C");
    return;
  }
  korvel_common::log::line("[plugin_install] " + std::string(spec) + " ok");
}

}  // namespace

// Null or an empty list yields nullopt. Inside each platform the channels keep reply order and
// point into reply.
std::optional<Json> build_channels_config_block(const provision::MeChannelsResponse* reply) {
  if (reply == nullptr || reply->channels.empty()) return std::nullopt;
  std::map<std::string, std::vector<const MeChannel*>> groups;  // sorted by platform
  for (const auto& channel : reply->channels) groups[channel.platform].push_back(&channel);
  Json block = Json::object();
  for (const auto& [platform, group] : groups) block[platform] = platform_object(platform, group);
  return block;
}

// Counts as bundled only if all of these hold under dist/extensions/<id> beside the entry script:
// the package name is the install spec, the version is a string equal to the root package's, the
// manifest id is the plugin id, and index.js is a regular file.
bool packaged_channel_plugin_matches(const std::filesystem::path& entry_script, std::string_view plugin_id,
                                     std::string_view install_spec) {
  const auto root = entry_script.parent_path();
  auto root_package = read_json_file(root / "package.json");
  if (!root_package) return false;
  const auto plugin_dir = root / "dist" / "extensions" / std::string(plugin_id);
  auto plugin_package = read_json_file(plugin_dir / "package.json");
  if (!plugin_package || !string_member_equals(*plugin_package, "name", install_spec)) return false;
  auto plugin_version = plugin_package->find("version");
  if (plugin_version == plugin_package->end() || !plugin_version->is_string()) return false;
  // A root without a version compares as JSON null, which no string version equals.
  const Json root_version = root_package->is_object() && root_package->contains("version")
                                ? (*root_package)["version"]
                                : Json();
  if (*plugin_version != root_version) return false;
  auto manifest = read_json_file(plugin_dir / "openclaw.plugin.json");
  if (!manifest || !string_member_equals(*manifest, "id", plugin_id)) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(plugin_dir / "index.js", ec);
}

error::Result<void> ensure_channel_plugins_installed(const std::filesystem::path& node,
                                                     const std::filesystem::path& entry_script,
                                                     const std::filesystem::path& config_path,
                                                     const std::vector<MeChannel>& channels,
                                                     std::string_view child_path, std::stop_token stop) {
  std::set<std::string_view> handled;
  for (const auto& channel : channels) {
    // A stop request ends the loop with success, leaving later plugins unchecked.
    if (stop.stop_requested()) return {};
    auto plugin = plugin_for(channel.platform);
    if (!plugin) {
      korvel_common::log::line("[plugin_install] platform " + channel.platform +
                               " \xE6\x97\xA0\xE5\xAF\xB9\xE5\xBA\x94\xE5\xAE\x98\xE6\x96\xB9 plugin,skip");
      continue;
    }
    // Each spec is handled once, so two feishu accounts lead to one check and at most one install.
    if (!handled.insert(plugin->spec).second) continue;
    const std::string spec(plugin->spec);
    if (packaged_channel_plugin_matches(entry_script, plugin->id, plugin->spec)) {
      korvel_common::log::line("[plugin_install] " + spec + " supplied by verified runtime; keep frozen dependencies");
      continue;
    }
    // A runtime whose version is keyed is treated as frozen: a missing bundled plugin there is an
    // error rather than an install.
    if (runtime_root_is_keyed(entry_script.parent_path())) {
      return std::unexpected(ChainedError::msg("frozen runtime is missing matching bundled channel plugin " + spec));
    }
    korvel_common::log::line("[plugin_install] ensure " + spec + " (channels." + channel.platform +
                             ", config=" + config_path.string() + ")");
    run_installer(node, entry_script, config_path, plugin->spec, channel.platform, child_path, stop);
  }
  return {};
}

}  // namespace korvel_openclaw_runtime::spawn
