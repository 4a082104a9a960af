/*
 * Tests the builder that turns gateway inputs into a process command: its program and arguments,
 * the ordered list of environment operations, its stdio, its process group and the lines it prints
 * to stderr. The GatewayCommand fixture lays out a runtime directory R, a per-user root U and two
 * log files under a temporary home, and inputs() fills every field from them. Each test changes a
 * few fields, optionally adds a skills directory or a browser CLI entry, then builds and inspects
 * the result. The URL, provider key and PATH helpers are tested on their own. Two tests spawn the
 * command against a fake node that records its argv, environment, group and stdio to the file
 * named by FAKE_NODE_RECORD_FILE, which run_recorded reads back.
 */
#include "korvel/openclaw_runtime/spawn/gateway_command.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "korvel/process/command.hpp"
#include "korvel/test_support/fake_node.hpp"
#include "korvel/test_support/stderr_capture.hpp"
#include "korvel/test_support/temp_home.hpp"

namespace fs = std::filesystem;
using korvel_openclaw_runtime::llm_config::EnterpriseDefaultLlm;
using korvel_process::EnvOp;
using korvel_process::Fd;
using korvel_test_support::ScopedEnv;
using korvel_test_support::StderrCapture;
using korvel_test_support::TempDir;
using korvel_test_support::TempHome;
using korvel_test_support::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace spawn = korvel_openclaw_runtime::spawn;

namespace {

// Fixed 31-character prefix that every generated placeholder key begins with; is_placeholder and
// the checks that stderr never shows it both rely on it.
constexpr const char* kPrefix = "RJALLQ_KU_PXVGT_FSN_RNFCF_ZXAF_";

// Truncates on open, so each call to inputs() starts both logs empty; the stderr log check in the
// spawn test depends on this across its loop.
Fd open_log(const fs::path& file) { return Fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)); }

// A placeholder is the prefix followed by alphanumeric characters only, 47 in all: 31 for the
// prefix plus 16 after it.
bool is_placeholder(const std::string& value) {
  if (value.size() != 47 || !value.starts_with(kPrefix)) return false;
  // substr(31) is everything after the prefix, the part that must differ between commands.
  for (char c : value.substr(31)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A runtime directory R, a per-user root U and the two logs, as the spawn
// sequence lays them out.
class GatewayCommand : public ::testing::Test {
 protected:
  // Only the runtime and log directories exist by default; the skills directory and the browser
  // CLI stay absent until a test adds them, which is what the fallback lines depend on.
  void SetUp() override {
    fs::create_directories(runtime());
    fs::create_directories(logs());
  }

  fs::path runtime() const { return home_.path() / ".korvel" / "openclaw" / "2026.5.1"; }
  fs::path user_root() const { return home_.path() / ".korvel" / "users" / "0123456789abcdef"; }
  fs::path logs() const { return home_.korvel_home() / "runtime" / "logs"; }

  // Each call opens the two logs afresh. The JWT is 24 characters (6 + 1 + 7 + 1 + 9), the length
  // the presence line prints. The core URL ends in a slash so the derived URLs show it trimmed.
  spawn::GatewayCommandInputs inputs() const {
    spawn::GatewayCommandInputs in;
    in.node_program = runtime() / "node";
    in.entry_script = runtime() / "openclaw.mjs";
    in.runtime_dir = runtime();
    in.jwt = "header.payload.signature";
    in.core_base_url = "https://core.example.com/";
    in.port = 18790;
    in.gateway_token = std::string(64, 'T');
    in.config_dir = user_root() / ".openclaw";
    in.config_path = in.config_dir / "openclaw.json";
    in.user_root = user_root();
    in.agents_home = user_root() / "openclaw-agents";
    in.child_path = (home_.path() / ".local" / "bin").string() + ":/usr/bin:/bin";
    in.stdout_log = open_log(logs() / "openclaw-stdout.log");
    in.stderr_log = open_log(logs() / "openclaw-stderr.log");
    return in;
  }

  void add_skills_dir() const { fs::create_directories(runtime() / "skills"); }
  // Writes the ".entry" file, whose text names the CLI script relative to the playwright-cli
  // directory, and the script it names, so a relative entry resolves to an existing file.
  void add_browser_cli(const std::string& entry) const {
    write_file(runtime() / "playwright-cli" / ".entry", entry);
    write_file(runtime() / "playwright-cli" / "cli.js", "//");
  }

  // Lists the environment operation keys in order, with a "-" before each removal, so one vector
  // shows both the order and which variables are removed rather than set.
  static std::vector<std::string> keys(const korvel_process::Command& cmd) {
    std::vector<std::string> out;
    for (const auto& op : cmd.env_ops()) out.push_back((op.kind == EnvOp::Kind::Remove ? "-" : "") + op.key);
    return out;
  }

  TempHome home_;
};

}  // namespace

TEST_F(GatewayCommand, SetsTheWholeEnvironmentInOrderAndPrintsItsLines) {
  add_skills_dir();
  add_browser_cli("cli.js\n");
  auto in = inputs();
  // A provider in the key table, so the list ends with that provider's key variable and a
  // placeholder is injected.
  in.default_llm = EnterpriseDefaultLlm{"deepseek", "deepseek-chat"};
  // Captures stderr before the build so every printed line is seen.
  StderrCapture err;
  auto cmd = spawn::build_gateway_command(std::move(in));

  const fs::path R = runtime();
  const fs::path U = user_root();
  EXPECT_EQ(cmd.program(), R / "node");
  EXPECT_THAT(cmd.arguments(), ElementsAre((R / "openclaw.mjs").string(), "gateway"));
  // The six proxy variables are removed right after PATH and before both NO_PROXY spellings are
  // set; the optional variables come last, in the order skills, browser, proxy flags, default
  // provider and model, key.
  EXPECT_THAT(keys(cmd),
              ElementsAre("PATH", "-HTTP_PROXY", "-HTTPS_PROXY", "-http_proxy", "-https_proxy", "-ALL_PROXY",
                          "-all_proxy", "NO_PROXY", "no_proxy", "KORVEL_USER_JWT", "KORVEL_CORE_BASE",
                          "KORVEL_CORE_BASE_URL", "OPENCLAW_GATEWAY_PORT", "OPENCLAW_GATEWAY_TOKEN",
                          "OPENCLAW_GATEWAY_BIND_HOST", "OPENCLAW_CONFIG_PATH", "OPENCLAW_STATE_DIR", "OPENCLAW_HOME",
                          "OPENCLAW_CHANNELS_ENABLED", "KORVEL_OPENCLAW_HOME", "KORVEL_AGENT_HOME",
                          "KORVEL_PARENT_PID", "OPENCLAW_BUNDLED_SKILLS_DIR", "KORVEL_PLAYWRIGHT_NODE",
                          "KORVEL_PLAYWRIGHT_CLI", "KORVEL_LLM_PROXY_ENABLED", "KORVEL_LLM_OPENAI_BASE_URL",
                          "KORVEL_DEFAULT_PROVIDER", "KORVEL_DEFAULT_MODEL", "DEEPSEEK_API_KEY"));

  // Maps an unset variable to "<unset>", so a missing variable cannot pass as an empty one.
  auto value = [&](const char* key) { return cmd.env_value(key).value_or("<unset>"); };
  EXPECT_EQ(value("PATH"), (home_.path() / ".local" / "bin").string() + ":/usr/bin:/bin");
  // Both spellings list the loopback names, keeping requests to the local gateway off any proxy
  // that NO_PROXY-aware clients would otherwise use.
  EXPECT_EQ(value("NO_PROXY"), "localhost,127.0.0.1,::1");
  EXPECT_EQ(value("no_proxy"), "localhost,127.0.0.1,::1");
  EXPECT_EQ(value("KORVEL_USER_JWT"), "header.payload.signature");
  EXPECT_EQ(value("KORVEL_CORE_BASE"), "https://core.example.com/");
  // KORVEL_CORE_BASE keeps the trailing slash as given, while the derived URL drops it before
  // appending /api/v1.
  EXPECT_EQ(value("KORVEL_CORE_BASE_URL"), "https://core.example.com/api/v1");
  EXPECT_EQ(value("OPENCLAW_GATEWAY_PORT"), "18790");
  EXPECT_EQ(value("OPENCLAW_GATEWAY_TOKEN"), std::string(64, 'T'));
  EXPECT_EQ(value("OPENCLAW_GATEWAY_BIND_HOST"), "127.0.0.1");
  EXPECT_EQ(value("OPENCLAW_CONFIG_PATH"), (U / ".openclaw" / "openclaw.json").string());
  EXPECT_EQ(value("OPENCLAW_STATE_DIR"), (U / ".openclaw" / "state").string());
  EXPECT_EQ(value("OPENCLAW_HOME"), U.string());
  EXPECT_EQ(value("OPENCLAW_CHANNELS_ENABLED"), "internal,menubar");
  EXPECT_EQ(value("KORVEL_OPENCLAW_HOME"), U.string());
  EXPECT_EQ(value("KORVEL_AGENT_HOME"), (U / "openclaw-agents").string());
  // The command is built in this process, so the parent pid is the test's own.
  EXPECT_EQ(value("KORVEL_PARENT_PID"), std::to_string(::getpid()));
  EXPECT_EQ(value("OPENCLAW_BUNDLED_SKILLS_DIR"), (R / "skills").string());
  EXPECT_EQ(value("KORVEL_PLAYWRIGHT_NODE"), (R / "node").string());
  EXPECT_EQ(value("KORVEL_PLAYWRIGHT_CLI"), (R / "playwright-cli" / "cli.js").string());
  EXPECT_EQ(value("KORVEL_LLM_PROXY_ENABLED"), "1");
  EXPECT_EQ(value("KORVEL_LLM_OPENAI_BASE_URL"), "https://core.example.com/api/v1/platform/llm/openai/v1");
  EXPECT_EQ(value("KORVEL_DEFAULT_PROVIDER"), "deepseek");
  EXPECT_EQ(value("KORVEL_DEFAULT_MODEL"), "deepseek-chat");
  EXPECT_TRUE(is_placeholder(value("DEEPSEEK_API_KEY"))) << value("DEEPSEEK_API_KEY");

  // Only presence and length are printed for the JWT, and only "sentinel injected" for the key, so
  // neither value reaches the log.
  EXPECT_THAT(err.lines(),
              ElementsAre("[openclaw spawn] KORVEL_USER_JWT present=true length=24",
                          "[openclaw spawn] OPENCLAW_BUNDLED_SKILLS_DIR=" + (R / "skills").string(),
                          "[openclaw spawn] KORVEL_PLAYWRIGHT_CLI=" + (R / "playwright-cli" / "cli.js").string(),
                          "[openclaw spawn] KORVEL_DEFAULT_PROVIDER=deepseek KORVEL_DEFAULT_MODEL=deepseek-chat",
                          "[openclaw spawn] DEEPSEEK_API_KEY sentinel injected",
                          "[openclaw spawn] KORVEL_LLM_PROXY_ENABLED=1 "
                          "KORVEL_LLM_OPENAI_BASE_URL=https://core.example.com/api/v1/platform/llm/openai/v1"));
  EXPECT_THAT(err.text(), Not(HasSubstr("header.payload.signature")));
  EXPECT_THAT(err.text(), Not(HasSubstr(kPrefix)));

  // No working directory is set, so the child runs in the parent's current directory, as the spawn
  // test checks.
  EXPECT_TRUE(cmd.in_new_process_group());
  EXPECT_FALSE(cmd.working_dir().has_value());
  EXPECT_EQ(cmd.stdout_target().kind(), korvel_process::Stdio::Kind::Fd);
  EXPECT_EQ(cmd.stderr_target().kind(), korvel_process::Stdio::Kind::Fd);
}

// Empty JWT, no skills directory, no browser CLI and no default LLM: each optional step prints its
// fallback line instead.
TEST_F(GatewayCommand, WithoutExtrasPrintsTheFallbackLinesAndSetsNoOptionalVariable) {
  auto in = inputs();
  in.jwt = "";
  StderrCapture err;
  auto cmd = spawn::build_gateway_command(std::move(in));
  const fs::path R = runtime();
  EXPECT_THAT(err.lines(),
              ElementsAre("[openclaw spawn] KORVEL_USER_JWT present=false length=0",
                          "[openclaw spawn] warn: " + (R / "skills").string() +
                              " 不存在,fallback 到 openclaw walk-up 算法",
                          "[openclaw spawn] no enterprise default LLM (用上游硬编码 openai/gpt-5.5 fallback)",
                          "[openclaw spawn] KORVEL_LLM_PROXY_ENABLED=1 "
                          "KORVEL_LLM_OPENAI_BASE_URL=https://core.example.com/api/v1/platform/llm/openai/v1"));
  // An empty JWT is still set, to the empty string, rather than left out or removed.
  EXPECT_EQ(cmd.env_value("KORVEL_USER_JWT"), std::optional<std::string>(""));
  for (const char* key : {"OPENCLAW_BUNDLED_SKILLS_DIR", "KORVEL_PLAYWRIGHT_NODE", "KORVEL_PLAYWRIGHT_CLI",
                          "KORVEL_DEFAULT_PROVIDER", "KORVEL_DEFAULT_MODEL"}) {
    // Scans every operation, removals included, so a removal of one of these keys would also fail.
    for (const auto& op : cmd.env_ops()) EXPECT_NE(op.key, key);
  }
  // Without a default LLM the proxy URL is the last operation set.
  EXPECT_EQ(keys(cmd).back(), "KORVEL_LLM_OPENAI_BASE_URL");
}

// Every trailing slash is stripped and /api/v1 is appended without looking for it, so a base
// already ending in /api/v1 gets it twice; an empty or all-slash base yields the bare path.
TEST(GatewayUrls, TrailingSlashesAreRemovedAndApiV1AlwaysAppended) {
  struct Case {
    const char* base;
    const char* api;
    const char* proxy;
  };
  const Case cases[] = {
      {"https://core.example.com", "https://core.example.com/api/v1",
       "https://core.example.com/api/v1/platform/llm/openai/v1"},
      {"https://core.example.com///", "https://core.example.com/api/v1",
       "https://core.example.com/api/v1/platform/llm/openai/v1"},
      {"https://core.example.com/api/v1/", "https://core.example.com/api/v1/api/v1",
       "https://core.example.com/api/v1/api/v1/platform/llm/openai/v1"},
      {"", "/api/v1", "/api/v1/platform/llm/openai/v1"},
      {"///", "/api/v1", "/api/v1/platform/llm/openai/v1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spawn::core_api_url(c.base), c.api) << c.base;
    EXPECT_EQ(spawn::model_proxy_url(c.base), c.proxy) << c.base;
  }
}

// Two trailing slashes after a host and port: the variable passed through keeps both, and each
// derived URL has neither.
TEST_F(GatewayCommand, CoreBaseIsPassedUnchangedWhileTheDerivedUrlsAreTrimmed) {
  auto in = inputs();
  in.core_base_url = "http://10.0.0.5:8080//";
  StderrCapture err;
  auto cmd = spawn::build_gateway_command(std::move(in));
  EXPECT_EQ(cmd.env_value("KORVEL_CORE_BASE"), "http://10.0.0.5:8080//");
  EXPECT_EQ(cmd.env_value("KORVEL_CORE_BASE_URL"), "http://10.0.0.5:8080/api/v1");
  EXPECT_EQ(cmd.env_value("KORVEL_LLM_OPENAI_BASE_URL"), "http://10.0.0.5:8080/api/v1/platform/llm/openai/v1");
}

// Matching is exact: two providers share one variable, and one provider maps to a variable with
// another name. Case changes, padding, near names and providers outside the table all give
// nullopt.
TEST(ProviderKeys, TableIsExactAndCaseSensitive) {
  const std::pair<const char*, const char*> table[] = {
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
  };
  for (const auto& [provider, variable] : table) {
    EXPECT_EQ(spawn::provider_key_variable(provider), std::optional<std::string_view>(variable)) << provider;
  }
  for (const char* other : {"OpenAI", "moonshot", "", "openai ", " qwen", "dashscope", "gemini", "Anthropic"}) {
    EXPECT_EQ(spawn::provider_key_variable(other), std::nullopt) << other;
  }
}

// "OpenAI" misses the table only by case: provider and model are still set as the last two
// operations, but no key variable is set and no sentinel line is printed.
TEST_F(GatewayCommand, DefaultModelOutsideTheTableSetsProviderAndModelButNoKey) {
  auto in = inputs();
  in.default_llm = EnterpriseDefaultLlm{"OpenAI", "gpt-4o"};
  StderrCapture err;
  auto cmd = spawn::build_gateway_command(std::move(in));
  auto k = keys(cmd);
  ASSERT_GE(k.size(), 2u);
  EXPECT_EQ(k[k.size() - 2], "KORVEL_DEFAULT_PROVIDER");
  EXPECT_EQ(k.back(), "KORVEL_DEFAULT_MODEL");
  EXPECT_TRUE(err.has_line("[openclaw spawn] KORVEL_DEFAULT_PROVIDER=OpenAI KORVEL_DEFAULT_MODEL=gpt-4o"));
  EXPECT_THAT(err.text(), Not(HasSubstr("sentinel injected")));
}

// Builds three commands, two of whose providers share one variable and the third repeating the
// first; each placeholder must differ from every earlier one, so none is cached per provider or
// per variable.
TEST_F(GatewayCommand, PlaceholderIsDrawnAfreshForEveryCommand) {
  std::vector<std::string> seen;
  for (const char* provider : {"moonshotai", "moonshotai-cn", "moonshotai"}) {
    auto in = inputs();
    in.default_llm = EnterpriseDefaultLlm{provider, "kimi"};
    StderrCapture err;
    auto cmd = spawn::build_gateway_command(std::move(in));
    auto placeholder = cmd.env_value("MOONSHOT_API_KEY");
    ASSERT_TRUE(placeholder);
    EXPECT_TRUE(is_placeholder(*placeholder)) << *placeholder;
    EXPECT_TRUE(err.has_line("[openclaw spawn] MOONSHOT_API_KEY sentinel injected"));
    for (const auto& earlier : seen) EXPECT_NE(*placeholder, earlier);
    seen.push_back(*placeholder);
  }
}

// The entry text is trimmed; a relative entry resolves inside the playwright-cli directory and an
// absolute one is used as is. A whitespace-only entry resolves to the directory itself and warns;
// a target that does not exist warns too. A non-UTF-8 entry and a developer checkout set and print
// nothing.
TEST_F(GatewayCommand, BrowserCliEntryCases) {
  const fs::path dir = runtime() / "playwright-cli";
  const fs::path absolute_target = home_.path() / "elsewhere" / "pw.js";
  write_file(absolute_target, "//");
  struct Case {
    const char* name;
    std::optional<std::string> entry;  // none: no ".entry" file
    bool developer;
    std::optional<fs::path> resolved;  // variables set to this
    std::optional<std::string> line;   // the browser line printed, if any
  };
  const Case cases[] = {
      {"no entry file", std::nullopt, false, std::nullopt, std::nullopt},
      {"relative, padded", " \tcli.js \n", false, dir / "cli.js",
       "[openclaw spawn] KORVEL_PLAYWRIGHT_CLI=" + (dir / "cli.js").string()},
      {"absolute", absolute_target.string() + "\n", false, absolute_target,
       "[openclaw spawn] KORVEL_PLAYWRIGHT_CLI=" + absolute_target.string()},
      {"white space only", " \n\t ", false, std::nullopt,
       "[openclaw spawn] warn: playwright-cli .entry 指向不存在的 " + (dir / "").string()},
      {"missing target", "lib/missing.js", false, std::nullopt,
       "[openclaw spawn] warn: playwright-cli .entry 指向不存在的 " + (dir / "lib" / "missing.js").string()},
      {"not UTF-8", std::string("cli.js\xff"), false, std::nullopt, std::nullopt},
      {"developer checkout", "cli.js", true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the directory each round so an earlier case's ".entry" cannot carry over, then
    // rewrites cli.js so only the entry text varies.
    fs::remove_all(dir);
    write_file(dir / "cli.js", "//");
    if (c.entry) write_file(dir / ".entry", *c.entry);
    auto in = inputs();
    in.developer = c.developer;
    StderrCapture err;
    auto cmd = spawn::build_gateway_command(std::move(in));
    if (c.resolved) {
      auto k = keys(cmd);
      // When set, the node variable is immediately followed by the CLI variable.
      auto node_at = std::find(k.begin(), k.end(), "KORVEL_PLAYWRIGHT_NODE");
      ASSERT_NE(node_at, k.end());
      EXPECT_EQ(*(node_at + 1), "KORVEL_PLAYWRIGHT_CLI");
      EXPECT_EQ(cmd.env_value("KORVEL_PLAYWRIGHT_NODE"), (runtime() / "node").string());
      EXPECT_EQ(cmd.env_value("KORVEL_PLAYWRIGHT_CLI"), c.resolved->string());
    } else {
      for (const auto& op : cmd.env_ops()) {
        EXPECT_NE(op.key, "KORVEL_PLAYWRIGHT_NODE");
        EXPECT_NE(op.key, "KORVEL_PLAYWRIGHT_CLI");
      }
    }
    std::vector<std::string> browser_lines;
    for (const auto& l : err.lines()) {
      // Collects every stderr line about the browser CLI, whether a success line or a warning, so
      // at most the one expected line may appear.
      if (l.find("KORVEL_PLAYWRIGHT_CLI=") != std::string::npos || l.find("playwright-cli") != std::string::npos) {
        browser_lines.push_back(l);
      }
    }
    if (c.line) {
      EXPECT_THAT(browser_lines, ElementsAre(*c.line));
    } else {
      EXPECT_THAT(browser_lines, ::testing::IsEmpty());
    }
  }
}

// The skills path counts when it is a directory or a link to one, for developer checkouts as well;
// a regular file, a dangling link or nothing at all leaves the variable out and prints the warning
// line.
TEST_F(GatewayCommand, SkillsDirectoryFollowsLinksAndIsTestedForDeveloperCheckoutsToo) {
  const fs::path skills = runtime() / "skills";
  const fs::path elsewhere = home_.path() / "shared-skills";
  fs::create_directories(elsewhere);
  struct Case {
    const char* name;
    std::function<void()> make;
    bool developer;
    bool present;
  };
  const Case cases[] = {
      {"directory", [&] { fs::create_directories(skills); }, false, true},
      {"link to a directory", [&] { fs::create_directory_symlink(elsewhere, skills); }, false, true},
      {"developer checkout", [&] { fs::create_directories(skills); }, true, true},
      {"regular file", [&] { write_file(skills, "x"); }, false, false},
      {"dangling link", [&] { fs::create_symlink(home_.path() / "nowhere", skills); }, false, false},
      {"missing", [] {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all does not follow a symlink, so removing the previous case's link leaves the shared
    // directory it points to in place.
    fs::remove_all(skills);
    c.make();
    auto in = inputs();
    in.developer = c.developer;
    StderrCapture err;
    auto cmd = spawn::build_gateway_command(std::move(in));
    if (c.present) {
      EXPECT_EQ(cmd.env_value("OPENCLAW_BUNDLED_SKILLS_DIR"), skills.string());
      EXPECT_TRUE(err.has_line("[openclaw spawn] OPENCLAW_BUNDLED_SKILLS_DIR=" + skills.string()));
    } else {
      for (const auto& op : cmd.env_ops()) EXPECT_NE(op.key, "OPENCLAW_BUNDLED_SKILLS_DIR");
      EXPECT_TRUE(
          err.has_line("[openclaw spawn] warn: " + skills.string() + " 不存在,fallback 到 openclaw walk-up 算法"));
    }
  }
}

// The CLI directory is prepended with one ":" and the rest kept byte for byte: empty entries stay,
// a duplicate of the directory is not collapsed, an unset PATH gives the directory alone and an
// empty PATH leaves a trailing colon.
TEST(PathWithUserCli, PrependsTheCliDirectoryAndKeepsEveryEntry) {
  struct Case {
    std::optional<std::string> path;
    std::string expected;
  };
  const Case cases[] = {
      {"/usr/bin:/bin", "/Users/a/.local/bin:/usr/bin:/bin"},
      {std::nullopt, "/Users/a/.local/bin"},
      {"", "/Users/a/.local/bin:"},
      {"/usr/bin::/bin:", "/Users/a/.local/bin:/usr/bin::/bin:"},
      {"/Users/a/.local/bin:/usr/bin", "/Users/a/.local/bin:/Users/a/.local/bin:/usr/bin"},
  };
  for (const auto& c : cases) {
    auto r = spawn::path_with_user_cli("/Users/a", c.path);
    ASSERT_TRUE(r) << c.path.value_or("<unset>");
    EXPECT_EQ(*r, c.expected);
  }
}

// A home holding ":" would split into two PATH entries, so the join fails; plain() is the bare
// message and context() prefixes it in full().
TEST(PathWithUserCli, AHomeHoldingTheSeparatorCannotBeJoined) {
  auto r = spawn::path_with_user_cli("/home/odd:name", std::string("/usr/bin"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain(), "PATH entry contains \":\": /home/odd:name/.local/bin");
  auto wrapped = std::move(r.error()).context("prepend korvel CLI directory to runtime PATH");
  EXPECT_EQ(wrapped.full(),
            "prepend korvel CLI directory to runtime PATH: PATH entry contains \":\": /home/odd:name/.local/bin");
}

namespace {

// Runs the command for real and returns what the fake node recorded.
korvel_test_support::FakeNodeInvocation run_recorded(korvel_process::Command cmd) {
  // Spawns, waits, then reads the last invocation the fake node recorded; on any failure it
  // records a test failure and returns an empty invocation, so callers' checks fail instead of
  // crashing.
  auto child = cmd.spawn();
  EXPECT_TRUE(child) << (child ? "" : child.error().text());
  if (!child) return {};
  auto status = child->wait();
  EXPECT_TRUE(status);
  // The record file is named by the environment the calling test set with ScopedEnv.
  const char* record = std::getenv("FAKE_NODE_RECORD_FILE");
  auto runs = korvel_test_support::read_invocations(record);
  EXPECT_FALSE(runs.empty());
  // The record file accumulates across runs within a test, so the latest entry belongs to this
  // run.
  return runs.empty() ? korvel_test_support::FakeNodeInvocation{} : runs.back();
}

}  // namespace

// A real child sees the proxy variables gone, NO_PROXY overridden, and unrelated inherited
// variables and HOME kept. The user's own key variable survives unless the chosen provider maps to
// it, in which case a placeholder replaces it.
TEST_F(GatewayCommand, ASpawnedGatewaySeesExactlyThisEnvironment) {
  TempDir scratch;
  ScopedEnv record("FAKE_NODE_RECORD_FILE", (scratch / "runs.jsonl").string());
  // Makes the fake node exit right away so wait() returns.
  ScopedEnv exit_at_once("FAKE_NODE_EXIT_AT_ONCE", "1");
  // Asks the fake node to write this line to its stderr, which must land in the stderr log.
  ScopedEnv lines("FAKE_NODE_STDERR_LINES", "gateway to its log");
  ScopedEnv p1("HTTP_PROXY", "http://proxy:1");
  ScopedEnv p2("HTTPS_PROXY", "http://proxy:2");
  ScopedEnv p3("http_proxy", "http://proxy:3");
  ScopedEnv p4("https_proxy", "http://proxy:4");
  ScopedEnv p5("ALL_PROXY", "socks5://proxy:5");
  ScopedEnv p6("all_proxy", "socks5://proxy:6");
  ScopedEnv np("NO_PROXY", "corp.example");
  ScopedEnv key("OPENAI_API_KEY", "sk-from-the-user");
  ScopedEnv other("KORVEL_SITE_TEST_INHERITED", "kept");
  add_skills_dir();

  std::vector<std::string> placeholders;
  for (const char* provider : {"deepseek", "openai"}) {
    SCOPED_TRACE(provider);
    auto in = inputs();
    // The fake node stands in for the runtime's node; the entry script argument is still the
    // runtime's.
    in.node_program = korvel_test_support::kFakeNodePath;
    in.default_llm = EnterpriseDefaultLlm{provider, "m"};
    StderrCapture err;
    auto run = run_recorded(spawn::build_gateway_command(std::move(in)));
    ASSERT_EQ(run.mode, "gateway");
    EXPECT_THAT(run.argv, ElementsAre(korvel_test_support::kFakeNodePath, (runtime() / "openclaw.mjs").string(),
                                      "gateway"));
    for (const char* gone : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"}) {
      EXPECT_EQ(run.env_value(gone), std::nullopt) << gone;
    }
    EXPECT_EQ(run.env_value("NO_PROXY"), "localhost,127.0.0.1,::1");
    EXPECT_EQ(run.env_value("no_proxy"), "localhost,127.0.0.1,::1");
    EXPECT_EQ(run.env_value("PATH"), (home_.path() / ".local" / "bin").string() + ":/usr/bin:/bin");
    EXPECT_EQ(run.env_value("KORVEL_USER_JWT"), "header.payload.signature");
    EXPECT_EQ(run.env_value("KORVEL_CORE_BASE_URL"), "https://core.example.com/api/v1");
    EXPECT_EQ(run.env_value("OPENCLAW_GATEWAY_PORT"), "18790");
    EXPECT_EQ(run.env_value("OPENCLAW_STATE_DIR"), (user_root() / ".openclaw" / "state").string());
    EXPECT_EQ(run.env_value("OPENCLAW_BUNDLED_SKILLS_DIR"), (runtime() / "skills").string());
    EXPECT_EQ(run.env_value("KORVEL_PARENT_PID"), std::to_string(::getpid()));
    EXPECT_EQ(run.env_value("KORVEL_DEFAULT_PROVIDER"), provider);
    EXPECT_EQ(run.env_value("KORVEL_SITE_TEST_INHERITED"), "kept");
    EXPECT_EQ(run.env_value("HOME"), home_.path().string());
    const std::string own_key = run.env_value("OPENAI_API_KEY").value_or("");
    if (std::string_view(provider) == "openai") {
      EXPECT_TRUE(is_placeholder(own_key)) << own_key;
      placeholders.push_back(own_key);
    } else {
      EXPECT_EQ(own_key, "sk-from-the-user");
      const std::string deepseek = run.env_value("DEEPSEEK_API_KEY").value_or("");
      EXPECT_TRUE(is_placeholder(deepseek)) << deepseek;
      placeholders.push_back(deepseek);
    }
    // The child leads its own process group, so its pgid equals its pid.
    EXPECT_EQ(run.pgid, run.pid);  // leads its own process group
    EXPECT_EQ(run.stdin_target, "/dev/null");
    EXPECT_EQ(run.stdout_target, (logs() / "openclaw-stdout.log").string());
    EXPECT_EQ(run.stderr_target, (logs() / "openclaw-stderr.log").string());
    EXPECT_EQ(run.cwd, fs::current_path().string());
    // Exactly one line, even on the second round, because inputs() truncated the log before this
    // run.
    EXPECT_EQ(korvel_test_support::read_file(logs() / "openclaw-stderr.log"), "gateway to its log\n");
  }
  ASSERT_EQ(placeholders.size(), 2u);
  // Compares only the parts after the prefix, which are drawn for each command.
  EXPECT_NE(placeholders[0].substr(31), placeholders[1].substr(31));
}

// In a developer checkout, "node" has no directory, so the child PATH decides which node runs: the
// fake launcher installed in ~/.local/bin, the first entry. The browser CLI is ignored although
// present, and the skills warning still prints since no skills directory exists.
TEST_F(GatewayCommand, DeveloperCheckoutRunsTheNodeFoundFirstOnTheChildPath) {
  TempDir scratch;
  ScopedEnv record("FAKE_NODE_RECORD_FILE", (scratch / "runs.jsonl").string());
  ScopedEnv exit_at_once("FAKE_NODE_EXIT_AT_ONCE", "1");
  korvel_test_support::install_fake_node_launcher(home_.path() / ".local" / "bin" / "node");
  add_browser_cli("cli.js");

  // Builds the child PATH with the real helper, so ~/.local/bin comes first as it does for the
  // runtime.
  auto path = spawn::path_with_user_cli(home_.path(), std::string("/usr/bin:/bin"));
  ASSERT_TRUE(path);
  auto in = inputs();
  in.developer = true;
  in.node_program = "node";
  in.entry_script = runtime() / "upstream" / "openclaw" / "openclaw.mjs";
  in.child_path = *path;
  StderrCapture err;
  auto run = run_recorded(spawn::build_gateway_command(std::move(in)));
  EXPECT_EQ(run.mode, "gateway");
  EXPECT_EQ(run.env_value("PATH"), (home_.path() / ".local" / "bin").string() + ":/usr/bin:/bin");
  EXPECT_EQ(run.env_value("KORVEL_PLAYWRIGHT_NODE"), std::nullopt);
  EXPECT_EQ(run.env_value("KORVEL_PLAYWRIGHT_CLI"), std::nullopt);
  EXPECT_THAT(err.text(), Not(HasSubstr("playwright")));
  EXPECT_THAT(err.text(), HasSubstr("[openclaw spawn] warn: " + (runtime() / "skills").string()));
}
