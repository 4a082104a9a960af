#include <gtest/gtest.h>

#include <future>

#include "korvel/shell/bridge.hpp"
#include "korvel/shell/command.hpp"
#include "korvel/shell/dispatch.hpp"
#include "korvel/shell/glob.hpp"
#include "korvel/shell/tasks.hpp"

namespace {

using namespace korvel_shell;

TEST(Bridge, OnlyTheApplicationOriginCounts) {
  struct Case {
    const char* uri;
    bool app;
  } cases[] = {
      {"korvel-app://localhost/index.html", true},
      {"korvel-app://localhost", true},
      {"korvel-app://localhost/", true},
      {"korvel-app://localhost?x=1", true},
      {"korvel-app://localhost#top", true},
      {"korvel-app://localhost.evil/index.html", false},
      {"korvel-app://localhost:8080/index.html", false},
      {"korvel-app://user@localhost/index.html", false},
      {"korvel-app://other/index.html", false},
      {"http://korvel-app.localhost/index.html", false},
      {"https://localhost/index.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge::is_app_url(c.uri), c.app) << c.uri;
  EXPECT_EQ(bridge::app_page_url("index.html"), "korvel-app://localhost/index.html");
  EXPECT_EQ(bridge::app_page_url("/a/b.html"), "korvel-app://localhost/a/b.html");
}

TEST(Bridge, MessagesNeedTheTokenAndAnObjectOfArguments) {
  std::string token = bridge::new_token();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_NE(token, bridge::new_token());
  EXPECT_NE(bridge::page_script(token).find(token), std::string::npos);

  auto ok = bridge::decode_message(R"({"cmd":"x","args":{"a":1},"token":")" + token + "\"}", token);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->command, "x");
  EXPECT_EQ(ok->args["a"], 1);
  EXPECT_EQ(ok->args_text, R"({"a":1})");

  auto no_args = bridge::decode_message(R"({"cmd":"x","token":")" + token + "\"}", token);
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->args_text, "{}");

  std::string other = token;
  other[5] = other[5] == 'a' ? 'b' : 'a';
  const std::string refused = "command refused: not sent by an application page";
  EXPECT_EQ(bridge::decode_message(R"({"cmd":"x","token":")" + other + "\"}", token).error(), refused);
  EXPECT_EQ(bridge::decode_message(R"({"cmd":"x"})", token).error(), refused);
  EXPECT_EQ(bridge::decode_message(R"({"cmd":"x","token":"short"})", token).error(), refused);
  EXPECT_EQ(bridge::decode_message(R"({"cmd":"x","token":7})", token).error(), refused);
  EXPECT_EQ(bridge::decode_message("[1]", token).error(), "malformed command message");
  EXPECT_EQ(bridge::decode_message("not json", token).error(), "malformed command message");
  EXPECT_EQ(bridge::decode_message(R"({"cmd":"","token":")" + token + "\"}", token).error(),
            "malformed command message");
  EXPECT_EQ(bridge::decode_message(R"({"cmd":"x","args":[1],"token":")" + token + "\"}", token).error(),
            "command x: arguments must be an object");
}

TEST(Bridge, EventScriptsCarryThePayloadAsJson) {
  Event e{"launcher-handoff", ReplyValue("</script>\"\\"), 7};
  EXPECT_EQ(bridge::dispatch_script(e),
            R"(window.__KORVEL__ && window.__KORVEL__.__dispatch({"event":"launcher-handoff","id":7,"payload":"</script>\"\\"});)");
}

TEST(Glob, PatternsOverLabels) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true},      {"main", "Main", false},   {"main", "main2", false}, {"main", "", false},
      {"*", "", true},             {"*", "anything", true},   {"ma*", "main", true},    {"*in", "main", true},
      {"m?in", "main", true},      {"m?in", "min", false},    {"[mn]ain", "nain", true}, {"[!m]ain", "main", false},
      {"[a-c]x", "bx", true},      {"[a-c]x", "dx", false},   {"\\*", "*", true},       {"\\*", "a", false},
      {"a*b*c", "aXXbYYc", true},  {"a*b*c", "aXXbYY", false},
  };
  for (const auto& c : cases) {
    auto p = GlobPattern::parse(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->matches(c.text), c.match) << c.pattern << " vs " << c.text;
  }
  EXPECT_FALSE(GlobPattern::parse("[abc"));
  EXPECT_FALSE(GlobPattern::parse("abc\\"));
}

TEST(Dispatch, PluginCommandNamesSplitAtTheBar) {
  auto a = split_plugin_command("plugin:fs|read_text_file");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->plugin, "fs");
  EXPECT_EQ(a->command, "read_text_file");
  auto b = split_plugin_command("plugin:deep-link|get_current");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->plugin, "deep-link");
  for (const char* bad : {"fs|read", "plugin:|x", "plugin:fs|", "plugin:fs", "Plugin:fs|x", "get_openclaw_status"}) {
    EXPECT_FALSE(split_plugin_command(bad)) << bad;
  }
}

TEST(Reply, AnsweredOnceAndRejectedWhenDropped) {
  std::vector<std::string> sent;
  auto record = [&](std::expected<ReplyValue, std::string> o) { sent.push_back(o ? o->dump() : "err:" + o.error()); };
  {
    Reply r("cmd", record);
    r.resolve(ReplyValue{{"a", 1}});
    r.reject("late");
    EXPECT_TRUE(r.answered());
  }
  { Reply dropped("forgotten", record); }
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"a":1})", "err:command forgotten ended without a reply"}));
}

TEST(MainThreadQueue, ClosedQueueAbandonsWaiters) {
  int wakeups = 0;
  MainThreadQueue q([&] { ++wakeups; });
  int ran = 0;
  q.post([&] { ++ran; });
  q.post([&] { ++ran; });
  EXPECT_EQ(wakeups, 1);  // one wake-up until the queue is drained
  q.drain();
  EXPECT_EQ(ran, 2);
  auto promise = std::make_shared<std::promise<int>>();
  auto future = promise->get_future();
  q.post([promise] { promise->set_value(1); });
  promise.reset();
  q.close();
  EXPECT_THROW(future.get(), std::future_error);
  q.post([&] { ++ran; });
  q.drain();
  EXPECT_EQ(ran, 2);
}

TEST(TaskPool, LongTasksDoNotDelayShortOnes) {
  TaskPool pool(8);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> short_done;
  pool.spawn([released](std::stop_token) { released.wait(); });
  pool.spawn([&](std::stop_token) { short_done.set_value(); });
  EXPECT_EQ(short_done.get_future().wait_for(std::chrono::seconds(2)), std::future_status::ready);
  release.set_value();
  pool.shutdown();
  EXPECT_FALSE(pool.spawn([](std::stop_token) {}));
}

}  // namespace
