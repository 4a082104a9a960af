// The owner roster of keyed runtimes: every check in its order, and the owner
// reconciliation of surfaces and bindings.

#include <gtest/gtest.h>

#include "korvel/openclaw_runtime/spawn/keyed_agents.hpp"

namespace spawn = korvel_openclaw_runtime::spawn;
using Json = nlohmann::json;

namespace {

// Entry path handed to every adapt call below; none of the expected documents in these tests
// contain it.
const std::filesystem::path kEntry = "/opt/runtime/openclaw.mjs";

// Runs the adaptation with no previous owner and turns the result into one string, "ok" or the
// error's full text, so a table can compare failures as plain strings. The default version
// "2026.10" is one the tests show being adapted, while "2026.9.9" leaves documents untouched.
std::string adapt_error(Json document, const char* version = "2026.10") {
  auto r = spawn::adapt_agent_config_with_previous_owner(document, version, kEntry, std::nullopt);
  return r ? std::string("ok") : r.error().full();
}

// Wraps a roster array as {"agents":{"list":...}}, the smallest document that reaches the roster
// checks.
Json agents_doc(Json list) { return Json{{"agents", Json{{"list", std::move(list)}}}}; }

}  // namespace

// Each case trips exactly one check, and cases that could trip several pin which check runs first.
TEST(KeyedAgents, FailureMessagesInCheckOrder) {
  struct Case {
    Json document;
    const char* message;
  };
  // A non-string id such as 7 counts as missing, like blank ones. A "default" of "yes" is not a
  // boolean, so a two-entry roster using it has no explicit owner.
  const Case cases[] = {
      {agents_doc(Json::array()), "empty authorized roster cannot provide a runtime owner"},
      {agents_doc(Json::array({1})), "agent roster entry must be an object"},
      {agents_doc(Json::array({Json{{"name", "n"}}})), "agent roster id is required"},
      {agents_doc(Json::array({Json{{"id", 7}}})), "agent roster id is required"},
      {agents_doc(Json::array({Json{{"id", " \t"}}})), "agent roster id is required"},
      // White space by the Unicode property, not ASCII alone.
      {agents_doc(Json::array({Json{{"id", "\u3000"}}})), "agent roster id is required"},
      {agents_doc(Json::array({Json{{"id", " \u00a0\u2028\u0085 "}}})), "agent roster id is required"},
      // The second default fails even though a later entry would fail otherwise.
      {agents_doc(Json::array({Json{{"id", "a"}, {"default", true}}, Json{{"id", "b"}, {"default", true}}, 5})),
       "agent roster has multiple default owners"},
      {agents_doc(Json::array({Json{{"id", "a"}, {"systemPromptOverride", nullptr}}})),
       "systemPromptOverride is retired; migrate the authored prompt to Core SOUL.md before upgrading"},
      {agents_doc(Json::array({Json{{"id", "a"}}, Json{{"id", "a"}}})), "agent roster contains duplicate ids"},
      {agents_doc(Json::array({Json{{"id", "a"}}, Json{{"id", "b"}, {"default", "yes"}}})),
       "multi-agent roster requires an explicit default owner from Core"},
      {Json{{"agents", Json{{"list", Json::array({Json{{"id", "a"}}})}, {"defaults", 1}}}},
       "agents defaults must be an object"},
      {Json{{"agents", Json{{"list", Json::array({Json{{"id", "a"}}})}, {"defaults", Json{{"heartbeat", "x"}}}}}},
       "agent surface defaults must be an object"},
      {Json{{"agents", Json{{"list", Json::array({Json{{"id", "a"}}})}}}, {"talk", 3}}, "talk config must be an object"},
      {Json{{"agents", Json{{"list", Json::array({Json{{"id", "a"}}})}}}, {"bindings", Json::object()}},
       "channel bindings must be an array"},
      {Json{{"agents", Json{{"list", Json::array({Json{{"id", "a"}}})}}}, {"bindings", Json::array({"x"})}},
       "channel binding must be an object"},
      {Json{{"agents", Json{{"list", Json::array({Json{{"id", "a"}}})}}},
            {"talk", Json{{"agentId", "ghost"}}}},
       "agent owner reference is not in the authorized roster"},
      {Json{{"agents", Json{{"list", Json::array({Json{{"id", "a"}}})}, {"defaults", Json{{"sessionStore", Json{{"agentId", 4}}}}}}}},
       "agent owner reference is not in the authorized roster"},
  };
  // The document is dumped on failure because the cases carry no names.
  for (const auto& c : cases) EXPECT_EQ(adapt_error(c.document), c.message) << c.document.dump();
}

// An older runtime must pass every document through unchanged, even the empty roster that fails on
// a newer one.
TEST(KeyedAgents, OlderRuntimeAndDocumentsWithoutListAreLeftAlone) {
  for (Json document : {agents_doc(Json::array()), Json{{"agents", Json{{"defaults", Json::object()}}}},
                        Json{{"agents", Json{{"list", "not an array"}}}}}) {
    // Kept as a copy because the adaptation edits the document in place.
    Json before = document;
    EXPECT_TRUE(spawn::adapt_agent_config_with_previous_owner(document, "2026.9.9", kEntry, std::nullopt));
    if (document != before) ADD_FAILURE() << "changed for an older runtime: " << document.dump();
  }
  // On a newer runtime, a document with no roster list is also accepted and left as it was.
  Json no_list{{"agents", Json{{"defaults", Json::object()}}}};
  Json before = no_list;
  EXPECT_TRUE(spawn::adapt_agent_config_with_previous_owner(no_list, "2026.10", kEntry, std::nullopt));
  EXPECT_EQ(no_list, before);
}

// The sole entry owns the runtime even with "default": false, and its blank-surrounded id is kept
// as is, not trimmed. The entry moves under agents.entries keyed by that id, without its id and
// default fields, and an empty bindings array is added. The dump lists keys in sorted order
// because nlohmann::json objects are sorted maps.
TEST(KeyedAgents, SingleAgentOwnsTheRuntimeAndKeepsBlankSurroundedId) {
  Json document = agents_doc(Json::array({Json{{"id", " a "}, {"name", "A"}, {"default", false}}}));
  ASSERT_TRUE(spawn::adapt_agent_config_with_previous_owner(document, "2027", kEntry, std::nullopt));
  EXPECT_EQ(document.dump(),
            R"({"agents":{"defaults":{"authInheritance":{"agentId":" a "},"heartbeat":{"agentId":" a "},)"
            R"("sessionStore":{"agentId":" a "},"systemAgent":{"agentId":" a "}},"entries":{" a ":{"name":"A"}}},)"
            R"("bindings":[],"talk":{"agentId":" a "}})");
}

// "b" is the marked default owner. The binding naming "a" is kept, and the unowned slack binding
// goes to "b". Only feishu gets a wildcard binding, because wecom already has one and "defaults"
// and "modelByChannel" are not counted as channels.
TEST(KeyedAgents, ExistingBindingsAreReconciledAndMissingChannelsGetWildcards) {
  Json document = agents_doc(Json::array({Json{{"id", "a"}}, Json{{"id", "b"}, {"default", true}}}));
  document["channels"] = Json{{"wecom", Json::object()}, {"feishu", Json::object()},
                              {"defaults", Json::object()}, {"modelByChannel", Json::object()}};
  document["bindings"] = Json::array({Json{{"agentId", "a"}, {"match", Json{{"channel", "wecom"}, {"accountId", "x"}}}},
                                      Json{{"match", Json{{"channel", "slack"}}}}});
  ASSERT_TRUE(spawn::adapt_agent_config_with_previous_owner(document, "2026.10", kEntry, std::nullopt));
  EXPECT_EQ(document["bindings"].dump(),
            R"([{"agentId":"a","match":{"accountId":"x","channel":"wecom"}},)"
            R"({"agentId":"b","match":{"channel":"slack"}},)"
            R"({"agentId":"b","match":{"accountId":"*","channel":"feishu"}}])");
  // Ownership is marked "explicit" here because the roster names its default owner.
  EXPECT_EQ(document["agents"]["ownership"], "explicit");
}

// The roster is {"a","b"} with "b" as default owner. A null or absent agentId takes the default.
// The previous owner "old" moves to "b" only when a move is allowed, and otherwise fails. An
// unknown id with no previous owner fails. Non-string ids fail even when their text equals the
// previous owner, as with 1 and "1".
TEST(KeyedAgents, ReconcileOwnerTable) {
  const std::set<std::string> ids = {"a", "b"};
  struct Case {
    Json object;
    std::optional<std::string> previous;
    bool move_allowed;
    std::optional<std::string> agent_id;  // none: the call fails
  };
  const Case cases[] = {
      {Json{{"agentId", "a"}}, std::nullopt, true, "a"},
      {Json{{"agentId", "ghost"}}, std::nullopt, true, std::nullopt},
      {Json{{"agentId", nullptr}}, std::nullopt, false, "b"},
      {Json::object(), std::nullopt, false, "b"},
      {Json{{"agentId", "old"}}, "old", true, "b"},
      {Json{{"agentId", "old"}}, "old", false, std::nullopt},
      {Json{{"agentId", "old"}}, std::nullopt, true, std::nullopt},
      {Json{{"agentId", 1}}, "1", true, std::nullopt},
      {Json{{"agentId", true}}, std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    Json object = c.object;
    // Edits the object's agentId in place on success, which is why each case works on a copy.
    auto r = spawn::reconcile_owner(object, ids, "b", c.previous, c.move_allowed);
    if (c.agent_id) {
      ASSERT_TRUE(r) << c.object.dump();
      EXPECT_EQ(object["agentId"], *c.agent_id) << c.object.dump();
    } else {
      ASSERT_FALSE(r) << c.object.dump();
      EXPECT_EQ(r.error().full(), "agent owner reference is not in the authorized roster");
    }
  }
}

// The previous owner "old" is replaced by "new" in a binding whose accountId is "*" and in talk. A
// binding for a specific account still naming "old" makes the whole adaptation fail instead.
TEST(KeyedAgents, PreviousOwnerMovesOnlyInWildcardBindings) {
  Json document = agents_doc(Json::array({Json{{"id", "new"}}}));
  document["bindings"] = Json::array({Json{{"agentId", "old"}, {"match", Json{{"channel", "feishu"}, {"accountId", "*"}}}}});
  document["talk"] = Json{{"agentId", "old"}};
  ASSERT_TRUE(spawn::adapt_agent_config_with_previous_owner(document, "2026.10", kEntry, "old"));
  EXPECT_EQ(document["bindings"][0]["agentId"], "new");
  EXPECT_EQ(document["talk"]["agentId"], "new");

  Json specific = agents_doc(Json::array({Json{{"id", "new"}}}));
  specific["bindings"] = Json::array({Json{{"agentId", "old"}, {"match", Json{{"channel", "feishu"}, {"accountId", "acc"}}}}});
  auto r = spawn::adapt_agent_config_with_previous_owner(specific, "2026.10", kEntry, "old");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "agent owner reference is not in the authorized roster");
}
