/*
 * Runs pages in the GUI harness and checks what crosses the bridge between page script and shell.
 * Each test sets h.handler, which gets a CommandCall and returns true when it takes the call, and
 * a script body that calls K.invoke, K.listen and K.emit. h.run loads the body through
 * page_context with a ListAuthority, and the value the script returns comes back under
 * report["result"]. settle turns a promise into an object holding ok or err, which is what the
 * expectations read. A handler may answer inside the call or keep call.reply and answer later from
 * a task.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gui_harness.hpp"
#include "korvel/shell/bridge.hpp"

namespace korvel_shell_test {
namespace {

using nlohmann::json;

// Grants exactly these six commands: plugin commands not listed are refused by the ACL before any
// handler sees them, while plugin:tray|new is listed but taken by no handler, so it comes back as
// not found.
std::shared_ptr<ListAuthority> authority() {
  return std::make_shared<ListAuthority>(std::vector<std::string>{"plugin:event|listen", "plugin:event|unlisten",
                                                                  "plugin:event|emit", "plugin:event|emit_to",
                                                                  "plugin:tray|new", "plugin:window|inner_size"});
}

TEST(Bridge, RepliesProducedOffTheMainThreadReachThePagePromise) {
  Harness h;
  std::atomic<bool> answered_off_main{false};
  h.handler = [&](App& app, CommandCall& call) {
    // Returning false declines the call; the page then gets a not-found rejection, as the refusals
    // test shows.
    if (call.name != "echo_async") return false;
    // Move the whole call into a task, as the application does with its
    // long commands, and answer from there.
    app.spawn([&app, &answered_off_main, call = std::move(call)](std::stop_token) mutable {
      // The pause makes the reply come well after the handler has returned.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      answered_off_main = !app.on_main_thread();
      ReplyValue v;
      // args_text is the raw argument text; with no arguments it parses to an empty object, which
      // the noArgs check expects.
      v["echo"] = ReplyValue::parse(call.args_text);
      // Worked: n 41 answers 42, the five concurrent calls with 1..5 answer 2..6, and a call with
      // no n answers 0 + 1 = 1.
      v["n"] = call.args.value("n", 0) + 1;
      call.reply->resolve(v);
    });
    return true;
  };
  std::string body = R"JS(
    const a = await K.invoke("echo_async", {n: 41, text: "héllo \u2028 \"q\""});
    const many = await Promise.all([1, 2, 3, 4, 5].map(n => K.invoke("echo_async", {n})));
    const noArgs = await K.invoke("echo_async");
    return {a, many: many.map(m => m.n), noArgs};
  )JS";
  auto out = h.run(page_context(test_page(body), authority()));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  ASSERT_TRUE(out.report.contains("result")) << out.report.dump();
  const json& r = out.report["result"];
  EXPECT_EQ(r["a"]["n"], 42);
  EXPECT_EQ(r["a"]["echo"]["text"], "héllo \u2028 \"q\"");
  EXPECT_EQ(r["many"], json({2, 3, 4, 5, 6}));
  EXPECT_EQ(r["noArgs"]["n"], 1);
  EXPECT_EQ(r["noArgs"]["echo"], json::object());
  EXPECT_TRUE(answered_off_main);
}

TEST(Bridge, RefusalsReachThePageAsRejectedPromises) {
  Harness h;
  h.handler = [](App&, CommandCall& call) {
    // Taking the call and returning without an answer: the page still gets a rejection saying the
    // command ended without a reply, not a promise left pending.
    if (call.name == "drop_reply") return true;  // keeps the call and lets the reply go unanswered
    if (call.name == "fail_it") {
      call.reply->reject("it failed");
      return true;
    }
    if (call.name == "fail_on_a_name") {
      // As an error naming a file whose name is not UTF-8 reads.
      call.reply->reject("could not read /tmp/caf\xc3 \xff.txt");
      return true;
    }
    return false;
  };
  std::string body = R"JS(
    return {
      unknownApp: await settle(K.invoke("get_openclaw_statu")),
      notGranted: await settle(K.invoke("plugin:fs|write_text_file", {path: "/tmp/x", data: "y"})),
      grantedButAbsent: await settle(K.invoke("plugin:tray|new", {})),
      malformedPlugin: await settle(K.invoke("plugin:nobar", {})),
      failed: await settle(K.invoke("fail_it")),
      dropped: await settle(K.invoke("drop_reply")),
      badArgs: await settle(K.invoke("fail_it", [1, 2])),
      notUtf8: await settle(K.invoke("fail_on_a_name")),
    };
  )JS";
  auto out = h.run(page_context(test_page(body), authority()));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  // A command without the plugin: prefix is not held to the granted list; it reaches the handler,
  // which declines it, so the page reads not found rather than an ACL refusal.
  EXPECT_EQ(r["unknownApp"]["err"], "command get_openclaw_statu not found");
  EXPECT_EQ(r["notGranted"]["err"], "Command plugin:fs|write_text_file not allowed by ACL");
  EXPECT_EQ(r["grantedButAbsent"]["err"], "command plugin:tray|new not found");
  // A plugin name with no command part after it is refused by the ACL as well.
  EXPECT_EQ(r["malformedPlugin"]["err"], "Command plugin:nobar not allowed by ACL");
  EXPECT_EQ(r["failed"]["err"], "it failed");
  EXPECT_EQ(r["dropped"]["err"], "command drop_reply ended without a reply");
  // An array as arguments is refused before the handler runs, so the handler's own "it failed" is
  // not what comes back.
  EXPECT_EQ(r["badArgs"]["err"], "command fail_it: arguments must be an object");
  // Whatever is not UTF-8 in an error reaches the page replaced, not as an empty text.
  EXPECT_EQ(r["notUtf8"]["err"], "could not read /tmp/caf\uFFFD \uFFFD.txt") << r.dump();
}

TEST(Bridge, EventsReachListeningPagesFromAnyThread) {
  Harness h;
  h.handler = [](App& app, CommandCall& call) {
    if (call.name != "trigger") return false;
    // Resolving first lets the page's invoke return while the events are still on their way from
    // the task.
    call.reply->resolve(nullptr);
    app.spawn([&app](std::stop_token) {
      app.emit("test-event", ReplyValue{{"from", "app"}});
      // A window lookup made from the task's thread; its result is discarded.
      app.window("main")->label();
      app.emit_to("main", "test-event", ReplyValue{{"from", "emit_to"}});
      // No window has the label other, so this event reaches no page and must not appear in seen;
      // nobody listens for unheard either.
      app.emit_to("other", "test-event", ReplyValue{{"from", "nowhere"}});
      app.emit("unheard", ReplyValue{{"from", "nobody listens"}});
    });
    return true;
  };
  std::string body = R"JS(
    const seen = [];
    let done;
    const all = new Promise(r => done = r);
    const unlisten = await K.listen("test-event", e => { seen.push(e.payload.from); if (seen.length === 3) done(); });
    await K.emit("test-event", {from: "page"});
    await K.invoke("trigger");
    await Promise.race([all, sleep(10000)]);
    await unlisten();
    await K.emit("test-event", {from: "after unlisten"});
    await sleep(200);
    const badName = await settle(K.emit("bad name!", 1));
    return {seen, badName};
  )JS";
  auto out = h.run(page_context(test_page(body), authority()));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  // Exactly three, in this order: the page's own emit, then the task's emit and its emit_to main.
  // The emit after unlisten and the one to other must both be missing; the 200 ms sleep in the
  // script gives a wrongly delivered one time to show up.
  EXPECT_EQ(r["seen"], json({"page", "app", "emit_to"}));
  EXPECT_EQ(r["badName"]["err"],
            "invalid event name `bad name!`: only alphanumeric characters, `-`, `/`, `:` and `_` are allowed");
}

// The page's script hands the shell text, and the shell reads nothing else.
// The handler lives in the bridge's own script world: a script of the page
// that posts to it directly finds no handler, so nothing it builds, whatever
// its shape or size, is converted on the event loop.
TEST(Bridge, OnlyTextCrossesTheBridge) {
  Harness h;
  // A longer limit, for a script that builds a message text of several million characters.
  h.limit = std::chrono::seconds(90);
  std::atomic<int> pings{0};
  h.handler = [&](App&, CommandCall& call) {
    if (call.name != "ping") return false;
    // Counts calls that reached the handler; only the page's own ping may.
    ++pings;
    call.reply->resolve("pong");
    return true;
  };
  // post calls the message handler directly; in the page's world it is absent, so the call throws
  // TypeError and post records unreachable. The graph is 29 levels with two getters each, and
  // counted sends 200000 zeros, counted as 200000 units but written as about 400000 bytes of text.
  std::string body = R"JS(
    const post = (m) => {
      try {
        return settle(window.webkit.messageHandlers.korvel.postMessage(m));
      } catch (e) {
        return {unreachable: e instanceof TypeError};
      }
    };
    const wrong = "0".repeat(32);
    // Each level holds the one below twice: a few hundred bytes for the
    // engine, 2^29 leaves for anything that writes it out. The getters count
    // how often the page's script walks it.
    let reads = 0;
    let graph = {};
    for (let i = 0; i < 29; i++) {
      const below = graph;
      graph = {};
      for (const k of ["a", "b"]) Object.defineProperty(graph, k, {get() { reads++; return below; }, enumerable: true});
    }
    const shared = await settle(K.invoke("ping", {graph}));
    const postedGraph = await post({cmd: "ping", args: {graph}, token: wrong});
    const postedObject = await post({cmd: "ping", args: {}, token: wrong});
    const postedNumber = await post(7);
    const many = "{" + '"cmd":"ping","token":"' + wrong + '","args":{"a":[' + "{},".repeat(6000000) + '{}]}}';
    const manyWrongToken = await post(many);
    const notJson = await post("not json");
    // Counted low by the page's writer (one unit an element), written at
    // two: under the limit as counted, over it as text.
    const counted = await settle(K.invoke("ping", {a: new Array(200000).fill(0)}));
    const own = await settle(K.invoke("ping"));
    return {shared, reads, postedGraph, postedObject, postedNumber, manyWrongToken, notJson, counted, own,
            handlerInPageWorld: !!(window.webkit && window.webkit.messageHandlers &&
                                   window.webkit.messageHandlers.korvel)};
  )JS";
  auto out = h.run(page_context(test_page(body), authority()));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  ::testing::Test::RecordProperty("result", r.dump());
  // Both size errors quote the limit as decimal text.
  const std::string limit = std::to_string(bridge::kMaxMessageBytes);
  EXPECT_EQ(r["shared"]["err"], "command message is larger than the limit of " + limit + " bytes") << r.dump();
  // Written out only as far as the limit, not to its 2^29 leaves.
  EXPECT_LT(r["reads"].get<double>(), double(bridge::kMaxMessageBytes)) << r.dump();
  EXPECT_FALSE(r["handlerInPageWorld"].get<bool>()) << r.dump();
  // Every direct post, whether object, number, plain text or well-formed message text with a wrong
  // token, must end in the same TypeError.
  for (const char* posted : {"postedGraph", "postedObject", "postedNumber", "manyWrongToken", "notJson"}) {
    EXPECT_EQ(r[posted], json({{"unreachable", true}})) << posted << ": " << r.dump();
  }
  // value falls back to an empty text when counted succeeded, which then fails both checks; the
  // byte count between them is not pinned.
  const std::string counted = r["counted"].value("err", "");
  EXPECT_TRUE(counted.starts_with("command message of ") &&
              counted.ends_with(" bytes is larger than the limit of " + limit + " bytes"))
      << r.dump();
  EXPECT_EQ(r["own"]["ok"], "pong") << r.dump();
  // One ping: neither a posted message nor an oversized one reached the handler.
  EXPECT_EQ(pings.load(), 1);
}

// The bridge's world takes the first port offered, at document start, before
// any script of the page runs. A script of the page that later asks for the
// port, or offers one of its own and calls on it, reaches nothing.
TEST(Bridge, APageScriptCannotTakeOrOfferTheBridgesPort) {
  Harness h;
  std::atomic<int> pings{0};
  h.handler = [&](App&, CommandCall& call) {
    if (call.name != "ping") return false;
    ++pings;
    call.reply->resolve("pong");
    return true;
  };
  // The bridge's event names are spliced in from its constants, so the script uses exactly the
  // names the bridge listens for. The page asks for a port with the ready event and watches for an
  // offer, then offers a span of its own as port and sends a well-formed call on it.
  std::string body = std::string(R"JS(
    const names = {port: ")JS") + std::string(bridge::kPortOfferEvent) + R"JS(", ready: ")JS" +
                     std::string(bridge::kReadyEvent) + R"JS(", connected: ")JS" +
                     std::string(bridge::kConnectedEvent) + R"JS(", call: ")JS" + std::string(bridge::kCallEvent) +
                     R"JS(", reply: ")JS" + std::string(bridge::kReplyEvent) + R"JS("};
    let offered = null;
    const watch = (e) => { offered = e.relatedTarget; };
    document.addEventListener(names.port, watch, true);
    document.dispatchEvent(new Event(names.ready));
    document.removeEventListener(names.port, watch, true);
    const fake = document.createElement("span");
    const replies = [];
    let connected = false;
    fake.addEventListener(names.reply, (e) => replies.push(e.data));
    fake.addEventListener(names.connected, () => { connected = true; });
    document.dispatchEvent(new MouseEvent(names.port, {relatedTarget: fake}));
    const message = JSON.stringify({cmd: "ping", args: {}, token: "0".repeat(32)});
    fake.dispatchEvent(new CompositionEvent(names.call, {data: message, detail: 1}));
    await sleep(500);
    const own = await settle(K.invoke("ping"));
    return {offered: offered !== null, connected, replies, own};
  )JS";
  auto out = h.run(page_context(test_page(body), authority()));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  // No port was offered to the page's listener: the bridge's world had taken its port before this
  // script ran.
  EXPECT_FALSE(r["offered"].get<bool>()) << r.dump();
  EXPECT_FALSE(r["connected"].get<bool>()) << r.dump();
  // Within the 500 ms sleep nothing answered on the page's fake port.
  EXPECT_EQ(r["replies"], json::array()) << r.dump();
  EXPECT_EQ(r["own"]["ok"], "pong") << r.dump();
  // Only the page's own invoke reached the handler; the call sent on the fake port did not.
  EXPECT_EQ(pings.load(), 1);
}

// Replies travel as JSON text that the page's script reads: every value the
// shell can answer with arrives as the page would have written it.
TEST(Bridge, RepliesArriveAsTheValuesTheyWere) {
  Harness h;
  // Text that would end a script tag or a source line, a NUL, quotes and backslashes, non-ASCII
  // and astral characters, with a negative fraction and 1e300.
  const ReplyValue value = ReplyValue::parse(R"({"s":"</script> \u2028 \u0000 \"q\" \\ é 😀","n":[1,-2.5,1e300],)"
                                             R"("nested":{"t":true,"f":false,"z":null},"empty":[]})");
  h.handler = [&](App&, CommandCall& call) {
    if (call.name != "value") return false;
    call.reply->resolve(value);
    return true;
  };
  std::string body = R"JS(
    return {value: await K.invoke("value"), text: JSON.stringify(await K.invoke("value"))};
  )JS";
  auto out = h.run(page_context(test_page(body), authority()));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  // Compared as parsed values, so number formatting and key order do not count; text checks that
  // the value also survives JSON.stringify in the page.
  EXPECT_EQ(json::parse(r["value"].dump()), json::parse(value.dump())) << r.dump();
  EXPECT_EQ(json::parse(r["text"].get<std::string>()), json::parse(value.dump())) << r.dump();
}

// A string reply reads in the page as the very string it was, whatever it
// holds, and however the page's own code has changed the string methods.
TEST(Bridge, StringRepliesArriveAsTheStringsTheyWere) {
  // Every control character from 0x00 to 0x1f; 0x7f is added where the text is used.
  std::string controls;
  for (char c = 0; c < 0x20; ++c) controls += c;
  // Texts that look like JSON, quoted text or the word null must arrive as these strings, not be
  // read as values.
  const std::vector<std::string> sent = {
      "",
      "'",
      "'quoted' from the start",
      "null",
      "\"a JSON string\"",
      "[1, 2]",
      std::string(1000, '\0'),
      controls + "\x7f",
      "\u2028 \u2029 </script> \\ é 😀",
      "ok\xff",  // not UTF-8: the ill-formed byte reads as U+FFFD
  };
  Harness h;
  h.handler = [&](App&, CommandCall& call) {
    if (call.name != "text") return false;
    // at() throws on an index past the end instead of reading out of range.
    call.reply->resolve(sent.at(call.args["at"].get<std::size_t>()));
    return true;
  };
  std::string body = R"JS(
    const out = [];
    for (let at = 0; at < COUNT; at++) out.push(await K.invoke("text", {at}));
    const slice = String.prototype.slice;
    String.prototype.slice = () => "changed by the page";
    try {
      out.push(await K.invoke("text", {at: 2}));
    } finally {
      String.prototype.slice = slice;
    }
    return out;
  )JS";
  // Puts the count of sent into the script in place of COUNT, its only occurrence.
  body.replace(body.find("COUNT"), 5, std::to_string(sent.size()));
  auto out = h.run(page_context(test_page(body), authority()));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  // One reply per sent text, plus the one fetched while the page had replaced
  // String.prototype.slice.
  ASSERT_TRUE(r.is_array() && r.size() == sent.size() + 1) << out.report.dump();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const std::string expected = i + 1 == sent.size() ? "ok\uFFFD" : sent[i];
    EXPECT_EQ(r[i], expected) << i;
  }
  // The reply fetched while slice was replaced still equals sent[2], so reading it in the page
  // does not go through the page's slice.
  EXPECT_EQ(r[sent.size()], sent[2]);
}

}  // namespace
}  // namespace korvel_shell_test
