#include "korvel/openclaw_runtime/download.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "korvel/test_support/fake_backend.hpp"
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
using korvel_test_support::TempDir;
using korvel_test_support::read_file;
using korvel_test_support::write_file;

namespace {

constexpr std::string_view kPath = "/files/openclaw.tar.gz";

std::string archive_bytes(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return out;
}

dl::RemoteManifest manifest_for(const std::string& url, std::optional<std::uint64_t> size) {
  dl::RemoteManifest m;
  m.platform = "mac_intel";
  m.version = "2026.10.1";
  m.download_url = url;
  m.size_bytes = size;
  m.archive_type = "tar.gz";
  return m;
}

const std::string kStart = "开始下载 openclaw runtime";
const std::string kResume = "续传 openclaw runtime";
const std::string kDone = "下载完成";
const std::string kSkip = "命中本地缓存，跳过下载";

}  // namespace

TEST(Download, FreshDownloadStreamsToDiskWithoutRange) {
  FakeBackend backend;
  TempDir dir;
  const std::string bytes = archive_bytes(300000);
  backend.archive(kPath, bytes);
  const fs::path partial = dir / "openclaw-2026.10.1-tmp.tar.gz";

  // Without "sizeBytes" the reply's length is the total.
  Recorder rec;
  ASSERT_TRUE(dl::download_to(manifest_for(backend.url(kPath), std::nullopt), partial, rec.callback, {}));
  EXPECT_EQ(read_file(partial), bytes);
  EXPECT_EQ(rec.reports.front(), (Report{"downloading", 0, 0, kStart}));
  EXPECT_EQ(rec.reports.back(), (Report{"downloading", 300000, 300000, kDone}));
  EXPECT_EQ(rec.with_message().size(), 2u);
  for (const auto& r : rec.reports) {
    if (!r.message) EXPECT_EQ(r.total, 300000u);
  }

  auto seen = backend.requests_to(kPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].header("Range"));
  EXPECT_FALSE(seen[0].header("Authorization"));
  EXPECT_FALSE(seen[0].header("X-Enterprise-Id"));
}

TEST(Download, ReplyWithoutLengthAndManifestWithoutSizeReportTotalZero) {
  FakeBackend backend;
  TempDir dir;
  const std::string bytes = archive_bytes(150000);
  backend.route(kPath, Reply::bytes(bytes).paced(1000, std::chrono::milliseconds(0)).chunked());
  const fs::path partial = dir / "part";

  Recorder rec;
  auto r = dl::download_to(manifest_for(backend.url(kPath), std::nullopt), partial, rec.callback, {});
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(read_file(partial), bytes);
  for (const auto& report : rec.reports) EXPECT_EQ(report.total, 0u) << report;
  EXPECT_EQ(rec.reports.back(), (Report{"downloading", 150000, 0, kDone}));
  EXPECT_FALSE(backend.requests_to(kPath).at(0).header("Range"));
}

TEST(Download, ResumesWithRangeAndAppends) {
  FakeBackend backend;
  TempDir dir;
  const std::string bytes = archive_bytes(5000);
  backend.archive(kPath, bytes);
  const fs::path partial = dir / "part";
  write_file(partial, bytes.substr(0, 1000));

  Recorder rec;
  auto r = dl::download_to(manifest_for(backend.url(kPath), 5000), partial, rec.callback, {});
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(read_file(partial), bytes);
  EXPECT_EQ(rec.reports, (std::vector<Report>{{"downloading", 1000, 5000, kResume},
                                              {"downloading", 5000, 5000, kDone}}));
  EXPECT_EQ(backend.requests_to(kPath).at(0).header("Range"), "bytes=1000-");
}

TEST(Download, ServerIgnoringRangeRewritesFromZero) {
  FakeBackend backend;
  TempDir dir;
  const std::string bytes = archive_bytes(5000);
  backend.archive(kPath, bytes, RangeMode::Ignore);
  const fs::path partial = dir / "part";
  write_file(partial, std::string(1000, 'X'));

  Recorder rec;
  ASSERT_TRUE(dl::download_to(manifest_for(backend.url(kPath), 5000), partial, rec.callback, {}));
  EXPECT_EQ(read_file(partial), bytes);
  EXPECT_EQ(rec.reports, (std::vector<Report>{{"downloading", 1000, 5000, kResume},
                                              {"downloading", 5000, 5000, kDone}}));
  EXPECT_EQ(backend.requests_to(kPath).at(0).header("Range"), "bytes=1000-");
}

TEST(Download, CompletePartialArchiveIsNotRequested) {
  FakeBackend backend;
  TempDir dir;
  const fs::path partial = dir / "part";
  for (std::size_t on_disk : {5000u, 5001u}) {
    write_file(partial, std::string(on_disk, 'x'));
    Recorder rec;
    ASSERT_TRUE(dl::download_to(manifest_for(backend.url(kPath), 5000), partial, rec.callback, {}));
    EXPECT_EQ(rec.reports, (std::vector<Report>{{"downloading", on_disk, 5000, kSkip}}));
  }
  EXPECT_EQ(backend.requests().size(), 0u);

  // "sizeBytes": 0 means no size: the server is asked for what follows.
  backend.archive(kPath, std::string(6000, 'x'));
  Recorder rec;
  ASSERT_TRUE(dl::download_to(manifest_for(backend.url(kPath), 0), partial, rec.callback, {}));
  EXPECT_EQ(backend.requests_to(kPath).at(0).header("Range"), "bytes=5001-");
  EXPECT_EQ(fs::file_size(partial), 6000u);
}

TEST(Download, RangeNotSatisfiableDeletesThePartialArchive) {
  FakeBackend backend;
  TempDir dir;
  const std::string bytes = archive_bytes(5000);
  backend.archive(kPath, bytes);
  const fs::path partial = dir / "part";
  write_file(partial, bytes);
  const auto manifest = manifest_for(backend.url(kPath), std::nullopt);

  Recorder rec;
  auto r = dl::download_to(manifest, partial, rec.callback, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "续传偏移越界，已清理本地缓存，请重试下载");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(rec.reports, (std::vector<Report>{{"downloading", 5000, 0, kResume}}));

  // The next start begins afresh.
  Recorder again;
  ASSERT_TRUE(dl::download_to(manifest, partial, again.callback, {}));
  EXPECT_EQ(read_file(partial), bytes);
  EXPECT_EQ(again.reports.front(), (Report{"downloading", 0, 0, kStart}));
  EXPECT_FALSE(backend.requests_to(kPath).at(1).header("Range"));
}

TEST(Download, OtherStatusesKeepThePartialArchive) {
  FakeBackend backend;
  TempDir dir;
  const fs::path partial = dir / "part";
  write_file(partial, "12345");
  struct Case {
    int status;
    const char* text;
  };
  for (const Case c : {Case{404, "download → 404 Not Found"}, Case{503, "download → 503 Service Unavailable"},
                       Case{302, "download → 302 Found"}}) {
    backend.route(kPath, Reply::text("nope", c.status));
    Recorder rec;
    auto r = dl::download_to(manifest_for(backend.url(kPath), 9000), partial, rec.callback, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), c.text);
    EXPECT_EQ(read_file(partial), "12345");
    EXPECT_EQ(rec.reports.size(), 1u);
  }
}

TEST(Download, BodyCutOffMidwayIsResumedByTheNextStart) {
  FakeBackend backend;
  TempDir dir;
  const std::string bytes = archive_bytes(200000);
  backend.route(kPath, Reply::bytes(bytes).cut_after(70000).with_range(RangeMode::Honour));
  const fs::path partial = dir / "part";
  const auto manifest = manifest_for(backend.url(kPath), bytes.size());

  Recorder rec;
  auto r = dl::download_to(manifest, partial, rec.callback, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain(), "download chunk");
  const auto kept = fs::file_size(partial);
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, 70000u);
  EXPECT_EQ(read_file(partial), bytes.substr(0, kept));
  EXPECT_TRUE(rec.with_message().size() == 1u) << "no end report after a failure";

  backend.archive(kPath, bytes);
  Recorder next;
  ASSERT_TRUE(dl::download_to(manifest, partial, next.callback, {}));
  EXPECT_EQ(read_file(partial), bytes);
  EXPECT_EQ(backend.requests_to(kPath).at(1).header("Range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(next.reports.front(), (Report{"downloading", kept, bytes.size(), kResume}));
  EXPECT_EQ(next.reports.back(), (Report{"downloading", bytes.size(), bytes.size(), kDone}));
}

TEST(Download, FailuresBeforeAndWhileWriting) {
  TempDir dir;
  std::string url;
  {
    FakeBackend gone;
    url = gone.url(kPath);
  }
  // Nobody listens any more: the send fails and the partial archive stays.
  write_file(dir / "part", "abc");
  auto r = dl::download_to(manifest_for(url, std::nullopt), dir / "part", std::nullopt, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain(), "download GET");
  EXPECT_EQ(read_file(dir / "part"), "abc");

  auto bad_url = dl::download_to(manifest_for("not a url", std::nullopt), dir / "part", std::nullopt, {});
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().plain(), "download GET");

  FakeBackend backend;
  backend.archive(kPath, archive_bytes(1000));
  auto no_dir = dl::download_to(manifest_for(backend.url(kPath), std::nullopt), dir / "missing/part", std::nullopt, {});
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().full(), "create archive file: No such file or directory (os error 2)");

  auto full_disk = dl::download_to(manifest_for(backend.url(kPath), std::nullopt), "/dev/full", std::nullopt, {});
  ASSERT_FALSE(full_disk);
  EXPECT_EQ(full_disk.error().full(), "write chunk: No space left on device (os error 28)");
}

TEST(Download, StopTokenAbandonsTheTransferAndKeepsWhatArrived) {
  FakeBackend backend;
  TempDir dir;
  const std::string bytes = archive_bytes(100000);
  // 100 pieces a second: the whole body would take ten seconds.
  backend.route(kPath, Reply::bytes(bytes).paced(1000, std::chrono::milliseconds(100)).with_range(RangeMode::Honour));
  const fs::path partial = dir / "part";
  const auto manifest = manifest_for(backend.url(kPath), bytes.size());

  std::stop_source stop;
  std::jthread stopper([&] {
    backend.wait_for_requests(kPath, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = dl::download_to(manifest, partial, std::nullopt, stop.get_token());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain(), "download chunk");
  const auto kept = fs::file_size(partial);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, bytes.size());
  EXPECT_EQ(read_file(partial), bytes.substr(0, kept));

  // A start already abandoned sends nothing and leaves the file as it is.
  auto again = dl::download_to(manifest, partial, std::nullopt, stop.get_token());
  ASSERT_FALSE(again);
  EXPECT_EQ(fs::file_size(partial), kept);
}

TEST(ChunkProgress, ReportsAfterEverySixtyFourthChunk) {
  Recorder rec;
  dl::ChunkProgress counters(rec.callback, 1000, 200000);
  for (int i = 0; i < 130; ++i) counters.add_chunk(i == 10 ? 0 : 100);
  EXPECT_EQ(counters.downloaded(), 1000u + 129u * 100u);
  EXPECT_EQ(rec.reports, (std::vector<Report>{{"downloading", 1000 + 63 * 100, 200000, std::nullopt},
                                              {"downloading", 1000 + 127 * 100, 200000, std::nullopt}}));

  // Without a callback nothing is built or called.
  std::optional<dl::ProgressCallback> none;
  dl::ChunkProgress silent(none, 0, 0);
  for (int i = 0; i < 64; ++i) silent.add_chunk(1);
  EXPECT_EQ(silent.downloaded(), 64u);
}
