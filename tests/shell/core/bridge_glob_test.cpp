/*
 * Tests the shell's page-to-application bridge: which URLs count as the application's origin and
 * may be navigated to, and how page messages are decoded under token, depth and size checks. It
 * also covers how events, answers and replies are turned into text, along with glob patterns,
 * plugin command names, Reply's once-only answer, the event-loop queue's drain slices and closing,
 * and the task pool. Each test builds its own inputs and shares no state with the others, so they
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "korvel/shell/bridge.hpp"
#include "korvel/shell/command.hpp"
#include "korvel/shell/dispatch.hpp"
#include "korvel/shell/glob.hpp"
#include "korvel/shell/tasks.hpp"

namespace {

using namespace korvel_shell;

// The expected results allow only the exact scheme and host, followed by a path, a query, a
// fragment or nothing. A host with a suffix, a port or user info is a different origin and is
// expected to fail.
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
  const PageOrigin origin{"korvel-app", "localhost"};
  for (const auto& c : cases) EXPECT_EQ(bridge::is_app_url(origin, c.uri), c.app) << c.uri;
  // A path with or without a leading slash gets exactly one slash after the host: "index.html" and
  // "/a/b.html" both become ".../localhost/...".
  EXPECT_EQ(bridge::app_page_url(origin, "index.html"), "korvel-app://localhost/index.html");
  EXPECT_EQ(bridge::app_page_url(origin, "/a/b.html"), "korvel-app://localhost/a/b.html");
  // The shell serves whichever origin the application names.
  EXPECT_TRUE(bridge::is_app_url(PageOrigin{"other", "host"}, "other://host/index.html"));
  // The check follows the origin it is given, not a fixed scheme, so the default application URL
  // fails against another origin.
  EXPECT_FALSE(bridge::is_app_url(PageOrigin{"other", "host"}, "korvel-app://localhost/index.html"));
  // Empty scheme and host do not make "://" a match.
  EXPECT_FALSE(bridge::is_app_url(PageOrigin{}, "://"));
}

TEST(Bridge, NavigationsStayOnTheApplicationsOriginSpeltOneWay) {
  const PageOrigin origin{"korvel-app", "localhost"};
  struct Case {
    const char* uri;
    // nullopt marks URLs with no scheme-and-host origin (about:, data:, javascript:, empty) and
    // those carrying user info. Otherwise scheme and host are lower-cased and the default ports
    // (80 for http, 443 for https) are dropped, while 81 and 8443 stay.
    std::optional<std::string> normalised;
    bool may_navigate;
  } cases[] = {
      {"korvel-app://localhost/index.html", "korvel-app://localhost", true},
      {"korvel-app://localhost/settings?x=1#top", "korvel-app://localhost", true},
      {"korvel-app://localhost", "korvel-app://localhost", true},
      // The same origin spelt otherwise is refused, not served as another.
      {"korvel-app://LOCALHOST/", "korvel-app://localhost", false},
      {"KORVEL-APP://localhost/index.html", "korvel-app://localhost", false},
      {"korvel-app://localhost:81/index.html", "korvel-app://localhost:81", false},
      {"korvel-app://user@localhost/index.html", std::nullopt, false},
      {"korvel-app://localhost.evil/", "korvel-app://localhost.evil", false},
      {"HTTP://Example.COM:80/a", "http://example.com", false},
      {"https://example.com:443", "https://example.com", false},
      {"https://example.com:8443/", "https://example.com:8443", false},
      {"about:blank", std::nullopt, false},
      {"about:srcdoc", std::nullopt, false},
      {"data:text/html,<p>x</p>", std::nullopt, false},
      {"javascript:alert(1)", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bridge::normalised_origin(c.uri), c.normalised) << c.uri;
    EXPECT_EQ(bridge::may_navigate(origin, c.uri), c.may_navigate) << c.uri;
  }
}

TEST(Bridge, MessagesNeedTheTokenAndAnObjectOfArguments) {
  std::string token = bridge::new_token();
  ASSERT_EQ(token.size(), 32u);
  // Two calls are expected to give different tokens, and the page script is expected to contain
  // the token it was built with.
  EXPECT_NE(token, bridge::new_token());
  EXPECT_NE(bridge::page_script(token).find(token), std::string::npos);

  auto ok = bridge::decode_message(R"({"cmd":"x","args":{"a":1},"token":")" + token + "\"}", token);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->command, "x");
  EXPECT_EQ(ok->args["a"], 1);
  // args_text is the compact JSON of the arguments. A message without "args" gets "{}", as the
  // next case checks.
  EXPECT_EQ(ok->args_text, R"({"a":1})");

  auto no_args = bridge::decode_message(R"({"cmd":"x","token":")" + token + "\"}", token);
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->args_text, "{}");

  std::string other = token;
  // Changes one character while keeping the length at 32: 'a' becomes 'b' and anything else
  // becomes 'a'.
  other[5] = other[5] == 'a' ? 'b' : 'a';
  const std::string refused = "command refused: not sent by an application page";
  // A wrong, missing, short or non-string token all give the same refusal text.
  EXPECT_EQ(bridge::decode_message(R"({"cmd":"x","token":")" + other + "\"}", token).error(), refused);
  EXPECT_EQ(bridge::decode_message(R"({"cmd":"x"})", token).error(), refused);
  EXPECT_EQ(bridge::decode_message(R"({"cmd":"x","token":"short"})", token).error(), refused);
  EXPECT_EQ(bridge::decode_message(R"({"cmd":"x","token":7})", token).error(), refused);
  // A non-object, unparsable text or an empty command name is reported as malformed, not as
  // refused.
  EXPECT_EQ(bridge::decode_message("[1]", token).error(), "malformed command message");
  EXPECT_EQ(bridge::decode_message("not json", token).error(), "malformed command message");
  EXPECT_EQ(bridge::decode_message(R"({"cmd":"","token":")" + token + "\"}", token).error(),
            "malformed command message");
  // Arguments of the wrong type name the command in the error, since by this point the command is
  // known.
  EXPECT_EQ(bridge::decode_message(R"({"cmd":"x","args":[1],"token":")" + token + "\"}", token).error(),
            "command x: arguments must be an object");
}

// Arguments nested without end would make every later walk (copy, dump,
// the handlers' reads) recurse until the stack runs out.
TEST(Bridge, ArgumentsNestedTooDeepAreRefusedBeforeAnythingWalksThem) {
  std::string token = bridge::new_token();
  // Builds {"a": <depth opens> leaf <depth closes>} and adds a "k" key at each object level. With
  // depth 2 and '{' the arguments are {"a":{"k":{"k":1}}}.
  auto message = [&](std::size_t depth, char open, char close, std::string_view leaf) {
    std::string args = "{\"a\":";
    for (std::size_t i = 0; i < depth; ++i) {
      args += open;
      if (open == '{') args += "\"k\":";
    }
    args += leaf;
    for (std::size_t i = 0; i < depth; ++i) args += close;
    args += "}";
    return R"({"cmd":"deep","args":)" + args + R"(,"token":")" + token + "\"}";
  };
  // The arguments object is level one, so depth 127 gives 128 levels and is accepted, while depth
  // 128 gives 129 and is refused.
  const std::string refused = "invalid args for command `deep`: arguments nested deeper than 128 levels";
  struct Case {
    std::size_t depth;
    char open, close;
    bool accepted;
  } cases[] = {
      // The arguments object is the first level.
      // The deepest that fits the size limit.
      {127, '[', ']', true},  {128, '[', ']', false}, {40000, '[', ']', false},
      {127, '{', '}', true},  {128, '{', '}', false}, {40000, '{', '}', false},
  };
  for (const auto& c : cases) {
    auto decoded = bridge::decode_message(message(c.depth, c.open, c.close, "1"), token);
    if (c.accepted) {
      ASSERT_TRUE(decoded) << c.depth << c.open << ": " << decoded.error();
      // The kept text must parse back to the same value, so the two cannot differ for accepted
      // input.
      EXPECT_EQ(nlohmann::json::parse(decoded->args_text), decoded->args) << c.depth;
    } else {
      ASSERT_FALSE(decoded) << c.depth << c.open;
      EXPECT_EQ(decoded.error(), refused) << c.depth << c.open;
    }
  }
  // Brackets inside strings are text, not nesting.
  std::string brackets(100000, '[');
  // The arguments are one array level holding a 100000-character string of '[', so the depth check
  // has to skip string contents.
  auto text = bridge::decode_message(message(1, '[', ']', "\"" + brackets + "\""), token);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->args["a"][0].get<std::string>(), brackets);
}

// Every message is read on the event loop: whatever it holds, a foreign
// sender's is turned down after one cheap pass, and the application's own is
// read in time that grows with its size, not with its square (a second or two
// here in a sanitizer build; the square took more than nine minutes).
TEST(Bridge, MessagesAreReadInTimeLinearInTheirSize) {
  using Clock = std::chrono::steady_clock;
  std::string token = bridge::new_token();
  std::string other = token;
  other[0] = other[0] == 'a' ? 'b' : 'a';
  std::string objects;
  // As many as fit the size limit.
  for (int i = 0; i < 80000; ++i) objects += i == 0 ? "{}" : ",{}";
  // The token last, so that nothing short of reading the whole text finds it.
  auto message = [&](const std::string& t) {
    return R"({"cmd":"many","args":{"a":[)" + objects + R"(]},"token":")" + t + "\"}";
  };
  auto started = Clock::now();
  // The token differs only in its first character and sits at the end, so refusing it still needs
  // one full pass.
  auto refused = bridge::decode_message(message(other), token);
  auto took = Clock::now() - started;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "command refused: not sent by an application page");
  EXPECT_LT(took, std::chrono::seconds(60));

  started = Clock::now();
  auto accepted = bridge::decode_message(message(token), token);
  took = Clock::now() - started;
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->args["a"].size(), 80000u);
  EXPECT_LT(took, std::chrono::seconds(60));
}

TEST(Bridge, MessagesOverTheSizeLimitAreRefusedUnread) {
  std::string token = bridge::new_token();
  const std::string head = R"({"cmd":"big","args":{"text":")";
  const std::string tail = R"("},"token":")" + token + "\"}";
  // Pads with 'x' so that the whole message is exactly `size` bytes. `size` must be at least head
  // plus tail, or the unsigned subtraction wraps.
  auto message = [&](std::size_t size) { return head + std::string(size - head.size() - tail.size(), 'x') + tail; };
  auto at_limit = bridge::decode_message(message(bridge::kMaxMessageBytes), token);
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->args["text"].get_ref<const std::string&>().size(),
            bridge::kMaxMessageBytes - head.size() - tail.size());
  std::string other = token;
  other[0] = other[0] == 'a' ? 'b' : 'a';
  // Both the right token and a wrong one must get the size error, so size is checked before the
  // token.
  for (const std::string& t : {token, other}) {
    std::string over = message(bridge::kMaxMessageBytes + 1);
    // Both tokens are 32 characters, so the swap keeps the message at kMaxMessageBytes + 1 bytes.
    over.replace(over.find(token), token.size(), t);
    auto r = bridge::decode_message(over, token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "command message of " + std::to_string(over.size()) + " bytes is larger than the limit of " +
                             std::to_string(bridge::kMaxMessageBytes) + " bytes");
  }
}

// The token is the last of a member's duplicates, as for every other key.
TEST(Bridge, OnlyTheTopLevelTokenCounts) {
  std::string token = bridge::new_token();
  const std::string refused = "command refused: not sent by an application page";
  // A token inside args does not count. With duplicate keys the last one wins: token then 7 is
  // refused, and 7 then token is accepted. An array or an object holding the token is refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"cmd":"x","args":{"token":")" + token + R"("}})", false},
      {R"({"cmd":"x","token":")" + token + R"(","token":7})", false},
      {R"({"cmd":"x","token":7,"token":")" + token + R"("})", true},
      {R"({"cmd":"x","token":[")" + token + R"("]})", false},
      {R"({"cmd":"x","token":{"token":")" + token + R"("}})", false},
      {R"({"token":")" + token + R"(","cmd":"x","args":{"token":"no"}})", true},
  };
  for (const auto& [text, ok] : cases) {
    auto r = bridge::decode_message(text, token);
    EXPECT_EQ(bool(r), ok) << text;
    // Only refusals carry a text to compare; accepted cases check truth alone.
    if (!ok && !r) {
      EXPECT_EQ(r.error(), refused) << text;
    }
  }
}

TEST(Bridge, EventScriptsCarryThePayloadAsJson) {
  // The payload holds "</script>", a quote and a backslash. The expected script escapes the quote
  // and the backslash as JSON does and leaves "</script>" as it is.
  Event e{"launcher-handoff", ReplyValue("</script>\"\\"), 7};
  EXPECT_EQ(bridge::dispatch_script(e),
            R"(window.__KORVEL__ && window.__KORVEL__.__dispatch({"event":"launcher-handoff","id":7,"payload":"</script>\"\\"});)");
}

// An answer crosses as text the engine reads up to its first NUL: NULs and
// the escape byte are escaped wherever they stand, and text without them is
// the message after its two bytes of head, whether it came in a buffer of
// its own or not.
TEST(Bridge, AnswerMessagesEscapeNulAndTheEscapeByteWhereverTheyStand) {
  using namespace std::string_literals;
  // The head is 0x1E followed by 'v' for a value or 'e' for an error. The literals are split
  // because "\x1ee" would be read as one longer hex escape, and "\x01" "0" is split for the same
  // reason.
  const std::string head_v = "\x1ev", head_e = "\x1e" "e";
  struct Case {
    std::string text, body;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"\0"s, "\x01" "0"},
      {"\x01", "\x01" "1"},
      {"a\0b"s, "a\x01" "0b"},
      {"\0\0"s, "\x01" "0\x01" "0"},
      {"\x01" "a\0"s, "\x01" "1a\x01" "0"},
      {"ab\x01"s, "ab\x01" "1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bridge::answer_message(true, c.text), head_v + c.body) << testing::PrintToString(c.text);
    EXPECT_EQ(bridge::answer_message(false, c.text), head_e + c.body) << testing::PrintToString(c.text);
    std::string own = c.text;
    // The spare capacity lets the rvalue overload write the head into the given buffer. Its result
    // must still equal the copying overload's.
    own.reserve(own.size() + 16);  // room to put the head before it in place
    EXPECT_EQ(bridge::answer_message(true, std::move(own)), head_v + c.body) << testing::PrintToString(c.text);
  }
}

// A reply's text is the same whether the value is lent or given up.
TEST(Bridge, ReplyTextIsTheSameForAValueGivenUp) {
  // The values include invalid UTF-8 ("a\xFF" "b"), a multi-byte character, a number, null and an
  // object.
  const ReplyValue values[] = {"text", "", "a\xFF" "b", "\xE4\xB8\xAD", 42, nullptr,
                               ReplyValue::parse(R"({"a":[1,"x"]})")};
  for (const auto& v : values) {
    ReplyValue given = v;
    // The replace error handler lets dump print the invalid UTF-8 value in a failure message
    // instead of throwing.
    EXPECT_EQ(bridge::reply_text(std::move(given)), bridge::reply_text(v)) << v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  // A string reply is kRawStringMark followed by the raw text, not by a quoted JSON string.
  EXPECT_EQ(bridge::reply_text(ReplyValue("text")), std::string(1, bridge::kRawStringMark) + "text");
}

// Matching is case-sensitive and whole-text. '?' matches exactly one character, "[!...]" negates,
// "[a-c]" is a range and a backslash makes '*' literal.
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
  // An unclosed bracket and a trailing backslash make parse fail rather than match literally.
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
  // Splitting needs the lowercase "plugin:" prefix and non-empty names on both sides of the bar.
  for (const char* bad : {"fs|read", "plugin:|x", "plugin:fs|", "plugin:fs", "Plugin:fs|x", "get_openclaw_status"}) {
    EXPECT_FALSE(split_plugin_command(bad)) << bad;
  }
}

TEST(Reply, AnsweredOnceAndRejectedWhenDropped) {
  std::vector<std::string> sent;
  // Records each answer as its text, or as "err:" followed by the error.
  auto record = [&](Answer a) { sent.push_back(a.text ? *a.text : "err:" + a.text.error()); };
  {
    Reply r("cmd", record);
    r.resolve(ReplyValue{{"a", 1}});
    // The late reject is ignored: the expected log holds only the resolved value for "cmd".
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
  // Only the first post into an empty queue calls the wake callback.
  EXPECT_EQ(wakeups, 1);  // one wake-up until the queue is drained
  q.drain();
  EXPECT_EQ(ran, 2);
  auto promise = std::make_shared<std::promise<int>>();
  auto future = promise->get_future();
  q.post([promise] { promise->set_value(1); });
  // Dropping the local pointer leaves the queued task as the promise's only owner. Without this,
  // the promise would outlive close and get() would wait forever.
  promise.reset();
  // Closing discards the queued task without running it, which destroys the promise. The future
  // then throws broken_promise, a std::future_error.
  q.close();
  EXPECT_THROW(future.get(), std::future_error);
  // Posts after close are dropped, so `ran` stays 2.
  q.post([&] { ++ran; });
  q.drain();
  EXPECT_EQ(ran, 2);
}

// Replies that arrive together are handed over across turns of the loop:
// one drain runs for its slice of time and wakes itself again for the rest,
// in the order they came.
TEST(MainThreadQueue, ADrainRunsForItsSliceAndLeavesTheRestToTheNextTurn) {
  int wakeups = 0;
  MainThreadQueue q([&] { ++wakeups; });
  std::vector<int> ran;
  // Each task sleeps past kDrainSlice, so every drain stops after one task.
  auto longer_than_a_slice = [] { std::this_thread::sleep_for(MainThreadQueue::kDrainSlice + std::chrono::milliseconds(5)); };
  for (int i = 0; i < 3; ++i) {
    q.post([&, i] {
      ran.push_back(i);
      longer_than_a_slice();
      // Task 0 posts 3 while 1 and 2 are already queued, so 3 runs last.
      if (i == 0) q.post([&] { ran.push_back(3); });
    });
  }
  EXPECT_EQ(wakeups, 1);
  q.drain();
  EXPECT_EQ(ran, (std::vector<int>{0}));
  // The cut-short drain called wake again for the tasks it left.
  EXPECT_EQ(wakeups, 2);  // the rest waits for the next turn, which it asked for
  q.drain();
  EXPECT_EQ(ran, (std::vector<int>{0, 1}));
  q.drain();
  // The third drain runs 2 and the fourth runs 3, each stopping after its slice.
  q.drain();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
}

TEST(TaskPool, LongTasksDoNotDelayShortOnes) {
  // With 8 workers, the task blocked on `released` holds one worker while the short task runs on
  // another.
  TaskPool pool(8);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> short_done;
  pool.spawn([released](std::stop_token) { released.wait(); });
  pool.spawn([&](std::stop_token) { short_done.set_value(); });
  // The 60-second wait fails only if the short task sat behind the blocked one.
  EXPECT_EQ(short_done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Released before shutdown, so the blocked task can finish.
  release.set_value();
  pool.shutdown();
  // After shutdown, spawn returns false instead of running the task.
  EXPECT_FALSE(pool.spawn([](std::stop_token) {}));
}

}  // namespace
