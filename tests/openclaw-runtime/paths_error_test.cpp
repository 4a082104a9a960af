/*
 * Tests how the runtime's paths follow HOME and the account database, what happens when neither
 * yields a home directory, and the text forms of OpenclawRuntimeError and ChainedError. The path
 * tests set HOME in this process. The no-home tests fork a child that drops HOME and switches to a
 * user id with no account entry, which needs root, and then compare the lines the child writes
 * back through a pipe. The error tests pin text(), debug() and cause(), and the chained plain(),
 * full() and chain() renderings.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "korvel/openclaw_runtime/coordinator.hpp"
#include "korvel/openclaw_runtime/endpoint.hpp"
#include "korvel/openclaw_runtime/error.hpp"
#include "korvel/openclaw_runtime/paths.hpp"
#include "korvel/test_support/temp_home.hpp"

namespace paths = korvel_openclaw_runtime::paths;
using korvel_openclaw_runtime::ChainedError;
using korvel_openclaw_runtime::OpenclawRuntimeError;
using korvel_common::IoError;

TEST(Paths, FollowHomeAndHashTheKeyUnchanged) {
  ::setenv("HOME", "/tmp/korvel-home", 1);
  // Every path sits under HOME/.korvel: runtime and openclaw directly, and a user root under
  // users/<hash>.
  EXPECT_EQ(*paths::korvel_home(), "/tmp/korvel-home/.korvel");
  EXPECT_EQ(*paths::korvel_runtime_dir(), "/tmp/korvel-home/.korvel/runtime");
  EXPECT_EQ(*paths::openclaw_install_root(), "/tmp/korvel-home/.korvel/openclaw");
  // SHA-256("") = e3b0c44298fc1c14...
  EXPECT_EQ(paths::user_key_hash(""), "e3b0c44298fc1c14");
  // The user root's last component is the 16-character key hash, here of the empty key.
  EXPECT_EQ(*paths::openclaw_user_root(""), "/tmp/korvel-home/.korvel/users/e3b0c44298fc1c14");
  // The key is hashed exactly as given, with no case folding or trimming, so both a change of case
  // and a leading space change the hash.
  EXPECT_NE(paths::user_key_hash("u1:e"), paths::user_key_hash("U1:e"));
  EXPECT_NE(paths::user_key_hash("u1:e"), paths::user_key_hash(" u1:e"));
  // A change of HOME is seen at the next call.
  ::setenv("HOME", "/tmp/other", 1);
  EXPECT_EQ(*paths::korvel_home(), "/tmp/other/.korvel");
}

TEST(Paths, EmptyHomeFallsBackToAccountDatabase) {
  ::setenv("HOME", "", 1);
  auto home = paths::korvel_home();
  // The account database has an entry for the user running the tests.
  ASSERT_TRUE(home);
  EXPECT_EQ(home->filename(), ".korvel");
  // Rules out a result built from the empty HOME value itself.
  EXPECT_NE(home->string(), "/.korvel/");
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(*home, std::filesystem::path(entry->pw_dir) / ".korvel");
  ::unsetenv("HOME");
  // An unset HOME falls back the same way as an empty one.
  EXPECT_EQ(*paths::korvel_home(), std::filesystem::path(entry->pw_dir) / ".korvel");
}

namespace {

// Runs `body` in a child process without HOME, as a user id that has no entry
// in the account database, and returns what it wrote (a line per check).
std::string without_any_home(const std::function<std::string()>& body) {
  // The child writes into out[1] and the parent reads out[0] until end of file, which comes once
  // the child exits and its write end closes.
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    ::unsetenv("HOME");
    // The group is set before the user, because once the user id is no longer root the group can
    // no longer be changed; if either call fails, the parent receives setuid failed instead of the
    // body's lines.
    std::string text = (::setgid(48213) == 0 && ::setuid(48213) == 0) ? body() : std::string("setuid failed");
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  // read returns 0 at end of file and -1 on error, and either one ends the loop.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  // The child is reaped so it does not linger as a zombie; its exit status is not checked.
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}

template <class T>
std::string io_text(const std::expected<T, korvel_common::IoError>& r) {
  // Renders a path result as ok, or as the text the runtime's io error would show, so each check
  // becomes one comparable line.
  return r ? std::string("ok") : OpenclawRuntimeError::io(r.error()).text();
}

}  // namespace

TEST(Paths, NoHomeDirectoryFailsEveryPathAndTheAttach) {
  // Skips instead of failing when not root, since switching the user id needs it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without an account entry";
  std::string seen = without_any_home([] {
    std::string lines;
    lines += "home " + io_text(paths::korvel_home()) + "\n";
    lines += "runtime " + io_text(paths::korvel_runtime_dir()) + "\n";
    lines += "install " + io_text(paths::openclaw_install_root()) + "\n";
    lines += "user root " + io_text(paths::openclaw_user_root("")) + "\n";
    // Attaching also needs the home directory, so it must fail with the same io error text.
    auto attached = korvel_openclaw_runtime::endpoint::try_attach_existing();
    lines += "attach " + (attached ? std::string("ok") : attached.error().text()) + "\n";
    return lines;
  });
  const std::string missing = "io error: home dir not found";
  EXPECT_EQ(seen, "home " + missing + "\nruntime " + missing + "\ninstall " + missing + "\nuser root " + missing +
                      "\nattach " + missing + "\n");
}

TEST(Paths, NoHomeDirectoryStillChecksTheSessionThenFailsAtTheLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without an account entry";
  // The session directory is named outright, so the identity check can pass.
  korvel_test_support::TempDir sessions;
  korvel_test_support::write_file(sessions / "korvel-session.json",
                                  R"({"version": 1, "accessToken": "a", "refreshToken": "r", "expiresAt": 0,
                                      "updatedAt": 0, "updatedBy": "launcher", "userKey": "u1:e1"})");
  // The child runs as an unprivileged user, so others must be able to read the session directory
  // and file.
  std::filesystem::permissions(sessions.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(sessions / "korvel-session.json", std::filesystem::perms(0644));
  // The forked child inherits this variable, so it finds the session without any home directory.
  korvel_test_support::ScopedEnv session_env("KORVEL_SESSION_RUNTIME_DIR", sessions.path().string());
  std::string seen = without_any_home([] {
    namespace types = korvel_openclaw_runtime::types;
    // The matching user key passes the identity check and then fails on the home directory; the
    // other key is refused by the identity check before that point.
    auto signed_in = korvel_openclaw_runtime::coordinator::attach_or_spawn(
        types::SpawnOpts{"jwt", "http://127.0.0.1:1", std::nullopt, "u1:e1", std::nullopt});
    auto someone_else = korvel_openclaw_runtime::coordinator::attach_or_spawn(
        types::SpawnOpts{"jwt", "http://127.0.0.1:1", std::nullopt, "u2:e2", std::nullopt});
    return (signed_in ? std::string("ok") : signed_in.error().text()) + "\n" +
           (someone_else ? std::string("ok") : someone_else.error().text()) + "\n";
  });
  EXPECT_EQ(seen, "io error: home dir not found\nOpenClaw session identity changed\n");
}

TEST(Errors, TextForms) {
  // An io error built with a custom message renders as io error: followed by that message alone.
  auto io = IoError::custom(std::errc::no_such_file_or_directory, "home dir not found");
  EXPECT_EQ(OpenclawRuntimeError::no_runtime_available().text(),
            "openclaw runtime not available \xE2\x80\x94 start korvel-launcher first");
  EXPECT_EQ(OpenclawRuntimeError::health_probe_failed("x").text(),
            "openclaw runtime token mismatch / health probe failed: x");
  EXPECT_EQ(OpenclawRuntimeError::io(io).text(), "io error: home dir not found");
  EXPECT_EQ(OpenclawRuntimeError::no_free_port().text(), "no free port in OpenClaw range 18789..18900");
  EXPECT_EQ(OpenclawRuntimeError::install("a: b").text(), "openclaw runtime install failed: a: b");
  EXPECT_EQ(OpenclawRuntimeError::spawn("s").text(), "openclaw runtime spawn failed: s");
  EXPECT_EQ(OpenclawRuntimeError::other("OpenClaw session identity changed").text(),
            "OpenClaw session identity changed");
  EXPECT_EQ(OpenclawRuntimeError::no_free_port().debug(), "NoFreePort");
  EXPECT_EQ(OpenclawRuntimeError::other("x").debug(), "Other(\"x\")");
  // Of the three variants checked here, only io reports an underlying cause.
  EXPECT_TRUE(OpenclawRuntimeError::io(io).cause().has_value());
  EXPECT_FALSE(OpenclawRuntimeError::install("x").cause().has_value());
  EXPECT_FALSE(OpenclawRuntimeError::other("x").cause().has_value());
}

TEST(Errors, ChainedTextForms) {
  // plain() gives only the outermost context, while full() joins every link with a colon and a
  // space, from outer to inner.
  auto plain = ChainedError::msg("runtime entry directory missing").context("C");
  EXPECT_EQ(plain.plain(), "C");
  EXPECT_EQ(plain.full(), "C: runtime entry directory missing");

  auto io = IoError::custom(std::errc::io_error, "T");
  auto wrapped = ChainedError(OpenclawRuntimeError::io(io)).context("C");
  // Both the io error's own text and its cause's text appear, so the message T shows twice.
  EXPECT_EQ(wrapped.full(), "C: io error: T: T");
  EXPECT_EQ(wrapped.plain(), "C");

  auto outer = ChainedError::msg("inner").context("middle").context("outer");
  // chain() lists the messages from the outermost context down to the first message.
  EXPECT_EQ(outer.chain(), (std::vector<std::string>{"outer", "middle", "inner"}));
  // Without any context, plain() is the message itself.
  EXPECT_EQ(ChainedError::msg("alone").plain(), "alone");

  // The HTTP error's summary and its detail become two links of the chain below the added context.
  korvel_openclaw_runtime::http::HttpError http{korvel_openclaw_runtime::http::HttpError::Kind::Decode,
                                                "error decoding response body", "missing field `id`"};
  EXPECT_EQ(ChainedError(http).context("GET agents").full(),
            "GET agents: error decoding response body: missing field `id`");
}
