#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gui_harness.hpp"

namespace korvel_shell_test {
namespace {

using nlohmann::json;

std::shared_ptr<ListAuthority> authority() {
  return std::make_shared<ListAuthority>(std::vector<std::string>{"plugin:event|listen", "plugin:event|unlisten",
                                                                  "plugin:event|emit", "plugin:event|emit_to",
                                                                  "plugin:tray|new", "plugin:window|inner_size"});
}

TEST(Bridge, RepliesProducedOffTheMainThreadReachThePagePromise) {
  Harness h;
  std::atomic<bool> answered_off_main{false};
  h.handler = [&](App& app, CommandCall& call) {
    if (call.name != "echo_async") return false;
    // Move the whole call into a task, as the application does with its
    // long commands, and answer from there.
    app.spawn([&app, &answered_off_main, call = std::move(call)](std::stop_token) mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      answered_off_main = !app.on_main_thread();
      ReplyValue v;
      v["echo"] = ReplyValue::parse(call.args_text);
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
    if (call.name == "drop_reply") return true;  // keeps the call and lets the reply go unanswered
    if (call.name == "fail_it") {
      call.reply->reject("it failed");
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
    };
  )JS";
  auto out = h.run(page_context(test_page(body), authority()));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  EXPECT_EQ(r["unknownApp"]["err"], "command get_openclaw_statu not found");
  EXPECT_EQ(r["notGranted"]["err"], "Command plugin:fs|write_text_file not allowed by ACL");
  EXPECT_EQ(r["grantedButAbsent"]["err"], "command plugin:tray|new not found");
  EXPECT_EQ(r["malformedPlugin"]["err"], "Command plugin:nobar not allowed by ACL");
  EXPECT_EQ(r["failed"]["err"], "it failed");
  EXPECT_EQ(r["dropped"]["err"], "command drop_reply ended without a reply");
  EXPECT_EQ(r["badArgs"]["err"], "command fail_it: arguments must be an object");
}

TEST(Bridge, EventsReachListeningPagesFromAnyThread) {
  Harness h;
  h.handler = [](App& app, CommandCall& call) {
    if (call.name != "trigger") return false;
    call.reply->resolve(nullptr);
    app.spawn([&app](std::stop_token) {
      app.emit("test-event", ReplyValue{{"from", "app"}});
      app.window("main")->label();
      app.emit_to("main", "test-event", ReplyValue{{"from", "emit_to"}});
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
  EXPECT_EQ(r["seen"], json({"page", "app", "emit_to"}));
  EXPECT_EQ(r["badName"]["err"],
            "invalid event name `bad name!`: only alphanumeric characters, `-`, `/`, `:` and `_` are allowed");
}

}  // namespace
}  // namespace korvel_shell_test
