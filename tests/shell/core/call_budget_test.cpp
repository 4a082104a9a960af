// What the page's calls may hold while they wait: a call past the bound of
// calls in flight, or made while the bytes of replies waiting for the loop
// are at theirs, is refused before it runs; a reply that would pass the
// bytes' bound is replaced by the error; what a call holds comes back once
// its reply has been handed to the page, or dropped. No call is lost and
// none is answered twice.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "korvel/shell/command.hpp"
#include "korvel/shell/dispatch.hpp"
#include "korvel/shell/tasks.hpp"
#include "loop_app.hpp"

namespace {

using namespace korvel_shell;

// The application's side of the bridge without a toolkit: calls go through
// the dispatcher, answers wait in an event-loop queue until it is drained,
// and every answer the page got is kept by call.
struct Bridge {
  explicit Bridge(std::size_t max_calls, std::size_t max_bytes)
      : budget(std::make_shared<CallBudget>(max_calls, max_bytes)),
        queue(std::make_shared<MainThreadQueue>([] {})),
        dispatcher(app, {}, [this](CommandCall& call) { return handle(call); }, budget) {}

  // "keep" is answered later by the test; "text" at once with a string of
  // `size` letters (its JSON text two bytes longer).
  bool handle(CommandCall& call) {
    ++ran[call.args.value("id", -1)];
    if (call.name == "keep") {
      kept[call.args["id"].get<int>()] = call.reply;
      return true;
    }
    if (call.name == "text") {
      call.reply->resolve(std::string(call.args["size"].get<std::size_t>(), 'x'));
      return true;
    }
    return false;
  }

  void call(int id, std::string name, nlohmann::json args = nlohmann::json::object()) {
    args["id"] = id;
    CommandCall c;
    c.name = std::move(name);
    c.args = std::move(args);
    c.reply = std::make_shared<Reply>(c.name, [this, id](Answer answer) {
      queue->post([this, id, answer = std::move(answer)] {
        got[id].push_back(answer.text ? *answer.text : "err:" + answer.text.error());
      });
    });
    dispatcher.dispatch(std::move(c));
  }
  CallBudget::Usage usage() const { return budget->usage(); }

  korvel_shell_test::LoopApp app;
  std::shared_ptr<CallBudget> budget;
  std::shared_ptr<MainThreadQueue> queue;
  Dispatcher dispatcher;
  std::map<int, ReplyPtr> kept;
  std::map<int, int> ran;
  std::map<int, std::vector<std::string>> got;
};

TEST(CallBudget, ACallPastTheCallsInFlightIsRefusedBeforeItRuns) {
  Bridge b(3, 1000);
  for (int id = 1; id <= 4; ++id) b.call(id, "keep");
  b.queue->drain();
  EXPECT_EQ(b.ran.count(4), 0u) << "the call past the bound ran";
  EXPECT_EQ(b.got[4], std::vector<std::string>{
                          "err:command keep refused: 3 calls wait for their replies, the limit of calls in flight is 3"});
  EXPECT_EQ(b.usage().calls, 3u);

  // Answered but not yet handed to the page, a call still holds its place.
  b.kept[1]->resolve("one");
  b.kept.erase(1);
  b.call(5, "keep");
  EXPECT_EQ(b.ran.count(5), 0u);
  b.queue->drain();  // hands over the answer of 1, then the refusal of 5
  EXPECT_EQ(b.got[1], std::vector<std::string>{"'one"});
  EXPECT_EQ(b.got[5].size(), 1u);

  // A reply dropped unanswered, and one answered after its loop is gone,
  // give their places back too.
  b.kept.erase(2);
  b.queue->drain();
  EXPECT_EQ(b.got[2], std::vector<std::string>{"err:command keep ended without a reply"});
  EXPECT_EQ(b.usage().calls, 1u);
  b.call(6, "keep");
  EXPECT_EQ(b.ran[6], 1);
  b.queue->close();
  b.kept[3]->resolve("late");
  b.kept[6]->resolve("late");
  b.kept.clear();
  EXPECT_EQ(b.usage().calls, 0u);
  EXPECT_EQ(b.usage().bytes, 0u);
  for (const auto& [id, answers] : b.got) EXPECT_LE(answers.size(), 1u) << "call " << id << " answered twice";
  for (const auto& [id, times] : b.ran) EXPECT_EQ(times, 1) << "call " << id;
}

TEST(CallBudget, RepliesWaitWithinTheirBytesAndTheBytesComeDownAsTheyAreHandedOver) {
  Bridge b(100, 1000);
  b.call(1, "text", {{"size", 600}});
  EXPECT_EQ(b.usage().bytes, 601u);  // a string crosses as itself after one mark
  // Past the bound: the page gets the error instead of the reply.
  b.call(2, "text", {{"size", 600}});
  const std::string too_much =
      "command text: its reply of 601 bytes would take the replies waiting to be handed to the page past the limit "
      "of 1000 bytes";
  EXPECT_EQ(b.usage().bytes, 601u + too_much.size());
  // Up to the bound exactly, a reply waits.
  b.call(3, "text", {{"size", 1000 - 601 - too_much.size() - 1}});
  EXPECT_EQ(b.usage().bytes, 1000u);
  // At the bound, a new call is refused before it runs.
  b.call(4, "text", {{"size", 1}});
  EXPECT_EQ(b.ran.count(4), 0u);
  EXPECT_EQ(b.usage().calls, 3u);

  b.queue->drain();
  EXPECT_EQ(b.got[1], std::vector<std::string>{"'" + std::string(600, 'x')});
  EXPECT_EQ(b.got[2], std::vector<std::string>{"err:" + too_much});
  EXPECT_EQ(b.got[3].size(), 1u);
  EXPECT_EQ(b.got[4], std::vector<std::string>{
                          "err:command text refused: replies of 1000 bytes wait to be handed to the page, the limit "
                          "is 1000 bytes"});
  EXPECT_EQ(b.usage().bytes, 0u);
  EXPECT_EQ(b.usage().calls, 0u);

  // Handed over, the bytes are free for the next reply in full.
  b.call(5, "text", {{"size", 999}});
  b.queue->drain();
  EXPECT_EQ(b.got[5], std::vector<std::string>{"'" + std::string(999, 'x')});
}

}  // namespace

// A message still to be read holds its place and its bytes from the moment
// it comes; read, it gives the bytes back, keeps its place, and the
// dispatcher takes no second place for it.
TEST(CallBudget, AMessageWaitingToBeReadHoldsItsPlaceAndItsBytes) {
  Bridge b(3, 1000);
  auto first = b.budget->take(600);
  ASSERT_TRUE(first);
  EXPECT_EQ(b.usage().bytes, 600u);
  auto over = b.budget->take(401);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text("big"),
            "command big refused: its message of 401 bytes would take the bytes waiting, 600 now, past the limit of "
            "1000 bytes");
  auto second = b.budget->take(400);
  ASSERT_TRUE(second);
  auto full = b.budget->take(0);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text("small"),
            "command small refused: replies of 1000 bytes wait to be handed to the page, the limit is 1000 bytes");
  EXPECT_EQ(b.usage().calls, 2u);

  // Read: the bytes go back, the place stays, and goes with the call.
  first->give_back_bytes();
  EXPECT_EQ(b.usage().bytes, 400u);
  EXPECT_EQ(b.usage().calls, 2u);
  CommandCall c;
  c.name = "keep";
  c.args = {{"id", 1}};
  c.reply = std::make_shared<Reply>(c.name, [&b](Answer answer) {
    b.queue->post([&b, answer = std::move(answer)] { b.got[1].push_back(answer.text ? *answer.text : "err"); });
  });
  c.reply->hold(std::move(*first));
  b.dispatcher.dispatch(std::move(c));
  EXPECT_EQ(b.ran[1], 1);
  EXPECT_EQ(b.usage().calls, 2u) << "a second place taken for a call that held one";
  b.kept[1]->resolve("x");
  b.kept.clear();
  b.queue->drain();
  EXPECT_EQ(b.got[1], std::vector<std::string>{"'x"});
  second = std::unexpected(CallBudget::Refusal{});
  EXPECT_EQ(b.usage().calls, 0u);
  EXPECT_EQ(b.usage().bytes, 0u);
}

// An event on its way to the page counts its bytes, past the bound too (it
// cannot be turned away), and holds no place of a call: the calls after it
// are refused for its bytes until it has gone.
TEST(CallBudget, AnEventOnItsWayCountsItsBytesAndHoldsNoPlace) {
  Bridge b(2, 1000);
  auto call = b.budget->take(100);
  ASSERT_TRUE(call);
  {
    auto event = b.budget->carry(1500);
    EXPECT_EQ(b.usage().bytes, 1600u);
    EXPECT_EQ(b.usage().calls, 1u);
    auto refused = b.budget->take(0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text("next"),
              "command next refused: replies of 1600 bytes wait to be handed to the page, the limit is 1000 bytes");
    auto moved = std::move(event);
    EXPECT_EQ(b.usage().bytes, 1600u);
  }
  EXPECT_EQ(b.usage().bytes, 100u);
  EXPECT_EQ(b.usage().calls, 1u);
  EXPECT_TRUE(b.budget->take(0));
}
