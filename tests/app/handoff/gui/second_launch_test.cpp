#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvel/test_support/program_launch.hpp"

namespace {

namespace fs = std::filesystem;
using korvel_test_support::launch_program;
using korvel_test_support::wait_for_exit;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
const std::string kC = "0123456789abcdefABCDEF012345678901234567";
const std::string kD = "dddddddddddddddddddddddddddddddddddddddd";

std::string url_for(const std::string& ticket) { return "korvel-site://handoff?ticket=" + ticket; }

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "korvel-handoff-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What each case needs of its own: a private runtime directory for the
// single-instance rendezvous, and the file the test program writes what it
// saw to. The variables it sets go back to what they were when it ends.
class Rendezvous {
 public:
  Rendezvous() {
    const fs::path runtime = dir.path / "runtime";
    fs::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    set("XDG_RUNTIME_DIR", runtime.string());
    set("KORVEL_TEST_OUT", out.string());
    ::setenv("GSETTINGS_BACKEND", "memory", 0);
    ::setenv("NO_AT_BRIDGE", "1", 0);
  }
  ~Rendezvous() {
    for (const auto& [name, value] : previous_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  Rendezvous(const Rendezvous&) = delete;
  Rendezvous& operator=(const Rendezvous&) = delete;

  // Whether the first instance's page has taken the launch's tickets (within 30 s).
  [[nodiscard]] bool first_ready() const {
    const fs::path ready = out.string() + ".ready";
    for (int i = 0; i < 1500 && !fs::exists(ready); ++i) std::this_thread::sleep_for(20ms);
    return fs::exists(ready);
  }

  TempDir dir;
  const fs::path out = dir.path / "seen.json";

 private:
  void set(const std::string& name, const std::string& value) {
    const char* was = std::getenv(name.c_str());
    previous_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> previous_;
};

// A URL opened while the application runs comes as an argument of a second
// launch; it reaches the running instance through both the deep-link plugin
// and the second-instance callback, yet it must count once.
TEST(SecondLaunch, EachTicketIsQueuedOnceAndAnnouncedFromTheApplicationAndTheWindow) {
  Rendezvous r;
  const fs::path& dir = r.dir.path;
  const fs::path& out = r.out;

  const std::string program = KORVEL_HANDOFF_APP;
  // The launch carries a ticket as an argument and one as a URL (which the
  // desktop passes as an argument too).
  pid_t first = launch_program({program, "--handoff=" + kA, url_for(kD)}, dir / "first", true);
  ASSERT_TRUE(r.first_ready()) << slurp(dir / "first.err");

  pid_t second = launch_program({program, url_for(kB), "--handoff=" + kC}, dir / "second", false);
  EXPECT_EQ(wait_for_exit(second, 120s), 0) << slurp(dir / "second.err");
  ASSERT_EQ(wait_for_exit(first, 120s), 0) << slurp(dir / "first.err");

  json seen = json::parse(slurp(out), nullptr, false);
  ASSERT_TRUE(seen.is_object()) << slurp(out);

  // The launch's own tickets are only queued, the URL first; the later
  // launch's follow, in the order their routes delivered them.
  const json& taken = seen["taken"];
  ASSERT_EQ(taken.size(), 4u) << seen.dump();
  EXPECT_EQ(taken[0], kD);
  EXPECT_EQ(taken[1], kA);
  std::vector<std::string> later = {taken[2], taken[3]};
  std::sort(later.begin(), later.end());
  EXPECT_EQ(later, (std::vector<std::string>{kC, kB}));

  // Each later ticket is announced exactly twice: by the application, then
  // by the window "main".
  std::vector<std::pair<std::string, std::string>> announced;
  for (const auto& a : seen["announced"]) announced.emplace_back(a[0], a[1]);
  ASSERT_EQ(announced.size(), 4u) << seen.dump();
  for (const auto& ticket : {kB, kC}) {
    auto first_app = std::find(announced.begin(), announced.end(), std::make_pair(std::string(), ticket));
    auto first_main = std::find(announced.begin(), announced.end(), std::make_pair(std::string("main"), ticket));
    ASSERT_NE(first_app, announced.end()) << seen.dump();
    ASSERT_NE(first_main, announced.end()) << seen.dump();
    EXPECT_LT(first_app - announced.begin(), first_main - announced.begin()) << seen.dump();
  }
}

// A later launch that carries a text of the scheme that is no URL beside a
// valid ticket URL: the ticket is queued once and announced, whichever of the
// two comes first.
TEST(SecondLaunch, AnInvalidUrlBesideATicketUrlDoesNotCostTheTicket) {
  const std::string bad = "korvel-site://bad host/handoff";
  for (const bool bad_first : {true, false}) {
    SCOPED_TRACE(bad_first ? "invalid URL first" : "invalid URL last");
    Rendezvous r;
    const fs::path& dir = r.dir.path;
    const fs::path& out = r.out;

    const std::string program = KORVEL_HANDOFF_APP;
    pid_t first = launch_program({program}, dir / "first", true);
    ASSERT_TRUE(r.first_ready()) << slurp(dir / "first.err");

    std::vector<std::string> args = {program};
    if (bad_first) args.push_back(bad);
    args.push_back(url_for(kB));
    if (!bad_first) args.push_back(bad);
    pid_t second = launch_program(args, dir / "second", false);
    EXPECT_EQ(wait_for_exit(second, 120s), 0) << slurp(dir / "second.err");
    ASSERT_EQ(wait_for_exit(first, 120s), 0) << slurp(dir / "first.err");

    json seen = json::parse(slurp(out), nullptr, false);
    ASSERT_TRUE(seen.is_object()) << slurp(out);
    EXPECT_EQ(seen["taken"], json({kB})) << seen.dump();
    EXPECT_EQ(seen["announced"], json::array({json::array({"", kB}), json::array({"main", kB})})) << seen.dump();
  }
}

}  // namespace
