/*
 * Tests the session record reader and the credential view built on it. Each fixture test points
 * KORVEL_SESSION_RUNTIME_DIR at a fresh temporary directory. store::read and store::read_from
 * parse korvel-session.json into a Session and report each refusal with exact message text.
 * ipc::read_session_credential turns the record into a view, or into a logout view when a marker
 * exists and no record parses. user_key_of and runtime_dir carry the key and directory fallbacks.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "korvel/session/ipc.hpp"
#include "korvel/session/session.hpp"
#include "korvel/session/store.hpp"

namespace fs = std::filesystem;
namespace store = korvel_session::store;
namespace ipc = korvel_session::ipc;
using korvel_session::Session;

namespace {

class SessionDir : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, so pattern holds the created path afterwards. setenv
  // with overwrite 1 points the readers at it.
  void SetUp() override {
    char pattern[] = "/tmp/korvel-session-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ::setenv("KORVEL_SESSION_RUNTIME_DIR", dir_.c_str(), 1);
  }
  // remove_all also clears the markers and FIFOs the tests leave in the directory.
  void TearDown() override { fs::remove_all(dir_); }

  // Bytes are written verbatim in binary mode so test data such as a lone Latin-1 byte reaches the
  // file unchanged. The temporary stream closes at the end of the statement.
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  void write_session(const std::string& bytes) { write("korvel-session.json", bytes); }

  fs::path dir_;
};

// A record with every required field. A non-empty extra is appended after a comma before the
// closing brace, so a key repeated in extra comes after the first one.
std::string record(const std::string& extra) {
  return R"({"version": 1, "accessToken": "at", "refreshToken": "rt", "expiresAt": 100,
             "updatedAt": -7, "updatedBy": "launcher")" +
         (extra.empty() ? std::string() : ", " + extra) + "}";
}

}  // namespace

TEST_F(SessionDir, ViewCarriesTheRecordAndTheDerivedKey) {
  // Unknown keys with nested arrays, floats and null are skipped, and the negative updatedAt from
  // record() is kept as is.
  write_session(record(R"("idToken": "it", "orgId": "ent1", "userKey": "u1:ent1",
                          "scopes": ["a", "b"], "unknown": {"deep": [1, 2.5, null]})"));
  auto view = ipc::read_session_credential();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->access_token, "at");
  EXPECT_EQ(view->refresh_token, "rt");
  EXPECT_EQ(view->id_token, "it");
  EXPECT_EQ(view->org_id, "ent1");
  EXPECT_EQ(view->user_key, "u1:ent1");
  EXPECT_EQ(view->scopes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(view->updated_by, "launcher");
  EXPECT_EQ(view->expires_at, 100);
  EXPECT_EQ(view->updated_at, -7);
  EXPECT_FALSE(view->logged_out);
}

TEST_F(SessionDir, NullAndAbsentOptionalsAndDefaultScopes) {
  // null for an optional string reads as absent, and a missing scopes key gives an empty list.
  write_session(record(R"("idToken": null, "orgId": null, "userKey": null)"));
  auto session = store::read();
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->id_token);
  EXPECT_FALSE(session->org_id);
  EXPECT_FALSE(session->user_key);
  EXPECT_TRUE(session->scopes.empty());
  EXPECT_EQ(session->version, 1u);
}

TEST_F(SessionDir, ReadFromReportsTheReasonOfEachRefusal) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  // A missing field is named by the first one in record order, with version first, expiresAt
  // before updatedAt and updatedBy last. A repeated known key is refused, a repeated unknown key
  // is skipped, and 4294967296, one past the u32 maximum, is out of range for version.
  const Case cases[] = {
      {"missing keys name the first in record order",
       R"({"updatedBy": "x", "refreshToken": "r"})", "missing field `version`"},
      {"expiresAt before updatedAt",
       R"({"version": 1, "accessToken": "a", "refreshToken": "r", "updatedBy": "x"})",
       "missing field `expiresAt`"},
      {"updatedBy last",
       R"({"version": 1, "accessToken": "a", "refreshToken": "r", "expiresAt": 1, "updatedAt": 2})",
       "missing field `updatedBy`"},
      {"repeated key", record(R"("accessToken": "again")"), "duplicate field `accessToken`"},
      {"repeated unknown key is still skipped", record(R"("x": 1, "x": 2)"), ""},
      {"scopes null", record(R"("scopes": null)"), "invalid type: null, expected a sequence"},
      {"fractional expiresAt",
       R"({"version": 1, "accessToken": "a", "refreshToken": "r", "expiresAt": 1.5, "updatedAt": 2, "updatedBy": "x"})",
       "invalid type: floating point `1.5`, expected i64"},
      {"version out of range",
       R"({"version": 4294967296, "accessToken": "a", "refreshToken": "r", "expiresAt": 1, "updatedAt": 2, "updatedBy": "x"})",
       "invalid value: integer `4294967296`, expected u32"},
      {"wrong type", record(R"("orgId": 5)"), "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    write_session(c.bytes);
    auto session = store::read_from(dir_ / "korvel-session.json");
    // An empty expected error means the bytes must be accepted.
    if (c.error.empty()) {
      EXPECT_TRUE(session) << c.what << ": " << session.error();
    } else {
      ASSERT_FALSE(session) << c.what;
      EXPECT_EQ(session.error(), c.error) << c.what;
    }
  }
}

// A FIFO where the record goes is refused at once, as anything that is not a
// regular file: a plain open would wait for a writer that never comes.
TEST_F(SessionDir, AFifoInPlaceOfTheRecordIsRefusedAtOnce) {
  const fs::path file = dir_ / "korvel-session.json";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // The read runs on another thread so a blocking open cannot hang the test itself.
  auto read = std::async(std::launch::async, [&] { return store::read_from(file); });
  const bool in_time = read.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  // A reader stuck in the open is let go, so the test ends either way.
  while (read.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    // Opening the write end without blocking gives a reader blocked in open its writer. This is
    // retried every 50 ms until the read returns.
    int w = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
    read.wait_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(in_time) << "the read waited on the FIFO";
  auto session = read.get();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "not a regular file");
  // store::read, going through the runtime directory, refuses the same FIFO too.
  EXPECT_FALSE(store::read());
}

TEST_F(SessionDir, ReadFromRefusesWhatIsNotOneJsonRecordInUtf8) {
  // Trailing whitespace after the record is accepted. Trailing data, a cut-off object, and a
  // top-level array or string are refused.
  write_session(record("") + "\n\t ");
  EXPECT_TRUE(store::read_from(dir_ / "korvel-session.json"));

  for (const std::string& bytes : {record("") + " {}", std::string("{"), std::string("[]"),
                                  std::string("\"text\"")}) {
    write_session(bytes);
    EXPECT_FALSE(store::read_from(dir_ / "korvel-session.json")) << bytes;
  }

  // A stray Latin-1 byte inside an unknown key's value.
  write_session(record("\"note\": \"caf\xE9\""));
  auto latin1 = store::read_from(dir_ / "korvel-session.json");
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error(), "stream did not contain valid UTF-8");

  // A missing file reports the system's own error text.
  auto missing = store::read_from(dir_ / "absent.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(SessionKey, UserKeyFallsBackToOrgThenLegacy) {
  struct Case {
    std::optional<std::string> user_key, org_id;
    std::string expected;
  };
  // A non-empty userKey is returned untouched, spaces included. Otherwise a non-empty orgId gives
  // a colon followed by it, so acme gives :acme; otherwise the result is __legacy__. An empty
  // string counts the same as absent.
  const Case cases[] = {
      {"u1:ent1", "other", "u1:ent1"},
      {" u1 ", std::nullopt, " u1 "},
      {std::nullopt, "acme", ":acme"},
      {"", "acme", ":acme"},
      {"", std::nullopt, "__legacy__"},
      {std::nullopt, "", "__legacy__"},
  };
  for (const auto& c : cases) {
    Session s;
    s.user_key = c.user_key;
    s.org_id = c.org_id;
    EXPECT_EQ(korvel_session::user_key_of(s), c.expected);
  }
}

TEST_F(SessionDir, LogoutMarkerCountsOnlyWithoutARecord) {
  EXPECT_FALSE(ipc::read_session_credential());

  // A record that does not parse gives no view while there is no marker.
  write_session("{not json");
  EXPECT_FALSE(ipc::read_session_credential());

  // Any kind of entry is a marker, a directory too.
  fs::create_directory(dir_ / "korvel-session.logout");
  // With the marker, the view has every field empty or zero except logged_out and updated_by.
  auto out = ipc::read_session_credential();
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->logged_out);
  EXPECT_EQ(out->updated_by, "logout");
  EXPECT_EQ(out->user_key, "");
  EXPECT_EQ(out->access_token, "");
  EXPECT_FALSE(out->id_token);
  EXPECT_FALSE(out->org_id);
  EXPECT_TRUE(out->scopes.empty());
  EXPECT_EQ(out->expires_at, 0);
  EXPECT_EQ(out->updated_at, 0);

  fs::remove(dir_ / "korvel-session.json");
  ASSERT_TRUE(ipc::read_session_credential());
  EXPECT_TRUE(ipc::read_session_credential()->logged_out);

  // The marker is still in place here, yet a record that parses takes precedence over it.
  write_session(record(R"("userKey": "u1:e")"));
  auto back = ipc::read_session_credential();
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->logged_out);
  EXPECT_EQ(back->user_key, "u1:e");
}

TEST_F(SessionDir, EmptyVariableMeansTheWorkingDirectory) {
  ::setenv("KORVEL_SESSION_RUNTIME_DIR", "", 1);
  // An empty variable gives an empty path, which resolves against the working directory, so after
  // chdir the record is found there.
  EXPECT_EQ(korvel_session::runtime_dir(), fs::path());
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  write_session(record(R"("userKey": "cwd:user")"));
  auto view = ipc::read_session_credential();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->user_key, "cwd:user");
}

TEST(SessionDirRule, HomeWhenTheVariableIsUnset) {
  ::unsetenv("KORVEL_SESSION_RUNTIME_DIR");
  ::setenv("HOME", "/tmp/korvel-home", 1);
  // Unset, the directory is HOME followed by .korvel/runtime; set, the variable is used as given.
  EXPECT_EQ(korvel_session::runtime_dir(), fs::path("/tmp/korvel-home/.korvel/runtime"));
  ::setenv("KORVEL_SESSION_RUNTIME_DIR", "/elsewhere/x", 1);
  EXPECT_EQ(korvel_session::runtime_dir(), fs::path("/elsewhere/x"));
}

TEST(SessionDirRule, WorkingDirectoryWhenThereIsNoHomeAtAll) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without an account entry";
  ::unsetenv("KORVEL_SESSION_RUNTIME_DIR");
  ::unsetenv("HOME");
  // The uid change happens in a forked child so the test process keeps root. Exit code 2 marks a
  // failed setuid and 1 a wrong path.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A user id that has no entry in the account database.
    if (::setuid(48213) != 0) ::_exit(2);
    ::_exit(korvel_session::runtime_dir() == fs::path("./.korvel/runtime") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
