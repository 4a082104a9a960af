/*
 * Exercises install::install_skill end to end against a FakeBackend HTTP server and a skills home
 * inside a TempDir, and also checks read_marker, marker_json and default_skills_home. The
 * fixture's install wrapper fixes the bearer token to "jwt-1" and forwards slug, expected digest,
 * archive URL, base, enterprise id, limits and stop token, while install_archive first serves a
 * given zip at "/a.zip". The tests cover URL forming, request scoping, status, time-out and cancel
 * failures, digest checks, size caps, entry-name handling and the choice of skill root. After each
 * failure they check, through expect_no_tmp_dirs and expect_nothing_outside_home, that the earlier
 * install is intact and no unpack directory or escaped file is left.
 */
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "korvel/openclaw_runtime/install_skill.hpp"
#include "korvel/test_support/archives.hpp"
#include "korvel/test_support/fake_backend.hpp"
#include "korvel/test_support/fifo.hpp"
#include "korvel/test_support/temp_home.hpp"

namespace install = korvel_openclaw_runtime::install;
namespace fs = std::filesystem;
using korvel_openclaw_runtime::ChainedError;
using korvel_test_support::ArchiveBuilder;
using korvel_test_support::FakeBackend;
using korvel_test_support::read_file;
using korvel_test_support::Reply;
using korvel_test_support::sha256_hex;
using korvel_test_support::skill_archive;
using korvel_test_support::TempDir;
using korvel_test_support::write_file;
using namespace std::chrono_literals;

namespace {

// Each test gets a fresh temp directory and fake server; home depends on dir being declared first,
// and the fixture never creates it, so tests can check whether an install did.
class SkillInstall : public ::testing::Test {
 protected:
  TempDir dir;
  FakeBackend backend;
  fs::path home = dir / "skills";

  std::expected<void, ChainedError> install(std::string_view slug, std::optional<std::string> expected,
                                            std::string_view archive_url, std::string_view base,
                                            std::optional<std::string> enterprise = std::nullopt,
                                            install::SkillDownloadLimits limits = {}, std::stop_token stop = {}) {
    // The call takes stop before limits, the reverse of this wrapper's parameter order; "jwt-1" is
    // what tests expect back as "Bearer jwt-1".
    return install::install_skill(home, slug, expected, archive_url, "jwt-1", base, enterprise, stop, limits);
  }
  std::expected<void, ChainedError> install_archive(std::string_view slug, const std::string& zip,
                                                    std::optional<std::string> expected = std::nullopt,
                                                    install::SkillDownloadLimits limits = {}) {
    // Re-registering "/a.zip" replaces the archive from any earlier call in the same test.
    backend.archive("/a.zip", zip);
    // The base is never contacted: a URL starting with "http" is used unchanged, as UrlForming
    // shows.
    return install(slug, expected, backend.url("/a.zip"), "http://unused.invalid", std::nullopt, limits);
  }
  // Nothing but the skills home (and what it holds) may exist in the test directory.
  void expect_nothing_outside_home() {
    // Any file an entry wrote by escaping home would appear here as a second top-level entry.
    for (const auto& entry : fs::directory_iterator(dir.path())) EXPECT_EQ(entry.path(), home);
  }
  void expect_no_tmp_dirs() {
    // A home that was never created holds no leftovers.
    if (!fs::exists(home)) return;
    for (const auto& entry : fs::directory_iterator(home)) {
      // The ".tmp-" prefix is the one the leftover unpack directory carries, ".tmp-<slug>-<pid>",
      // as LeftoverUnpackDirectoryIsClearedFirst shows.
      EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp-")) << entry.path();
    }
  }
};

// Success maps to "<ok>" so an assertion message still prints something when no error exists.
std::string plain(const std::expected<void, ChainedError>& r) { return r ? "<ok>" : r.error().plain(); }
std::string full(const std::expected<void, ChainedError>& r) { return r ? "<ok>" : r.error().full(); }

}  // namespace

TEST_F(SkillInstall, InstallsUnderTheSlugWithItsMarkerAndScopedRequest) {
  // The archive's single top directory is "other-name", yet the files land under the slug's
  // directory.
  const std::string zip = skill_archive("other-name", "# weather\n", {{"lib/run.py", "print(1)\n"}}).zip();
  backend.archive("/files/weather.zip", zip);

  // A relative URL goes after the base without its trailing slashes.
  auto r = install("weather_2", std::nullopt, "/files/weather.zip", backend.base_url() + "//", std::string(" ent "));
  ASSERT_TRUE(r) << full(r);

  EXPECT_EQ(read_file(home / "weather_2" / "SKILL.md"), "# weather\n");
  EXPECT_EQ(read_file(home / "weather_2" / "lib" / "run.py"), "print(1)\n");
  // The marker text must match byte for byte: two-space indent, keys in slug, sha256, origin
  // order, no trailing newline, and the digest of the whole zip.
  EXPECT_EQ(read_file(home / "weather_2" / ".korvel-store.json"),
            "{\n  \"slug\": \"weather_2\",\n  \"sha256\": \"" + sha256_hex(zip) + "\",\n  \"origin\": \"store\"\n}");
  EXPECT_EQ(install::read_marker(home / "weather_2"), (install::InstallMarker{"weather_2", sha256_hex(zip), "store"}));
  // No execute bit for owner, group or others on the extracted file.
  EXPECT_FALSE(fs::perms::none != (fs::status(home / "weather_2" / "lib" / "run.py").permissions() &
                                   (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)));
  expect_no_tmp_dirs();

  // One request only, carrying the bearer token and the enterprise id both as query value and as a
  // single header.
  auto seen = backend.requests_to("/files/weather.zip");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer jwt-1");
  EXPECT_EQ(seen[0].query_value("enterpriseId"), " ent ");
  EXPECT_EQ(seen[0].header_count("X-Enterprise-Id"), 1u);
}

// Allowed slugs here use ASCII letters, digits, hyphen and underscore; each refused one below has
// a dot, slash, space, non-ASCII text or is empty.
TEST_F(SkillInstall, SlugIsCheckedBeforeAnyRequest) {
  backend.archive("/a.zip", skill_archive("s").zip());
  for (std::string ok : {"a", "Z9", "my-skill_2"}) {
    EXPECT_TRUE(install(ok, std::nullopt, backend.url("/a.zip"), "")) << ok;
  }
  struct Case {
    std::string slug;
    std::string message;
  };
  const Case refused[] = {
      {"", "非法 slug: \"\""},
      {"a b", "非法 slug: \"a b\""},
      {"a/b", "非法 slug: \"a/b\""},
      {"..", "非法 slug: \"..\""},
      {"v1.2", "非法 slug: \"v1.2\""},
      {"天气", "非法 slug: \"天气\""},
      {"a\"\\\n", "非法 slug: \"a\\\"\\\\\\n\""},
  };
  const auto before = backend.requests().size();
  for (const auto& c : refused) {
    auto r = install(c.slug, std::nullopt, backend.url("/a.zip"), "");
    ASSERT_FALSE(r) << c.slug;
    EXPECT_EQ(r.error().full(), c.message);
  }
  // An unchanged request count shows each refusal happens before any download.
  EXPECT_EQ(backend.requests().size(), before);
}

TEST_F(SkillInstall, UrlForming) {
  // Anything beginning with "http" is used unchanged, whatever the base.
  backend.archive("/abs.zip", skill_archive("s").zip());
  ASSERT_TRUE(install("s", std::nullopt, backend.url("/abs.zip"), "http://elsewhere.invalid/base/"));
  EXPECT_EQ(backend.count("/abs.zip"), 1u);

  // A relative URL without a leading slash is glued to the base as it is.
  auto r = install("s", std::nullopt, "1/x.zip", "http://127.0.0.1:9//");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain(), "GET http://127.0.0.1:91/x.zip");
}

TEST_F(SkillInstall, StatusOutsideSuccessFailsWithoutReadingTheBody) {
  backend.route("/404.zip", Reply::text("gone", 404));
  backend.route("/599.zip", Reply::text("odd", 599));
  auto r404 = install("s", std::nullopt, backend.url("/404.zip"), "");
  // The error names the URL and status; the body is not part of it.
  EXPECT_EQ(full(r404), "GET " + backend.url("/404.zip") + " status=404 Not Found");
  auto r599 = install("s", std::nullopt, backend.url("/599.zip"), "");
  // 599 has no standard reason phrase, hence the placeholder text.
  EXPECT_EQ(full(r599), "GET " + backend.url("/599.zip") + " status=599 <unknown status code>");
  // A failed download does not create the skills home.
  EXPECT_FALSE(fs::exists(home));

  // An error reply whose body never ends is not waited for.
  backend.route("/stall.zip", Reply::text(std::string(4096, 'x'), 500).paced(1024, 30s));
  auto stalled = install("s", std::nullopt, backend.url("/stall.zip"), "");
  EXPECT_EQ(full(stalled), "GET " + backend.url("/stall.zip") + " status=500 Internal Server Error");
}

TEST_F(SkillInstall, SendFailures) {
  // A control byte in the enterprise id: nothing is sent.
  backend.archive("/a.zip", skill_archive("s").zip());
  // A newline is not a valid header value, so the request fails while being built.
  auto bad_id = install("s", std::nullopt, backend.url("/a.zip"), "", std::string("ent\n1"));
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().plain(), "GET " + backend.url("/a.zip"));
  EXPECT_EQ(bad_id.error().chain().at(1), "builder error: invalid header value for `X-Enterprise-Id`");
  // Zero requests shows nothing reached the server.
  EXPECT_EQ(backend.count("/a.zip"), 0u);

  // Blank ids scope nothing.
  ASSERT_TRUE(install("s", std::nullopt, backend.url("/a.zip"), "", std::string(" \t")));
  EXPECT_TRUE(backend.requests_to("/a.zip").at(0).query.empty());
  EXPECT_FALSE(backend.requests_to("/a.zip").at(0).header("X-Enterprise-Id"));

  // No server at all.
  const std::string gone = backend.url("/a.zip");
  backend.stop();
  auto refused = install("s", std::nullopt, gone, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().plain(), "GET " + gone);
}

TEST_F(SkillInstall, TimeOutsCoverTheHeadAndTheBody) {
  // A 300 ms overall time-out with the default size cap.
  const install::SkillDownloadLimits quick{300ms, install::kMaxSkillArchiveBytes};
  // Headers delayed 10 s: the time-out hits before the reply head, so the failure is reported
  // against the GET.
  backend.route("/late.zip", Reply::bytes("x").with_delay(10s));
  auto late = install("s", std::nullopt, backend.url("/late.zip"), "", std::nullopt, quick);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().plain(), "GET " + backend.url("/late.zip"));
  EXPECT_NE(late.error().full().find("operation timed out"), std::string::npos) << late.error().full();

  // Headers arrive at once but the 8192-byte body comes 1024 bytes per 10 s, so the time-out also
  // bounds the body read.
  backend.route("/slow.zip", Reply::bytes(std::string(8192, 'x')).paced(1024, 10s));
  auto slow = install("s", std::nullopt, backend.url("/slow.zip"), "", std::nullopt, quick);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().plain(), "read archive body");
  EXPECT_NE(slow.error().full().find("operation timed out"), std::string::npos) << slow.error().full();
  EXPECT_FALSE(fs::exists(home));
}

TEST_F(SkillInstall, StopTokenAbandonsTheDownload) {
  backend.route("/slow.zip", Reply::bytes(std::string(8192, 'x')).paced(1024, 10s));
  std::stop_source source;
  // Stop is requested only after the server has seen the request, so cancelling happens
  // mid-download; the jthread joins at scope end.
  std::jthread stopper([&] {
    backend.wait_for_requests("/slow.zip", 1);
    source.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = install("s", std::nullopt, backend.url("/slow.zip"), "", std::nullopt, {}, source.get_token());
  // The paced body would need over a minute; finishing within 5 s shows the token interrupts the
  // transfer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full().find("request cancelled"), std::string::npos) << r.error().full();
}

TEST_F(SkillInstall, DigestChecks) {
  const std::string zip = skill_archive("s", "v1\n").zip();
  const std::string digest = sha256_hex(zip);
  std::string upper = digest;
  // Upper-case hex of the same digest, to show the comparison ignores ASCII case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string wrong(64, '0');

  // The expected value ignores ASCII case; the marker keeps the computed digest.
  ASSERT_TRUE(install_archive("s", zip, upper));
  EXPECT_EQ(install::read_marker(home / "s")->sha256, digest);

  // A mismatch leaves the earlier install alone.
  const std::string zip2 = skill_archive("s", "v2\n").zip();
  auto mismatch = install_archive("s", zip2, wrong);
  // The error quotes the expected value as given and the digest actually computed.
  EXPECT_EQ(full(mismatch), "sha256 不匹配: expected=" + wrong + " actual=" + sha256_hex(zip2));
  EXPECT_EQ(read_file(home / "s" / "SKILL.md"), "v1\n");

  // An empty expectation never matches.
  EXPECT_EQ(plain(install_archive("s", zip2, "")), "sha256 不匹配: expected= actual=" + sha256_hex(zip2));

  // Without an expected value the reply's header decides...
  backend.route("/h.zip", Reply::bytes(zip2).with_header("x-archive-sha256", wrong));
  EXPECT_EQ(plain(install("s", std::nullopt, backend.url("/h.zip"), "")),
            "sha256 不匹配: expected=" + wrong + " actual=" + sha256_hex(zip2));
  backend.route("/h.zip", Reply::bytes(zip2).with_header("X-Archive-Sha256", sha256_hex(zip2)));
  ASSERT_TRUE(install("s", std::nullopt, backend.url("/h.zip"), ""));
  EXPECT_EQ(read_file(home / "s" / "SKILL.md"), "v2\n");
  // ...but a given expected value wins over the header, even when they differ.
  backend.route("/h.zip", Reply::bytes(zip).with_header("x-archive-sha256", wrong));
  // The header says wrong but the given digest is correct, and the install succeeds.
  ASSERT_TRUE(install("s", digest, backend.url("/h.zip"), ""));
  EXPECT_EQ(read_file(home / "s" / "SKILL.md"), "v1\n");

  // Neither: installed without a comparison.
  ASSERT_TRUE(install_archive("s", zip2));
  EXPECT_EQ(install::read_marker(home / "s")->sha256, sha256_hex(zip2));
}

TEST_F(SkillInstall, SizeCapAtExactly64MiB) {
  // A stored zip whose total size is exactly the cap.
  auto sized_zip = [](std::size_t data_size) {
    ArchiveBuilder b;
    b.dir("big").file("big/blob", std::string(data_size, 'z'));
    return b.zip({"big/blob"});
  };
  // Overhead is measured once with 1000 data bytes; the ASSERT below confirms it does not change
  // with size.
  const std::size_t overhead = sized_zip(1000).size() - 1000;
  const std::string at_cap = sized_zip(install::kMaxSkillArchiveBytes - overhead);
  ASSERT_EQ(at_cap.size(), install::kMaxSkillArchiveBytes);
  // 64 MiB can take longer than the download's 60 s on a loaded machine: the
  // time-out is not what this shows.
  install::SkillDownloadLimits no_time_limit;
  // One hour keeps the time-out out of the way of a slow 64 MiB transfer.
  no_time_limit.timeout = std::chrono::hours(1);
  auto at = install_archive("big", at_cap, std::nullopt, no_time_limit);
  ASSERT_TRUE(at) << full(at);
  EXPECT_EQ(fs::file_size(home / "big" / "blob"), install::kMaxSkillArchiveBytes - overhead);

  // One byte more is refused on its Content-Length, before the body: the body
  // below would take minutes to arrive.
  backend.route("/over.zip", Reply::bytes(std::string(install::kMaxSkillArchiveBytes + 1, 'y')).paced(1 << 20, 60s));
  auto over = install("big", std::nullopt, backend.url("/over.zip"), "");
  EXPECT_EQ(full(over), "archive 超过大小上限: 67108865 bytes");
}

TEST_F(SkillInstall, BodyWithoutLengthIsCutOffWhenItPassesTheCap) {
  // A 60 s time-out and a 10,000-byte download cap.
  const install::SkillDownloadLimits small{std::chrono::seconds(60), 10'000};
  const std::size_t piece = 4096;
  // Chunked means no Content-Length, so the cap can only be enforced while reading: 200 pieces of
  // 4096 bytes, one every 50 ms.
  backend.route("/grows.zip", Reply::bytes(std::string(200 * piece, 'g')).chunked().paced(piece, 50ms));
  auto r = install("s", std::nullopt, backend.url("/grows.zip"), "", std::nullopt, small);
  ASSERT_FALSE(r);
  // The length is what had arrived when the cap was passed, not the whole body.
  const std::string text = r.error().full();
  const std::string prefix = "archive 超过大小上限: ";
  ASSERT_TRUE(text.starts_with(prefix) && text.ends_with(" bytes")) << text;
  const auto length = std::stoull(text.substr(prefix.size()));
  EXPECT_GT(length, 10'000u);
  // After two pieces 8192 bytes have arrived, after three 12,288, so the reported count must fall
  // between 10,001 and 14,096.
  EXPECT_LE(length, 10'000u + piece);

  // Below the cap the same kind of body is accepted.
  const std::string zip = skill_archive("s").zip();
  // The same chunked delivery in 100-byte pieces is accepted when the total stays under 10,000.
  backend.route("/ok.zip", Reply::bytes(zip).chunked().paced(100, 1ms));
  EXPECT_TRUE(install("s", std::nullopt, backend.url("/ok.zip"), "", std::nullopt, small));
}

TEST_F(SkillInstall, HostileEntryNamesAreRefusedAndNothingLeaks) {
  struct Case {
    std::string name;
  };
  // An absolute path, a leading "..", a climb out through "s/../../x", and a climb out then back
  // into "s": each fails the whole install with the entry name in the message.
  for (std::string name : {"/abs-skill/x", "../x", "s/../../x", "../s/SKILL.md"}) {
    ArchiveBuilder b;
    b.dir("s").file("s/SKILL.md", "ok\n").file(name, "evil");
    auto r = install_archive("s", b.zip());
    EXPECT_EQ(full(r), "zip 含非法路径条目: " + name);
    EXPECT_FALSE(fs::exists(home / "s")) << name;
    expect_no_tmp_dirs();
    expect_nothing_outside_home();
  }
  // The absolute entry was not written at the filesystem root either.
  EXPECT_FALSE(fs::exists("/abs-skill"));

  // Down, up and down again stays inside and is accepted as written.
  ArchiveBuilder b;
  // "s/a/../b.txt" resolves to s/b.txt and "s/./c/" to s/c, both inside the root.
  b.dir("s").file("s/SKILL.md", "ok\n").file("s/a/../b.txt", "b").dir("s/./c/");
  auto ok = install_archive("s", b.zip());
  ASSERT_TRUE(ok) << full(ok);
  EXPECT_EQ(read_file(home / "s" / "b.txt"), "b");
  EXPECT_TRUE(fs::is_directory(home / "s" / "c"));
}

TEST_F(SkillInstall, LinksAndModesFromTheArchiveAreNotKept) {
  ArchiveBuilder b;
  // The symlink entry points well outside home, and run.sh carries mode 0755.
  b.dir("s").file("s/SKILL.md", "ok\n").file("s/run.sh", "#!/bin/sh\n", 0755).symlink("s/escape", "../../../etc/passwd");
  auto r = install_archive("s", b.zip());
  ASSERT_TRUE(r) << full(r);
  // The link is written as a regular file holding the target text, not as a link.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home / "s" / "escape")));
  EXPECT_EQ(read_file(home / "s" / "escape"), "../../../etc/passwd");
  // The 0755 mode from the archive is dropped.
  EXPECT_EQ(fs::status(home / "s" / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
  expect_nothing_outside_home();
}

TEST_F(SkillInstall, BadCrcFailsTheInstallAndKeepsTheOldOne) {
  ASSERT_TRUE(install_archive("s", skill_archive("s", "old\n").zip()));
  ArchiveBuilder b;
  b.dir("s").file("s/SKILL.md", "new skill text\n");
  // The archive's checksum for SKILL.md no longer matches its data, so extraction must fail and
  // the replacement must not happen.
  auto r = install_archive("s", b.zip_with_bad_crc("s/SKILL.md"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full().find("CRC"), std::string::npos) << r.error().full();
  EXPECT_EQ(read_file(home / "s" / "SKILL.md"), "old\n");
  expect_no_tmp_dirs();
}

TEST_F(SkillInstall, UnpackedSizeIsCappedWhileWriting) {
  // Zeros compress a thousandfold: a small archive, a large skill.
  struct Case {
    const char* what;
    std::vector<std::size_t> file_sizes;
    bool fits;
  };
  // A 1 MiB unpacked cap for these cases.
  constexpr std::size_t kCap = 1 << 20;
  const std::vector<Case> cases = {
      {"one file far over the cap", {10 * kCap}, false},
      {"several files over it together", {kCap / 2, kCap / 2, 1}, false},
      {"exactly the cap", {kCap / 2, kCap / 2}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty home with a fresh "old" install to check it survives.
    fs::remove_all(home);
    ASSERT_TRUE(install_archive("s", skill_archive("s", "old\n").zip()));
    ArchiveBuilder b;
    b.dir("s");
    for (std::size_t i = 0; i < c.file_sizes.size(); ++i) {
      b.file("s/part" + std::to_string(i), std::string(c.file_sizes[i], '\0'));
    }
    const std::string zip = b.zip();
    // Under 128 KiB compressed, so any refusal comes from the unpacked size, not the download cap.
    ASSERT_LT(zip.size(), kCap / 8);
    backend.archive("/bomb.zip", zip);
    install::SkillDownloadLimits limits;
    limits.max_unpacked_bytes = kCap;
    auto r = install("s", std::nullopt, backend.url("/bomb.zip"), "http://unused.invalid", std::nullopt, limits);
    expect_no_tmp_dirs();
    if (c.fits) {
      ASSERT_TRUE(r) << full(r);
      EXPECT_EQ(fs::file_size(home / "s" / "part1"), kCap / 2);
      continue;
    }
    ASSERT_FALSE(r);
    // The error reports the cap, not the amount written.
    EXPECT_EQ(full(r), "解压内容超过大小上限: 1048576 bytes");
    EXPECT_EQ(read_file(home / "s" / "SKILL.md"), "old\n");
  }
  // The default unpacked cap is 1 GiB.
  EXPECT_EQ(install::SkillDownloadLimits{}.max_unpacked_bytes, 1073741824u);
}

TEST_F(SkillInstall, NonAsciiNamesReadAsUtf8UnderTheCLocale) {
  std::string zip;
  {
    // A copy is needed because the string setlocale returns may be overwritten by the next call.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    // The builder encodes the entry names while a UTF-8 locale is active.
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    ArchiveBuilder b;
    b.dir("技能").file("技能/说明.md", "zh\n").file("技能/café naïve.txt", "fr\n");
    zip = b.zip();
    std::setlocale(LC_ALL, saved.c_str());
  }
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  // The install then runs under the plain "C" locale, yet the names must still come out as the
  // same UTF-8 text.
  std::setlocale(LC_ALL, "C");
  auto r = install_archive("s", zip);
  std::setlocale(LC_ALL, saved.c_str());
  ASSERT_TRUE(r) << full(r);
  EXPECT_EQ(read_file(home / "s" / "说明.md"), "zh\n");
  EXPECT_EQ(read_file(home / "s" / "café naïve.txt"), "fr\n");
}

TEST_F(SkillInstall, ChoosingTheSkillRoot) {
  // The slug's directory wins; what lies beside it is dropped.
  ArchiveBuilder beside;
  // Beside the slug's "s" directory are a top-level file and a second directory; only s is
  // installed.
  beside.dir("s").file("s/SKILL.md", "root\n").file("README.md", "beside").dir("other").file("other/x", "x");
  ASSERT_TRUE(install_archive("s", beside.zip()));
  EXPECT_EQ(read_file(home / "s" / "SKILL.md"), "root\n");
  EXPECT_FALSE(fs::exists(home / "README.md"));
  EXPECT_FALSE(fs::exists(home / "other"));

  // Two directories, neither the slug's, or files at the top: refused, the
  // earlier install stays.
  ArchiveBuilder two;
  // Two top directories, neither named after the slug, have no root to choose.
  two.dir("a").file("a/SKILL.md", "a").dir("b").file("b/SKILL.md", "b");
  EXPECT_EQ(full(install_archive("s", two.zip())), "zip 结构异常:顶层不是单一目录");
  // An archive with its files at the top level is refused the same way.
  EXPECT_EQ(full(install_archive("s", skill_archive(std::nullopt).zip())), "zip 结构异常:顶层不是单一目录");
  EXPECT_EQ(read_file(home / "s" / "SKILL.md"), "root\n");
  expect_no_tmp_dirs();

  // A later install replaces the whole directory.
  ASSERT_TRUE(install_archive("s", skill_archive("pkg", "second\n").zip()));
  EXPECT_EQ(read_file(home / "s" / "SKILL.md"), "second\n");
  EXPECT_EQ(fs::exists(home / "s" / "other"), false);
}

TEST_F(SkillInstall, NotAZip) {
  // Text that is not a zip and an empty body both fail when the archive is opened.
  EXPECT_EQ(plain(install_archive("s", "this is not a zip archive at all")), "open zip");
  EXPECT_EQ(plain(install_archive("s", "")), "open zip");
  expect_no_tmp_dirs();
}

TEST_F(SkillInstall, LeftoverUnpackDirectoryIsClearedFirst) {
  // The name matches this process's unpack directory for slug "s", so a crashed earlier run with
  // the same pid would leave exactly this.
  const fs::path leftover = home / (".tmp-s-" + std::to_string(::getpid()));
  write_file(leftover / "s" / "stale.txt", "from a crash");
  write_file(leftover / "junk", "x");
  // The stale directory is removed before unpacking, so its files never reach the installed skill.
  ASSERT_TRUE(install_archive("s", skill_archive("s").zip()));
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_FALSE(fs::exists(home / "s" / "stale.txt"));
}

TEST_F(SkillInstall, UnwritableSkillsHome) {
  write_file(dir / "file", "x");
  // Home's parent is a regular file, so creating home fails.
  home = dir / "file" / "skills";
  auto r = install_archive("s", skill_archive("s").zip());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain(), "mkdir skills_home");
}

TEST(SkillMarker, ReadBack) {
  TempDir dir;
  struct Case {
    std::string content;
    std::optional<install::InstallMarker> marker;
  };
  const install::InstallMarker m{"s", "ab", "store"};
  // Accepted: canonical text, reordered keys with an extra field, a three-element array, and
  // surrounding whitespace. Refused: missing or null origin, a repeated key, trailing text, a
  // short array, and an empty file.
  const Case cases[] = {
      {install::marker_json(m), m},
      {R"({"origin":"store","sha256":"ab","slug":"s","extra":{"x":[1]}})", m},
      {R"(["s","ab","store"])", m},
      {"\n" + install::marker_json(m) + "\n\t ", m},
      {R"({"slug":"s","sha256":"ab"})", std::nullopt},
      {R"({"slug":"s","sha256":"ab","origin":null})", std::nullopt},
      {R"({"slug":"s","slug":"s","sha256":"ab","origin":"store"})", std::nullopt},
      {R"({"slug":"s","sha256":"ab","origin":"store"} x)", std::nullopt},
      {R"(["s","ab"])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(dir / "d" / ".korvel-store.json", c.content);
    EXPECT_EQ(install::read_marker(dir / "d"), c.marker) << c.content;
  }
  // No directory at all also reads as no marker.
  EXPECT_EQ(install::read_marker(dir / "missing"), std::nullopt);
}

TEST(SkillMarker, DefaultSkillsHome) {
  // The default home is ".openclaw/state/skills" under the given root.
  EXPECT_EQ(install::default_skills_home("/u/root"), fs::path("/u/root/.openclaw/state/skills"));
}

TEST(SkillMarker, AMarkerThatIsNotAFileReadsAsNoneAtOnce) {
  TempDir dir;
  fs::create_directories(dir / "d");
  const fs::path marker = dir / "d" / ".korvel-store.json";
  // A FIFO stands where the marker file goes; opening it for reading would block until a writer
  // appeared.
  ASSERT_TRUE(korvel_test_support::make_fifo(marker));
  // The outer optional stays empty unless read_marker returned, telling "never finished" apart
  // from "no marker".
  std::optional<std::optional<install::InstallMarker>> read;
  ASSERT_TRUE(korvel_test_support::finishes_promptly(marker, [&] { read = install::read_marker(dir / "d"); }));
  EXPECT_EQ(*read, std::nullopt);
}
