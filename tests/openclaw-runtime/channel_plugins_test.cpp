// Channel plugins: the packaged-plugin test, the frozen check of keyed
// runtimes and the runtime's own installer, run as a real child (the fake node).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "korvel/common/json_record.hpp"
#include "korvel/openclaw_runtime/spawn/channels.hpp"
#include "korvel/test_support/fake_node.hpp"
#include "korvel/test_support/stderr_capture.hpp"
#include "korvel/test_support/temp_home.hpp"

namespace spawn = korvel_openclaw_runtime::spawn;
namespace provision = korvel_openclaw_runtime::provision;
namespace ts = korvel_test_support;
using ts::StderrCapture;
using Json = nlohmann::json;

namespace {

// Builds one MeChannel per platform, with ids c0, c1, … and account ids acc0, acc1, … on matching
// indices. A repeated platform therefore still gives a distinct channel. n is read for the id and
// then bumped while forming the account id.
std::vector<provision::MeChannel> channels(std::initializer_list<const char*> platforms) {
  std::vector<provision::MeChannel> out;
  int n = 0;
  for (const char* platform : platforms) {
    provision::MeChannel c;
    c.id = "c" + std::to_string(n);
    c.platform = platform;
    c.account_id = "acc" + std::to_string(n++);
    c.app_secret = "secret";
    out.push_back(c);
  }
  return out;
}

// A runtime root with its package.json and, optionally, a packaged plugin.
struct Runtime {
  // Each Runtime owns a fresh temporary directory, so the spoiled copies in the table below cannot
  // affect each other.
  ts::TempDir dir{"korvel-plugins-"};
  // entry() is the path given to the code under test. The root package.json is found next to it,
  // as the case that removes that file shows.
  std::filesystem::path entry() const { return dir / "openclaw.mjs"; }
  // The installer test expects the state directory to sit beside this config file, in a directory
  // named state.
  std::filesystem::path config() const { return dir / "user" / ".openclaw" / "openclaw.json"; }

  // The version written to the root package.json is what each plugin's version must equal for a
  // match.
  explicit Runtime(const std::string& version) {
    ts::write_file(dir / "openclaw.mjs", "");
    ts::write_file(dir / "package.json", R"({"name": "openclaw", "version": ")" + version + "\"}");
  }
  // Writes a plugin under dist/extensions/<id>. It holds a package.json with the given name and
  // the version as raw JSON, so a number can also be tested. It also holds a manifest with the id,
  // and index.js unless with_index is false. Calling it again for the same id overwrites these
  // files.
  void add_plugin(const std::string& id, const std::string& name, const std::string& version_json,
                  bool with_index = true) {
    auto plugin = dir / "dist" / "extensions" / id;
    ts::write_file(plugin / "package.json", R"({"name": ")" + name + R"(", "version": )" + version_json + "}");
    ts::write_file(plugin / "openclaw.plugin.json", R"({"id": ")" + id + "\"}");
    if (with_index) ts::write_file(plugin / "index.js", "export {};\n");
  }
};

// The package spec that the feishu platform maps to, in both the match checks and the installer
// logs.
const std::string kSpec = "@openclaw/feishu";

}  // namespace

// A match needs four things. The plugin directory must exist for the manifest id. The manifest id,
// package name and string version must agree with the request and the root version. index.js must
// be a regular file.
TEST(ChannelPlugins, PackagedPluginMatchTable) {
  Runtime runtime("2026.10.2");
  runtime.add_plugin("feishu", kSpec, R"("2026.10.2")");
  EXPECT_TRUE(spawn::packaged_channel_plugin_matches(runtime.entry(), "feishu", kSpec));
  // A different spec fails even though a sound plugin is on disk.
  EXPECT_FALSE(spawn::packaged_channel_plugin_matches(runtime.entry(), "feishu", "@other/feishu"));
  // An id with no plugin directory fails.
  EXPECT_FALSE(spawn::packaged_channel_plugin_matches(runtime.entry(), "wecom-openclaw-plugin", kSpec));

  struct Case {
    const char* what;
    std::function<void(Runtime&)> spoil;
  };
  // Each case starts from a fresh runtime and spoils a single condition, so each failure has one
  // cause.
  const Case cases[] = {
      {"version differs", [](Runtime& r) { r.add_plugin("feishu", kSpec, R"("2026.10.1")"); }},
      {"version is a number", [](Runtime& r) { r.add_plugin("feishu", kSpec, "2026"); }},
      {"name is not a string", [](Runtime& r) { r.add_plugin("feishu", "x", R"("2026.10.2")");
                                                ts::write_file(r.dir / "dist/extensions/feishu/package.json",
                                                               R"({"name": 1, "version": "2026.10.2"})"); }},
      {"id differs", [](Runtime& r) { r.add_plugin("feishu", kSpec, R"("2026.10.2")");
                                      ts::write_file(r.dir / "dist/extensions/feishu/openclaw.plugin.json",
                                                     R"({"id": "lark"})"); }},
      {"manifest is not JSON", [](Runtime& r) { r.add_plugin("feishu", kSpec, R"("2026.10.2")");
                                                ts::write_file(r.dir / "dist/extensions/feishu/openclaw.plugin.json",
                                                               "{"); }},
      {"no index.js", [](Runtime& r) { r.add_plugin("feishu", kSpec, R"("2026.10.2")", false); }},
      {"index.js is a directory", [](Runtime& r) { r.add_plugin("feishu", kSpec, R"("2026.10.2")", false);
                                                   std::filesystem::create_directories(
                                                       r.dir / "dist/extensions/feishu/index.js"); }},
      {"root package.json unreadable", [](Runtime& r) { r.add_plugin("feishu", kSpec, R"("2026.10.2")");
                                                        std::filesystem::remove(r.dir / "package.json"); }},
  };
  for (const auto& c : cases) {
    Runtime spoiled("2026.10.2");
    c.spoil(spoiled);
    EXPECT_FALSE(spawn::packaged_channel_plugin_matches(spoiled.entry(), "feishu", kSpec)) << c.what;
  }
}

// Runtime 2026.9.3 has no packaged plugins, so the installer runs once per distinct known spec.
// The second feishu channel starts no second install, and platforms with no known plugin are
// logged and skipped in channel order. The scoped variables show what the child inherits: proxy
// variables in either letter case are removed, and other variables are kept.
TEST(ChannelPlugins, OlderRuntimeInstallsEachSpecOnceWithItsEnvironment) {
  Runtime runtime("2026.9.3");
  ts::TempDir scratch;
  auto record = scratch / "record.jsonl";
  ts::ScopedEnv record_env("FAKE_NODE_RECORD_FILE", record.string());
  ts::ScopedEnv proxy1("HTTPS_PROXY", "http://127.0.0.1:9");
  ts::ScopedEnv proxy2("all_proxy", "socks5://127.0.0.1:9");
  ts::ScopedEnv kept("OPENAI_API_KEY", "kept");
  StderrCapture log;
  // The last argument becomes the child's PATH, whatever the parent's PATH is.
  auto result = spawn::ensure_channel_plugins_installed(ts::kFakeNodePath, runtime.entry(), runtime.config(),
                                                        channels({"feishu", "wecom", "feishu", "dingtalk", "slack"}),
                                                        "/child/bin:/usr/bin:/bin");
  ASSERT_TRUE(result) << result.error().full();
  const std::string c = runtime.config().string();
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "[plugin_install] ensure @openclaw/feishu (channels.feishu, config=" + c + ")",
                "[plugin_install] @openclaw/feishu ok",
                "[plugin_install] ensure @wecom/wecom-openclaw-plugin (channels.wecom, config=" + c + ")",
                "[plugin_install] @wecom/wecom-openclaw-plugin ok",
                "[plugin_install] platform dingtalk 无对应官方 plugin,skip",
                "[plugin_install] platform slack 无对应官方 plugin,skip"}));
  auto runs = ts::read_invocations(record);
  // Five channels give two runs, one per distinct known spec.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{ts::kFakeNodePath, runtime.entry().string(), "plugins",
                                                     "install", "@openclaw/feishu", "--force"}));
  EXPECT_EQ(runs[1].argv[4], "@wecom/wecom-openclaw-plugin");
  for (const auto& run : runs) {
    EXPECT_EQ(run.mode, "plugins");
    EXPECT_EQ(run.env_value("PATH"), "/child/bin:/usr/bin:/bin");
    EXPECT_EQ(run.env_value("OPENCLAW_CONFIG_PATH"), c);
    // The state directory sits beside the config file.
    EXPECT_EQ(run.env_value("OPENCLAW_STATE_DIR"), (runtime.config().parent_path() / "state").string());
    EXPECT_EQ(run.env_value("HTTPS_PROXY"), std::nullopt);
    EXPECT_EQ(run.env_value("all_proxy"), std::nullopt);
    EXPECT_EQ(run.env_value("OPENAI_API_KEY"), "kept");
    // The child reads stdin from /dev/null and stays in the test's own process group.
    EXPECT_EQ(run.stdin_target, "/dev/null");
    EXPECT_EQ(run.pgid, static_cast<long>(::getpgrp()));
  }
}

// A failed install does not fail the call. Each spec logs its own outcome, and the next spec is
// still tried.
TEST(ChannelPlugins, InstallerFailuresAreLoggedAndPassedOver) {
  Runtime runtime("2026.9.3");
  {
    // Makes the fake node exit with status 1 for the feishu spec only.
    ts::ScopedEnv fail("FAKE_NODE_PLUGINS_FAIL_SPECS", "@openclaw/feishu");
    StderrCapture log;
    ASSERT_TRUE(spawn::ensure_channel_plugins_installed(ts::kFakeNodePath, runtime.entry(), runtime.config(),
                                                        channels({"feishu", "wecom"}), "/bin"));
    EXPECT_TRUE(log.has_line("[plugin_install] @openclaw/feishu exit=Some(1) — channels.feishu 可能不工作"))
        << log.text();
    EXPECT_TRUE(log.has_line("[plugin_install] @wecom/wecom-openclaw-plugin ok")) << log.text();
  }
  {
    // A child that kills itself has no exit status, which is logged as exit=None.
    ts::ScopedEnv kill_self("FAKE_NODE_PLUGINS_KILL_SELF", "1");
    StderrCapture log;
    ASSERT_TRUE(spawn::ensure_channel_plugins_installed(ts::kFakeNodePath, runtime.entry(), runtime.config(),
                                                        channels({"wecom"}), "/bin"));
    EXPECT_TRUE(log.has_line(
        "[plugin_install] @wecom/wecom-openclaw-plugin exit=None — channels.wecom 可能不工作"))
        << log.text();
  }
  {
    // A node path that does not exist is a spawn failure. It is logged and skipped, and the call
    // still succeeds.
    StderrCapture log;
    ASSERT_TRUE(spawn::ensure_channel_plugins_installed(runtime.dir / "no-such-node", runtime.entry(),
                                                        runtime.config(), channels({"feishu"}), "/bin"));
    EXPECT_TRUE(log.has_line(
        "[plugin_install] @openclaw/feishu spawn failed: No such file or directory (os error 2) — skip"))
        << log.text();
  }
}

// Unlike the 2026.9.3 runtime above, these runtimes are treated as frozen. Matching packaged
// plugins are kept without running the installer, and a packaged plugin that does not match makes
// the call fail.
TEST(ChannelPlugins, KeyedRuntimeKeepsPackagedPluginAndRefusesMissingOne) {
  ts::TempDir scratch;
  auto record = scratch / "record.jsonl";
  ts::ScopedEnv record_env("FAKE_NODE_RECORD_FILE", record.string());
  {
    Runtime runtime("2026.10.0");
    runtime.add_plugin("feishu", kSpec, R"("2026.10.0")");
    runtime.add_plugin("wecom-openclaw-plugin", "@wecom/wecom-openclaw-plugin", R"("2026.10.0")");
    StderrCapture log;
    ASSERT_TRUE(spawn::ensure_channel_plugins_installed(ts::kFakeNodePath, runtime.entry(), runtime.config(),
                                                        channels({"feishu", "wecom"}), "/bin"));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[plugin_install] @openclaw/feishu supplied by verified runtime; keep frozen dependencies",
                               "[plugin_install] @wecom/wecom-openclaw-plugin supplied by verified runtime; keep "
                               "frozen dependencies"}));
  }
  {
    Runtime runtime("v2026.11");
    // Without index.js the packaged feishu plugin does not match, so the call stops at the first
    // channel.
    runtime.add_plugin("feishu", kSpec, R"("v2026.11")", /*with_index=*/false);
    StderrCapture log;
    auto result = spawn::ensure_channel_plugins_installed(ts::kFakeNodePath, runtime.entry(), runtime.config(),
                                                          channels({"feishu", "wecom"}), "/bin");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full(), "frozen runtime is missing matching bundled channel plugin @openclaw/feishu");
    EXPECT_EQ(log.text(), "");  // the later wecom channel is not looked at
  }
  // No block in this test started the installer, so the record file stayed empty.
  EXPECT_TRUE(ts::read_invocations(record).empty());
}

// The fake node writes its pid and then replaces itself with a 60 s sleep. The canceller polls for
// the pid file for up to about 4 s (200 × 20 ms), waits 100 ms more and then requests stop.
TEST(ChannelPlugins, StopRequestKillsAndReapsAHangingInstaller) {
  Runtime runtime("2026.9.3");
  auto pid_file = runtime.dir / "installer.pid";
  auto node = runtime.dir / "slow-node";
  ts::write_file(node, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 60\n");
  std::filesystem::permissions(node, std::filesystem::perms::owner_all);
  std::stop_source stop;
  std::jthread canceller([&] {
    for (int i = 0; i < 200 && !std::filesystem::exists(pid_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto result = spawn::ensure_channel_plugins_installed(node, runtime.entry(), runtime.config(),
                                                        channels({"feishu", "wecom"}), "/usr/bin:/bin", stop.get_token());
  EXPECT_TRUE(result);
  // The 10 s bound is far below the 60 s sleep, so passing means the child did not run to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  canceller.join();
  // The pid is read only after the join, and the file existed before stop was requested.
  pid_t pid = std::stoi(ts::read_file(pid_file));
  // Killed and reaped: the process id names nothing any more.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}
