/*
 * Tests download_to, which streams a manifest's download_url into a partial archive file, together
 * with partial_reply_continues and ChunkProgress. FakeBackend serves scripted replies and records
 * requests, TempDir gives a scratch directory, and ProgressRecorder keeps every progress report. A
 * fresh download sends no Range. An existing partial file is resumed with a Range from its size,
 * plus If-Range when the first reply gave a usable validator, and a 206 reply is appended only
 * when its Content-Range continues the file. An unsatisfiable range deletes the partial file;
 * other failures keep it. Reports never count bytes that are not yet on disk.
 */
#include "korvel/openclaw_runtime/download.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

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
using korvel_test_support::TempDir;
using korvel_test_support::read_file;
using korvel_test_support::write_file;

namespace {

constexpr std::string_view kPath = "/files/openclaw.tar.gz";

// Deterministic letters from (i*7 + i/13) % 26, so the content varies along the file and a shifted
// or repeated range does not compare equal; for example, i=13 gives (91+1)%26 = 14, which is 'o'.
std::string archive_bytes(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return out;
}

// Platform, version and archive type are fixed; only the URL and size vary, and a size of nullopt
// is a manifest without sizeBytes.
dl::RemoteManifest manifest_for(const std::string& url, std::optional<std::uint64_t> size) {
  dl::RemoteManifest m;
  m.platform = "mac_intel";
  m.version = "2026.10.1";
  m.download_url = url;
  m.size_bytes = size;
  m.archive_type = "tar.gz";
  return m;
}

// Messages for the first report of a fresh start, of a resume and of a cache hit, and for the
// final report; periodic reports carry no message.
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
  // The empty braces give a stop token that is never stopped.
  ASSERT_TRUE(dl::download_to(manifest_for(backend.url(kPath), std::nullopt), partial, rec.callback, {}));
  EXPECT_EQ(read_file(partial), bytes);
  EXPECT_EQ(rec.reports.front(), (Report{"downloading", 0, 0, kStart}));
  EXPECT_EQ(rec.reports.back(), (Report{"downloading", 300000, 300000, kDone}));
  // Only the start and done reports carry a message, and every periodic report between them must
  // already show the reply's length, 300000, as its total.
  EXPECT_EQ(rec.with_message().size(), 2u);
  for (const auto& r : rec.reports) {
    if (!r.message) {
      EXPECT_EQ(r.total, 300000u);
    }
  }

  // One request, with no Range because no partial file existed, and no Authorization or
  // X-Enterprise-Id header sent to the archive URL.
  auto seen = backend.requests_to(kPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].header("Range"));
  EXPECT_FALSE(seen[0].header("Authorization"));
  EXPECT_FALSE(seen[0].header("X-Enterprise-Id"));
}

TEST(Download, EveryReportCountsWhatIsOnDisk) {
  // The body is written in gathered pieces; a report must never count bytes
  // that are only in memory.
  FakeBackend backend;
  TempDir dir;
  const std::string bytes = archive_bytes(3 * 1024 * 1024 + 123);
  // Chunked in small pieces: 64 of them are far less than one written piece.
  backend.route(kPath, Reply::bytes(bytes).paced(4096, std::chrono::milliseconds(0)).chunked());
  const fs::path partial = dir / "part";
  std::vector<std::pair<std::uint64_t, std::uint64_t>> counted_and_on_disk;
  // The callback runs during download_to, so it compares each periodic report's downloaded count
  // with the partial file's size at that moment.
  std::optional<dl::ProgressCallback> progress = [&](DownloadProgress p) {
    if (!p.message) counted_and_on_disk.emplace_back(p.downloaded, fs::file_size(partial));
  };
  ASSERT_TRUE(dl::download_to(manifest_for(backend.url(kPath), bytes.size()), partial, progress, {}));
  ASSERT_FALSE(counted_and_on_disk.empty());
  for (const auto& [counted, on_disk] : counted_and_on_disk) EXPECT_EQ(counted, on_disk);
  EXPECT_TRUE(read_file(partial) == bytes);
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
  // A chunked reply has no Content-Length and the manifest has no size, so the total stays 0 in
  // every report, the done report at 150000 included.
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
  // A correct 1000-byte prefix: the request asks for bytes=1000- and the remaining 4000 bytes are
  // appended to make the whole 5000.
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
  // The 1000 bytes on disk are wrong, and the server answers the Range with the whole body, so the
  // file must be rewritten from zero, not appended to. The resume report still shows 1000 because
  // it comes before the reply is read.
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
  // A file of the manifest size, or larger, counts as complete: one skip report with the file's
  // own size and no request.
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
  // With no size there is nothing to compare, so the 5001-byte file is resumed at 5001 and the
  // rest of the 6000-byte archive is appended.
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
  // The file already holds all 5000 bytes, but the manifest gives no size, so the request asks for
  // bytes=5000-, which the server cannot satisfy.
  write_file(partial, bytes);
  const auto manifest = manifest_for(backend.url(kPath), std::nullopt);

  Recorder rec;
  auto r = dl::download_to(manifest, partial, rec.callback, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "续传偏移越界，已清理本地缓存，请重试下载");
  EXPECT_FALSE(fs::exists(partial));
  // Only the resume report is made, with total 0 because no size is known.
  EXPECT_EQ(rec.reports, (std::vector<Report>{{"downloading", 5000, 0, kResume}}));

  // The next start begins afresh.
  Recorder again;
  ASSERT_TRUE(dl::download_to(manifest, partial, again.callback, {}));
  EXPECT_EQ(read_file(partial), bytes);
  EXPECT_EQ(again.reports.front(), (Report{"downloading", 0, 0, kStart}));
  // The second request (index 1) is the fresh one, sent without Range because the partial file was
  // removed.
  EXPECT_FALSE(backend.requests_to(kPath).at(1).header("Range"));
}

TEST(Download, PartialReplyThatDoesNotContinueTheFileStartsAgainFromZero) {
  // Appending any of these would leave a file that is not the archive.
  struct Case {
    const char* what;
    std::optional<std::string> content_range;
  };
  const std::vector<Case> cases = {
      {"starts elsewhere", "bytes 0-4999/5000"},
      {"another total", "bytes 1000-5999/6000"},
      {"stops short", "bytes 1000-2999/5000"},
      {"no Content-Range", std::nullopt},
      {"unreadable Content-Range", "bytes 1000-4999/five thousand"},
  };
  const std::string bytes = archive_bytes(5000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeBackend backend;
    TempDir dir;
    // Whole-file requests get the real archive, while ranged requests get 4000 'Z' bytes as a 206
    // with the case's Content-Range, so appending them would corrupt the file.
    backend.route(kPath, [&](const korvel_test_support::RecordedRequest& request, std::size_t) {
      if (!request.header("Range")) return Reply::bytes(bytes);
      Reply partial = Reply::bytes(std::string(4000, 'Z'), 206);
      if (c.content_range) partial.headers.emplace_back("Content-Range", *c.content_range);
      return partial;
    });
    const fs::path partial = dir / "part";
    write_file(partial, bytes.substr(0, 1000));

    Recorder rec;
    auto r = dl::download_to(manifest_for(backend.url(kPath), 5000), partial, rec.callback, {});
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_TRUE(read_file(partial) == bytes) << "the file is not the archive";
    auto seen = backend.requests_to(kPath);
    // There are two requests: the ranged one whose reply is rejected, then one without Range or
    // If-Range that rewrites the file from zero.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("Range"), "bytes=1000-");
    EXPECT_FALSE(seen[1].header("Range"));
    EXPECT_FALSE(seen[1].header("If-Range"));
    EXPECT_EQ(rec.reports.front(), (Report{"downloading", 1000, 5000, kResume}));
    EXPECT_EQ(rec.reports.back(), (Report{"downloading", 5000, 5000, kDone}));
  }
}

TEST(Download, WhichPartialRepliesContinueTheFile) {
  struct Case {
    std::optional<std::string> content_range;
    std::uint64_t offset;
    std::uint64_t expected;  // 0: no size given
    bool continues;
  };
  // offset is the partial file size and expected is the manifest size. A reply continues only if
  // it starts at offset, ends at total-1, and its total equals expected when one is given; for
  // example, 1000-4999/5000 ends at 5000-1, while 1000-5000/5000 runs past the last byte. A '*'
  // total passes only without an expected size, and any other syntax is refused.
  const Case cases[] = {
      {"bytes 1000-4999/5000", 1000, 5000, true},
      {"bytes 1000-4999/5000", 1000, 0, true},
      {"bytes 1000-4999/*", 1000, 0, true},
      {"bytes 1000-4999/*", 1000, 5000, false},  // the size cannot be checked
      {"bytes 999-4999/5000", 1000, 5000, false},
      {"bytes 1000-4998/5000", 1000, 5000, false},
      {"bytes 1000-5999/6000", 1000, 5000, false},
      {"bytes 1000-5999/6000", 1000, 0, true},
      {"bytes 1000-5000/5000", 1000, 5000, false},  // past the end
      {"bytes 2000-1000/5000", 2000, 5000, false},
      {"bytes=1000-4999/5000", 1000, 5000, false},
      {"bytes 1000-4999", 1000, 5000, false},
      {"bytes -4999/5000", 1000, 5000, false},
      {"bytes 1000-4999/5000x", 1000, 5000, false},
      {"", 1000, 5000, false},
      {std::nullopt, 1000, 5000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dl::partial_reply_continues(c.content_range, c.offset, c.expected), c.continues)
        << c.content_range.value_or("<none>") << " at " << c.offset << " of " << c.expected;
  }
}

TEST(Download, PartialReplyToARequestForTheWholeArchiveFails) {
  FakeBackend backend;
  TempDir dir;
  // No partial file exists, so no Range is sent; a 206 reply to that request fails at once with no
  // retry (count 1), and no file is left.
  backend.route(kPath, Reply::bytes(archive_bytes(4900), 206).with_header("Content-Range", "bytes 100-4999/5000"));
  const fs::path partial = dir / "part";
  auto r = dl::download_to(manifest_for(backend.url(kPath), 5000), partial, std::nullopt, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(),
            "download → 206 Partial Content with Content-Range \"bytes 100-4999/5000\" for the whole archive");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(backend.count(kPath), 1u);
}

TEST(Download, ResumeIsConditionalOnTheValidatorOfTheFirstReply) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> first_headers;
    std::optional<std::string> if_range;  // what the resumed request must carry
  };
  // A strong ETag becomes the If-Range value; a weak ETag is passed over for Last-Modified; with
  // neither, the resume carries no If-Range.
  const std::vector<Case> cases = {
      {"strong ETag", {{"ETag", "\"v1\""}, {"Last-Modified", "Mon, 07 Dec 2026 10:00:00 GMT"}}, "\"v1\""},
      {"weak ETag gives way to Last-Modified",
       {{"ETag", "W/\"v1\""}, {"Last-Modified", "Mon, 07 Dec 2026 10:00:00 GMT"}},
       "Mon, 07 Dec 2026 10:00:00 GMT"},
      {"no validator", {}, std::nullopt},
  };
  const std::string first = archive_bytes(200000);
  std::string changed = first;
  // Every third byte is replaced, so the changed archive differs in content but keeps the same
  // size as the first.
  for (std::size_t i = 0; i < changed.size(); i += 3) changed[i] = 'Q';

  for (const auto& c : cases) {
    for (bool remote_changed : {false, true}) {
      if (!c.if_range && remote_changed) continue;  // nothing could tell
      SCOPED_TRACE(std::string(c.what) + (remote_changed ? ", remote changed" : ", remote unchanged"));
      FakeBackend backend;
      TempDir dir;
      const fs::path partial = dir / "part";
      const auto manifest = manifest_for(backend.url(kPath), first.size());

      // The first reply breaks off after 70000 bytes, which leaves a partial file and records that
      // reply's validators.
      Reply cut = Reply::bytes(first).cut_after(70000).with_range(RangeMode::Honour);
      cut.headers = c.first_headers;
      backend.route(kPath, std::move(cut));
      ASSERT_FALSE(dl::download_to(manifest, partial, std::nullopt, {}));
      const auto kept = fs::file_size(partial);
      ASSERT_GT(kept, 0u);

      // The next start: the same archive, or a new one under new validators.
      Reply whole = Reply::bytes(remote_changed ? changed : first).with_range(RangeMode::Honour);
      whole.headers = remote_changed ? std::vector<std::pair<std::string, std::string>>{
                                           {"ETag", "\"v2\""}, {"Last-Modified", "Tue, 08 Dec 2026 10:00:00 GMT"}}
                                     : c.first_headers;
      backend.route(kPath, std::move(whole));
      auto r = dl::download_to(manifest, partial, std::nullopt, {});
      ASSERT_TRUE(r) << r.error().full();
      // When the remote changed, the If-Range no longer matches, so the whole new archive comes
      // back and must replace the kept bytes rather than extend them.
      EXPECT_TRUE(read_file(partial) == (remote_changed ? changed : first)) << "the file is not the archive";
      auto resumed = backend.requests_to(kPath).at(1);
      EXPECT_EQ(resumed.header("Range"), "bytes=" + std::to_string(kept) + "-");
      EXPECT_EQ(resumed.header("If-Range"), c.if_range);
    }
  }
}

TEST(Download, UrlWithAControlByteIsRefusedBeforeAnyRequest) {
  FakeBackend backend;
  TempDir dir;
  backend.archive("/good", archive_bytes(100));
  // Each control byte, NUL, DEL and ESC included, is embedded in an otherwise valid URL.
  for (const std::string& control : {std::string("\0", 1), std::string("\n"), std::string("\r"),
                                     std::string("\t"), std::string("\x1b"), std::string("\x7f")}) {
    SCOPED_TRACE(static_cast<int>(control[0]));
    const std::string url = backend.url("/good") + control + "/evil";
    auto r = dl::download_to(manifest_for(url, std::nullopt), dir / "part", std::nullopt, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().plain(), "download GET");
    EXPECT_NE(r.error().full().find("URL holds a control character"), std::string::npos) << r.error().full();
    // The message never carries the raw byte.
    EXPECT_EQ(r.error().full().find(control), std::string::npos);
  }
  // The refusal comes before any request and before the partial file is created.
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_FALSE(fs::exists(dir / "part"));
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
  // Each status is a failure; a 302 is not followed, and the five bytes on disk stay as they are.
  for (const Case c : {Case{404, "download → 404 Not Found"}, Case{503, "download → 503 Service Unavailable"},
                       Case{302, "download → 302 Found"}}) {
    backend.route(kPath, Reply::text("nope", c.status));
    Recorder rec;
    auto r = dl::download_to(manifest_for(backend.url(kPath), 9000), partial, rec.callback, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), c.text);
    EXPECT_EQ(read_file(partial), "12345");
    // Only the resume report comes before the status is checked.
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
  // The kept file may be shorter than what the server sent, but it must be an exact prefix of the
  // archive.
  EXPECT_LE(kept, 70000u);
  EXPECT_EQ(read_file(partial), bytes.substr(0, kept));
  EXPECT_TRUE(rec.with_message().size() == 1u) << "no end report after a failure";

  // The next start gets the full archive with ranges honoured and must resume at the kept size.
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
    // The backend is destroyed at the end of this scope, leaving a URL with no listener.
    FakeBackend gone;
    url = gone.url(kPath);
  }
  // Nobody listens any more: the send fails and the partial archive stays.
  write_file(dir / "part", "abc");
  auto r = dl::download_to(manifest_for(url, std::nullopt), dir / "part", std::nullopt, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain(), "download GET");
  EXPECT_EQ(read_file(dir / "part"), "abc");

  // An unparsable URL fails at the same step as a refused connection.
  auto bad_url = dl::download_to(manifest_for("not a url", std::nullopt), dir / "part", std::nullopt, {});
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().plain(), "download GET");

  FakeBackend backend;
  backend.archive(kPath, archive_bytes(1000));
  // A missing parent directory fails at file creation, with the OS error text and errno 2.
  auto no_dir = dl::download_to(manifest_for(backend.url(kPath), std::nullopt), dir / "missing/part", std::nullopt, {});
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().full(), "create archive file: No such file or directory (os error 2)");

  // /dev/full opens for writing but fails each write with ENOSPC, which drives the write-error
  // path.
  auto full_disk = dl::download_to(manifest_for(backend.url(kPath), std::nullopt), "/dev/full", std::nullopt, {});
  ASSERT_FALSE(full_disk);
  EXPECT_EQ(full_disk.error().full(), "write chunk: No space left on device (os error 28)");
}

TEST(Download, APartialArchiveThatIsAFifoFailsWithoutBlocking) {
  FakeBackend backend;
  TempDir dir;
  backend.archive(kPath, archive_bytes(1000));
  const fs::path partial = dir / "part";
  // Opening a FIFO for writing can block until a reader appears, so finishes_promptly guards the
  // call; the failure must come from creating the archive file.
  ASSERT_TRUE(korvel_test_support::make_fifo(partial));
  std::optional<dl::Result<void>> r;
  ASSERT_TRUE(korvel_test_support::finishes_promptly(
      partial, [&] { r = dl::download_to(manifest_for(backend.url(kPath), std::nullopt), partial, std::nullopt, {}); }));
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().plain(), "create archive file");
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
  // The stop comes 350 ms after the request arrives, about three or four paced pieces into the
  // body.
  std::jthread stopper([&] {
    backend.wait_for_requests(kPath, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = dl::download_to(manifest, partial, std::nullopt, stop.get_token());
  // The bound is far below the full pacing time, so the stop must break off the body read rather
  // than wait for it to finish.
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
  // 130 chunks of 100 bytes, with chunk 10 empty. The empty chunk adds no bytes but still counts
  // toward the 64, so reports come after chunks 64 and 128, at 1000+63*100 and 1000+127*100.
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
