/*
 * Exercises install::sync_user_skills, which fetches a per-user manifest from the fake back end,
 * installs store entries whose installed marker digest differs, prunes unlisted store-marked
 * directories, and prints one summary line to stderr. publish serves a skill archive and returns
 * its digest and path, entry and manifest turn skills into manifest JSON, and plant lays out a
 * directory as an earlier install would. The expectations show that a failed manifest fetch prints
 * a "— skip" line and leaves the home alone, that a failed entry is logged while the others
 * continue, and that the one failing return shown comes from a home that cannot be listed.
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
#include "korvel/test_support/archives.hpp"
#include "korvel/test_support/fake_backend.hpp"
#include "korvel/test_support/stderr_capture.hpp"
#include "korvel/test_support/temp_home.hpp"

namespace install = korvel_openclaw_runtime::install;
namespace fs = std::filesystem;
using korvel_openclaw_runtime::ChainedError;
using korvel_test_support::FakeBackend;
using korvel_test_support::read_file;
using korvel_test_support::Reply;
using korvel_test_support::sha256_hex;
using korvel_test_support::skill_archive;
using korvel_test_support::StderrCapture;
using korvel_test_support::TempDir;
using korvel_test_support::write_file;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

namespace {

// One published skill; sha is filled in after zip is built.
struct Skill {
  std::string slug;
  std::string zip;
  std::string sha;
  std::string path;  // archive path on the fake back end
};

class SkillSync : public ::testing::Test {
 protected:
  TempDir dir;
  FakeBackend backend;
  fs::path home = dir / "skills";

  Skill publish(const std::string& slug, const std::string& text = "# skill\n") {
    // Served at "/archives/<slug>.zip", which is also the relative archiveUrl the manifest gives.
    Skill s{slug, skill_archive(slug, text).zip(), "", "/archives/" + slug + ".zip"};
    s.sha = sha256_hex(s.zip);
    backend.archive(s.path, s.zip);
    return s;
  }
  static std::string entry(const std::string& slug, const std::string& sha, const std::string& url,
                           const std::string& origin = "store") {
    // sizeBytes is always 12, whatever the archive's real size; installs in these tests still
    // succeed.
    return R"({"slug":")" + slug + R"(","sha256":")" + sha + R"(","sizeBytes":12,"archiveUrl":")" + url +
           R"(","origin":")" + origin + R"("})";
  }
  static std::string entry(const Skill& s, const std::string& origin = "store") {
    return entry(s.slug, s.sha, s.path, origin);
  }
  static std::string manifest(const std::vector<std::string>& entries) {
    std::string out = "[";
    // A comma goes before every entry but the first: two entries give "[e1,e2]".
    for (const auto& e : entries) out += (out.size() > 1 ? "," : "") + e;
    return out + "]";
  }
  // A directory as an earlier install (or someone else) left it.
  void plant(const std::string& name, std::optional<install::InstallMarker> marker, const std::string& content = "old\n") {
    write_file(home / name / "SKILL.md", content);
    // Without a marker the directory looks like one the sync never installed.
    if (marker) write_file(home / name / ".korvel-store.json", install::marker_json(*marker));
  }
  std::expected<void, ChainedError> sync(std::string_view jwt = "jwt", std::optional<std::string> enterprise = {},
                                         std::chrono::milliseconds timeout = 60s) {
    // The base has a trailing slash, and the default stop token never fires.
    return install::sync_user_skills(jwt, backend.base_url() + "/", enterprise, home, {}, timeout);
  }
  std::string manifest_url() const { return backend.url(FakeBackend::kSkillsManifestPath); }
};

}  // namespace

TEST_F(SkillSync, BlankJwtDoesNothing) {
  plant("gone", install::InstallMarker{"gone", "x", "store"});
  StderrCapture err;
  // A token of only whitespace counts as blank: no request, no output, nothing pruned.
  ASSERT_TRUE(sync(" \t\n"));
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(backend.requests().size(), 0u);
  EXPECT_TRUE(fs::exists(home / "gone"));
}

TEST_F(SkillSync, ReconcilesInstallsAndPrunesByMarker) {
  const Skill fresh = publish("fresh");
  const Skill current = publish("current");
  const Skill other = publish("other");
  const Skill capital = publish("capital");
  std::string current_upper = current.sha;
  for (char& c : current_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The marker digest is the right one in upper case, so it counts as current.
  plant("current", install::InstallMarker{"current", current_upper, "store"});         // up to date
  plant("stale", install::InstallMarker{"stale", "00", "store"});                      // no longer listed
  plant("other", install::InstallMarker{"other", other.sha, "store"});                 // listed, not as store
  // The manifest lists it with origin "Store", which does not count as a store entry.
  plant("capital", install::InstallMarker{"capital", capital.sha, "store"});           // listed as "Store"
  // Directory name and marker slug differ; the marker names a listed slug, and the directory is
  // kept.
  plant("renamed", install::InstallMarker{"current", "11", "store"});                  // marker names a kept slug
  plant("unmarked", std::nullopt);                                                     // never ours
  plant("manual", install::InstallMarker{"manual", "22", "hand"});                     // not a store marker
  write_file(home / "notes.txt", "a file");
  // A link in home to a marked directory elsewhere; pruning it must remove only the link.
  write_file(dir / "target" / ".korvel-store.json", install::marker_json({"linked", "33", "store"}));
  fs::create_directory_symlink(dir / "target", home / "linked");

  backend.skills_manifest(manifest({entry(fresh), entry(current), entry(other, "bundled"), entry(capital, "Store")}));
  StderrCapture err;
  ASSERT_TRUE(sync());

  // Four entries listed; fresh is the only install; stale, other, capital and linked are pruned.
  EXPECT_EQ(err.lines(), (Lines{"[skill_sync] manifest=4 installed=1 pruned=4"}));
  EXPECT_EQ(read_file(home / "fresh" / "SKILL.md"), "# skill\n");
  EXPECT_EQ(backend.count(fresh.path), 1u);
  EXPECT_EQ(backend.count(current.path), 0u);  // the marker matched ignoring case
  EXPECT_EQ(read_file(home / "current" / "SKILL.md"), "old\n");
  for (const char* pruned : {"stale", "other", "capital", "linked"}) {
    // symlink_status checks the entry itself, so a dangling leftover link would still count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(home / pruned))) << pruned;
  }
  EXPECT_TRUE(fs::exists(dir / "target" / ".korvel-store.json"));  // a link goes, never its target
  for (const char* kept : {"renamed", "unmarked", "manual", "notes.txt"}) {
    EXPECT_TRUE(fs::exists(home / kept)) << kept;
  }

  // The same manifest again: nothing downloaded, nothing removed.
  StderrCapture again;
  ASSERT_TRUE(sync());
  EXPECT_EQ(again.lines(), (Lines{"[skill_sync] manifest=4 installed=0 pruned=0"}));
  EXPECT_EQ(backend.count(fresh.path), 1u);
  // The manifest is fetched on every sync.
  EXPECT_EQ(backend.count(FakeBackend::kSkillsManifestPath), 2u);
}

TEST_F(SkillSync, ScopedRequestToThePerUserManifest) {
  backend.skills_manifest("[]");
  // The enterprise id goes out unchanged as query value and a single header; blank ids send
  // neither.
  ASSERT_TRUE(sync("jwt", std::string(" e1 ")));
  auto seen = backend.requests_to(FakeBackend::kSkillsManifestPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer jwt");
  EXPECT_EQ(seen[0].query_value("enterpriseId"), " e1 ");
  EXPECT_EQ(seen[0].header_count("X-Enterprise-Id"), 1u);

  ASSERT_TRUE(sync("jwt", std::string("  ")));
  seen = backend.requests_to(FakeBackend::kSkillsManifestPath);
  EXPECT_TRUE(seen.at(1).query.empty());
  EXPECT_FALSE(seen.at(1).header("X-Enterprise-Id"));
}

TEST_F(SkillSync, FailedManifestTouchesNothing) {
  plant("kept", install::InstallMarker{"kept", "x", "store"});
  const std::string url = manifest_url();
  struct Case {
    std::function<void()> program;
    std::optional<std::string> enterprise;
    std::chrono::milliseconds timeout;
    std::string line;
  };
  const Case cases[] = {
      {[&] { backend.route(FakeBackend::kSkillsManifestPath, Reply::json("[]", 503)); }, {}, 60s,
       "[skill_sync] GET " + url + " status=503 Service Unavailable — skip"},
      {[&] { backend.route(FakeBackend::kSkillsManifestPath, Reply::json("[]", 299)); }, {}, 60s,
       "[skill_sync] manifest=0 installed=0 pruned=1"},  // 299 still counts as success: the control case
      {[&] { backend.skills_manifest(R"({"slug":"a"})"); }, {}, 60s,
       "[skill_sync] decode manifest failed: error decoding response body — skip"},
      {[&] { backend.skills_manifest(R"([{"slug":"a","sha256":"x","archiveUrl":"/a.zip"}])"); }, {}, 60s,
       "[skill_sync] decode manifest failed: error decoding response body — skip"},
      {[&] { backend.skills_manifest(R"([["a","x",null,"/a.zip"]])"); }, {}, 60s,
       "[skill_sync] decode manifest failed: error decoding response body — skip"},
      {[&] { backend.skills_manifest("[]"); }, std::string("e\x01"), 60s,
       "[skill_sync] GET " + url + " failed: builder error: invalid header value for `X-Enterprise-Id` — skip"},
      {[&] { backend.route(FakeBackend::kSkillsManifestPath, Reply::json("[]").with_delay(5s)); }, {}, 300ms,
       "[skill_sync] GET " + url + " failed: error sending request for url (" + url + "): operation timed out — skip"},
      {[&] { backend.route(FakeBackend::kSkillsManifestPath, Reply::json("[     ]").paced(2, 5s)); }, {}, 300ms,
       "[skill_sync] decode manifest failed: error reading response body for url (" + url +
           "): operation timed out — skip"},
  };
  for (const auto& c : cases) {
    c.program();
    StderrCapture err;
    ASSERT_TRUE(sync("jwt", c.enterprise, c.timeout));
    EXPECT_EQ(err.lines(), (Lines{c.line}));
    // Only the skip cases must leave "kept"; after the 299 case it is planted again for the cases
    // that follow.
    if (c.line.ends_with("— skip")) {
      EXPECT_TRUE(fs::exists(home / "kept")) << c.line;
    } else {
      plant("kept", install::InstallMarker{"kept", "x", "store"});
    }
  }

  // No back end at all.
  backend.stop();
  StderrCapture err;
  ASSERT_TRUE(sync());
  ASSERT_EQ(err.lines().size(), 1u);
  // The text after "): " depends on the system's connection error, so only prefix and suffix are
  // checked.
  EXPECT_TRUE(err.lines()[0].starts_with("[skill_sync] GET " + url + " failed: error sending request for url (" +
                                         url + "): "))
      << err.text();
  EXPECT_TRUE(err.lines()[0].ends_with(" — skip"));
  EXPECT_TRUE(fs::exists(home / "kept"));
}

TEST_F(SkillSync, FailedInstallKeepsTheOldDirectory) {
  const Skill good = publish("good");
  const Skill broken = publish("broken", "new\n");
  plant("broken", install::InstallMarker{"broken", "old-digest", "store"});
  plant("empty", install::InstallMarker{"empty", "old-digest", "store"});
  const std::string wrong(64, 'a');
  // broken has a wrong digest; empty has an empty one, which never matches even for a valid
  // archive.
  backend.skills_manifest(manifest({entry("broken", wrong, broken.path), entry("empty", "", good.path), entry(good)}));

  StderrCapture err;
  ASSERT_TRUE(sync());
  // Each failure gets its own line, then the summary, where installed counts successes only.
  EXPECT_EQ(err.lines(),
            (Lines{"[skill_sync] install broken failed: sha256 不匹配: expected=" + wrong + " actual=" + broken.sha,
                   "[skill_sync] install empty failed: sha256 不匹配: expected= actual=" + good.sha,
                   "[skill_sync] manifest=3 installed=1 pruned=0"}));
  EXPECT_EQ(read_file(home / "broken" / "SKILL.md"), "old\n");
  EXPECT_EQ(read_file(home / "empty" / "SKILL.md"), "old\n");
  EXPECT_TRUE(fs::exists(home / "good" / "SKILL.md"));
}

TEST_F(SkillSync, EmptyManifestPrunesEveryStoreSkill) {
  plant("a", install::InstallMarker{"a", "1", "store"});
  plant("b", install::InstallMarker{"b", "2", "store"});
  // Origin "private" is not a store marker and survives an empty manifest.
  plant("c", install::InstallMarker{"c", "3", "private"});
  backend.skills_manifest("[]");
  StderrCapture err;
  ASSERT_TRUE(sync());
  EXPECT_EQ(err.lines(), (Lines{"[skill_sync] manifest=0 installed=0 pruned=2"}));
  EXPECT_FALSE(fs::exists(home / "a"));
  EXPECT_FALSE(fs::exists(home / "b"));
  EXPECT_TRUE(fs::exists(home / "c"));
}

TEST_F(SkillSync, MissingHomeIsCreatedByTheFirstInstall) {
  const Skill s = publish("first");
  // The same skill listed as store and as bundled: only the store entry is installed, but both
  // count in the manifest total.
  backend.skills_manifest(manifest({entry(s), entry(s, "bundled")}));
  StderrCapture err;
  ASSERT_TRUE(sync());
  EXPECT_EQ(err.lines(), (Lines{"[skill_sync] manifest=2 installed=1 pruned=0"}));
  EXPECT_EQ(install::read_marker(home / "first"), (install::InstallMarker{"first", s.sha, "store"}));

  // With no store entry and no home, the prune pass has nothing to look at.
  fs::remove_all(home);
  backend.skills_manifest(manifest({entry(s, "bundled")}));
  StderrCapture second;
  ASSERT_TRUE(sync());
  EXPECT_EQ(second.lines(), (Lines{"[skill_sync] manifest=1 installed=0 pruned=0"}));
  EXPECT_FALSE(fs::exists(home));
}

TEST_F(SkillSync, SlugListedTwiceInstallsTwice) {
  const Skill v1 = publish("dup", "v1\n");
  const std::string zip2 = skill_archive("dup", "v2\n").zip();
  backend.archive("/archives/dup2.zip", zip2);
  // Both entries name "dup"; they install in list order, so the later v2 ends up installed and
  // both count.
  backend.skills_manifest(manifest({entry(v1), entry("dup", sha256_hex(zip2), "/archives/dup2.zip")}));
  StderrCapture err;
  ASSERT_TRUE(sync());
  EXPECT_EQ(err.lines(), (Lines{"[skill_sync] manifest=2 installed=2 pruned=0"}));
  EXPECT_EQ(read_file(home / "dup" / "SKILL.md"), "v2\n");
}

TEST_F(SkillSync, UnlistableHomeIsAnError) {
  // Home is a regular file, so it cannot be listed.
  write_file(home, "a file where the skills home should be");
  backend.skills_manifest("[]");
  StderrCapture err;
  auto r = sync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain(), "read skills_home");
  // The failure is returned, not printed, and no summary appears.
  EXPECT_EQ(err.text(), "");
}

TEST_F(SkillSync, StopDuringAnInstallEndsTheStepThere) {
  const Skill first = publish("first");
  const Skill second = publish("second");
  // 16 bytes every 10 s keeps the first download in progress when stop arrives.
  backend.route(first.path, Reply::bytes(first.zip).paced(16, 10s));
  plant("stale", install::InstallMarker{"stale", "0", "store"});
  backend.skills_manifest(manifest({entry(first), entry(second)}));

  std::stop_source source;
  std::jthread stopper([&] {
    backend.wait_for_requests(first.path, 1);
    source.request_stop();
  });
  StderrCapture err;
  // Called directly to pass the token; the base has no trailing slash here. The stop still returns
  // success.
  ASSERT_TRUE(install::sync_user_skills("jwt", backend.base_url(), {}, home, source.get_token()));
  // No further download, no pruning, no summary: the start is being abandoned.
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(backend.count(second.path), 0u);
  EXPECT_TRUE(fs::exists(home / "stale"));
  EXPECT_FALSE(fs::exists(home / "first"));
}

TEST_F(SkillSync, SlugIsCheckedBeforeAnythingIsReadUnderIt) {
  // A marker outside the skills home that would make the entry look current.
  const std::string digest(64, 'c');
  fs::create_directories(home);
  // The marker outside home carries the digest the manifest lists, so reading it through
  // "../outside" would make the entry look current.
  write_file(dir / "outside" / ".korvel-store.json", install::marker_json({"x", digest, "store"}));
  backend.skills_manifest(manifest({entry("../outside", digest, "/archives/x.zip")}));
  StderrCapture err;
  ASSERT_TRUE(sync());
  EXPECT_EQ(err.lines(), (Lines{"[skill_sync] install ../outside failed: 非法 slug: \"../outside\"",
                                "[skill_sync] manifest=1 installed=0 pruned=0"}));
  // The slug is refused before the marker is read or the archive fetched.
  EXPECT_EQ(backend.count("/archives/x.zip"), 0u);
}

TEST_F(SkillSync, EntriesThatCannotBeExaminedAreSkippedNotTheEndOfTheListing) {
  // Links that loop cannot be examined; they must not end the prune pass
  // before the store skills listed after them (whatever the listing order).
  for (int i = 0; i < 8; ++i) {
    fs::create_directories(home);
    // Each link points to its own name, so following it loops and it cannot be examined.
    fs::create_symlink("loop-" + std::to_string(i), home / ("loop-" + std::to_string(i)));
  }
  for (const char* name : {"a", "b", "c"}) plant(name, install::InstallMarker{name, "1", "store"});
  backend.skills_manifest("[]");
  StderrCapture err;
  ASSERT_TRUE(sync());
  EXPECT_EQ(err.lines(), (Lines{"[skill_sync] manifest=0 installed=0 pruned=3"}));
  // The loop links are left in place.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(fs::is_symlink(home / ("loop-" + std::to_string(i))));
}
