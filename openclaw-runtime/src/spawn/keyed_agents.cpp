/*
 * Rewrites the agents section of a runtime config into keyed form, but only when
 * runtime_uses_keyed_agents says the version and entry script need it and agents.list is an array.
 * The list is read into a roster sorted by id, with a single owner chosen from it. The list is
 * then replaced by agents.entries keyed by id. After that, every ownership reference is made to
 * name a roster id: four defaults surfaces, talk, and each channel binding. Each channel that no
 * binding covers gets a wildcard binding to the owner. A failure returns early and leaves the
 * document partly rewritten, since agents.list is erased before the later checks.
 */
#include "korvel/openclaw_runtime/spawn/keyed_agents.hpp"

#include <map>
#include <vector>

#include "korvel/common/text.hpp"
#include "korvel/openclaw_runtime/spawn/version_rule.hpp"

namespace korvel_openclaw_runtime::spawn {
namespace {

using Json = nlohmann::json;

std::unexpected<ChainedError> fail(const char* text) { return std::unexpected(ChainedError::msg(text)); }

// Blank by the Unicode White_Space property: an id of U+3000 alone names no agent.
bool is_blank(const std::string& s) { return korvel_common::text::trim_whitespace(s).empty(); }

// Entries keep each agent object minus its "id" and "default" members; default_owner is the id
// whose "default" was boolean true.
struct Roster {
  std::map<std::string, Json> entries;  // sorted by id
  std::optional<std::string> default_owner;
};

// Each element must be an object with a non-blank string id. A "default" that is not boolean true,
// such as false or "true", is dropped without error. Example: [{id:"b"},{id:"a",default:true}]
// gives entries a and b with default_owner "a".
error::Result<Roster> read_roster(const Json& list) {
  if (list.empty()) return fail("empty authorized roster cannot provide a runtime owner");
  Roster roster;
  for (const Json& element : list) {
    if (!element.is_object()) return fail("agent roster entry must be an object");
    // A copy, because the list is const and "id" and "default" are erased from the stored entry.
    Json entry = element;
    // A missing id becomes null, which then fails the string test below.
    Json id_value = entry.contains("id") ? entry["id"] : Json();
    entry.erase("id");
    if (!id_value.is_string() || is_blank(id_value.get<std::string>())) {
      return fail("agent roster id is required");
    }
    std::string id = id_value.get<std::string>();
    if (entry.contains("default")) {
      Json marker = entry["default"];
      entry.erase("default");
      if (marker.is_boolean() && marker.get<bool>()) {
        // A second true marker fails even though its id differs from the first.
        if (roster.default_owner) return fail("agent roster has multiple default owners");
        roster.default_owner = id;
      }
    }
    // Any entry still carrying this key fails the whole roster, not just that entry.
    if (entry.contains("systemPromptOverride")) {
      return fail(
          "systemPromptOverride is retired; migrate the authored prompt to Core SOUL.md before upgrading");
    }
    // emplace leaves the first entry and reports false on a repeated id, e.g. two entries with id
    // "a".
    if (!roster.entries.emplace(id, std::move(entry)).second) {
      return fail("agent roster contains duplicate ids");
    }
  }
  return roster;
}

// An explicit default wins; a single entry owns itself; two or more without a default fail. An
// empty roster cannot arrive here, since read_roster rejects it.
error::Result<std::string> pick_owner(const Roster& roster) {
  if (roster.default_owner) return *roster.default_owner;
  if (roster.entries.size() == 1) return roster.entries.begin()->first;
  return fail("multi-agent roster requires an explicit default owner from Core");
}

// Takes member `key` of `parent`, inserting `empty` when it is missing.
Json& member_or_insert(Json& parent, const char* key, Json empty) {
  // An existing member is kept even when it has the wrong type, so callers check the type of what
  // comes back.
  if (!parent.contains(key)) parent[key] = std::move(empty);
  return parent[key];
}

// "defaults" and "modelByChannel" sit beside the channels but are not channels; a missing or
// non-object "channels" gives no names.
std::vector<std::string> channel_names(const Json& document) {
  std::vector<std::string> names;
  auto it = document.find("channels");
  if (it == document.end() || !it->is_object()) return names;
  for (const auto& [name, value] : it->items()) {  // nlohmann::json keeps keys sorted
    if (name == "defaults" || name == "modelByChannel") continue;
    names.push_back(name);
  }
  return names;
}

// True only for exactly two members, one being "match", whose own two members are a string
// "channel" and an accountId of "*". Example: {agentId:"x",match:{channel:"c",accountId:"*"}}
// passes; any extra key fails.
bool is_wildcard_binding(const Json& binding) {
  if (!binding.is_object() || binding.size() != 2) return false;
  auto match = binding.find("match");
  if (match == binding.end() || !match->is_object() || match->size() != 2) return false;
  auto channel = match->find("channel");
  auto account = match->find("accountId");
  return channel != match->end() && channel->is_string() && account != match->end() &&
         account->is_string() && account->get<std::string>() == "*";
}

bool binding_matches_channel(const Json& binding, const std::string& channel) {
  static const Json::json_pointer kChannel("/match/channel");
  if (!binding.is_object() || !binding.contains(kChannel)) return false;
  const Json& value = binding.at(kChannel);
  return value.is_string() && value.get<std::string>() == channel;
}

}  // namespace

// Missing or null is filled with owner, and an authorized id is kept. The previous owner is moved
// to owner only when move_allowed. Any other value fails: a number, or an unknown id. Example:
// authorized {a,b}, owner a, previous "old": "old" becomes "a" only if moving is allowed, and "c"
// fails.
error::Result<void> reconcile_owner(Json& object, const std::set<std::string>& authorized_ids,
                                    const std::string& owner,
                                    const std::optional<std::string>& previous_owner, bool move_allowed) {
  auto it = object.find("agentId");
  if (it == object.end() || it->is_null()) {
    object["agentId"] = owner;
    return {};
  }
  if (it->is_string()) {
    const std::string& current = it->get_ref<const std::string&>();
    if (authorized_ids.contains(current)) return {};
    if (move_allowed && previous_owner && current == *previous_owner) {
      object["agentId"] = owner;
      return {};
    }
  }
  return fail("agent owner reference is not in the authorized roster");
}

error::Result<void> adapt_agent_config_with_previous_owner(Json& document, std::string_view version,
                                                           const std::filesystem::path& entry_script,
                                                           const std::optional<std::string>& previous_owner) {
  auto keyed = runtime_uses_keyed_agents(version, entry_script);
  if (!keyed) return std::unexpected(keyed.error());
  if (!*keyed) return {};

  static const Json::json_pointer kList("/agents/list");
  if (!document.is_object() || !document.contains(kList) || !document.at(kList).is_array()) return {};
  // A copy, because agents.list is erased below while the roster is still built from it.
  const Json list = document.at(kList);

  auto roster = read_roster(list);
  if (!roster) return std::unexpected(roster.error());
  auto owner = pick_owner(*roster);
  if (!owner) return std::unexpected(owner.error());

  Json& agents = document["agents"];
  if (!agents.is_object()) return fail("agents config missing");
  agents.erase("list");
  // "explicit" is written only for two or more entries; a single-entry roster leaves ownership
  // unset.
  if (roster->entries.size() >= 2) agents["ownership"] = "explicit";

  std::set<std::string> authorized;
  Json entries = Json::object();
  // The map walk is in id order, and the entries are moved out because the roster is not read
  // again.
  for (auto& [id, entry] : roster->entries) {
    authorized.insert(id);
    entries[id] = std::move(entry);
  }
  agents["entries"] = std::move(entries);

  Json& defaults = member_or_insert(agents, "defaults", Json::object());
  if (!defaults.is_object()) return fail("agents defaults must be an object");
  // A missing surface becomes an empty object, which reconcile_owner then fills with the owner.
  for (const char* surface : {"systemAgent", "heartbeat", "authInheritance", "sessionStore"}) {
    Json& object = member_or_insert(defaults, surface, Json::object());
    if (!object.is_object()) return fail("agent surface defaults must be an object");
    if (auto r = reconcile_owner(object, authorized, *owner, previous_owner, true); !r) return r;
  }

  if (!document.is_object()) return fail("config must be an object");
  Json& talk = member_or_insert(document, "talk", Json::object());
  if (!talk.is_object()) return fail("talk config must be an object");
  if (auto r = reconcile_owner(talk, authorized, *owner, previous_owner, true); !r) return r;

  // Names are read before bindings are added, so a binding appended below is never counted as a
  // channel.
  const std::vector<std::string> channels = channel_names(document);
  Json& bindings = member_or_insert(document, "bindings", Json::array());
  if (!bindings.is_array()) return fail("channel bindings must be an array");
  for (Json& binding : bindings) {
    // Only a wildcard binding may move off the previous owner; a specific binding naming it fails.
    bool move_allowed = is_wildcard_binding(binding);
    if (!binding.is_object()) return fail("channel binding must be an object");
    if (auto r = reconcile_owner(binding, authorized, *owner, previous_owner, move_allowed); !r) return r;
  }
  // Added bindings already name the owner, so they skip reconciliation. Their channel is then
  // matched, so each channel gets at most one.
  for (const std::string& channel : channels) {
    bool matched = false;
    for (const Json& binding : bindings) matched = matched || binding_matches_channel(binding, channel);
    if (!matched) {
      bindings.push_back(Json{{"agentId", *owner}, {"match", Json{{"channel", channel}, {"accountId", "*"}}}});
    }
  }
  return {};
}

}  // namespace korvel_openclaw_runtime::spawn
