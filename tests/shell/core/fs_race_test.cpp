#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "fs_beneath.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvel_shell;
using fs_scope::Walk;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "korvel-fs-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A product home whose directory "box" another process keeps swapping with
// a link to a directory outside, atomically, as fast as it can.
struct SwappedHome {
  TempDir home;
  fs::path k = home.path / ".korvel";
  fs::path outside = home.path / "outside";
  std::jthread racer;

  SwappedHome() {
    ::setenv("HOME", home.path.c_str(), 1);
    fs::create_directories(k / "box");
    fs::create_directories(outside);
    std::ofstream(k / "box" / "secret.txt") << "inside";
    std::ofstream(outside / "secret.txt") << "OUTSIDE";
    std::ofstream(outside / "only-outside.txt") << "OUTSIDE";
    fs::create_symlink(outside, k / "box-link");
  }
  void start() {
    racer = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        ::syscall(SYS_renameat2, AT_FDCWD, (k / "box").c_str(), AT_FDCWD, (k / "box-link").c_str(),
                  RENAME_EXCHANGE);
      }
    });
  }
};

Walk walks[] = {Walk::Kernel, Walk::Components};

TEST(FsRace, ASwappedDirectoryNeverLetsACommandReachOutside) {
  SwappedHome h;
  auto scope = fs_scope::Scope::from_entries({nlohmann::json{{"path", "$HOME/.korvel/**"}}}, {}, "test.id");
  ASSERT_TRUE(scope) << scope.error().message;
  struct stat outside_file {};
  ASSERT_EQ(::stat((h.outside / "secret.txt").c_str(), &outside_file), 0);
  h.start();

  for (Walk walk : walks) {
    int outside = 0, inside = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int i = 0; i < 4000 && std::chrono::steady_clock::now() < until; ++i) {
      auto text = fs_scope::perform(*scope, "read_text_file", h.k / "box" / "secret.txt", walk);
      if (text && *text == "OUTSIDE") ++outside;
      if (text && *text == "inside") ++inside;
      auto listing = fs_scope::perform(*scope, "read_dir", h.k / "box", walk);
      if (listing && listing->dump().find("only-outside") != std::string::npos) ++outside;
      auto st = fs_scope::perform(*scope, "stat", h.k / "box" / "secret.txt", walk);
      if (st && (*st)["ino"] == static_cast<std::uint64_t>(outside_file.st_ino)) ++outside;
      auto there = fs_scope::perform(*scope, "exists", h.k / "box" / "only-outside.txt", walk);
      if (there && *there == true) ++outside;
    }
    EXPECT_EQ(outside, 0) << "walk " << static_cast<int>(walk);
    // The race really ran against readable files.
    EXPECT_GT(inside, 0) << "walk " << static_cast<int>(walk);
  }
}

// Without a race, both walks agree with the scope on what may be reached:
// links that stay inside (relative or absolute) are followed, the rest is
// refused, and a deny entry holds.
TEST(FsRace, BothWalksFollowOnlyLinksThatStayInside) {
  TempDir home;
  TempDir elsewhere;
  ::setenv("HOME", home.path.c_str(), 1);
  fs::path k = home.path / ".korvel";
  fs::create_directories(k / "runtime" / "sub");
  fs::create_directories(k / "private");
  std::ofstream(k / "runtime" / "a.txt") << "a";
  std::ofstream(k / "private" / "p.txt") << "p";
  std::ofstream(elsewhere.path / "x.txt") << "x";
  fs::create_symlink("runtime/a.txt", k / "rel-in");
  fs::create_symlink(k / "runtime" / "a.txt", k / "abs-in");
  fs::create_symlink("../a.txt", k / "runtime" / "sub" / "up-in");
  fs::create_symlink("../../outside.txt", k / "runtime" / "rel-out");
  std::ofstream(home.path / "outside.txt") << "o";
  fs::create_symlink(elsewhere.path / "x.txt", k / "abs-out");
  fs::create_symlink(elsewhere.path, k / "dir-out");
  fs::create_symlink("private/p.txt", k / "to-denied");
  auto scope = fs_scope::Scope::from_entries({nlohmann::json{{"path", "$HOME/.korvel/**"}}},
                                             {nlohmann::json("$HOME/.korvel/private/**")}, "test.id");
  ASSERT_TRUE(scope) << scope.error().message;

  struct Case {
    fs::path path;
    const char* text;  // nullptr: refused
  } cases[] = {
      {k / "runtime" / "a.txt", "a"}, {k / "rel-in", "a"},           {k / "abs-in", "a"},
      {k / "runtime" / "sub" / "up-in", "a"}, {k / "runtime" / "rel-out", nullptr}, {k / "abs-out", nullptr},
      {k / "dir-out" / "x.txt", nullptr}, {k / "to-denied", nullptr}, {k / "private" / "p.txt", nullptr},
  };
  for (Walk walk : walks) {
    for (const auto& c : cases) {
      auto r = fs_scope::perform(*scope, "read_text_file", c.path, walk);
      if (c.text != nullptr) {
        ASSERT_TRUE(r) << c.path << " walk " << static_cast<int>(walk) << ": " << r.error().message;
        EXPECT_EQ(*r, c.text) << c.path;
      } else {
        ASSERT_FALSE(r) << c.path << " walk " << static_cast<int>(walk);
        EXPECT_EQ(r.error().message, "forbidden path: " + c.path.string()) << " walk " << static_cast<int>(walk);
      }
    }
    auto listing = fs_scope::perform(*scope, "read_dir", k, walk);
    ASSERT_TRUE(listing) << listing.error().message;
    for (const auto& e : *listing) {
      if (e["name"] == "abs-in") {
        EXPECT_TRUE(e["isFile"].get<bool>() && e["isSymlink"].get<bool>());
      }
      // A link that leads outside says nothing of what is there.
      if (e["name"] == "dir-out") {
        EXPECT_FALSE(e["isDirectory"].get<bool>() || e["isFile"].get<bool>());
      }
    }
    EXPECT_EQ(fs_scope::perform(*scope, "exists", k / "missing", walk).value(), false);
    EXPECT_EQ(fs_scope::perform(*scope, "exists", k / "rel-in", walk).value(), true);
    auto st = fs_scope::perform(*scope, "stat", k / "runtime", walk);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_TRUE((*st)["isDirectory"].get<bool>());
  }
}

// Runs `command` on `path` on a thread of its own; when it has not answered
// within 30 s (a read stuck on a FIFO), keeps opening the FIFO for writing so
// the stuck open returns and the test ends with a failure instead of a hang.
Result<nlohmann::ordered_json> perform_within_30s(const fs_scope::Scope& scope, const char* command,
                                                 const fs::path& path, Walk walk, const fs::path& fifo,
                                                 bool& answered) {
  auto future = std::async(std::launch::async, [&] { return fs_scope::perform(scope, command, path, walk); });
  answered = future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  return future.get();
}

// A FIFO in the product home (or a link to one) is answered at once and never
// read: opening it for reading would wait for a writer that never comes, and
// every worker that tried would be stuck.
TEST(FsBeneath, AFifoIsAnsweredAtOnceAndNeverRead) {
  TempDir home;
  ::setenv("HOME", home.path.c_str(), 1);
  fs::path k = home.path / ".korvel";
  fs::create_directories(k);
  ASSERT_EQ(::mkfifo((k / "jam").c_str(), 0600), 0);
  fs::create_symlink("jam", k / "to-jam");
  auto scope = fs_scope::Scope::from_entries({nlohmann::json{{"path", "$HOME/.korvel/**"}}}, {}, "test.id");
  ASSERT_TRUE(scope) << scope.error().message;
  for (Walk walk : walks) {
    for (const fs::path& p : {k / "jam", k / "to-jam"}) {
      bool answered = false;
      auto text = perform_within_30s(*scope, "read_text_file", p, walk, k / "jam", answered);
      EXPECT_TRUE(answered) << p << " walk " << static_cast<int>(walk) << ": the read waited for a writer";
      ASSERT_FALSE(text) << p;
      EXPECT_EQ(text.error().message,
                "failed to open file at path: " + p.string() + " with error: not a regular file");
      auto listing = perform_within_30s(*scope, "read_dir", p, walk, k / "jam", answered);
      EXPECT_TRUE(answered) << p << " walk " << static_cast<int>(walk);
      EXPECT_FALSE(listing) << p;
    }
    auto st = fs_scope::perform(*scope, "stat", k / "jam", walk);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_FALSE((*st)["isFile"].get<bool>());
    EXPECT_EQ(fs_scope::perform(*scope, "exists", k / "jam", walk).value(), true);
  }
  // A directory is still reported as one.
  auto dir = fs_scope::perform(*scope, "read_text_file", k, Walk::Kernel);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message, "failed to open file at path: " + k.string() +
                                     " with error: read: Is a directory (os error 21)");
}

// A text read hands the page at most fs_scope::kMaxReadBytes: a bigger file
// would become a reply that holds the event loop while it is handed over.
TEST(FsBeneath, ATextReadReturnsAtMostTheReadLimit) {
  TempDir home;
  ::setenv("HOME", home.path.c_str(), 1);
  fs::path k = home.path / ".korvel";
  fs::create_directories(k);
  const std::uintmax_t limit = fs_scope::kMaxReadBytes;
  for (const char* name : {"at-limit", "over-limit"}) {
    std::ofstream(k / name).close();
    fs::resize_file(k / name, std::string(name) == "at-limit" ? limit : limit + 1);  // sparse: all NUL bytes
  }
  auto scope = fs_scope::Scope::from_entries({nlohmann::json{{"path", "$HOME/.korvel/**"}}}, {}, "test.id");
  ASSERT_TRUE(scope) << scope.error().message;
  for (Walk walk : walks) {
    auto over = fs_scope::perform(*scope, "read_text_file", k / "over-limit", walk);
    ASSERT_FALSE(over) << "walk " << static_cast<int>(walk);
    EXPECT_EQ(over.error().message, "failed to read file at path: " + (k / "over-limit").string() +
                                        " with error: the file is larger than " +
                                        std::to_string(limit >> 20) + " MiB, the most a read returns");
  }
  auto at = fs_scope::perform(*scope, "read_text_file", k / "at-limit", Walk::Kernel);
  ASSERT_TRUE(at) << at.error().message;
  EXPECT_EQ(at->get_ref<const std::string&>().size(), limit);
}

// What a bounded read returns does not depend on the size the file said it
// had: a file that has since shrunk or grown is read as it is now, and one
// past the limit is refused however small it said it was.
TEST(FsBeneath, ABoundedReadTakesTheFileAsItIsNotAsItSaidItWas) {
  TempDir dir;
  constexpr std::size_t kLimit = 200'000;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65'535}, std::size_t{65'536},
                           std::size_t{65'537}, kLimit, kLimit + 1}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 23);
    const fs::path file = dir.path / ("f" + std::to_string(size));
    std::ofstream(file, std::ios::binary) << content;
    for (std::size_t said : {std::size_t{0}, size / 2, size, size * 2, kLimit * 4}) {
      int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      auto text = fs_scope::read_at_most(fd, kLimit, said);
      ::close(fd);
      if (size > kLimit) {
        ASSERT_FALSE(text) << size << " said " << said;
        EXPECT_EQ(text.error(), EFBIG);
      } else {
        ASSERT_TRUE(text) << size << " said " << said;
        EXPECT_TRUE(*text == content) << size << " said " << said << ": read " << text->size() << " bytes";
      }
    }
  }
}

}  // namespace
