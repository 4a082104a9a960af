/*
 * Tests sync_user_agents against a local FakeBackend. Using a JWT, it fetches the user's agent
 * list, writes each agent's workspace Markdown files into a directory named after the agent id
 * under the agents home, and installs the agent's private skills, reporting on stderr with
 * "[agent_sync]" lines. The result is an error only when the agents home cannot be created. It is
 * an empty optional when the sync is skipped: a blank JWT, a failed request or an undecodable
 * reply. Otherwise it is the decoded reply, even when single agents fail, since those failures are
 * logged and the remaining agents go on. A stop token can end the work midway, and the first tests
 * cover the text builders behind IDENTITY.md and TOOLS.md.
 */
#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/openclaw_runtime/install_skill.hpp"
#include "korvel/openclaw_runtime/provision_agents.hpp"
#include "korvel/test_support/archives.hpp"
#include "korvel/test_support/fake_backend.hpp"
#include "korvel/test_support/stderr_capture.hpp"
#include "korvel/test_support/temp_home.hpp"

namespace provision = korvel_openclaw_runtime::provision;
namespace install = korvel_openclaw_runtime::install;
namespace fs = std::filesystem;
using korvel_openclaw_runtime::ChainedError;
using korvel_test_support::FakeBackend;
using korvel_test_support::read_file;
using korvel_test_support::Reply;
using korvel_test_support::ScopedEnv;
using korvel_test_support::sha256_hex;
using korvel_test_support::skill_archive;
using korvel_test_support::StderrCapture;
using korvel_test_support::TempDir;
using korvel_test_support::write_file;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

namespace {

using SyncResult = std::expected<std::optional<provision::MeAgentsResponse>, ChainedError>;

// Each test gets a fresh temporary directory, backend and environment. The agents home sits two
// levels below the temporary directory, so tests can check that nothing was created in "root" or
// above it.
class AgentSync : public ::testing::Test {
 protected:
  TempDir dir;
  FakeBackend backend;
  fs::path home = dir / "root" / "openclaw-agents";
  // A fixed environment for TOOLS.md.
  ScopedEnv tz{"TZ", std::nullopt};
  // With USER set to alice and TZ and USERNAME unset, TOOLS.md always ends with the default user
  // line of tools_block.
  ScopedEnv user{"USER", "alice"};
  ScopedEnv username{"USERNAME", std::nullopt};

  // Three slashes are appended to the base URL, yet ScopingAndUrl sees the plain agents path, so
  // extra slashes on the base are tolerated. The {} argument is an empty stop token.
  SyncResult sync(std::string_view jwt = "jwt", std::optional<std::string> enterprise = {},
                  std::chrono::milliseconds timeout = 60s) {
    return provision::sync_user_agents(jwt, backend.base_url() + "///", enterprise, home, {}, timeout);
  }
  std::string agents_url() const { return backend.url(FakeBackend::kAgentsPath); }
  // The generated section that sync_user_agents appends to TOOLS.md. The default user line matches
  // the fixture's USER.
  static std::string tools_block(const std::string& user_line = "- User: alice\n") {
    return "\n## Local Device (auto)\n\n- OS: " + provision::build_os_and_arch() + "\n" + user_line;
  }
};

std::vector<std::string> ids_of(const provision::MeAgentsResponse& reply) {
  std::vector<std::string> out;
  for (const auto& a : reply.agents) out.push_back(a.id);
  return out;
}

}  // namespace

// Only on Linux x86_64 is the exact text known. Other builds just must not claim macos.
// default_agents_home appends "openclaw-agents" to the root it is given.
TEST(AgentWorkspaceText, OsLineNamesThisBuild) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(provision::build_os_and_arch(), "linux / x86_64");
#else
  EXPECT_FALSE(provision::build_os_and_arch().starts_with("macos"));
#endif
  EXPECT_EQ(provision::default_agents_home("/r"), fs::path("/r/openclaw-agents"));
}

// The header and the Name line are always present. Emoji, then Tagline (taken from vibe), follow
// when set. The description comes last, after a blank line.
TEST(AgentWorkspaceText, GeneratedIdentity) {
  provision::MeAgent plain{.id = "a", .name = "Nova"};
  EXPECT_EQ(provision::generated_identity(plain), "# IDENTITY\nName: Nova\n");
  provision::MeAgent full{.id = "a", .name = "Nova", .description = "Helps with mail.", .emoji = "🦊", .vibe = "calm"};
  EXPECT_EQ(provision::generated_identity(full),
            "# IDENTITY\nName: Nova\nEmoji: 🦊\nTagline: calm\n\nHelps with mail.\n");
}

// Existing text gets a newline when it lacks one ("x" becomes "x\n", "x\n" stays as it is); empty
// text adds nothing before the generated head. An empty TZ gives no Timezone line. USERNAME is
// used only while USER is unset, and values that are not valid UTF-8 are ignored: "\xfe" in USER
// falls back to bob.
TEST(AgentWorkspaceText, ToolsMdFollowsTheEnvironment) {
  const std::string os = "- OS: " + provision::build_os_and_arch() + "\n";
  const std::string head = "\n## Local Device (auto)\n\n" + os;
  struct Case {
    std::optional<std::string> tools;
    std::optional<std::string> tz, user, username;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "alice", std::nullopt, head + "- User: alice\n"},
      {"x", std::nullopt, "alice", std::nullopt, "x\n" + head + "- User: alice\n"},
      {"x\n", "Asia/Shanghai", "alice", std::nullopt, "x\n" + head + "- Timezone: Asia/Shanghai\n- User: alice\n"},
      {"", "", std::nullopt, std::nullopt, head},
      {std::nullopt, std::nullopt, "", "bob", head},                      // USER set and empty wins
      {std::nullopt, std::nullopt, std::nullopt, "bob", head + "- User: bob\n"},
      {std::nullopt, "\xff", "\xfe", "bob", head + "- User: bob\n"},      // not valid UTF-8: not used
  };
  for (const auto& c : cases) {
    // A nullopt value unsets the variable. The previous values come back at the end of each
    // iteration.
    ScopedEnv tz("TZ", c.tz), user("USER", c.user), username("USERNAME", c.username);
    EXPECT_EQ(provision::tools_md_content(c.tools), c.expected);
  }
}

// A JWT made only of whitespace counts as blank. The sync logs one line, returns success with an
// empty optional, sends no request and creates no directory.
TEST_F(AgentSync, BlankJwtLogsOneLineAndDoesNothing) {
  StderrCapture err;
  auto r = sync(" \n\t");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(err.text(), "[agent_sync] KORVEL_USER_JWT empty,skip sync\n");
  EXPECT_EQ(backend.requests().size(), 0u);
  EXPECT_FALSE(fs::exists(dir / "root"));
}

// "{}", a bare array and null fields all decode to zero agents. The default id prints as None, or
// as Some("...") with quotes, backslashes and newlines escaped. The agents home is created even
// when there are no agents.
TEST_F(AgentSync, EmptyRepliesAndTheDefaultId) {
  struct Case {
    std::string body;
    std::string line;
  };
  const Case cases[] = {
      {"{}", "[agent_sync] synced 0 agents,default=None"},
      {"[]", "[agent_sync] synced 0 agents,default=None"},
      {R"({"agents":[],"default":null})", "[agent_sync] synced 0 agents,default=None"},
      {R"({"default":"main"})", "[agent_sync] synced 0 agents,default=Some(\"main\")"},
      {R"({"default":"a\"b\\c\n"})", "[agent_sync] synced 0 agents,default=Some(\"a\\\"b\\\\c\\n\")"},
  };
  for (const auto& c : cases) {
    backend.agents(c.body);
    StderrCapture err;
    auto r = sync();
    ASSERT_TRUE(r && *r) << c.body;
    EXPECT_TRUE((*r)->agents.empty());
    EXPECT_EQ(err.lines(), (Lines{c.line}));
    EXPECT_TRUE(fs::is_directory(home));
  }
  EXPECT_EQ(backend.requests_to(FakeBackend::kAgentsPath).at(0).header("Authorization"), "Bearer jwt");
}

// Workspace fields that are present are written verbatim, so an empty agentsMd still gives an
// empty AGENTS.md; absent fields give no file. IDENTITY.md is generated unless identityMd is sent,
// and a2's empty identityMd produces an empty file in place of the generated one. TOOLS.md is
// always written, as the sent text followed by the generated block.
TEST_F(AgentSync, WritesTheWorkspaceFiles) {
  backend.agents(R"({"default":"a1","agents":[
    {"id":"a1","name":"Nova","emoji":"🦊","vibe":"calm","description":"Mail.","color":"red",
     "workspace":{"soulMd":"soul","agentsMd":"","userMd":"u","toolsMd":"t","bootstrapMd":"b","heartbeatMd":"h"}},
    {"id":"a2","name":"Pico","workspace":{"identityMd":""}}]})");
  StderrCapture err;
  auto r = sync();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(ids_of(**r), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(err.lines(), (Lines{"[agent_sync] synced 2 agents,default=Some(\"a1\")"}));

  const fs::path a1 = home / "a1";
  EXPECT_EQ(read_file(a1 / "SOUL.md"), "soul");
  EXPECT_EQ(read_file(a1 / "AGENTS.md"), "");
  EXPECT_EQ(read_file(a1 / "IDENTITY.md"), "# IDENTITY\nName: Nova\nEmoji: 🦊\nTagline: calm\n\nMail.\n");
  EXPECT_EQ(read_file(a1 / "USER.md"), "u");
  EXPECT_EQ(read_file(a1 / "TOOLS.md"), "t\n" + tools_block());
  EXPECT_EQ(read_file(a1 / "BOOTSTRAP.md"), "b");
  EXPECT_EQ(read_file(a1 / "HEARTBEAT.md"), "h");

  const fs::path a2 = home / "a2";
  EXPECT_EQ(read_file(a2 / "IDENTITY.md"), "");
  EXPECT_EQ(read_file(a2 / "TOOLS.md"), tools_block());
  for (const char* absent : {"SOUL.md", "AGENTS.md", "USER.md", "BOOTSTRAP.md", "HEARTBEAT.md"}) {
    EXPECT_FALSE(fs::exists(a2 / absent)) << absent;
  }
}

// Files are rewritten only when their content changes. A field that is no longer sent leaves its
// file as it was. TOOLS.md follows the new USER, while IDENTITY.md keeps its old time because the
// name did not change.
TEST_F(AgentSync, UnchangedFilesKeepTheirTimesAndDroppedTextsStay) {
  backend.agents(R"({"agents":[{"id":"a","name":"N","workspace":{"soulMd":"s1","userMd":"u1"}}]})");
  ASSERT_TRUE(sync());
  // Moving the times back a day makes any rewrite show up as a newer time.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (const char* f : {"SOUL.md", "USER.md", "IDENTITY.md", "TOOLS.md"}) fs::last_write_time(home / "a" / f, old_time);

  // Same texts: nothing rewritten.
  ASSERT_TRUE(sync());
  for (const char* f : {"SOUL.md", "USER.md", "IDENTITY.md", "TOOLS.md"}) {
    EXPECT_EQ(fs::last_write_time(home / "a" / f), old_time) << f;
  }

  // "soulMd" no longer sent, "userMd" changed, the user name changed.
  backend.agents(R"({"agents":[{"id":"a","name":"N","workspace":{"userMd":"u2"}}]})");
  ScopedEnv other_user("USER", "carol");
  ASSERT_TRUE(sync());
  EXPECT_EQ(read_file(home / "a" / "SOUL.md"), "s1");
  EXPECT_EQ(fs::last_write_time(home / "a" / "SOUL.md"), old_time);
  EXPECT_EQ(read_file(home / "a" / "USER.md"), "u2");
  EXPECT_EQ(read_file(home / "a" / "TOOLS.md"), tools_block("- User: carol\n"));
  EXPECT_EQ(fs::last_write_time(home / "a" / "IDENTITY.md"), old_time);
}

// For "bad", the write of SOUL.md fails and AGENTS.md is never written, so a workspace write stops
// at its first failure but the agent's skills are still processed. p1 has no sha256, so it
// installs and records its archive hash with the source "store". p2's wrong hash is logged
// together with the expected and actual values. "good" is written in full. The enterprise id goes
// into both the query and the header of the skill download.
TEST_F(AgentSync, OneAgentsFailuresDoNotStopTheOthers) {
  const std::string zip = skill_archive("pkg", "private\n").zip();
  backend.archive("/skills/p1.zip", zip);
  backend.archive("/skills/p2.zip", skill_archive("pkg").zip());
  // 64 hex characters is the length of a SHA-256 digest, so only the value is wrong, not its form.
  const std::string wrong(64, 'f');
  backend.agents(R"({"agents":[
    {"id":"bad","name":"B","workspace":{"soulMd":"s","agentsMd":"a"},
     "privateSkills":[{"slug":"p1","archiveUrl":"/skills/p1.zip"},
                      {"slug":"p2","sha256":")" + wrong + R"(","archiveUrl":"/skills/p2.zip"}]},
    {"id":"good","name":"G","workspace":{"soulMd":"s"}}]})");
  fs::create_directories(home / "bad" / "SOUL.md");  // a directory where the file should go

  StderrCapture err;
  auto r = sync("jwt", std::string("ent"));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(ids_of(**r), (std::vector<std::string>{"bad", "good"}));
  EXPECT_EQ(err.lines(),
            (Lines{"[agent_sync] write workspace for bad failed: write " + (home / "bad" / "SOUL.md").string(),
                   "[agent_sync] private skill p2 for bad failed: sha256 不匹配: expected=" + wrong +
                       " actual=" + sha256_hex(skill_archive("pkg").zip()),
                   "[agent_sync] synced 2 agents,default=None"}));
  EXPECT_FALSE(fs::exists(home / "bad" / "AGENTS.md"));
  EXPECT_EQ(read_file(home / "bad" / "skills" / "p1" / "SKILL.md"), "private\n");
  EXPECT_EQ(install::read_marker(home / "bad" / "skills" / "p1"),
            (install::InstallMarker{"p1", sha256_hex(zip), "store"}));
  EXPECT_EQ(read_file(home / "good" / "SOUL.md"), "s");
  auto skill_request = backend.requests_to("/skills/p1.zip").at(0);
  EXPECT_EQ(skill_request.query_value("enterpriseId"), "ent");
  EXPECT_EQ(skill_request.header("X-Enterprise-Id"), "ent");

  // Private skills are installed again at every start.
  ASSERT_TRUE(sync());
  EXPECT_EQ(backend.count("/skills/p1.zip"), 2u);
}

// Ids that are not one plain path component are refused: empty, ".", "..", ids containing a slash,
// absolute ids and ids with a NUL. Each refusal gets one log line, with the NUL printed as \0, and
// the refused agents are dropped from the returned reply and from the count of 1. The default is
// still reported as it was sent, even though ".." was refused.
TEST_F(AgentSync, IdsThatLeaveTheAgentsHomeAreRefused) {
  backend.archive("/skills/p.zip", skill_archive("p").zip());
  const std::string skills = R"("privateSkills":[{"slug":"p","archiveUrl":"/skills/p.zip"}])";
  auto agent = [&](const std::string& id) {
    return R"({"id":")" + id + R"(","name":"X","workspace":{"soulMd":"s"},)" + skills + "}";
  };
  backend.agents(R"({"default":"..","agents":[)" + agent("") + "," + agent(".") + "," + agent("..") + "," +
                 agent("../escape") + "," + agent("/abs") + "," + agent("a/b") + "," + agent("nul\\u0000id") + "," +
                 agent("ok") + "]}");
  StderrCapture err;
  auto r = sync();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(ids_of(**r), (std::vector<std::string>{"ok"}));
  EXPECT_EQ(err.lines(),
            (Lines{"[agent_sync] refused agent id \"\": not a plain directory name — skip",
                   "[agent_sync] refused agent id \".\": not a plain directory name — skip",
                   "[agent_sync] refused agent id \"..\": not a plain directory name — skip",
                   "[agent_sync] refused agent id \"../escape\": not a plain directory name — skip",
                   "[agent_sync] refused agent id \"/abs\": not a plain directory name — skip",
                   "[agent_sync] refused agent id \"a/b\": not a plain directory name — skip",
                   "[agent_sync] refused agent id \"nul\\0id\": not a plain directory name — skip",
                   "[agent_sync] synced 1 agents,default=Some(\"..\")"}));
  // Only the accepted agent has anything on disk, and only one skill download happened.
  std::vector<std::string> in_home;
  for (const auto& e : fs::directory_iterator(home)) in_home.push_back(e.path().filename().string());
  EXPECT_EQ(in_home, (std::vector<std::string>{"ok"}));
  // Nothing escaped into "root": it holds only the agents home.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir / "root"), {}), (std::vector<fs::path>{home}));
  EXPECT_FALSE(fs::exists(home / "SOUL.md"));
  EXPECT_FALSE(fs::exists(dir / "root" / "SOUL.md"));
  EXPECT_EQ(backend.count("/skills/p.zip"), 1u);
}

// Duplicate ids are handled in reply order in the same directory. The second agent overwrites
// SOUL.md and IDENTITY.md, USER.md, which only the first agent sent, stays, and both agents are
// counted.
TEST_F(AgentSync, SameIdTwiceWritesOneDirectoryInReplyOrder) {
  backend.agents(R"({"agents":[{"id":"a","name":"One","workspace":{"soulMd":"first","userMd":"only-first"}},
                               {"id":"a","name":"Two","workspace":{"soulMd":"second"}}]})");
  StderrCapture err;
  ASSERT_TRUE(sync());
  EXPECT_EQ(err.lines(), (Lines{"[agent_sync] synced 2 agents,default=None"}));
  EXPECT_EQ(read_file(home / "a" / "SOUL.md"), "second");
  EXPECT_EQ(read_file(home / "a" / "USER.md"), "only-first");
  EXPECT_EQ(read_file(home / "a" / "IDENTITY.md"), "# IDENTITY\nName: Two\n");
}

// Each failure returns success with an empty optional, logs one line and leaves the agents home
// uncreated, so the home appears only after a reply decodes. The cases cover: statuses outside
// 2xx, with the reason phrase or "<unknown status code>"; bodies that fail to decode (null, a
// missing workspace, a duplicate "agents" key); a control byte in the enterprise id, rejected
// before sending; a delayed reply; and a body that takes longer to read than the 300 ms timeout.
TEST_F(AgentSync, RequestFailuresGiveNoReply) {
  const std::string url = agents_url();
  struct Case {
    std::function<void()> program;
    std::optional<std::string> enterprise;
    std::chrono::milliseconds timeout;
    std::string line;
  };
  const Case cases[] = {
      {[&] { backend.route(FakeBackend::kAgentsPath, Reply::json("{}", 401)); }, {}, 60s,
       "[agent_sync] GET " + url + " status=401 Unauthorized — skip"},
      {[&] { backend.route(FakeBackend::kAgentsPath, Reply::json("{}", 520)); }, {}, 60s,
       "[agent_sync] GET " + url + " status=520 <unknown status code> — skip"},
      {[&] { backend.agents("null"); }, {}, 60s, "[agent_sync] decode response failed: error decoding response body — skip"},
      {[&] { backend.agents(R"({"agents":[{"id":"a","name":"n"}]})"); }, {}, 60s,
       "[agent_sync] decode response failed: error decoding response body — skip"},
      {[&] { backend.agents(R"({"agents":[],"agents":[]})"); }, {}, 60s,
       "[agent_sync] decode response failed: error decoding response body — skip"},
      {[&] { backend.agents("{}"); }, std::string("bad\x7f"), 60s,
       "[agent_sync] GET " + url + " failed: builder error: invalid header value for `X-Enterprise-Id` — skip"},
      {[&] { backend.route(FakeBackend::kAgentsPath, Reply::json("{}").with_delay(5s)); }, {}, 300ms,
       "[agent_sync] GET " + url + " failed: error sending request for url (" + url + "): operation timed out — skip"},
      {[&] { backend.route(FakeBackend::kAgentsPath, Reply::json("{     }").paced(2, 5s)); }, {}, 300ms,
       "[agent_sync] decode response failed: error reading response body for url (" + url +
           "): operation timed out — skip"},
  };
  // Each iteration reprograms the agents route before syncing.
  for (const auto& c : cases) {
    c.program();
    StderrCapture err;
    auto r = sync("jwt", c.enterprise, c.timeout);
    ASSERT_TRUE(r) << c.line;
    EXPECT_FALSE(*r) << c.line;
    EXPECT_EQ(err.lines(), (Lines{c.line}));
    EXPECT_FALSE(fs::exists(home)) << c.line;
  }
  // A control byte in the enterprise id sent nothing.
  EXPECT_EQ(backend.count(FakeBackend::kAgentsPath), std::size(cases) - 1);
}

// The JWT is not trimmed: the leading space survives as a second space after "Bearer". The
// enterprise id " e " is sent unchanged, with exactly one header, while an empty enterprise id
// counts as none and adds neither the query nor the header.
TEST_F(AgentSync, ScopingAndUrl) {
  backend.agents("{}");
  ASSERT_TRUE(sync(" jwt ", std::string(" e ")));
  ASSERT_TRUE(sync("jwt", std::string("")));
  auto seen = backend.requests_to(FakeBackend::kAgentsPath);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].raw_target.substr(0, seen[0].raw_target.find('?')), "/api/v1/openclaw/me/agents");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer  jwt");
  EXPECT_EQ(seen[0].query_value("enterpriseId"), " e ");
  EXPECT_EQ(seen[0].header_count("X-Enterprise-Id"), 1u);
  EXPECT_TRUE(seen[1].query.empty());
  EXPECT_FALSE(seen[1].header("X-Enterprise-Id"));
}

// A regular file at "root" keeps the agents home from being created. This is the one case that
// returns an error, and it logs nothing.
TEST_F(AgentSync, AgentsHomeThatCannotBeCreatedIsAnError) {
  write_file(dir / "root", "a file in the way");
  backend.agents(R"({"agents":[{"id":"a","name":"n","workspace":{}}]})");
  StderrCapture err;
  auto r = sync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain(), "mkdir agents_home");
  EXPECT_EQ(err.text(), "");
}

// The stop is requested once the slow skill download has started. The full reply is still returned
// and the summary line is still logged, but the next skill is never fetched and agent b is never
// written. IDENTITY.md for a shows that the workspace is written before the skills.
TEST_F(AgentSync, StopDuringAPrivateSkillEndsTheWorkThere) {
  const std::string zip = skill_archive("pkg").zip();
  backend.route("/skills/slow.zip", Reply::bytes(zip).paced(16, 10s));
  backend.archive("/skills/next.zip", zip);
  backend.agents(R"({"agents":[
    {"id":"a","name":"A","workspace":{},"privateSkills":[{"slug":"slow","archiveUrl":"/skills/slow.zip"},
                                                          {"slug":"next","archiveUrl":"/skills/next.zip"}]},
    {"id":"b","name":"B","workspace":{"soulMd":"s"}}]})");
  std::stop_source source;
  std::jthread stopper([&] {
    backend.wait_for_requests("/skills/slow.zip", 1);
    source.request_stop();
  });
  StderrCapture err;
  // Called directly so that a real stop token can be passed.
  auto r = provision::sync_user_agents("jwt", backend.base_url(), {}, home, source.get_token());
  ASSERT_TRUE(r && *r);
  // The reply stays whole for the caller; nothing more was written or fetched.
  EXPECT_EQ(ids_of(**r), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(backend.count("/skills/next.zip"), 0u);
  EXPECT_FALSE(fs::exists(home / "b"));
  EXPECT_TRUE(fs::exists(home / "a" / "IDENTITY.md"));
  EXPECT_EQ(err.lines(), (Lines{"[agent_sync] synced 2 agents,default=None"}));
}
