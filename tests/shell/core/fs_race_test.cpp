#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

}  // namespace
