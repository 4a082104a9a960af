#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "korvel/shell/plugins.hpp"
#include "loop_app.hpp"

// Holds the first rename onto one chosen file until a second rename onto it
// has gone through, or a short while has passed: the order in which two
// saves of one store reach the disk is then the test's choice, not the
// scheduler's. Every other rename of the test program passes straight on.
namespace rename_gate {
namespace {
std::mutex m;
std::condition_variable cv;
std::string target;
int arrived = 0;
bool first_done = false;
bool second_done = false;
}  // namespace

void arm(const std::string& path) {
  std::lock_guard lock(m);
  target = path;
  arrived = 0;
  first_done = false;
  second_done = false;
}

void disarm() {
  std::lock_guard lock(m);
  target.clear();
  cv.notify_all();
}

// Waits until the held rename has been let go and has returned.
void wait_for_first_done() {
  std::unique_lock lock(m);
  cv.wait(lock, [] { return first_done || arrived == 0; });
}

// Waits until the first rename onto the target is being held.
void wait_for_first() {
  std::unique_lock lock(m);
  cv.wait(lock, [] { return arrived >= 1 || target.empty(); });
}
}  // namespace rename_gate

extern "C" int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static const auto real = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
  std::unique_lock lock(rename_gate::m);
  if (rename_gate::target.empty() || rename_gate::target != to) {
    lock.unlock();
    return real(from, to);
  }
  int mine = ++rename_gate::arrived;
  rename_gate::cv.notify_all();
  if (mine == 1) {
    // A later save that is not held back by this one lands first. A store
    // that orders its saves makes the later one wait for this one instead;
    // the bound only ends that wait and decides nothing.
    rename_gate::cv.wait_for(lock, std::chrono::seconds(2),
                             [] { return rename_gate::second_done || rename_gate::target.empty(); });
    lock.unlock();
    int r = real(from, to);
    lock.lock();
    rename_gate::first_done = true;
    rename_gate::cv.notify_all();
    return r;
  }
  lock.unlock();
  int r = real(from, to);
  lock.lock();
  rename_gate::second_done = true;
  rename_gate::cv.notify_all();
  return r;
}

namespace {

namespace fs = std::filesystem;
using namespace korvel_shell;
using korvel_shell_test::LoopApp;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "korvel-store-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

struct Stores {
  TempDir dir;
  LoopApp app;
  std::unique_ptr<Plugin> plugin;

  explicit Stores(std::size_t max_store_bytes = plugins::kMaxStoreBytes,
                  std::size_t max_all_bytes = plugins::kMaxAllStoresBytes)
      : plugin(plugins::store(dir.path, max_store_bytes, max_all_bytes)) {}

  std::expected<ReplyValue, std::string> call(std::string_view command, nlohmann::json args) {
    auto r = app.call(*plugin, command, std::move(args));
    if (!r) return std::unexpected("no answer");
    return *r;
  }
  std::expected<ReplyValue, std::string> load(const std::string& path, nlohmann::json options = {
                                                                            {"autoSave", false}}) {
    return call("load", {{"path", path}, {"options", std::move(options)}});
  }
};

// `levels` arrays, one inside the other, as the value of "a" in the file's
// object: the file nests levels + 1 deep.
std::string nested_file(std::size_t levels) {
  return "{\"a\": " + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// A store file is anyone's to leave in the data directory: it nests as deep
// as a call's arguments may, and one nested deeper is refused as it is, not
// read (and not overwritten).
TEST(StoreFile, NestsNoDeeperThanTheArgumentsOfACall) {
  Stores s;
  struct Case {
    std::size_t levels;  // of the whole file, its object included
    bool loads;
  };
  for (const Case c : {Case{128, true}, Case{129, false}, Case{100000, false}}) {
    const std::string name = "deep-" + std::to_string(c.levels) + ".json";
    const std::string text = nested_file(c.levels - 1);
    write_file(s.dir.path / name, text);
    auto rid = s.load(name, {{"autoSave", true}});
    if (c.loads) {
      ASSERT_TRUE(rid) << c.levels << ": " << rid.error();
      auto saved = s.call("save", {{"rid", *rid}});
      ASSERT_TRUE(saved) << saved.error();
      EXPECT_EQ(nlohmann::json::parse(read_file(s.dir.path / name)), nlohmann::json::parse(text));
      continue;
    }
    if (rid) {
      ADD_FAILURE() << "a file " << c.levels << " levels deep was loaded";
      continue;
    }
    EXPECT_EQ(rid.error(), "failed to read store " + name + ": values nested deeper than 128 levels") << c.levels;
    EXPECT_EQ(read_file(s.dir.path / name), text) << c.levels;
  }
  // A store open already is not changed by a reload of such a file either.
  write_file(s.dir.path / "kept.json", R"({"k": 1})");
  auto rid = s.load("kept.json");
  ASSERT_TRUE(rid) << rid.error();
  write_file(s.dir.path / "kept.json", nested_file(100000));
  auto reloaded = s.call("reload", {{"rid", *rid}});
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error(), "failed to read store kept.json: values nested deeper than 128 levels");
  auto kept = s.call("get", {{"rid", *rid}, {"key", "k"}});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, nlohmann::json::array({1, true}));
}

// The saver's write of an older state must not land over an explicit save
// of a newer one: the file ends with the newest state, or the store stays
// dirty and saves again.
TEST(StoreSave, ALaterSaveIsNeverOverwrittenByAnEarlierOne) {
  Stores s;
  auto rid = s.load("order.json", {{"autoSave", 1u}});
  ASSERT_TRUE(rid) << rid.error();
  rename_gate::arm((s.dir.path / "order.json").string());
  ASSERT_TRUE(s.call("set", {{"rid", *rid}, {"key", "k"}, {"value", "older"}}));
  // The saver has written the older state and is about to put it in place.
  rename_gate::wait_for_first();
  ASSERT_TRUE(s.call("set", {{"rid", *rid}, {"key", "k"}, {"value", "newer"}}));
  auto saved = s.call("save", {{"rid", *rid}});
  ASSERT_TRUE(saved) << saved.error();
  rename_gate::wait_for_first_done();
  rename_gate::disarm();
  EXPECT_EQ(nlohmann::json::parse(read_file(s.dir.path / "order.json")), (nlohmann::json{{"k", "newer"}}));
}

// Each store holds at most its own bound, and all stores together at most
// theirs: a set, a load and a reload past it are refused, and what a store
// gives up (a delete, a close) is free for the others.
TEST(StoreSize, AllStoresTogetherHoldNoMoreThanTheirBound) {
  Stores s(64 << 10, 100 << 10);
  const std::string big(60 << 10, 'x');
  auto a = s.load("a.json");
  auto b = s.load("b.json");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(s.call("set", {{"rid", *a}, {"key", "big"}, {"value", big}}));
  auto refused = s.call("set", {{"rid", *b}, {"key", "big"}, {"value", big}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "store b.json would take all stores together past 100 KiB, the most they hold: `big` was not set");
  // The store's own bound is still the first one told.
  EXPECT_EQ(s.call("set", {{"rid", *b}, {"key", "big"}, {"value", big + big}}).error(),
            "store b.json would grow past 64 KiB, the most a store holds: `big` was not set");

  write_file(s.dir.path / "c.json", nlohmann::json{{"big", big}}.dump());
  auto c = s.load("c.json");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "failed to read store c.json: it would take all stores together past 100 KiB, the most they hold");
  // A reload that grows an open store past the bound keeps what it held.
  write_file(s.dir.path / "b.json", nlohmann::json{{"big", big}}.dump());
  auto reload = s.call("reload", {{"rid", *b}});
  ASSERT_FALSE(reload);
  EXPECT_EQ(reload.error(), "failed to read store b.json: it would take all stores together past 100 KiB, the most they hold");
  EXPECT_EQ(*s.call("length", {{"rid", *b}}), 0);

  // Defaults count as what the store holds.
  auto d = s.load("d.json", {{"autoSave", false}, {"defaults", {{"big", big}}}});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "cannot load store d.json: it would take all stores together past 100 KiB, the most they hold");

  ASSERT_TRUE(s.call("delete", {{"rid", *a}, {"key", "big"}}));
  ASSERT_TRUE(s.call("set", {{"rid", *b}, {"key", "big"}, {"value", big}}));
  // A closed store gives back what it held.
  ASSERT_TRUE(s.app.resources().close(static_cast<ResourceId>(b->get<std::uint64_t>())));
  auto c2 = s.load("c.json");
  EXPECT_TRUE(c2) << c2.error();
}

}  // namespace
