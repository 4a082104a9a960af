/*
 * Checks the image plugin's `from_path` command from a page script run by the harness. One test
 * reads a named pipe that has no writer and checks that the event loop still answers "ping"
 * quickly and that the read fails with the usual text. The other test checks several things: every
 * kind of unreadable path gives that same text, a small PNG can be read and reports 1x1 through
 * `size`, and a file that is not an image reports a decode error. `TempDir` gives each test a
 * fresh directory, which its destructor deletes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "gui_harness.hpp"

namespace korvel_shell_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

struct TempDir {
  fs::path path;
  TempDir() {
    // `mkdtemp` rewrites the trailing XXXXXX in place, so it needs the string's own writable
    // buffer.
    std::string tmpl = (fs::temp_directory_path() / "korvel-image-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The `error_code` overload keeps the destructor from throwing if removal fails.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::shared_ptr<const CommandAuthority> image_authority() {
  // The page may invoke only these two image commands; the tests call nothing else that needs
  // permission.
  return std::make_shared<ListAuthority>(std::vector<std::string>{"plugin:image|from_path", "plugin:image|size"});
}

// Dumping a JSON string yields a quoted, escaped literal, so a quote or backslash in the path
// cannot end the script's string early.
std::string js_text(const fs::path& p) { return json(p.string()).dump(); }

// A call of "ping" is answered by the test at once, on the event-loop thread.
bool answer_ping(App&, CommandCall& call) {
  if (call.name != "ping") return false;
  call.reply->resolve("pong");
  return true;
}

TEST(ImageFromPath, APipeWithoutAWriterDoesNotHoldUpTheInterface) {
  TempDir dir;
  fs::path fifo = dir.path / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A writer turns up 3 s after the page asked and goes at once, so a read
  // that waits for one ends eventually instead of hanging the test.
  std::atomic<bool> asked{false};
  // Polls every 50 ms. It first records when "asking" arrived, then waits 3 s, then opens the pipe
  // for writing. A non-blocking write open of a FIFO fails while no reader has it open, so the
  // loop retries until the shell's read is waiting and then closes at once.
  std::jthread late_writer([&](std::stop_token stop) {
    std::optional<std::chrono::steady_clock::time_point> since;
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(50ms);
      if (!since && asked) since = std::chrono::steady_clock::now();
      if (!since || std::chrono::steady_clock::now() - *since < 3s) continue;
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
    }
  });
  Harness h;
  h.handler = [&](App& app, CommandCall& call) {
    if (call.name == "asking") asked = true;
    // Sets `asked` before replying; the comma expression resolves "asking" with null and still
    // returns true.
    return answer_ping(app, call) || (call.name == "asking" && (call.reply->resolve(nullptr), true));
  };
  std::string body = "const fifo = " + js_text(fifo) + R"JS(;
    await K.invoke("asking");
    const t0 = performance.now();
    const pending = settle(K.invoke("plugin:image|from_path", {path: fifo}));
    await K.invoke("ping");
    const pingMs = performance.now() - t0;
    return {pingMs, fifo: await pending};
  )JS";
  auto out = h.run(page_context(test_page(body), image_authority()));
  // Stops the writer before the assertions; the jthread joins when it leaves scope.
  late_writer.request_stop();
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  // 2000 ms is below the 3 s before any writer appears, so a read that blocked the event loop
  // would push `pingMs` past it.
  EXPECT_LT(r["pingMs"].get<double>(), 2000.0) << r.dump();
  EXPECT_EQ(r["fifo"]["err"], "could not read image " + fifo.string()) << r.dump();
}

// Whatever keeps a file from being read gives the same text, so the command
// tells nothing of what exists; only regular files of bounded size are read.
TEST(ImageFromPath, EveryFailureToReadGivesTheSameText) {
  TempDir dir;
  fs::path pixel = dir.path / "pixel.png";
  {
    static const unsigned char png[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00,
        0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0xfc, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05,
        0x05, 0x02, 0x00, 0x5f, 0xc8, 0xf1, 0xd2, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42,
        0x60, 0x82};
    std::ofstream(pixel, std::ios::binary).write(reinterpret_cast<const char*>(png), sizeof(png));
  }
  fs::path fifo = dir.path / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path huge = dir.path / "huge.png";  // sparse: takes no room on disk
  std::ofstream(huge).close();
  // 1 << 30 makes a 1 GiB file, which the size bound should refuse before reading.
  fs::resize_file(huge, std::uintmax_t(1) << 30);
  fs::path unfinished = dir.path / "broken.png";
  std::ofstream(unfinished) << "not an image";

  Harness h;
  // Missing file, directory, pipe, endless device, oversized file and relative path, each expected
  // to fail alike.
  std::string body = "const paths = " +
                     json::array({(dir.path / "missing.png").string(), dir.path.string(), fifo.string(), "/dev/zero",
                                  huge.string(), "relative.png"})
                         .dump() +
                     ";\nconst pixel = " + js_text(pixel) + ";\nconst broken = " + js_text(unfinished) + R"JS(;
    const failures = [];
    for (const path of paths) failures.push(await settle(K.invoke("plugin:image|from_path", {path})));
    const rid = await K.invoke("plugin:image|from_path", {path: pixel});
    return {failures, size: await K.invoke("plugin:image|size", {rid}),
            broken: await settle(K.invoke("plugin:image|from_path", {path: broken}))};
  )JS";
  auto out = h.run(page_context(test_page(body), image_authority()));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  // Same order as the page's list, so index i pairs each failure with its path.
  const std::vector<std::string> paths = {(dir.path / "missing.png").string(), dir.path.string(), fifo.string(),
                                          "/dev/zero", huge.string(), "relative.png"};
  ASSERT_EQ(r["failures"].size(), paths.size()) << r.dump();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(r["failures"][i]["err"], "could not read image " + paths[i]) << r["failures"][i].dump();
  }
  EXPECT_EQ(r["size"], json({{"width", 1}, {"height", 1}}));
  // A file that was read but is no image says so.
  EXPECT_TRUE(r["broken"]["err"].get<std::string>().starts_with("could not decode image: ")) << r.dump();
}

}  // namespace
}  // namespace korvel_shell_test
