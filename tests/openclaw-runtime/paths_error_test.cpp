#include <gtest/gtest.h>
#include <stdlib.h>

#include "korvel/openclaw_runtime/error.hpp"
#include "korvel/openclaw_runtime/paths.hpp"

namespace paths = korvel_openclaw_runtime::paths;
using korvel_openclaw_runtime::ChainedError;
using korvel_openclaw_runtime::OpenclawRuntimeError;
using korvel_common::IoError;

TEST(Paths, FollowHomeAndHashTheKeyUnchanged) {
  ::setenv("HOME", "/tmp/korvel-home", 1);
  EXPECT_EQ(*paths::korvel_home(), "/tmp/korvel-home/.korvel");
  EXPECT_EQ(*paths::korvel_runtime_dir(), "/tmp/korvel-home/.korvel/runtime");
  EXPECT_EQ(*paths::openclaw_install_root(), "/tmp/korvel-home/.korvel/openclaw");
  // SHA-256("") = e3b0c44298fc1c14...
  EXPECT_EQ(paths::user_key_hash(""), "e3b0c44298fc1c14");
  EXPECT_EQ(*paths::openclaw_user_root(""), "/tmp/korvel-home/.korvel/users/e3b0c44298fc1c14");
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
  EXPECT_NE(home->string(), "/.korvel/");
}

TEST(Errors, TextForms) {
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
  EXPECT_TRUE(OpenclawRuntimeError::io(io).cause().has_value());
  EXPECT_FALSE(OpenclawRuntimeError::install("x").cause().has_value());
  EXPECT_FALSE(OpenclawRuntimeError::other("x").cause().has_value());
}

TEST(Errors, ChainedTextForms) {
  auto plain = ChainedError::msg("runtime entry directory missing").context("C");
  EXPECT_EQ(plain.plain(), "C");
  EXPECT_EQ(plain.full(), "C: runtime entry directory missing");

  auto io = IoError::custom(std::errc::io_error, "T");
  auto wrapped = ChainedError(OpenclawRuntimeError::io(io)).context("C");
  EXPECT_EQ(wrapped.full(), "C: io error: T: T");
  EXPECT_EQ(wrapped.plain(), "C");

  auto outer = ChainedError::msg("inner").context("middle").context("outer");
  EXPECT_EQ(outer.chain(), (std::vector<std::string>{"outer", "middle", "inner"}));
  EXPECT_EQ(ChainedError::msg("alone").plain(), "alone");

  korvel_openclaw_runtime::http::HttpError http{korvel_openclaw_runtime::http::HttpError::Kind::Decode,
                                                "error decoding response body", "missing field `id`"};
  EXPECT_EQ(ChainedError(http).context("GET agents").full(),
            "GET agents: error decoding response body: missing field `id`");
}
