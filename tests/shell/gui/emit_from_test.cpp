/*
 * Checks emit_from against emit, for a listener in the shell and one in the page. A listener added
 * in h.setup records each event's source and payload, and a task started by the trigger command
 * sends one event with emit, one with emit_from main, and one with emit_from naming a window that
 * does not exist. The page must see the first two; the shell listener must see an empty source for
 * emit and main for emit_from; the third must fail with "window not found".
 */
#include <gtest/gtest.h>

#include <mutex>

#include "gui_harness.hpp"

namespace korvel_shell_test {
namespace {

using nlohmann::json;

TEST(EmitFrom, AWindowsEventReachesEveryListenerWithTheWindowAsSource) {
  Harness h;
  std::mutex m;
  // Written from the listener and the task and read at the end, so each access takes m.
  std::vector<std::string> native;
  std::string unknown_window;
  h.setup = [&](App& app) -> Result<void> {
    app.listen("test-event", [&](const Event& e) {
      std::lock_guard lock(m);
      native.push_back((e.source.empty() ? "app" : e.source) + ":" + e.payload.get<std::string>());
    });
    return {};
  };
  h.handler = [&](App& app, CommandCall& call) {
    if (call.name != "trigger") return false;
    call.reply->resolve(nullptr);
    app.spawn([&](std::stop_token) {
      (void)app.emit("test-event", "first");
      (void)app.emit_from("main", "test-event", "second");
      auto r = app.emit_from("nope", "test-event", "lost");
      std::lock_guard lock(m);
      unknown_window = r ? "sent" : r.error().message;
    });
    return true;
  };
  std::string body = R"JS(
    const seen = [];
    let done;
    const all = new Promise(r => done = r);
    await K.listen("test-event", e => { seen.push(e.payload); if (seen.length === 2) done(); });
    await K.invoke("trigger");
    await Promise.race([all, sleep(10000)]);
    await sleep(200);
    return seen;
  )JS";
  auto out = h.run(page_context(test_page(body), std::make_shared<ListAuthority>(std::vector<std::string>{
                                                     "plugin:event|listen", "plugin:event|unlisten"})));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  EXPECT_EQ(out.report["result"], json({"first", "second"}));
  std::lock_guard lock(m);
  EXPECT_EQ(native, (std::vector<std::string>{"app:first", "main:second"}));
  EXPECT_EQ(unknown_window, "window not found");
}

}  // namespace
}  // namespace korvel_shell_test
