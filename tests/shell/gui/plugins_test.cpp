/*
 * Tests the shell's plugins by running a page script in a real window and checking the JSON report
 * it returns. Each test builds a Harness, adds plugins through `h.builder`, may set `h.handler`
 * for commands the page script calls, runs a page context, and then checks `out.report["result"]`.
 * TempHome is declared before the Harness, so the application ends before HOME is restored and the
 * temporary home is deleted. FifoRelease makes sure no FIFO read can hang a test. The dialog
 * helpers find the visible GTK dialog and answer it from inside the page's own "answer" command.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "gui_harness.hpp"
#include "thread_failure.hpp"
#include "korvel/shell/plugins.hpp"
#include "korvel/site_config/permissions.hpp"

namespace korvel_shell_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds the site configuration's permission authority, so commands are checked against the real
// ACL. The "not allowed by ACL" errors expected below come from this authority.
std::shared_ptr<const CommandAuthority> real_authority() {
  return std::make_shared<korvel_site_config::PermissionAuthority>(korvel_site_config::build_permission_authority());
}

// A home directory of the test's own while it lives; the later tests of the
// process get the earlier one back, not one that has gone.
struct TempHome {
  // The directory that mkdtemp made for this test. The destructor removes it together with
  // everything the test wrote under it.
  fs::path path;
  // Kept as optionals so that an unset variable can be told apart from an empty one. The
  // destructor can then unset HOME rather than set it to "".
  std::optional<std::string> earlier_home;
  std::optional<std::string> earlier_data_home;
  TempHome() {
    if (const char* v = std::getenv("HOME")) earlier_home = v;
    if (const char* v = std::getenv("XDG_DATA_HOME")) earlier_data_home = v;
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must sit in a writable
    // buffer; `tmpl.data()` gives that buffer. XDG_DATA_HOME is then unset, so data directories
    // follow the new HOME. The appData expectation of HOME/.local/share/<identifier> depends on
    // this.
    std::string tmpl = (fs::temp_directory_path() / "korvel-home-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
    ::setenv("HOME", path.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
  }
  ~TempHome() {
    // The error_code overload is used so that a failed removal cannot throw out of a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
    if (earlier_home) ::setenv("HOME", earlier_home->c_str(), 1);
    else ::unsetenv("HOME");
    // XDG_DATA_HOME is set again only if it had a value before. Otherwise it stays unset, as the
    // constructor left it.
    if (earlier_data_home) ::setenv("XDG_DATA_HOME", earlier_data_home->c_str(), 1);
  }
};

// Runs the application twice on the same data directory. The first run writes the stores, and the
// second run, a new process state, reads them back, resets them and saves again on exit.
TEST(StorePlugin, ValuesPersistAcrossARestart) {
  TempHome home;
  fs::path data = home.path / "data";
  std::string first = R"JS(
    const S = (c, a) => K.invoke("plugin:store|" + c, a);
    const rid = await S("load", {path: "settings.json", options: {autoSave: false, defaults: {theme: "light"}}});
    const again = await S("load", {path: "settings.json"});
    const found = await S("get_store", {path: "settings.json"});
    const none = await S("get_store", {path: "other.json"});
    await S("set", {rid, key: "token", value: {a: [1, 2]}});
    await S("set", {rid, key: "lang", value: "en"});
    const got = await S("get", {rid, key: "token"});
    const missing = await S("get", {rid, key: "nope"});
    const has = await S("has", {rid, key: "lang"});
    const deleted = await S("delete", {rid, key: "lang"});
    const deletedAgain = await S("delete", {rid, key: "lang"});
    await S("set", {rid, key: "kept", value: 7});
    const keys = await S("keys", {rid});
    const entries = await S("entries", {rid});
    const length = await S("length", {rid});
    await S("save", {rid});
    // An auto-saving store writes by itself shortly after a change.
    const auto = await S("load", {path: "nested/auto.json", options: {autoSave: 20}});
    await S("set", {rid: auto, key: "x", value: true});
    await sleep(600);
    const escape = await settle(S("load", {path: "../escape.json"}));
    const absolute = await settle(S("load", {path: "/tmp/abs.json"}));
    const badRid = await settle(S("get", {rid: 9999, key: "a"}));
    const closed = await K.invoke("plugin:resources|close", {rid});
    const afterClose = await settle(S("get", {rid, key: "kept"}));
    return {sameRid: rid === again && rid === found, none, got, missing, has, deleted, deletedAgain, keys, entries,
            length, escape, absolute, badRid, closed, afterClose};
  )JS";
  {
    // The Harness lives only inside this block. Its run ends the application, so the files checked
    // after the block are already on disk.
    Harness h;
    h.builder.plugin(plugins::store(data));
    auto out = h.run(page_context(test_page(first), real_authority()));
    ASSERT_EQ(out.exit_code, 0) << out.report.dump();
    const json& r = out.report["result"];
    // Loading a path that is already open, and get_store on that path, both give back the rid of
    // the first load. Only one store exists per file.
    EXPECT_EQ(r["sameRid"], true) << r.dump();
    EXPECT_EQ(r["none"], nullptr);
    // get answers with a pair: the value, then whether the key was found. A missing key gives
    // [null, false].
    EXPECT_EQ(r["got"], json::parse(R"([{"a":[1,2]},true])"));
    EXPECT_EQ(r["missing"], json::parse("[null,false]"));
    EXPECT_EQ(r["has"], true);
    EXPECT_EQ(r["deleted"], true);
    // delete reports whether the key was there, so the second delete of "lang" gives false.
    EXPECT_EQ(r["deletedAgain"], false);
    // The default "theme" comes first, followed by the keys in the order they were set. "lang" is
    // absent because it was deleted, which leaves 3 entries.
    EXPECT_EQ(r["keys"], json({"theme", "token", "kept"}));
    EXPECT_EQ(r["entries"][2], json({"kept", 7}));
    EXPECT_EQ(r["length"], 3);
    EXPECT_EQ(r["escape"]["err"], "store path `../escape.json` must stay inside the data directory");
    EXPECT_EQ(r["absolute"]["err"], "store path `/tmp/abs.json` must be relative to the data directory");
    EXPECT_EQ(r["badRid"]["err"], "resource id 9999 is invalid");
    EXPECT_EQ(r["closed"], nullptr);
    // The message names rid 1 because the rid of the first store loaded in this run is 1. After
    // close, that rid no longer resolves.
    EXPECT_EQ(r["afterClose"]["err"], "resource id 1 is invalid");
  }
  // settings.json exists only because of the explicit "save", since that store was loaded with
  // autoSave false. The store file must be owner read/write only (0600).
  ASSERT_TRUE(fs::exists(data / "settings.json"));
  EXPECT_EQ(fs::status(data / "settings.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The auto-saving store wrote nested/auto.json on its own during the 600 ms sleep, which is well
  // past its 20 ms pause, and created the "nested" directory for it. With no defaults, it holds
  // only "x".
  std::ifstream in(data / "nested" / "auto.json");
  json autosaved = json::parse(in);
  EXPECT_EQ(autosaved, json({{"x", true}}));

  // The second run loads the file from the first run, now with an extra default. It checks values,
  // then reset, which goes back to the defaults, then reload, which rereads the file, then clear.
  // Last, it sets a key that is written only when the application ends.
  std::string second = R"JS(
    const S = (c, a) => K.invoke("plugin:store|" + c, a);
    const rid = await S("load", {path: "settings.json", options: {defaults: {theme: "light", extra: 1}}});
    const values = await S("values", {rid});
    await S("set", {rid, key: "theme", value: "dark"});
    await S("reset", {rid});
    const afterReset = await S("entries", {rid});
    await S("reload", {rid});
    const afterReload = await S("get", {rid, key: "token"});
    await S("clear", {rid});
    const afterClear = await S("length", {rid});
    // Saved when the application ends, since it saves itself.
    await S("set", {rid, key: "last", value: "on exit"});
    return {values, afterReset, afterReload, afterClear};
  )JS";
  {
    Harness h;
    h.builder.plugin(plugins::store(data));
    auto out = h.run(page_context(test_page(second), real_authority()));
    ASSERT_EQ(out.exit_code, 0) << out.report.dump();
    const json& r = out.report["result"];
    // The values contain the saved token and kept together with the defaults. "theme" stays
    // "light" because the first run saved that default into the file.
    EXPECT_EQ(r["values"], json::parse(R"([1,"light",{"a":[1,2]},7])")) << r.dump();
    // reset drops everything except the defaults, so the saved token and kept are gone.
    EXPECT_EQ(r["afterReset"], json::parse(R"([["extra",1],["theme","light"]])"));
    // reload reads the file again, and the file still holds the token from the first run.
    EXPECT_EQ(r["afterReload"], json::parse(R"([{"a":[1,2]},true])"));
    EXPECT_EQ(r["afterClear"], 0);
  }
  // Read after the second application has ended. clear emptied the store, and the save on exit
  // wrote only "last".
  std::ifstream in2(data / "settings.json");
  EXPECT_EQ(json::parse(in2), json({{"last", "on exit"}}));
}

// Keeps opening a FIFO for writing, after `delay`, until it ends: a reader
// stuck on it then gets its end of file, so a test of code that waits on the
// FIFO fails instead of hanging.
struct FifoRelease {
  // A jthread requests stop and joins when it is destroyed, so the release loop ends together with
  // the test's scope.
  std::jthread thread;
  FifoRelease(fs::path fifo, std::chrono::milliseconds delay)
      : thread([fifo = std::move(fifo), delay](std::stop_token stop) {
          // The mutex and condition variable serve only as a sleep that a stop request can cut
          // short. The predicate is never true, so each wait_for returns on timeout or on a stop
          // request.
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lock(m);
          cv.wait_for(lock, stop, delay, [] { return false; });
          while (!stop.stop_requested()) {
            // O_NONBLOCK keeps this open from waiting for a reader. When no one is reading, the
            // open fails and the loop tries again. When a reader is blocked in its own open, this
            // open releases it, and the close at once gives that reader end of file.
            int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            cv.wait_for(lock, stop, std::chrono::milliseconds(20), [] { return false; });
          }
        }) {}
};

// On Linux, /proc/self/task holds one entry for each thread of the process, so counting the
// entries counts the threads.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The page's test commands: "threads" makes std::thread creation off the
// event loop fail or work again, "thread_count" counts the process's threads
// and "ping" answers from a worker task, as the application's own commands do.
bool test_commands(App& app, CommandCall& call) {
  if (call.name == "threads") {
    // A missing "fail" argument counts as false, which makes thread creation work again.
    thread_failure::set(call.args.value("fail", false) ? thread_failure::Mode::OffTheMainThread
                                                       : thread_failure::Mode::Off);
    call.reply->resolve(nullptr);
    return true;
  }
  if (call.name == "thread_count") {
    call.reply->resolve(thread_count());
    return true;
  }
  if (call.name == "ping") {
    // The reply handle is captured into the task, so the task can answer after `call` is gone. A
    // "pong" therefore shows that a worker was free to run.
    app.spawn([reply = call.reply](std::stop_token) { reply->resolve("pong"); });
    return true;
  }
  // Returning false leaves any other command to the rest of the application's handlers.
  return false;
}

// A store that saves itself needs a thread to do so. When none can be made
// the load is an error the page can read, not the end of the process; and
// all stores share one such thread, so loading many costs no thread each.
TEST(StorePlugin, StoresShareOneSaverAndAThreadFailureIsAnError) {
  TempHome home;
  fs::path data = home.path / "data";
  // This is called before the Harness is built or run.
  thread_failure::learn();
  // The first load happens while thread creation fails, and it must fail. The same load must then
  // work once threads work again. The script then opens 63 more auto-saving stores for 64 in all,
  // asks for one store past that count, and asks once more after closing one store.
  std::string body = R"JS(
    const S = (c, a) => K.invoke("plugin:store|" + c, a);
    await K.invoke("threads", {fail: true});
    const failed = await settle(S("load", {path: "first.json", options: {autoSave: 10}}));
    await K.invoke("threads", {fail: false});
    const first = await S("load", {path: "first.json", options: {autoSave: 10}});
    await S("set", {rid: first, key: "a", value: 1});
    const before = await K.invoke("thread_count");
    const rids = [first];
    for (let i = 1; i < 64; i++) rids.push(await S("load", {path: "s" + i + ".json", options: {autoSave: 10}}));
    for (const rid of rids) await S("set", {rid, key: "k", value: rid});
    const after = await K.invoke("thread_count");
    const oneTooMany = await settle(S("load", {path: "s64.json"}));
    await K.invoke("plugin:resources|close", {rid: rids[63]});
    const afterClose = await settle(S("load", {path: "s64.json"}));
    await sleep(500);
    return {failed, before, after, oneTooMany, afterClose};
  )JS";
  Harness h;
  h.builder.plugin(plugins::store(data));
  h.handler = test_commands;
  auto out = h.run(page_context(test_page(body), real_authority()));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  // rfind with position 0 matches only at the start, so this checks the prefix. The system's
  // reason for the failure follows the prefix.
  EXPECT_EQ(r["failed"]["err"].get<std::string>().rfind(
                "cannot load store first.json: the thread that saves stores could not start: ", 0),
            0u)
      << r.dump();
  // The margin of 16 leaves room for threads the engine starts by itself. One saver thread per
  // store would add about 64.
  EXPECT_LT(r["after"].get<int>() - r["before"].get<int>(), 16) << "threads grew with the stores";
  // With 64 stores open the load is refused. Closing rids[63] frees a place, so the next attempt
  // succeeds.
  EXPECT_EQ(r["oneTooMany"]["err"], "cannot load store s64.json: 64 stores are open, the most at once");
  EXPECT_TRUE(r["afterClose"].contains("ok")) << r.dump();
  // Every store saved itself through the shared thread.
  for (int i = 1; i < 64; ++i) {
    std::ifstream in(data / ("s" + std::to_string(i) + ".json"));
    ASSERT_TRUE(in) << i;
    EXPECT_TRUE(json::parse(in).contains("k")) << i;
  }
}

// Numbers and sizes from the page are checked before they are used: an
// auto-save pause beyond what a timer can hold, a store file or a store
// content past the limit (1 MiB in the application, 64 KiB here so that the
// test stays quick), a FIFO where a store file should be.
TEST(StorePlugin, RefusesWhatItCannotHold) {
  TempHome home;
  fs::path data = home.path / "data";
  fs::create_directories(data);
  // 64 << 10 is 65536 bytes, the store limit passed to the plugin.
  const std::size_t limit = 64u << 10;
  std::ofstream(data / "big.json").close();
  // resize_file makes big.json exactly one byte past the limit, with no content to write.
  fs::resize_file(data / "big.json", limit + 1);
  // A store 1000 bytes short of the limit.
  std::ofstream(data / "full.json") << json({{"big", std::string(limit - 1000, 'x')}}).dump();
  // The FIFO takes the place of a store file. Opening it for reading would wait for a writer.
  ASSERT_EQ(::mkfifo((data / "fifo.json").c_str(), 0600), 0);
  // After 25 s any read still stuck on the FIFO gets end of file, so the test fails rather than
  // hangs.
  FifoRelease release(data / "fifo.json", std::chrono::seconds(25));
  std::string body = R"JS(
    const S = (c, a) => K.invoke("plugin:store|" + c, a);
    const huge = await settle(S("load", {path: "huge.json", options: {autoSave: 9e15}}));
    if (huge.ok) await S("set", {rid: huge.ok, key: "x", value: 1});
    const over = await settle(S("load", {path: "over.json", options: {autoSave: 2147483648}}));
    const most = await settle(S("load", {path: "most.json", options: {autoSave: 2147483647}}));
    if (most.ok) await S("set", {rid: most.ok, key: "x", value: 1});
    const big = await settle(S("load", {path: "big.json"}));
    const fifo = await settle(S("load", {path: "fifo.json"}));
    const rid = await S("load", {path: "full.json", options: {autoSave: false}});
    const tooMuch = await settle(S("set", {rid, key: "more", value: "y".repeat(2000)}));
    const fits = await settle(S("set", {rid, key: "less", value: "y".repeat(10)}));
    const keys = await S("keys", {rid});
    const saved = await settle(S("save", {rid}));
    await K.invoke("plugin:resources|close", {rid});
    const reloaded = await settle(S("load", {path: "full.json"}));
    const reloadedKeys = reloaded.ok ? await S("keys", {rid: reloaded.ok}) : null;
    return {huge, over, most, big, fifo, tooMuch, fits, keys, saved, reloadedKeys};
  )JS";
  Harness h;
  h.builder.plugin(plugins::store(data, limit));
  auto out = h.run(page_context(test_page(body), real_authority()));
  // The report is cut to 2000 characters, because full.json's nearly 64 KiB value would otherwise
  // flood the failure message.
  ASSERT_EQ(out.exit_code, 0) << out.report.dump().substr(0, 2000);
  const json& r = out.report["result"];
  const std::string range =
      "invalid args `autoSave` for command `load`: expected a boolean or a number of milliseconds up to 2147483647";
  EXPECT_EQ(r["huge"]["err"], range) << r.dump().substr(0, 2000);
  EXPECT_EQ(r["over"]["err"], range);
  EXPECT_TRUE(r["most"].contains("ok"));
  EXPECT_EQ(r["big"]["err"], "failed to read store big.json: the file is larger than 64 KiB, the most a store holds");
  // A FIFO is refused as not a regular file, rather than read.
  EXPECT_EQ(r["fifo"]["err"], "failed to read store fifo.json: not a regular file");
  EXPECT_EQ(r["tooMuch"]["err"], "store full.json would grow past 64 KiB, the most a store holds: `more` was not set");
  EXPECT_TRUE(r["fits"].contains("ok")) << r["fits"].dump();
  // "more" was refused and left no trace, so only the original key and "less" remain.
  EXPECT_EQ(r["keys"], json({"big", "less"}));
  EXPECT_TRUE(r["saved"].contains("ok")) << r["saved"].dump();
  // What a store saved, it loads again.
  EXPECT_LE(fs::file_size(data / "full.json"), limit);
  EXPECT_EQ(r["reloadedKeys"], json({"big", "less"})) << r["reloaded"].dump();
}

// Builds a ~/.korvel tree with plain, badly encoded, NUL-filled and control-filled files and a
// symlink that leads out. It then checks that reads inside the tree work, that every path outside
// it is refused, and that every writing or byte-reading command is refused by the ACL.
TEST(FsPlugin, ReadsInsideTheProductHomeAndRefusesEverythingElse) {
  TempHome home;
  fs::path k = home.path / ".korvel";
  fs::create_directories(k / "runtime");
  std::ofstream(k / "runtime" / "openclaw.port") << "18789";
  // 0xFF on its own is not valid UTF-8. The expectation at 528 shows it replaced by U+FFFD (EF BF
  // BD).
  std::ofstream(k / "bad-utf8.txt") << "ok\xff";
  // One MiB of NULs must come back whole, all 1048576 characters of it.
  const std::size_t nuls = std::size_t{1} << 20;  // as many as a read returns
  std::ofstream(k / "runtime" / "nuls.txt", std::ios::binary) << std::string(nuls, '\0');
  // The explicit length of 10 keeps the embedded NUL in the string. NUL, the control characters
  // and the valid é pass through unchanged, and only the trailing 0xFF grows into the 3-byte
  // U+FFFD, so 12 bytes are expected.
  std::ofstream(k / "runtime" / "controls.txt", std::ios::binary) << std::string("a\0b\x01\x1f\n\t\xC3\xA9\xff", 10);
  std::ofstream(home.path / "secret.txt") << "secret";
  // The link lies inside ~/.korvel but points to a file outside it. Reading through the link must
  // be refused.
  fs::create_symlink(home.path / "secret.txt", k / "sneaky");
  std::string hp = home.path.string();
  std::string body = R"JS(
    const F = (c, a) => settle(K.invoke("plugin:fs|" + c, a));
    const H = ")JS" + hp + R"JS(";
    const dir = await F("read_dir", {path: H + "/.korvel"});
    if (dir.ok) dir.ok.sort((a, b) => a.name.localeCompare(b.name));
    const nuls = await F("read_text_file", {path: H + "/.korvel/runtime/nuls.txt"});
    return {
      nuls: typeof nuls.ok === "string" ? {length: nuls.ok.length, allNul: /^\0*$/.test(nuls.ok)} : nuls,
      controls: await F("read_text_file", {path: H + "/.korvel/runtime/controls.txt"}),
      read: await F("read_text_file", {path: H + "/.korvel/runtime/openclaw.port"}),
      lossy: await F("read_text_file", {path: H + "/.korvel/bad-utf8.txt"}),
      viaBase: await F("read_text_file", {path: ".korvel/runtime/openclaw.port", options: {baseDir: 21}}),
      exists: await F("exists", {path: H + "/.korvel/runtime/openclaw.port"}),
      notThere: await F("exists", {path: H + "/.korvel/none"}),
      stat: await F("stat", {path: H + "/.korvel/runtime/openclaw.port"}),
      dir,
      elsewhere: await F("read_text_file", {path: H + "/secret.txt"}),
      dotdot: await F("read_text_file", {path: H + "/.korvel/../secret.txt"}),
      link: await F("read_text_file", {path: H + "/.korvel/sneaky"}),
      system: await F("exists", {path: "/etc/passwd"}),
      relative: await F("exists", {path: "secret.txt"}),
      write: await F("write_text_file", {path: H + "/.korvel/x", data: "y"}),
      readBytes: await F("read_file", {path: H + "/.korvel/runtime/openclaw.port"}),
      mkdir: await F("mkdir", {path: H + "/.korvel/new"}),
      remove: await F("remove", {path: H + "/.korvel/runtime/openclaw.port"}),
    };
  )JS";
  Harness h;
  h.builder.plugin(plugins::fs());
  auto out = h.run(page_context(test_page(body), real_authority()));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  EXPECT_EQ(r["read"]["ok"], "18789");
  EXPECT_EQ(r["lossy"]["ok"], "ok\xEF\xBF\xBD");
  EXPECT_EQ(r["nuls"], json({{"length", nuls}, {"allNul", true}}));
  EXPECT_EQ(r["controls"]["ok"], std::string("a\0b\x01\x1f\n\t\xC3\xA9\xEF\xBF\xBD", 12));
  EXPECT_EQ(r["viaBase"]["ok"], "18789");
  EXPECT_EQ(r["exists"]["ok"], true);
  EXPECT_EQ(r["notThere"]["ok"], false);
  EXPECT_EQ(r["stat"]["ok"]["isFile"], true);
  // The size of 5 is the length of "18789".
  EXPECT_EQ(r["stat"]["ok"]["size"], 5);
  // A listing does not look past a link that leads out of the scope.
  EXPECT_EQ(r["dir"]["ok"], json::parse(R"([
    {"name":"bad-utf8.txt","isDirectory":false,"isFile":true,"isSymlink":false},
    {"name":"runtime","isDirectory":true,"isFile":false,"isSymlink":false},
    {"name":"sneaky","isDirectory":false,"isFile":false,"isSymlink":true}])"));
  // Each refusal repeats the path as the page gave it, without resolving it.
  EXPECT_EQ(r["elsewhere"]["err"], "forbidden path: " + hp + "/secret.txt");
  EXPECT_EQ(r["dotdot"]["err"], "forbidden path: " + hp + "/.korvel/../secret.txt");
  EXPECT_EQ(r["link"]["err"], "forbidden path: " + hp + "/.korvel/sneaky");
  EXPECT_EQ(r["system"]["err"], "forbidden path: /etc/passwd");
  EXPECT_EQ(r["relative"]["err"], "forbidden path: secret.txt");
  // The result keys differ from the command names for two of the four commands, so they are mapped
  // here. Every one of these commands must fail at the ACL, before it touches the file system.
  for (const char* c : {"write_text_file", "read_file", "mkdir", "remove"}) {
    std::string key = std::string(c) == "write_text_file" ? "write"
                      : std::string(c) == "read_file"     ? "readBytes"
                                                          : c;
    EXPECT_EQ(r[key]["err"], std::string("Command plugin:fs|") + c + " not allowed by ACL");
  }
  // The refused write left no file behind.
  EXPECT_FALSE(fs::exists(k / "x"));
}

// A FIFO under the product home is refused at once: reads of it never hold
// a worker, so the application's other commands keep answering, and the
// application ends without waiting on any of them.
TEST(FsPlugin, AFifoInTheProductHomeHoldsNoWorker) {
  TempHome home;
  fs::path k = home.path / ".korvel";
  fs::create_directories(k);
  ASSERT_EQ(::mkfifo((k / "jam").c_str(), 0600), 0);
  // After 25 s any read that did block on the FIFO is released, so a failure shows up instead of a
  // hang.
  FifoRelease release(k / "jam", std::chrono::seconds(25));
  std::string body = R"JS(
    const reads = [];
    for (let i = 0; i < 70; i++)
      reads.push(settle(K.invoke("plugin:fs|read_text_file", {path: ")JS" + (k / "jam").string() + R"JS("})));
    const ping = await Promise.race([K.invoke("ping"), sleep(5000).then(() => "no answer within 5 s")]);
    const all = await Promise.race([Promise.all(reads), sleep(5000).then(() => null)]);
    return {ping, errors: all && [...new Set(all.map(r => r.err || "read: " + r.ok))]};
  )JS";
  Harness h;
  h.builder.plugin(plugins::fs());
  h.handler = test_commands;
  auto out = h.run(page_context(test_page(body), real_authority()));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  // "ping" is answered by a worker task. A "pong" within 5 s while 70 FIFO reads are pending shows
  // that the reads hold no worker.
  EXPECT_EQ(r["ping"], "pong");
  // Every one of the 70 reads fails with the same message, so the set of distinct errors holds one
  // entry.
  EXPECT_EQ(r["errors"], json({"failed to open file at path: " + (k / "jam").string() +
                               " with error: not a regular file"}));
}

// Covers the opener's URL rules, the deep-link arguments, the path and app commands and the image
// resources. It also checks commands of plugins that were not added to this harness.
TEST(OtherPlugins, OpenerDeepLinkPathAppAndAbsentFacilities) {
  TempHome home;
  std::vector<std::string> opened;
  std::mutex m;
  Harness h;
  // Among these arguments, only the one in the configured korvel-site scheme is reported by
  // get_current. The program path, the flag and the URL in another scheme are left out.
  h.builder.args({"/usr/bin/korvel-site", "korvel-site://handoff?ticket=abc", "--verbose", "other://x"});
  h.builder.plugin(plugins::opener([&](const std::string& url) -> Result<void> {
    // The mutex guards `opened`, which the callback appends to and the test reads after the run.
    std::lock_guard lock(m);
    opened.push_back(url);
    return {};
  }));
  h.builder.plugin(plugins::deep_link());
  std::string body = R"JS(
    const I = (c, a) => settle(K.invoke(c, a));
    return {
      web: await I("plugin:shell|open", {path: "https://example.com/docs"}),
      mail: await I("plugin:shell|open", {path: "mailto:help@example.com"}),
      file: await I("plugin:shell|open", {path: "file:///etc/passwd"}),
      program: await I("plugin:shell|open", {path: "/usr/bin/xterm"}),
      withProgram: await I("plugin:shell|open", {path: "https://example.com", with: "firefox"}),
      execute: await I("plugin:shell|execute", {program: "sh"}),
      current: await I("plugin:deep-link|get_current"),
      basename: await I("plugin:path|basename", {path: "/a/b/c.tar.gz", ext: ".gz"}),
      dirname: await I("plugin:path|dirname", {path: "/a/b/c"}),
      extname: await I("plugin:path|extname", {path: "/a/b/c.json"}),
      noExt: await I("plugin:path|extname", {path: "/a/b/c"}),
      join: await I("plugin:path|join", {paths: ["/a", "b/../c", "d"]}),
      normalize: await I("plugin:path|normalize", {path: "/a//b/./c/.."}),
      resolve: await I("plugin:path|resolve", {paths: ["/x", "y", "../z"]}),
      isAbsolute: await I("plugin:path|is_absolute", {path: "rel"}),
      home: await I("plugin:path|resolve_directory", {directory: 21, path: ".korvel"}),
      appData: await I("plugin:path|resolve_directory", {directory: 14}),
      badDir: await I("plugin:path|resolve_directory", {directory: 99}),
      name: await I("plugin:app|name"),
      version: await I("plugin:app|version"),
      identifier: await I("plugin:app|identifier"),
      shellVersion: await I("plugin:app|shell_version"),
      bundleType: await I("plugin:app|bundle_type"),
      tray: await I("plugin:tray|new", {}),
      menu: await I("plugin:menu|new", {}),
      image: await (async () => {
        const rid = await K.invoke("plugin:image|new", {rgba: [1, 2, 3, 4, 5, 6, 7, 8], width: 2, height: 1});
        const png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
        const bytes = Array.from(atob(png), c => c.charCodeAt(0));
        const decoded = await K.invoke("plugin:image|from_bytes", {bytes});
        return {
          size: await K.invoke("plugin:image|size", {rid}),
          rgba: await K.invoke("plugin:image|rgba", {rid}),
          decodedSize: await K.invoke("plugin:image|size", {rid: decoded}),
          decodedLength: (await K.invoke("plugin:image|rgba", {rid: decoded})).length,
          wrongSize: await settle(K.invoke("plugin:image|new", {rgba: [1, 2, 3], width: 1, height: 1})),
          notImage: await settle(K.invoke("plugin:image|from_bytes", {bytes: [1, 2, 3]})),
        };
      })(),
      dialogAbsent: await I("plugin:dialog|message", {message: "x"}),
    };
  )JS";
  Context ctx = page_context(test_page(body), real_authority());
  // This setting names the scheme that deep-link accepts from the command line.
  ctx.plugin_settings["deep-link"] = json::parse(R"({"desktop":{"schemes":["korvel-site"]}})");
  auto out = h.run(std::move(ctx));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  EXPECT_EQ(r["web"]["ok"], nullptr);
  EXPECT_EQ(r["mail"]["ok"], nullptr);
  // Only the http(s) and mailto URLs reached the opener. The refused requests never called it.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/docs", "mailto:help@example.com"}));
  EXPECT_EQ(r["file"]["err"],
            "opening `file:///etc/passwd` is not allowed: only http, https and mailto URLs can be opened");
  EXPECT_EQ(r["program"]["err"],
            "opening `/usr/bin/xterm` is not allowed: only http, https and mailto URLs can be opened");
  EXPECT_EQ(r["withProgram"]["err"], "opening with a chosen program is not allowed");
  EXPECT_EQ(r["execute"]["err"], "Command plugin:shell|execute not allowed by ACL");
  EXPECT_EQ(r["current"]["ok"], json({"korvel-site://handoff?ticket=abc"}));
  // The ".gz" given as ext is stripped, which leaves "c.tar".
  EXPECT_EQ(r["basename"]["ok"], "c.tar");
  EXPECT_EQ(r["dirname"]["ok"], "/a/b");
  EXPECT_EQ(r["extname"]["ok"], "json");
  EXPECT_EQ(r["noExt"]["err"], "Couldn't get the extension of the file");
  // "b/../c" collapses while the paths are joined: /a + c + d gives /a/c/d.
  EXPECT_EQ(r["join"]["ok"], "/a/c/d");
  // "c/.." removes c but keeps the trailing slash, which gives "/a/b/".
  EXPECT_EQ(r["normalize"]["ok"], "/a/b/");
  // Resolving goes from /x through y and then back up: /x/y/../z gives /x/z.
  EXPECT_EQ(r["resolve"]["ok"], "/x/z");
  EXPECT_EQ(r["isAbsolute"]["ok"], false);
  EXPECT_EQ(r["home"]["ok"], (home.path / ".korvel").string());
  // This follows HOME because TempHome unset XDG_DATA_HOME.
  EXPECT_EQ(r["appData"]["ok"], (home.path / ".local/share/test.korvel.shell").string());
  EXPECT_EQ(r["badDir"]["err"], "unknown base directory 99");
  EXPECT_EQ(r["name"]["ok"], "Shell Test");
  EXPECT_EQ(r["version"]["ok"], "0.0.1");
  EXPECT_EQ(r["identifier"]["ok"], "test.korvel.shell");
  EXPECT_EQ(r["shellVersion"]["ok"], "1.0.0");
  EXPECT_EQ(r["bundleType"]["ok"], nullptr);
  // No tray plugin was added, so the command is unknown. Menus answer at 673, so that plugin is
  // present.
  EXPECT_EQ(r["tray"]["err"], "command plugin:tray|new not found");
  // Menus exist; this call only lacks its arguments.
  EXPECT_EQ(r["menu"]["err"], "invalid args `kind` for command `new`: command new missing required key kind");
  // A 2x1 RGBA image takes 2 × 1 × 4 = 8 bytes. The bytes come back in the order given.
  EXPECT_EQ(r["image"]["size"], json({{"width", 2}, {"height", 1}})) << r["image"].dump();
  EXPECT_EQ(r["image"]["rgba"], json({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(r["image"]["decodedSize"], json({{"width", 1}, {"height", 1}}));
  // The decoded image is 1x1, so its RGBA data is 4 bytes.
  EXPECT_EQ(r["image"]["decodedLength"], 4);
  // Three bytes cannot fill 1 × 1 × 4 = 4, so the image is refused.
  EXPECT_EQ(r["image"]["wrongSize"]["err"], "image data of 3 bytes does not fit 1x1 RGBA pixels");
  EXPECT_TRUE(r["image"]["notImage"]["err"].get<std::string>().starts_with("could not decode image: "));
  // The dialog plugin is not added in this test, unlike the dialog tests.
  EXPECT_EQ(r["dialogAbsent"]["err"], "command plugin:dialog|message not found");
}

// Finds the open dialog and answers it as a user would.
void answer_dialog(const std::function<void(GtkDialog*)>& act) {
  // The toplevel list is a new list whose windows are not referenced by it, so only the list
  // itself is freed at 692.
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    // Only the first visible dialog is answered, so each call answers one dialog.
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      act(GTK_DIALOG(l->data));
      break;
    }
  }
  g_list_free(all);
}

// Picks `file` in an open file chooser and presses its accept button. The
// chooser selects a file only once its folder has loaded, and until then it
// turns the accept press down and stays open; a user presses again, and so
// does this, every 100 ms until a press is taken.
void pick_file(GtkDialog* chooser, const std::string& file) {
  struct Pick {
    GtkDialog* chooser;
    std::string file;
  };
  // The extra reference keeps the chooser alive while the timeout may still press it. `done` drops
  // that reference.
  g_object_ref(chooser);
  auto press = [](gpointer data) -> gboolean {
    auto* pick = static_cast<Pick*>(data);
    // Once the chooser is hidden, an earlier press was taken and there is nothing left to do.
    if (!gtk_widget_get_visible(GTK_WIDGET(pick->chooser))) return G_SOURCE_REMOVE;
    gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(pick->chooser), pick->file.c_str());
    gtk_dialog_response(pick->chooser, GTK_RESPONSE_ACCEPT);
    // An accepted chooser is hidden at once; it may be shown again for the
    // page's next call, which is not this press's to answer.
    return gtk_widget_get_visible(GTK_WIDGET(pick->chooser)) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  };
  // `done` is the timeout's destroy notify and runs once, when the source is removed. It is also
  // called directly when the first press is taken.
  auto done = [](gpointer data) {
    auto* pick = static_cast<Pick*>(data);
    g_object_unref(pick->chooser);
    delete pick;
  };
  auto* pick = new Pick{chooser, file};
  // The first press is tried at once. If it is taken, no timeout is needed and the Pick is freed
  // here.
  if (press(pick) == G_SOURCE_REMOVE) return done(pick);
  g_timeout_add_full(G_PRIORITY_DEFAULT, 100, press, pick, done);
}

// A harness with the dialog commands whose page command "answer" {what}
// lets `act` answer what is open as a user would; its value is the reply.
void answer_dialogs_with(Harness& h, std::function<json(const std::string& what)> act) {
  // The limit applies to the whole run of the page.
  h.limit = std::chrono::seconds(90);  // the file chooser is slow to start on a loaded machine
  h.builder.plugin(plugins::dialog());
  // "answer" resolves with whatever `act` returns, so a test can hand back what it saw of the
  // dialogs.
  h.handler = [act = std::move(act)](App&, CommandCall& call) {
    if (call.name != "answer") return false;
    call.reply->resolve(act(call.args.value("what", "")));
    return true;
  };
}

// Answers a message box with Yes, picks a file in an open chooser and cancels a save chooser, then
// checks the value each call returns.
TEST(DialogPlugin, MessageOpenAndSaveAnswerWithTheUsersChoice) {
  TempHome home;
  fs::path chosen = home.path / "picked.txt";
  std::ofstream(chosen) << "x";
  Harness h;
  // Each page "answer" acts on the one dialog that is visible at that moment, as chosen by `what`.
  answer_dialogs_with(h, [&](const std::string& what) {
    answer_dialog([&](GtkDialog* d) {
      if (what == "yes") gtk_dialog_response(d, GTK_RESPONSE_YES);
      if (what == "pick") pick_file(d, chosen.string());
      if (what == "cancel") gtk_dialog_response(d, GTK_RESPONSE_CANCEL);
    });
    return json(nullptr);
  });
  // `answered` waits 300 ms so that the dialog is showing before "answer" looks for it, then
  // settles the dialog's own promise.
  std::string body = R"JS(
    const answered = async (p, what) => { await sleep(300); await K.invoke("answer", {what}); return settle(p); };
    const ask = answered(K.invoke("plugin:dialog|message", {message: "Proceed?", title: "Q", kind: "warning", buttons: "YesNo"}), "yes");
    const msg = await ask;
    const open = await answered(K.invoke("plugin:dialog|open", {options: {defaultPath: ")JS" + home.path.string() +
                     R"JS("}}), "pick");
    const save = await answered(K.invoke("plugin:dialog|save", {options: {}}), "cancel");
    const noMessage = await settle(K.invoke("plugin:dialog|message", {}));
    return {msg, open, save, noMessage};
  )JS";
  auto out = h.run(page_context(test_page(body), real_authority()));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  // A YesNo message answered with GTK_RESPONSE_YES reports the button's name, "Yes".
  EXPECT_EQ(r["msg"]["ok"], "Yes");
  EXPECT_EQ(r["open"]["ok"], chosen.string());
  // A cancelled save resolves to null, not to an error.
  EXPECT_EQ(r["save"]["ok"], nullptr);
  // A message call without its "message" argument is rejected.
  EXPECT_TRUE(r["noMessage"].contains("err"));
}

// What an open chooser shows, as the page's call set it.
json chooser_state(GtkDialog* d) {
  auto* chooser = GTK_FILE_CHOOSER(d);
  json filters = json::array();
  // The filter list is new, but the filters in it are not owned by it, so only the list is freed.
  GSList* list = gtk_file_chooser_list_filters(chooser);
  for (GSList* f = list; f != nullptr; f = f->next) filters.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
  g_slist_free(list);
  // A chooser may lack an accept button. In that case "accept" is reported as "".
  GtkWidget* accept = gtk_dialog_get_widget_for_response(d, GTK_RESPONSE_ACCEPT);
  json state = {{"title", gtk_window_get_title(GTK_WINDOW(d))},
                {"action", gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE ? "save"
                           : gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                               ? "folder"
                               : "open"},
                {"multiple", gtk_file_chooser_get_select_multiple(chooser) != FALSE},
                {"filters", filters},
                {"accept", accept == nullptr ? "" : gtk_button_get_label(GTK_BUTTON(accept))},
                {"modalFor", gtk_window_get_transient_for(GTK_WINDOW(d)) != nullptr}};
  if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
    // The current name comes back newly allocated, so it is freed with g_free. A null name becomes
    // "".
    gchar* name = gtk_file_chooser_get_current_name(chooser);
    state["name"] = name == nullptr ? "" : name;
    g_free(name);
  }
  return state;
}

// Each call's chooser shows that call's options and nothing of the calls
// before it, and a call made while a chooser is open gets one of its own.
TEST(DialogPlugin, EachFileChooserShowsOnlyItsOwnCallsOptions) {
  // Each step opens one or two choosers and records what every visible chooser shows before acting
  // on it. Later choosers are then compared with what earlier calls set or typed.
  TempHome home;
  fs::path first = home.path / "first.txt";
  fs::path second = home.path / "second.txt";
  std::ofstream(first) << "1";
  std::ofstream(second) << "2";
  Harness h;
  // Every visible chooser is recorded and then answered. When two calls are open at once, both
  // appear in one answer.
  answer_dialogs_with(h, [&](const std::string& what) {
    json seen = json::array();
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next) {
      if (!GTK_IS_FILE_CHOOSER(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
      auto* d = GTK_DIALOG(l->data);
      seen.push_back(chooser_state(d));
      // "type" enters a name and then cancels, so the next save call shows whether that name
      // carried over.
      if (what == "type") gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), "typed-before.txt");
      if (what == "pick") gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(d), second.c_str());
      if (what == "cancel" || what == "type" || what == "pick") gtk_dialog_response(d, GTK_RESPONSE_CANCEL);
      // "pick first" accepts `first` through pick_file. The other answers cancel.
      if (what == "pick first") pick_file(d, first.string());
    }
    g_list_free(all);
    return seen;
  });
  std::string body = R"JS(
    const look = async (what) => { await sleep(300); return (await settle(K.invoke("answer", {what}))).ok; };
    const O = (options) => K.invoke("plugin:dialog|open", {options});
    const S = (options) => K.invoke("plugin:dialog|save", {options});
    const steps = {};
    let p = O({title: "Pick several", multiple: true, filters: [{name: "Text", extensions: ["txt"]}, {name: "All", extensions: ["*"]}]});
    steps.several = await look("pick");
    steps.severalAnswer = await settle(p);
    p = S({title: "Save it"});
    steps.save = await look("type");
    steps.saveAnswer = await settle(p);
    p = S({});
    steps.saveAgain = await look("cancel");
    steps.saveAgainAnswer = await settle(p);
    const a = O({title: "A"}), b = O({title: "B", directory: true});
    steps.both = await look("cancel");
    steps.bothAnswers = [await settle(a), await settle(b)];
    p = O({defaultPath: ")JS" + home.path.string() + R"JS("});
    steps.plain = await look("pick first");
    steps.plainAnswer = await settle(p);
    return steps;
  )JS";
  auto out = h.run(page_context(test_page(body), real_authority()));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  ASSERT_EQ(r["several"].size(), 1u) << r.dump();
  EXPECT_EQ(r["several"][0]["title"], "Pick several");
  EXPECT_EQ(r["several"][0]["multiple"], true);
  EXPECT_EQ(r["several"][0]["filters"], json::array({"Text", "All"}));
  EXPECT_EQ(r["several"][0]["accept"], "_Open");
  EXPECT_EQ(r["several"][0]["modalFor"], true);
  // The chooser was cancelled even with a file selected, so the call resolves to null.
  EXPECT_EQ(r["severalAnswer"]["ok"], nullptr);  // cancelled with a file selected
  ASSERT_EQ(r["save"].size(), 1u) << r.dump();
  EXPECT_EQ(r["save"][0], json({{"title", "Save it"}, {"action", "save"}, {"multiple", false},
                                {"filters", json::array()}, {"accept", "_Save"}, {"modalFor", true}, {"name", ""}}));
  EXPECT_EQ(r["saveAnswer"]["ok"], nullptr);
  ASSERT_EQ(r["saveAgain"].size(), 1u) << r.dump();
  // A save call without a title shows the default title, not the "Save it" of the call before.
  EXPECT_EQ(r["saveAgain"][0]["title"], "Save File");
  EXPECT_EQ(r["saveAgain"][0]["name"], "");  // the name typed into the chooser before is gone
  // Two calls at once: two choosers, each with its own title and action.
  ASSERT_EQ(r["both"].size(), 2u) << r.dump();
  // A set is used because the order of toplevel windows is not fixed.
  std::set<std::string> titles{r["both"][0]["title"].get<std::string>(), r["both"][1]["title"].get<std::string>()};
  EXPECT_EQ(titles, (std::set<std::string>{"A", "B"}));
  // B was asked for with directory true, so its chooser selects folders. A opens files.
  for (const auto& seen : r["both"]) EXPECT_EQ(seen["action"], seen["title"] == "A" ? "open" : "folder");
  EXPECT_EQ(r["bothAnswers"], json::array({json{{"ok", nullptr}}, json{{"ok", nullptr}}}));
  ASSERT_EQ(r["plain"].size(), 1u) << r.dump();
  EXPECT_EQ(r["plain"][0]["multiple"], false);
  EXPECT_EQ(r["plain"][0]["filters"], json::array());
  // With no title given, the open chooser shows its default title, not the one from any earlier
  // call.
  EXPECT_EQ(r["plain"][0]["title"], "Open File");
  EXPECT_EQ(r["plainAnswer"]["ok"], first.string());
}

}  // namespace
}  // namespace korvel_shell_test
