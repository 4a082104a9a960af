/*
 * Runs dl::ensure_installed_impl and the fallback helpers against a fake back end that serves a
 * manifest and one runtime archive in a temporary home. Each test builds a Fixture, may change
 * what the back end serves, and runs the installer with a ProgressRecorder. It then compares the
 * recorded progress with fixed Report values. The tests also check what stays on disk: the version
 * directory, the ".sha256" marker that decides reuse, the partial archive and its validator, and
 * when an installed version or a developer checkout is used instead of a download.
 */
#include "korvel/openclaw_runtime/install.hpp"
#include "korvel/openclaw_runtime/download.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <stop_token>
#include <thread>

#include "korvel/test_support/archives.hpp"
#include "korvel/test_support/fake_backend.hpp"
#include "korvel/test_support/fifo.hpp"
#include "korvel/test_support/progress_recorder.hpp"
#include "korvel/test_support/temp_home.hpp"

namespace fs = std::filesystem;
namespace dl = korvel_openclaw_runtime::download;
using korvel_openclaw_runtime::types::DownloadProgress;
using korvel_test_support::FakeBackend;
using korvel_test_support::Report;
using Recorder = korvel_test_support::ProgressRecorder;
using korvel_test_support::RangeMode;
using korvel_test_support::Reply;
using korvel_test_support::ScopedEnv;
using korvel_test_support::TempDir;
using korvel_test_support::TempHome;
using korvel_test_support::read_file;
using korvel_test_support::runtime_archive;
using korvel_test_support::sha256_hex;
using korvel_test_support::write_file;

namespace {

// Path the fake back end serves the archive on; the manifest's download URL points here, and
// archive_requests() counts hits on it.
constexpr std::string_view kArchivePath = "/downloads/openclaw.tar.gz";
// Serves as the manifest version and, through install_dir, as the name of the install directory.
constexpr std::string_view kVersion = "2026.10.3";

// Fixed reports the recorder output is compared with; as the downloading reports show, the two
// numbers are progress and total.
const Report kManifestReport{"manifest", 0, 0, "拉取 openclaw runtime manifest"};
const Report kVerifying{"verifying", 0, 1, "校验 sha256"};
const Report kExtracting{"extracting", 0, 1, "解压"};
// A fresh install ends with no message, while a reuse ends with kReused's message, so the tests
// can tell the two apart.
const Report kInstalled{"done", 1, 1, std::nullopt};
const Report kReused{"done", 1, 1, "已命中本地缓存"};

// A home, a back end serving one runtime archive, and the installer's view of both.
struct Fixture {
  TempHome home;
  // Unsets the developer path, so that a developer's own environment cannot switch the installer
  // to a checkout and skip the back end.
  ScopedEnv no_dev{"KORVEL_OPENCLAW_DEV_PATH", std::nullopt};
  FakeBackend backend;
  // Tests that replace the archive must also reset digest, and usually re-serve the manifest, or
  // the digest check fails.
  std::string archive = runtime_archive(kVersion).tar_gz();
  std::string digest = sha256_hex(archive);
  fs::path root = home.korvel_home() / "openclaw";
  fs::path install_dir = root / std::string(kVersion);
  // The partial archive's suffix follows the manifest's archiveType, so an odd type gives another
  // name (see the ".TAR.GZ" test).
  fs::path partial = root / ("openclaw-" + std::string(kVersion) + "-tmp.tar.gz");

  // With a validator, so that a download leaves one beside the archive.
  Fixture() {
    // The ETag makes the download write a validator file next to the partial, and honoured ranges
    // let an interrupted download resume.
    backend.route(kArchivePath, Reply::bytes(archive).with_header("ETag", "\"rt-1\"").with_range(RangeMode::Honour));
  }
  // Passing nullopt for sha or size serves a manifest without that field.
  void serve_manifest(std::optional<std::string> sha, std::optional<std::uint64_t> size,
                      std::string_view type = "tar.gz", std::string_view version = kVersion) {
    backend.manifest(version, backend.url(kArchivePath), std::move(sha), size, type);
  }
  // An empty base uses the back end's own URL; "jwt-1" is the token later expected as the
  // manifest's Bearer header.
  dl::Result<dl::InstalledRuntime> install(Recorder& rec, std::string_view base = {}, std::stop_token stop = {}) {
    return dl::ensure_installed_impl("jwt-1", base.empty() ? backend.base_url() : std::string(base), rec.callback,
                                     stop);
  }
  [[nodiscard]] std::size_t archive_requests() const { return backend.count(kArchivePath); }
};

// Sets both access and modification time; AT_SYMLINK_NOFOLLOW gives a link its own time rather
// than its target's. Nanoseconds break ties between equal seconds.
void touch_dir(const fs::path& dir, std::time_t seconds, long nanos = 0) {
  struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Without the entry script the directory does not count as an install for the fallback, even when
// it is newest.
void fake_install(const fs::path& dir, bool with_entry_script = true) {
  fs::create_directories(dir);
  if (with_entry_script) write_file(dir / "openclaw.mjs", "// entry\n");
}

}  // namespace

TEST(Install, FreshInstallReportsEveryStageOnceAndLeavesTheMarker) {
  Fixture f;
  f.serve_manifest(f.digest, f.archive.size());
  Recorder rec;
  auto r = f.install(rec);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->dir, f.install_dir);
  EXPECT_EQ(r->version, kVersion);
  // The whole stage sequence: manifest, start and end of the download, verification, extraction,
  // done, each once.
  EXPECT_EQ(rec.milestones(),
            (std::vector<Report>{kManifestReport,
                                 {"downloading", 0, f.archive.size(), "开始下载 openclaw runtime"},
                                 {"downloading", f.archive.size(), f.archive.size(), "下载完成"},
                                 kVerifying,
                                 kExtracting,
                                 kInstalled}));
  // The marker holds the manifest's digest exactly, with no line feed.
  EXPECT_EQ(read_file(f.install_dir / ".sha256"), f.digest);
  EXPECT_TRUE(fs::exists(f.install_dir / "openclaw.mjs"));
  // The node binary must stay executable by its owner after the tar.gz is unpacked.
  EXPECT_EQ(fs::status(f.install_dir / "node").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // After a success both the partial archive and its validator are gone.
  EXPECT_FALSE(fs::exists(f.partial));
  EXPECT_FALSE(fs::exists(dl::validator_path(f.partial)));

  auto manifest_requests = f.backend.requests_to(FakeBackend::kManifestPath);
  ASSERT_EQ(manifest_requests.size(), 1u);
  // The manifest request carries a compat query and the token, with no enterpriseId when none is
  // given.
  EXPECT_EQ(manifest_requests[0].query_value("compat"), "korvel-desktop-2026.10");
  EXPECT_EQ(manifest_requests[0].header("Authorization"), "Bearer jwt-1");
  EXPECT_FALSE(manifest_requests[0].query_value("enterpriseId"));
  // The token goes only to the manifest endpoint, never to the archive URL.
  EXPECT_FALSE(f.backend.requests_to(kArchivePath).at(0).header("Authorization"));

  // The next start reuses the directory without touching the archive again.
  Recorder again;
  auto reused = f.install(again);
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->dir, f.install_dir);
  EXPECT_EQ(again.reports, (std::vector<Report>{kManifestReport, kReused}));
  // Still one archive request: the marker matched, so the second start made none.
  EXPECT_EQ(f.archive_requests(), 1u);
}

TEST(Install, BaseUrlEndingsGiveTheSameManifestRequest) {
  Fixture f;
  f.serve_manifest(f.digest, f.archive.size());
  // The suffix is compared case-sensitively: "/API/V1" gets its own "/api/v1".
  Recorder rec;
  // Uppercase "/API/V1" is not taken for the suffix, so "/api/v1" is added after it and the route
  // is missing.
  auto upper = f.install(rec, f.backend.base_url() + "/API/V1");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().full(), "manifest GET → 404 Not Found: no route");
  EXPECT_EQ(f.backend.requests().back().path, "/API/V1/api/v1/platform/openclaw-runtime/mac_intel/manifest");

  // A trailing slash, "/api/v1/" and "/api/v1//" all give the same manifest path. The count of 3
  // also shows the uppercase request went to another path.
  for (const std::string& base : {f.backend.base_url() + "/", f.backend.base_url() + "/api/v1/",
                                  f.backend.base_url() + "/api/v1//"}) {
    Recorder each;
    auto r = f.install(each, base);
    ASSERT_TRUE(r) << base << ": " << r.error().full();
  }
  EXPECT_EQ(f.backend.count(FakeBackend::kManifestPath), 3u);
}

TEST(Install, MarkerDecidesReuse) {
  struct Case {
    const char* what;
    // Builds the marker text from the manifest's digest, so each case states how the marker
    // differs from it.
    std::function<std::string(const std::string&)> marker;  // from the manifest's digest
    bool reused;
  };
  const std::vector<Case> cases = {
      {"with a line feed", [](const std::string& d) { return d + "\n"; }, true},
      {"with blanks around", [](const std::string& d) { return "  " + d + " \t"; }, true},
      {"in upper case",
       [](std::string d) {
         // Upper case fails the match, so the marker comparison is case-sensitive while
         // surrounding blanks are trimmed.
         for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return d;
       },
       false},
      {"another digest", [](const std::string&) { return std::string(64, '0'); }, false},
      {"not UTF-8", [](const std::string& d) { return d + "\xFF"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.serve_manifest(f.digest, f.archive.size());
    // An earlier install with a stray file shows whether the directory was reused or removed and
    // rebuilt.
    fake_install(f.install_dir);
    write_file(f.install_dir / "stale-file", "x");
    write_file(f.install_dir / ".sha256", c.marker(f.digest));
    Recorder rec;
    auto r = f.install(rec);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->dir, f.install_dir);
    if (c.reused) {
      EXPECT_EQ(rec.reports, (std::vector<Report>{kManifestReport, kReused}));
      EXPECT_EQ(f.archive_requests(), 0u);
    } else {
      // Removed and installed again from the archive.
      EXPECT_EQ(f.archive_requests(), 1u);
      // A rebuild starts from an empty directory, so leftovers from the earlier install do not
      // survive.
      EXPECT_FALSE(fs::exists(f.install_dir / "stale-file"));
      EXPECT_EQ(read_file(f.install_dir / ".sha256"), f.digest);
      EXPECT_EQ(rec.reports.back(), kInstalled);
    }
  }
}

TEST(Install, ManifestWithoutDigestNeverVerifiesOrMarks) {
  Fixture f;
  // With no size the download start reports a total of 0, and with no digest there is no verifying
  // stage.
  f.serve_manifest(std::nullopt, std::nullopt);
  Recorder rec;
  ASSERT_TRUE(f.install(rec));
  EXPECT_EQ(rec.count("verifying"), 0u);
  EXPECT_EQ(rec.milestones(),
            (std::vector<Report>{kManifestReport,
                                 {"downloading", 0, 0, "开始下载 openclaw runtime"},
                                 {"downloading", f.archive.size(), f.archive.size(), "下载完成"},
                                 kExtracting,
                                 kInstalled}));
  EXPECT_FALSE(fs::exists(f.install_dir / ".sha256"));

  // Unmarked, the directory is installed again at the next start.
  Recorder again;
  ASSERT_TRUE(f.install(again));
  // Without a digest no marker is written, so every later start downloads again: two archive
  // requests now.
  EXPECT_EQ(f.archive_requests(), 2u);

  // A marked directory is reused whatever its marker holds.
  write_file(f.install_dir / ".sha256", "anything");
  Recorder marked;
  ASSERT_TRUE(f.install(marked));
  EXPECT_EQ(marked.reports,
            (std::vector<Report>{kManifestReport, {"done", 1, 1, "已命中本地缓存(manifest 无 sha 校验)"}}));
  EXPECT_EQ(f.archive_requests(), 2u);
}

TEST(Install, DigestMismatchDeletesTheArchiveAndSendsNoDone) {
  Fixture f;
  std::string upper = f.digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The uppercase digest differs from the computed lowercase one, so the digest comparison is
  // case-sensitive too.
  f.serve_manifest(upper, f.archive.size());
  Recorder rec;
  auto r = f.install(rec);
  ASSERT_FALSE(r);
  // The message gives the expected value first and the computed one second.
  EXPECT_EQ(r.error().full(), "sha mismatch: expected " + upper + " got " + f.digest);
  // On a mismatch the downloaded archive is deleted, nothing is installed, and the last report is
  // kVerifying.
  EXPECT_FALSE(fs::exists(f.partial));
  EXPECT_FALSE(fs::exists(f.install_dir));
  EXPECT_EQ(rec.milestones().back(), kVerifying);
  EXPECT_EQ(rec.count("done"), 0u);
}

TEST(Install, UnsupportedTypeFailsAfterDownloadAndCheck) {
  Fixture f;
  // The archive type is compared case-sensitively as well; "TAR.GZ" gets through download and
  // verification and fails at extraction.
  f.serve_manifest(f.digest, f.archive.size(), "TAR.GZ");
  Recorder rec;
  auto r = f.install(rec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "unsupported archive type: TAR.GZ");
  EXPECT_EQ(rec.milestones().back(), kExtracting);
  EXPECT_EQ(rec.count("verifying"), 1u);
  EXPECT_EQ(rec.count("done"), 0u);
  // The verified archive stays; the directory holds no marker.
  EXPECT_EQ(read_file(f.root / ("openclaw-" + std::string(kVersion) + "-tmp.TAR.GZ")), f.archive);
  EXPECT_FALSE(fs::exists(f.install_dir / ".sha256"));
}

TEST(Install, AMarkerThatIsNotAFileNeverBlocksAStart) {
  // A FIFO where the marker belongs, left by whatever means: reading it must
  // neither block nor count as a finished install.
  for (bool with_digest : {true, false}) {
    SCOPED_TRACE(with_digest ? "manifest with digest" : "manifest without digest");
    Fixture f;
    // Both manifest kinds are tried because reuse has a different rule with and without a digest.
    f.serve_manifest(with_digest ? std::optional<std::string>(f.digest) : std::nullopt, f.archive.size());
    fake_install(f.install_dir);
    ASSERT_TRUE(korvel_test_support::make_fifo(f.install_dir / ".sha256"));
    Recorder rec;
    std::optional<dl::Result<dl::InstalledRuntime>> r;
    // finishes_promptly fails the test if the install blocks on the FIFO.
    ASSERT_TRUE(korvel_test_support::finishes_promptly(f.install_dir / ".sha256", [&] { r = f.install(rec); }));
    ASSERT_TRUE(*r) << r->error().full();
    EXPECT_EQ(f.archive_requests(), 1u);  // installed afresh
    EXPECT_EQ(rec.reports.back(), kInstalled);
    // A marker file is written again only when the manifest has a digest; otherwise the FIFO does
    // not become a regular file.
    EXPECT_EQ(fs::is_regular_file(f.install_dir / ".sha256"), with_digest);
  }
}

TEST(Install, RuntimeArchiveHoldingAFifoMarkerFailsAtOnce) {
  Fixture f;
  auto builder = runtime_archive(kVersion);
  // The archive itself holds a FIFO where the marker belongs; unpacking refuses it by name instead
  // of creating it.
  builder.special(korvel_test_support::ArchiveEntry::Type::Fifo, ".sha256");
  f.archive = builder.tar_gz();
  f.backend.archive(kArchivePath, f.archive);
  f.serve_manifest(sha256_hex(f.archive), f.archive.size());
  Recorder rec;
  std::optional<dl::Result<dl::InstalledRuntime>> r;
  ASSERT_TRUE(korvel_test_support::finishes_promptly(f.install_dir / ".sha256", [&] { r = f.install(rec); }));
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().full(), "tar.gz unpack: refusing special file (fifo): .sha256");
  EXPECT_EQ(rec.count("done"), 0u);
}

TEST(Install, ArchiveThatFailsToUnpackIsNotKeptForTheNextStart) {
  // A complete-looking archive that is damaged: kept, it would make every
  // later start fail without asking the back end again.
  Fixture f;
  std::string damaged = f.archive;
  // XOR with 0x55 flips bits in the middle byte. No digest is served, so only the unpack can
  // notice the damage.
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
  f.backend.archive(kArchivePath, damaged);
  f.serve_manifest(std::nullopt, f.archive.size());
  Recorder first;
  auto r = f.install(first);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain(), "tar.gz unpack");
  // The damaged partial is removed, so the next start downloads again (two requests) rather than
  // failing on the same file.
  EXPECT_FALSE(fs::exists(f.partial));

  f.backend.archive(kArchivePath, f.archive);
  Recorder second;
  auto again = f.install(second);
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_EQ(f.archive_requests(), 2u);
  EXPECT_TRUE(fs::exists(f.install_dir / "openclaw.mjs"));
}

TEST(Install, ZipRuntimeGetsAnExecutableNode) {
  Fixture f;
  auto builder = runtime_archive(kVersion);
  std::string zip = builder.zip();
  f.backend.archive(kArchivePath, zip);
  f.serve_manifest(sha256_hex(zip), zip.size(), "zip");
  Recorder rec;
  auto r = f.install(rec);
  ASSERT_TRUE(r) << r.error().full();
  struct stat st {};
  ASSERT_EQ(::stat((f.install_dir / "node").c_str(), &st), 0);
  // A zip has no tar mode bits to rely on, yet node ends up 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(Install, InterruptedDownloadResumesAtTheNextStart) {
  Fixture f;
  // A larger archive, so that the cut falls well inside it.
  auto builder = runtime_archive(kVersion);
  // 400000 random bytes from a fixed seed cannot compress, so the archive stays well over the
  // 100000-byte cut.
  std::string payload(400000, '\0');
  std::mt19937 random(42);  // incompressible, so the archive stays larger than the cut
  for (auto& c : payload) c = static_cast<char>(random());
  builder.file("lib/blob.bin", payload);
  f.archive = builder.tar_gz();
  f.digest = sha256_hex(f.archive);
  // The first reply ends after 100000 bytes while still honouring ranges.
  f.backend.route(kArchivePath, Reply::bytes(f.archive).cut_after(100000).with_range(RangeMode::Honour));
  f.serve_manifest(f.digest, f.archive.size());

  Recorder first;
  auto r = f.install(first);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain(), "download chunk");
  EXPECT_EQ(first.count("done"), 0u);
  // The partial bytes are kept for the next start; their size becomes the resume offset.
  const auto kept = fs::file_size(f.partial);
  EXPECT_GT(kept, 0u);

  f.backend.archive(kArchivePath, f.archive);
  Recorder second;
  auto resumed = f.install(second);
  ASSERT_TRUE(resumed) << resumed.error().full();
  // The second archive request asks for the rest, for example "bytes=100000-" if exactly the cut
  // was kept.
  EXPECT_EQ(f.backend.requests_to(kArchivePath).at(1).header("Range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(second.milestones().at(1), (Report{"downloading", kept, f.archive.size(), "续传 openclaw runtime"}));
  EXPECT_EQ(read_file(f.install_dir / "lib/blob.bin"), payload);
}

TEST(Install, CompleteArchiveFromAnEarlierStartIsNotDownloadedAgain) {
  Fixture f;
  f.serve_manifest(f.digest, f.archive.size());
  fs::create_directories(f.root);
  write_file(f.partial, f.archive);
  Recorder rec;
  ASSERT_TRUE(f.install(rec));
  EXPECT_EQ(f.archive_requests(), 0u);
  // A partial already as large as the manifest's size skips the download, and the report shows the
  // full count.
  EXPECT_EQ(rec.reports.at(1), (Report{"downloading", f.archive.size(), f.archive.size(), "命中本地缓存，跳过下载"}));
  EXPECT_EQ(rec.reports.back(), kInstalled);
}

TEST(Install, FallsBackToTheNewestInstalledVersion) {
  Fixture f;
  // With the manifest unreachable the installer falls back to an installed directory.
  f.backend.route(FakeBackend::kManifestPath, Reply::text("down", 503));
  fake_install(f.root / "2026.9.1");
  // A missing marker does not rule out a directory for the fallback.
  fake_install(f.root / "2026.10.1");  // no ".sha256": still a candidate
  fake_install(f.root / "2027.1.0", /*with_entry_script=*/false);
  // A plain file in the root is never a candidate.
  write_file(f.root / "openclaw-9-tmp.tar.gz", "not a directory");
  // The newest usable directory wins by modification time, not by version order: 2026.9.1 at +5 ns
  // beats 2026.10.1 at +1 ns, and 2027.1.0, though newest, lacks the entry script.
  touch_dir(f.root / "2026.9.1", 1700000000, 5);
  touch_dir(f.root / "2026.10.1", 1700000000, 1);
  touch_dir(f.root / "2027.1.0", 1800000000);

  Recorder rec;
  auto r = f.install(rec);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->dir, f.root / "2026.9.1");
  EXPECT_EQ(r->version, "2026.9.1");
  EXPECT_EQ(rec.reports,
            (std::vector<Report>{kManifestReport, {"done", 1, 1, "manifest 不可达,回退已安装版本 2026.9.1(自愈)"}}));
  EXPECT_EQ(f.archive_requests(), 0u);

  // A link to an installed directory counts, with the link's own time.
  fs::create_directory_symlink(f.root / "2026.10.1", f.root / "linked");
  // 1750000000 is later than both directories, so the link is newest by its own time even though
  // its target is older.
  struct timespec times[2] = {{1750000000, 0}, {1750000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (f.root / "linked").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  auto latest = dl::latest_installed_runtime();
  ASSERT_TRUE(latest);
  // The second member is the entry's own name, here the link's name rather than its target's.
  EXPECT_EQ(latest->second, "linked");
}

TEST(Install, FallbackSkipsEntriesThatCannotBeExamined) {
  Fixture f;
  fake_install(f.root / "2026.9.1");
  // Each link points to itself, so examining it fails; the scan skips such entries instead of
  // stopping.
  for (int i = 0; i < 8; ++i) fs::create_symlink("loop-" + std::to_string(i), f.root / ("loop-" + std::to_string(i)));
  fake_install(f.root / "2026.10.1");
  touch_dir(f.root / "2026.9.1", 1700000000);
  touch_dir(f.root / "2026.10.1", 1700000100);
  auto latest = dl::latest_installed_runtime();
  ASSERT_TRUE(latest);
  // 2026.10.1 is 100 seconds newer and is chosen past the eight broken links.
  EXPECT_EQ(latest->second, "2026.10.1");
}

TEST(Install, ManifestFailuresWithNothingInstalled) {
  Fixture f;
  // The body is shown decoded by the reply's charset.
  Reply latin1 = Reply::text("\xE9tat: en panne", 503);
  // The body byte 0xE9 is decoded as Latin-1 and shown in the error as its UTF-8 form.
  latin1.content_type = "text/plain; charset=iso-8859-1";
  f.backend.route(FakeBackend::kManifestPath, latin1);
  Recorder rec;
  auto r = f.install(rec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "manifest GET → 503 Service Unavailable: \xC3\xA9tat: en panne");
  EXPECT_EQ(rec.reports, (std::vector<Report>{kManifestReport}));
  // A failed manifest fetch leaves no runtime root behind.
  EXPECT_FALSE(fs::exists(f.root));

  f.backend.route(FakeBackend::kManifestPath, Reply::json(R"({"platform":"mac_intel","version":"1"})"));
  auto missing = f.install(rec);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().plain(), "parse manifest");
  // A manifest without a download URL fails in parsing, and the field's name appears in the full
  // message.
  EXPECT_NE(missing.error().full().find("missing field `downloadUrl`"), std::string::npos) << missing.error().full();

  std::string url;
  {
    // The back end is gone by the end of this scope, so its URL refuses connections.
    FakeBackend gone;
    url = gone.base_url();
  }
  auto unreachable = f.install(rec, url);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().plain(), "manifest GET failed");
  EXPECT_EQ(rec.count("done"), 0u);
}

TEST(Install, ManifestNamesThatCannotLiveOnDiskAreRefused) {
  struct Case {
    std::string version;
    std::string type;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"", "tar.gz", R"(manifest version "" cannot name an install directory)"},
      {".", "tar.gz", R"(manifest version "." cannot name an install directory)"},
      {"..", "tar.gz", R"(manifest version ".." cannot name an install directory)"},
      {"../../evil", "tar.gz", R"(manifest version "../../evil" cannot name an install directory)"},
      {"a/b", "tar.gz", R"(manifest version "a/b" cannot name an install directory)"},
      {std::string("v\0x", 3), "tar.gz", R"(manifest version "v\u0000x" cannot name an install directory)"},
      {"2026.10.3", "tar.gz/../../x", R"(manifest archiveType "tar.gz/../../x" cannot be part of a file name)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Fixture f;
    nlohmann::json body = {{"platform", "mac_intel"},
                           {"version", c.version},
                           {"downloadUrl", f.backend.url(kArchivePath)},
                           {"sha256", f.digest},
                           {"archiveType", c.type}};
    f.backend.route(FakeBackend::kManifestPath, Reply::json(body.dump()));
    // Something that a careless join would remove or overwrite.
    write_file(f.home.korvel_home() / "keep", "keep");
    Recorder rec;
    auto r = f.install(rec);
    ASSERT_FALSE(r);
    // chain() lists the wrapped errors from the outside in.
    EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"parse manifest", c.reason}));
    EXPECT_EQ(read_file(f.home.korvel_home() / "keep"), "keep");
    EXPECT_FALSE(fs::exists(f.root));
    EXPECT_EQ(f.archive_requests(), 0u);
  }
}

TEST(Install, DeveloperCheckout) {
  Fixture f;
  f.serve_manifest(f.digest, f.archive.size());
  TempDir checkout;
  write_file(checkout / "upstream/openclaw/openclaw.mjs", "// dev\n");
  {
    ScopedEnv dev("KORVEL_OPENCLAW_DEV_PATH", checkout.path().string());
    // With the back end stopped, any request fails; the checkout must be used with no network at
    // all.
    f.backend.stop();  // nothing may be asked
    Recorder rec;
    auto r = f.install(rec);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->dir, checkout.path());
    EXPECT_EQ(r->version, "dev");
    EXPECT_EQ(rec.reports,
              (std::vector<Report>{{"done", 1, 1, "dev 模式:使用 " + checkout.path().string() + "(跳过下载)"}}));
  }
  EXPECT_EQ(f.backend.requests().size(), 0u);
}

TEST(Install, DeveloperPathWithoutCheckoutFailsEvenWithAnInstalledVersion) {
  Fixture f;
  fake_install(f.root / "2026.9.1");
  TempDir empty;
  ScopedEnv dev("KORVEL_OPENCLAW_DEV_PATH", empty.path().string());
  Recorder rec;
  auto r = f.install(rec);
  ASSERT_FALSE(r);
  // The developer path wins over an installed version: a missing entry script is an error with
  // setup steps, sent before any report or request.
  EXPECT_EQ(r.error().full(), "KORVEL_OPENCLAW_DEV_PATH=" + empty.path().string() +
                                  " 但找不到 upstream/openclaw/openclaw.mjs。\n"
                                  "请先在 korvel-openclaw 仓库跑:\n"
                                  "  git submodule update --init --recursive\n"
                                  "  bash scripts/apply-patches.sh\n"
                                  "  pnpm install && pnpm build:skills\n"
                                  "  cd upstream/openclaw && pnpm install");
  EXPECT_TRUE(rec.reports.empty());
  EXPECT_EQ(f.backend.requests().size(), 0u);
}

TEST(Install, EmptyDeveloperPathLooksInTheWorkingDirectory) {
  Fixture f;
  TempDir cwd;
  korvel_test_support::ScopedCurrentPath in_cwd(cwd.path());
  ScopedEnv dev("KORVEL_OPENCLAW_DEV_PATH", std::string());
  // An empty variable gives one empty path, which resolves against the current directory.
  EXPECT_EQ(dl::collect_dev_candidates(), (std::vector<fs::path>{fs::path()}));

  Recorder rec;
  // The first attempt fails because the entry script is not there yet; once it is written the same
  // start succeeds.
  EXPECT_FALSE(f.install(rec));  // the script is not there yet

  write_file(cwd / "upstream/openclaw/openclaw.mjs", "// dev\n");
  auto r = f.install(rec);
  ASSERT_TRUE(r) << r.error().full();
  // The returned directory stays empty rather than made absolute.
  EXPECT_EQ(r->dir, fs::path());
  EXPECT_EQ(rec.reports.back(), (Report{"done", 1, 1, "dev 模式:使用 (跳过下载)"}));
}

TEST(Install, StopTokenEndsTheStartWithoutFallingBack) {
  Fixture f;
  fake_install(f.root / "2026.9.1");
  // The manifest reply is held back 10 s, so only the stop can end the request sooner.
  f.backend.route(FakeBackend::kManifestPath, Reply::json("{}").with_delay(std::chrono::seconds(10)));
  std::stop_source stop;
  std::jthread stopper([&] {
    // The stop is requested only once the manifest request has arrived, so the stop interrupts a
    // request already in progress.
    f.backend.wait_for_requests(FakeBackend::kManifestPath, 1);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  Recorder rec;
  auto r = f.install(rec, {}, stop.get_token());
  // Ending well under the 10 s delay shows the stop interrupted the request.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_FALSE(r);
  // No fallback to the installed 2026.9.1 after a stop: the start fails as a failed manifest GET.
  EXPECT_EQ(r.error().plain(), "manifest GET failed");
  EXPECT_EQ(rec.count("done"), 0u);
}
