// A page that floods the bridge with calls: the window goes on painting while
// the loop works through what they queued, and what waits is bounded, past
// which a call is refused at once.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sched.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtk_app.hpp"
#include "gui_harness.hpp"
#include "korvel/shell/bridge.hpp"
#include "korvel/shell/limits.hpp"

namespace korvel_shell_test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The window's painted frames, from its frame clock.
struct Frames {
  GdkFrameClock* clock = nullptr;
  int painted = 0;

  void start() {
    painted = 0;
    if (clock != nullptr) return;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr && clock == nullptr; l = l->next) {
      if (gtk_widget_get_mapped(GTK_WIDGET(l->data))) clock = gtk_widget_get_frame_clock(GTK_WIDGET(l->data));
    }
    g_list_free(all);
    if (clock == nullptr) return;
    g_signal_connect(clock, "after-paint",
                     G_CALLBACK(+[](GdkFrameClock*, gpointer self) { ++static_cast<Frames*>(self)->painted; }), this);
  }
  void stop() {
    if (clock != nullptr) g_signal_handlers_disconnect_by_data(clock, this);
  }
};

// The page keeps an animation running while "busy" fills the loop's queue
// with `slices` pieces of work of 12 ms each, as the replies of a flood of
// calls do: over a second and a half of work, in slices.
TEST(Flood, TheWindowPaintsWhileTheLoopWorksThroughAFlood) {
  Harness h;
  Frames frames;
  h.handler = [&frames](App& app, CommandCall& call) {
    if (call.name != "busy") return false;
    frames.start();
    const auto began = Clock::now();
    const int slices = call.args["slices"].get<int>();
    for (int i = 0; i < slices; ++i) app.run_on_main_thread([] { std::this_thread::sleep_for(std::chrono::milliseconds(12)); });
    app.run_on_main_thread([&frames, began, reply = call.reply] {
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
      reply->resolve({{"windowFrames", frames.painted}, {"busyMs", ms}});
      frames.stop();
    });
    return true;
  };
  std::string body = R"JS(
    const box = document.createElement("div");
    box.style.cssText = "width:60px;height:60px;background:#36c";
    document.body.appendChild(box);
    let pageFrames = 0, spin = 0, counting = false;
    const animate = () => {
      if (counting) pageFrames++;
      box.style.transform = "rotate(" + (spin++ % 360) + "deg)";
      requestAnimationFrame(animate);
    };
    requestAnimationFrame(animate);
    for (let i = 0; i < 10; i++) await new Promise(r => requestAnimationFrame(r));
    counting = true;
    const shown = await K.invoke("busy", {slices: 150});
    counting = false;
    return {...shown, pageFrames};
  )JS";
  auto out = h.run(page_context(test_page(body), std::make_shared<ListAuthority>(std::vector<std::string>{})));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  ASSERT_TRUE(r.is_object()) << out.report.dump();
  ::testing::Test::RecordProperty("result", r.dump());
  ASSERT_GE(r["busyMs"].get<double>(), 1000) << r.dump();
  // Painting every frame would give a hundred here; a loop that serves its
  // queue before painting gives none.
  EXPECT_GE(r["windowFrames"].get<int>(), 3) << r.dump();
  EXPECT_GE(r["pageFrames"].get<int>(), 3) << r.dump();
}

// The engine hands the page's messages over above the toolkit's paint, many
// in one go. A call is read and run only later, from the application's own
// queue below the paint: a flood of large calls leaves the window painting
// while it is worked through.
TEST(Flood, CallsAreReadAndRunBelowThePaint) {
  struct Seen {
    int calls = 0;
    int above_paint = 0;
    int frames_at_first = 0;
    int frames_at_last = 0;
    Clock::time_point first, last;
  } seen;
  Harness h;
  Frames frames;
  h.handler = [&](App&, CommandCall& call) {
    if (call.name == "watch") {
      frames.start();
      return call.reply->resolve(nullptr), true;
    }
    if (call.name == "unwatch") {
      frames.stop();
      return call.reply->resolve(nullptr), true;
    }
    if (call.name != "sink") return false;
    GSource* source = g_main_current_source();
    if (source == nullptr || g_source_get_priority(source) <= GDK_PRIORITY_REDRAW) ++seen.above_paint;
    if (seen.calls++ == 0) {
      seen.first = Clock::now();
      seen.frames_at_first = frames.painted;
    }
    seen.last = Clock::now();
    seen.frames_at_last = frames.painted;
    call.reply->resolve(nullptr);
    return true;
  };
  std::string body = R"JS(
    const box = document.createElement("div");
    box.style.cssText = "width:60px;height:60px;background:#36c";
    document.body.appendChild(box);
    let spin = 0;
    const animate = () => { box.style.transform = "rotate(" + (spin++ % 360) + "deg)"; requestAnimationFrame(animate); };
    requestAnimationFrame(animate);
    for (let i = 0; i < 10; i++) await new Promise(r => requestAnimationFrame(r));
    await K.invoke("watch");
    const payload = "p".repeat(200 * 1000);
    const calls = Array.from({length: 200}, (_, i) => settle(K.invoke("sink", {i, payload})));
    const outcomes = await Promise.all(calls);
    await K.invoke("unwatch");
    return {refused: outcomes.filter(o => "err" in o).length};
  )JS";
  auto out = h.run(page_context(test_page(body), std::make_shared<ListAuthority>(std::vector<std::string>{})));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  ASSERT_TRUE(r.is_object()) << out.report.dump();
  EXPECT_EQ(r["refused"], 0);
  EXPECT_EQ(seen.calls, 200);
  EXPECT_EQ(seen.above_paint, 0) << "calls run above the paint, inside the engine's delivery";
  const double ms = std::chrono::duration<double, std::milli>(seen.last - seen.first).count();
  ::testing::Test::RecordProperty("flood_ms", std::to_string(ms));
  ::testing::Test::RecordProperty("frames", std::to_string(seen.frames_at_last - seen.frames_at_first));
  // However loaded the machine, a flood that takes a second to serve shows
  // frames while it is served.
  if (ms >= 1000) {
    EXPECT_GE(seen.frames_at_last - seen.frames_at_first, 3) << ms << " ms";
  }
}

WebKitWebView* find_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebView* found = nullptr;
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = find_view(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

WebKitWebView* page_view() {
  GList* all = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* l = all; l != nullptr && found == nullptr; l = l->next) found = find_view(GTK_WIDGET(l->data));
  g_list_free(all);
  return found;
}

// The engine converts each message as it arrives, above the window's paint,
// all those that came together in one go: two hundred calls of 200 KB held
// the window for a third of a second. The page's bridge sends large calls
// while less than a share of their text (1 MiB) awaits its answers; the
// others wait in the page, in order with every call after them, and go as
// answers come back.
TEST(Flood, LargeCallsWaitInThePageWhileAShareOfTextAwaitsItsAnswers) {
  struct Seen {
    std::vector<std::string> order;
    std::vector<std::shared_ptr<Reply>> held;
    std::size_t at_pause = 0;
    bool released = false;
  } seen;
  Harness h;
  h.handler = [&seen](App&, CommandCall& call) {
    if (call.name == "tail") {
      seen.order.push_back("tail");
      return call.reply->resolve(nullptr), true;
    }
    if (call.name != "hold") return false;
    seen.order.push_back("hold" + std::to_string(call.args["i"].get<int>()));
    if (seen.released) return call.reply->resolve(nullptr), true;
    seen.held.push_back(call.reply);
    if (seen.held.size() == 4) {
      // Four calls of 250,000 characters are all of the share: nothing more
      // comes until an answer goes back.
      g_timeout_add(
          700,
          +[](gpointer data) -> gboolean {
            auto* s = static_cast<Seen*>(data);
            s->at_pause = s->order.size();
            s->released = true;
            for (auto& reply : s->held) reply->resolve(nullptr);
            s->held.clear();
            return G_SOURCE_REMOVE;
          },
          &seen);
    }
    return true;
  };
  std::string body = R"JS(
    const p = "x".repeat(250000);
    const calls = [];
    for (let i = 0; i < 6; i++) calls.push(K.invoke("hold", {i, p}));
    calls.push(K.invoke("tail"));
    await Promise.all(calls);
    return true;
  )JS";
  auto out = h.run(page_context(test_page(body), std::make_shared<ListAuthority>(std::vector<std::string>{})));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  EXPECT_EQ(out.report["result"], true) << out.report.dump();
  EXPECT_EQ(seen.at_pause, 4u) << "calls taken before any answer went back";
  EXPECT_EQ(seen.order, (std::vector<std::string>{"hold0", "hold1", "hold2", "hold3", "hold4", "hold5", "tail"}));
}

// Calls past the bound of calls in flight are refused at once, while those
// before them wait; each of those is then answered once, with its own
// answer, and their places come back. The page says when it has seen the
// refusals through its title: no call of its own could get through then.
TEST(Flood, ACallPastTheBoundOfCallsInFlightIsRefusedAtOnce) {
  struct Held {
    std::vector<std::pair<int, ReplyPtr>> replies;
    WebKitWebView* view = nullptr;
    bool released = false;
  } held;
  Harness h;
  h.handler = [&held](App&, CommandCall& call) {
    if (call.name == "echo") return call.reply->resolve(call.args), true;
    if (call.name != "hold") return false;
    if (held.view == nullptr && (held.view = page_view()) != nullptr) {
      g_signal_connect(held.view, "notify::title", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer data) {
                         const char* title = webkit_web_view_get_title(view);
                         if (title == nullptr || std::string(title) != "release") return;
                         auto* kept = static_cast<Held*>(data);
                         kept->released = true;
                         for (auto& [i, reply] : kept->replies) reply->resolve(i);
                         kept->replies.clear();
                       }),
                       &held);
    }
    // Refusals reach the page before calls sent ahead of them have run: the
    // page may have seen them all and asked for the release already.
    const char* title = held.view == nullptr ? nullptr : webkit_web_view_get_title(held.view);
    if (title != nullptr && std::string(title) == "release") {
      held.released = true;
    }
    if (held.released) return call.reply->resolve(call.args["i"]), true;
    held.replies.emplace_back(call.args["i"].get<int>(), call.reply);
    return true;
  };
  std::string body = R"JS(
    const max = MAX_CALLS, over = 40;
    const calls = Array.from({length: max + over}, (_, i) => settle(K.invoke("hold", {i})));
    const refused = await Promise.all(calls.slice(max));
    document.title = "release";
    const answered = await Promise.all(calls.slice(0, max));
    return {
      refused: [...new Set(refused.map(o => o.err))],
      wrong: answered.map((o, i) => o.ok === i ? null : {i, o}).filter(x => x),
      after: await settle(K.invoke("echo", {a: 1})),
    };
  )JS";
  body.replace(body.find("MAX_CALLS"), 9, std::to_string(limits::kMaxCallsInFlight));
  auto out = h.run(page_context(test_page(body), std::make_shared<ListAuthority>(std::vector<std::string>{})));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  ASSERT_TRUE(r.is_object()) << out.report.dump();
  const std::string max = std::to_string(limits::kMaxCallsInFlight);
  EXPECT_EQ(r["refused"], json::array({"command hold refused: " + max +
                                       " calls wait for their replies, the limit of calls in flight is " + max}));
  EXPECT_EQ(r["wrong"], json::array()) << r["wrong"].dump().substr(0, 500);
  EXPECT_EQ(r["after"], json({{"ok", {{"a", 1}}}}));
}

// A flood of short calls reaches the shell a few hundred more than it takes
// in flight, not all at once: each message arrives above the window's paint,
// as those that came together do. The rest wait in the page and go as
// answers come back. The page sends all its calls in one turn; a script run
// in the page from the first message's arrival runs after that turn and
// before the page reads any answer, and its result comes back after the
// messages of the turn.
TEST(Flood, ShortCallsWaitInThePageOnceAFewMoreThanTheShellTakesAreOnTheirWay) {
  struct Seen {
    guint signal = 0;
    std::size_t messages = 0;
    std::size_t in_the_turn = 0;
    bool released = false;
    std::vector<std::pair<int, ReplyPtr>> held;
  } seen;
  // A type's signals are there once its class is.
  gpointer manager_class = g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER);
  seen.signal = g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
  g_type_class_unref(manager_class);
  ASSERT_NE(seen.signal, 0u);
  const gulong hook = g_signal_add_emission_hook(
      seen.signal, 0,
      +[](GSignalInvocationHint*, guint, const GValue*, gpointer data) -> gboolean {
        auto* s = static_cast<Seen*>(data);
        if (s->messages++ > 0) return TRUE;
        webkit_web_view_evaluate_javascript(
            page_view(), "0", 1, nullptr, nullptr, nullptr,
            +[](GObject*, GAsyncResult*, gpointer kept) {
              auto* turn = static_cast<Seen*>(kept);
              turn->in_the_turn = turn->messages;
              turn->released = true;
              for (auto& [i, reply] : turn->held) reply->resolve(i);
              turn->held.clear();
            },
            s);
        return TRUE;
      },
      &seen, nullptr);
  Harness h;
  h.handler = [&seen](App&, CommandCall& call) {
    if (call.name == "ping") return call.reply->resolve(nullptr), true;
    if (call.name != "hold") return false;
    if (seen.released) return call.reply->resolve(call.args["i"]), true;
    seen.held.emplace_back(call.args["i"].get<int>(), call.reply);
    return true;
  };
  std::string body = R"JS(
    const max = MAX_CALLS, pings = 1500;
    const holds = Array.from({length: max}, (_, i) => settle(K.invoke("hold", {i})));
    const rest = Array.from({length: pings}, () => settle(K.invoke("ping")));
    const held = await Promise.all(holds);
    const outcomes = [...new Set((await Promise.all(rest)).map(o => ("ok" in o ? "ok" : o.err)))];
    return {wrong: held.map((o, i) => o.ok === i ? null : {i, o}).filter(x => x), outcomes};
  )JS";
  body.replace(body.find("MAX_CALLS"), 9, std::to_string(limits::kMaxCallsInFlight));
  auto out = h.run(page_context(test_page(body), std::make_shared<ListAuthority>(std::vector<std::string>{})));
  g_signal_remove_emission_hook(seen.signal, hook);
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  ASSERT_TRUE(r.is_object()) << out.report.dump();
  EXPECT_EQ(seen.in_the_turn, bridge::kShortCallsAhead) << "messages that reached the shell in the page's turn";
  EXPECT_EQ(r["wrong"], json::array()) << r["wrong"].dump().substr(0, 500);
  // Each ping is answered, or turned down for the calls in flight.
  const std::string max = std::to_string(limits::kMaxCallsInFlight);
  for (const auto& o : r["outcomes"]) {
    EXPECT_TRUE(o == "ok" || o == "command ping refused: " + max +
                                      " calls wait for their replies, the limit of calls in flight is " + max)
        << o;
  }
}

// The threads of this process that receive the engine's messages take its
// allocator's lock, as the loop does. At real-time priority, one that finds
// the lock held by the loop it preempted spins on the loop's processor, and
// the loop cannot run to give it back: the window stood still for a quarter
// of a second under a flood. None runs above the loop once the page is up.
TEST(Flood, NoThreadOfThisProcessRunsAtRealTimePriority) {
  std::vector<std::string> real_time;
  Harness h;
  h.handler = [&real_time](App&, CommandCall& call) {
    if (call.name == "ping") return call.reply->resolve(nullptr), true;
    if (call.name != "threads") return false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      const int policy = ::sched_getscheduler(std::stoi(task.path().filename().string())) & ~SCHED_RESET_ON_FORK;
      if (policy != SCHED_FIFO && policy != SCHED_RR) continue;
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      real_time.push_back(name);
    }
    call.reply->resolve(nullptr);
    return true;
  };
  auto out = h.run(page_context(test_page(R"JS(
    await Promise.all(Array.from({length: 3000}, () => K.invoke("ping").catch(() => null)));
    await K.invoke("threads");
    return true;
  )JS"), std::make_shared<ListAuthority>(std::vector<std::string>{})));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  EXPECT_EQ(real_time, std::vector<std::string>{});
}

// The page's process reads what reaches it only between its own work. Calls
// answered (and refused) while the page is busy with work of its own wait
// in this process, but for a frame's worth: once the page is free it is not
// handed them all before it can paint again, but a frame's worth at a time,
// as it takes them.
TEST(Flood, AnswersWaitWhileThePageIsBusyAndFollowAsItTakesThem) {
  Harness h;
  h.handler = [](App&, CommandCall& call) {
    if (call.name != "ping") return false;
    call.reply->resolve(call.args["i"]);
    return true;
  };
  std::string body = R"JS(
    const n = 6000;
    let settled = 0, mostBeforeAFrame = 0, frames = 0, counting = true;
    const frame = () => {
      mostBeforeAFrame = Math.max(mostBeforeAFrame, settled);
      settled = 0;
      frames++;
      if (counting) requestAnimationFrame(frame);
    };
    const calls = Array.from({length: n}, (_, i) =>
      K.invoke("ping", {i}).then(v => v === i, e => String(e.message)).finally(() => settled++));
    const until = performance.now() + 800;
    while (performance.now() < until) {}
    requestAnimationFrame(frame);
    const outcomes = await Promise.all(calls);
    counting = false;
    mostBeforeAFrame = Math.max(mostBeforeAFrame, settled);
    return {
      mostBeforeAFrame, frames,
      settled: outcomes.filter(o => o === true || typeof o === "string").length,
      refusals: [...new Set(outcomes.filter(o => typeof o === "string"))],
    };
  )JS";
  auto out = h.run(page_context(test_page(body), std::make_shared<ListAuthority>(std::vector<std::string>{})));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  ASSERT_TRUE(r.is_object()) << out.report.dump();
  ::testing::Test::RecordProperty("result", r.dump().substr(0, 400));
  EXPECT_EQ(r["settled"], 6000) << "each call answered with its own answer, or refused";
  for (const auto& refusal : r["refusals"]) {
    EXPECT_NE(refusal.get<std::string>().find("calls in flight"), std::string::npos) << refusal;
  }
  // Handed over as they came, all of them settled before the page's next
  // frame. Now a few frames' worth may (1,526 in a Release build, idle).
  EXPECT_LE(r["mostBeforeAFrame"].get<int>(), 4000) << r.dump();
}

// An event on its way to a page that is busy counts with the replies waiting
// for it (past which the calls that come are refused) until it has been
// handed over; the events then reach the page, in order.
TEST(Flood, EventsOnTheirWayCountWithTheRepliesWaiting) {
  static constexpr int kCount = 4;
  static constexpr std::size_t kSize = std::size_t(2) << 20;
  std::size_t waiting = 0;
  Harness h;
  h.handler = [&waiting](App& app, CommandCall& call) {
    if (call.name != "flood_events") return false;
    // Answered first: the page starts its own work as it reads the answer,
    // while the events follow it.
    call.reply->resolve(kCount);
    app.run_on_main_thread([&app, &waiting] {
      for (int i = 0; i < kCount; ++i) {
        std::string payload = std::to_string(i) + " ";
        payload.resize(kSize, 'p');
        EXPECT_TRUE(app.emit("big", payload).has_value());
      }
      // Runs once every event has been put on its way.
      app.run_on_main_thread([&app, &waiting] { waiting = dynamic_cast<gtk::GtkApp&>(app).budget().usage().bytes; });
    });
    return true;
  };
  std::string body = R"JS(
    const seen = [];
    await K.listen("big", (e) => seen.push(Number(e.payload.slice(0, e.payload.indexOf(" ")))));
    const count = await K.invoke("flood_events");
    const until = performance.now() + 3000;
    while (performance.now() < until) {}
    while (seen.length < count) await new Promise(r => setTimeout(r, 20));
    return {inOrder: seen.every((v, i) => v === i), seen: seen.length};
  )JS";
  auto out = h.run(page_context(test_page(body),
                                std::make_shared<ListAuthority>(std::vector<std::string>{"plugin:event|listen"})));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  ASSERT_TRUE(r.is_object()) << out.report.dump();
  EXPECT_EQ(r["seen"], kCount);
  EXPECT_EQ(r["inOrder"], true);
  // The page was busy: no more than the first may have been handed over.
  EXPECT_GE(waiting, (kCount - 1) * kSize) << "events waiting for the page are not counted";
}

}  // namespace
}  // namespace korvel_shell_test
