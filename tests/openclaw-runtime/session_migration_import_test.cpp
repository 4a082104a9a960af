/*
 * Tests import_and_validate, which runs the migration script found beside the runtime entry file
 * against a backup and judges the JSON report the script prints. The program at kFakeNodePath is
 * run in place of node. Environment variables set what it prints, how it exits and how long it
 * sleeps, and it appends each invocation (argv, environment, working directory, stdin, pid and
 * group) to a record file that read_invocations reads back. MigrationSetup takes a real backup
 * first, so each test starts from an archive and checks the diagnostics directory named after it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "korvel/openclaw_runtime/spawn/session_migration.hpp"
#include "korvel/test_support/fake_node.hpp"
#include "korvel/test_support/temp_home.hpp"
#include "temp_tree.hpp"

namespace sm = korvel_openclaw_runtime::spawn::session_migration;
using namespace migration_test;
using korvel_test_support::kFakeNodePath;
using korvel_test_support::read_invocations;
using korvel_test_support::ScopedEnv;

namespace {

using namespace std::chrono_literals;

// A per-user root with a backup already taken, and a runtime directory whose
// entry script has the migration script beside it.
struct MigrationSetup {
  TempDir tmp;
  fs::path user_root = tmp / "users" / "0123456789abcdef";
  fs::path config_dir = user_root / ".openclaw";
  fs::path runtime_dir = tmp / "runtime" / "2026.10.1";
  fs::path entry = runtime_dir / "openclaw.mjs";
  fs::path script = runtime_dir / "korvel-desktop-migrate.mjs";
  fs::path record = tmp / "node-record.jsonl";
  fs::path archive;
  fs::path diagnostics;
  // Every program spawned while this object lives appends to the record file named through this
  // environment variable.
  ScopedEnv record_env{"FAKE_NODE_RECORD_FILE", record.string()};

  MigrationSetup() {
    write_file(config_dir / "agents" / "main" / "sessions" / "sessions.json", "{}");
    write_file(entry, "// entry\n");
    write_file(script, "// migration\n");
    auto made = sm::backup_legacy_state(user_root);
    // A constructor cannot use ASSERT, so a failed backup is thrown, and the test fails on the
    // exception.
    if (!made) throw std::runtime_error(made.error().full());
    archive = *made;
    diagnostics = archive;
    // replace_extension swaps only the last extension, so x.tar.gz becomes x.tar.diagnostics.
    diagnostics.replace_extension("diagnostics");
  }

  sm::Result<void> run(std::chrono::milliseconds limit = sm::kMigrationTimeLimit, std::stop_token stop = {}) {
    return sm::import_and_validate(stop, kFakeNodePath, entry, user_root, config_dir, archive, limit);
  }

  std::string refused_context() const {
    return "history migration refused; backup: " + archive.string() + "; diagnostics: " + diagnostics.string();
  }

  std::vector<std::string> diagnostics_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(diagnostics)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Signal 0 only checks whether the process exists. ESRCH means it is gone, while an unreaped
// zombie would still answer, so true means the process was killed or exited and was reaped.
bool process_gone(long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace

TEST(MigrationImport, RunsTheScriptOnTheBackupAndKeepsItsOutput) {
  MigrationSetup s;
  const std::string report = R"({"ready":true,"totals":{"issues":0,"sessions":3}})";
  ScopedEnv out("FAKE_NODE_MIGRATE_STDOUT", report);
  ScopedEnv err("FAKE_NODE_MIGRATE_STDERR", "converted 3 sessions\n");
  // The script must reach loopback directly whatever the user's proxies are.
  ScopedEnv p1("HTTP_PROXY", "http://proxy.invalid:1"), p2("HTTPS_PROXY", "http://proxy.invalid:1"),
      p3("ALL_PROXY", "socks5://proxy.invalid:1"), p4("http_proxy", "http://proxy.invalid:1"),
      p5("https_proxy", "http://proxy.invalid:1"), p6("all_proxy", "socks5://proxy.invalid:1");
  ScopedEnv no_proxy("NO_PROXY", "corp.example");
  ScopedEnv keep("KORVEL_TEST_KEEP", "kept");

  auto r = s.run();
  ASSERT_TRUE(r) << r.error().full();

  EXPECT_EQ(mode_of(s.diagnostics), 0700u);
  EXPECT_EQ(s.diagnostics.filename().string(),
            s.archive.filename().string().substr(0, s.archive.filename().string().size() - 3) + ".diagnostics");
  EXPECT_EQ(read_file(s.diagnostics / "migration.stdout"), report);
  EXPECT_EQ(read_file(s.diagnostics / "migration.stderr"), "converted 3 sessions\n");
  EXPECT_EQ(mode_of(s.diagnostics / "migration.stdout"), 0600u);
  EXPECT_EQ(mode_of(s.diagnostics / "migration.stderr"), 0600u);

  auto runs = read_invocations(s.record);
  ASSERT_EQ(runs.size(), 1u);
  const auto& run = runs[0];
  EXPECT_EQ(run.mode, "migrate");
  // The script that runs is the one beside the entry file, and it receives the archive after
  // --backup.
  EXPECT_EQ(run.argv, (std::vector<std::string>{kFakeNodePath, s.script.string(), "--backup", s.archive.string()}));
  EXPECT_EQ(run.env_value("OPENCLAW_HOME"), s.user_root.string());
  EXPECT_EQ(run.env_value("OPENCLAW_STATE_DIR"), (s.config_dir / "state").string());
  EXPECT_EQ(run.env_value("OPENCLAW_CONFIG_PATH"), (s.config_dir / "openclaw.json").string());
  EXPECT_EQ(run.env_value("KORVEL_OPENCLAW_HOME"), s.user_root.string());
  EXPECT_EQ(run.env_value("OPENCLAW_NO_RESPAWN"), "1");
  EXPECT_EQ(run.env_value("NO_PROXY"), "localhost,127.0.0.1,::1");
  EXPECT_EQ(run.env_value("no_proxy"), "localhost,127.0.0.1,::1");
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    EXPECT_EQ(run.env_value(name), std::nullopt) << name;
  }
  EXPECT_EQ(run.env_value("KORVEL_TEST_KEEP"), "kept");
  EXPECT_EQ(run.env_value("PATH"), std::string(std::getenv("PATH")));
  // stdin comes from /dev/null, and the script shares the test's process group and working
  // directory.
  EXPECT_EQ(run.stdin_target, "/dev/null");
  EXPECT_EQ(run.pgid, static_cast<long>(::getpgrp()));
  EXPECT_EQ(run.cwd, fs::current_path().string());
  EXPECT_TRUE(process_gone(run.pid));
}

TEST(MigrationImport, RefusesAReportThatIsNotCleanAndKeepsTheDiagnostics) {
  struct Case {
    const char* what;
    std::string stdout_text;
    std::string exit_status;
    std::vector<std::string> tail;  // the chain below the refusal context
  };
  const std::vector<Case> cases = {
      {"issues left", R"({"ready":true,"totals":{"issues":2}})", "0",
       {"official session migration did not complete cleanly"}},
      {"failed exit", R"({"ready":true,"totals":{"issues":0}})", "1",
       {"official session migration did not complete cleanly"}},
      {"not ready", R"({"ready":false,"totals":{"issues":0}})", "0",
       {"official session migration did not complete cleanly"}},
      {"not JSON", "Error: cannot find module\n", "1", {"invalid official migration report"}},
  };
  for (const auto& c : cases) {
    MigrationSetup s;
    ScopedEnv out("FAKE_NODE_MIGRATE_STDOUT", c.stdout_text);
    ScopedEnv err("FAKE_NODE_MIGRATE_STDERR", "trace\n");
    ScopedEnv status("FAKE_NODE_MIGRATE_EXIT_STATUS", c.exit_status);

    auto r = s.run();
    ASSERT_FALSE(r) << c.what;
    auto chain = r.error().chain();
    // Every refusal puts the same context, naming the backup and the diagnostics, at the top of
    // the chain, and plain() shows only that top line.
    ASSERT_GE(chain.size(), c.tail.size() + 1) << c.what << ": " << r.error().full();
    EXPECT_EQ(chain[0], s.refused_context()) << c.what;
    EXPECT_EQ(r.error().plain(), s.refused_context()) << c.what;
    for (std::size_t i = 0; i < c.tail.size(); ++i) EXPECT_EQ(chain[i + 1], c.tail[i]) << c.what;
    // A report that is not JSON adds the JSON reader's own error as a third link in the chain.
    if (c.tail[0] == "invalid official migration report") {
      EXPECT_EQ(chain.size(), 3u) << r.error().full();  // the JSON reader's own error below
    } else {
      EXPECT_EQ(chain.size(), 2u) << r.error().full();
    }
    // Written before the report was judged.
    EXPECT_EQ(read_file(s.diagnostics / "migration.stdout"), c.stdout_text) << c.what;
    EXPECT_EQ(read_file(s.diagnostics / "migration.stderr"), "trace\n") << c.what;
    EXPECT_TRUE(fs::exists(s.archive));
  }
}

TEST(MigrationImport, KillsAScriptThatOutlivesItsLimitAndWritesNothing) {
  MigrationSetup s;
  ScopedEnv sleep("FAKE_NODE_MIGRATE_SLEEP_MS", "60000");

  // Long enough for the script to start (and record itself) even on a loaded
  // machine, where that took over 3 s; far shorter than its sleep.
  const auto start = std::chrono::steady_clock::now();
  // The limit is 15 s. Checking that the run took under 45 s leaves room for the kill and reap
  // while staying far below the 60 s sleep.
  auto r = s.run(15s);
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(),
            (std::vector<std::string>{"official migration timed out; backup retained", "deadline has elapsed"}));
  EXPECT_LT(took, 45s);
  // A timed-out run leaves the diagnostics directory empty: neither stdout nor stderr is saved.
  EXPECT_TRUE(s.diagnostics_names().empty());
  auto runs = read_invocations(s.record);
  ASSERT_EQ(runs.size(), 1u);
  // Killed and reaped, not left running or as a zombie.
  EXPECT_TRUE(process_gone(runs[0].pid));
  EXPECT_TRUE(fs::exists(s.archive));
}

TEST(MigrationImport, AStopRequestKillsTheScript) {
  MigrationSetup s;
  ScopedEnv sleep("FAKE_NODE_MIGRATE_SLEEP_MS", "60000");
  std::stop_source stop;
  std::jthread stopper([&] {
    // Stop once the script is running (it records itself first).
    for (int i = 0; i < 1000 && read_invocations(s.record).empty(); ++i) std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });

  const auto start = std::chrono::steady_clock::now();
  auto r = s.run(sm::kMigrationTimeLimit, stop.get_token());
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(r);
  EXPECT_LT(took, 20s);
  EXPECT_TRUE(s.diagnostics_names().empty());
  auto runs = read_invocations(s.record);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(process_gone(runs[0].pid));
}

TEST(MigrationImport, ARuntimeWithoutTheMigrationScriptIsRefusedNamingTheBackup) {
  MigrationSetup s;
  fs::remove(s.script);
  auto r = s.run();
  ASSERT_FALSE(r);
  // The refusal names the backup and comes before any run, though the diagnostics directory has
  // already been made.
  EXPECT_EQ(r.error().chain(),
            std::vector<std::string>{"this runtime lacks the guarded desktop migration entry; update the runtime "
                                     "before upgrading existing history (backup: " +
                                     s.archive.string() + ")"});
  EXPECT_TRUE(fs::is_directory(s.diagnostics));
  EXPECT_TRUE(s.diagnostics_names().empty());
  EXPECT_TRUE(read_invocations(s.record).empty());

  // A directory of that name is not a script either.
  MigrationSetup d;
  fs::remove(d.script);
  // A directory of that name is also refused.
  fs::create_directories(d.script);
  auto r2 = d.run();
  ASSERT_FALSE(r2);
  EXPECT_THAT(r2.error().full(), testing::StartsWith("this runtime lacks the guarded desktop migration entry"));
}

TEST(MigrationImport, FailsBeforeRunningAnythingWhenItsPlacesAreMissing) {
  {
    MigrationSetup s;
    // With "/" as the entry, the call fails with this single message after the diagnostics
    // directory has been made.
    auto r = sm::import_and_validate({}, kFakeNodePath, "/", s.user_root, s.config_dir, s.archive);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{"runtime entry directory missing"});
    EXPECT_TRUE(fs::is_directory(s.diagnostics));
  }
  {
    // The diagnostics directory is made new only.
    MigrationSetup s;
    // A diagnostics directory that already exists makes creation fail with EEXIST before the
    // script is run.
    fs::create_directories(s.diagnostics);
    auto r = s.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain().size(), 1u);
    EXPECT_THAT(r.error().full(), testing::HasSubstr("File exists"));
    EXPECT_TRUE(read_invocations(s.record).empty());
  }
  {
    // A node program that cannot be started is an I/O error, and nothing is saved.
    MigrationSetup s;
    // Spawning a program that does not exist fails with ENOENT text, and the empty diagnostics
    // directory shows that no output files were saved.
    auto r = sm::import_and_validate({}, (s.tmp / "no-such-node").string(), s.entry, s.user_root, s.config_dir,
                                     s.archive);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().full(), testing::HasSubstr("No such file or directory"));
    EXPECT_TRUE(s.diagnostics_names().empty());
  }
}
