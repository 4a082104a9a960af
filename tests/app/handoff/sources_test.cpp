/*
 * Drives the ticket sources against ScriptedApp: emitting a single ticket, queueing a launch's
 * tickets, the deep-link listener and on_deep_link, and the second-instance callback. Each test
 * then reads the list back through take_pending_launcher_handoffs. A Fixture manages one
 * PendingHandoffTickets and prepares the deep-link plugin with the fixture's launch arguments.
 * Each test checks three things: the recorded events, the calls made on window "main", and what a
 * take returns. An announced ticket is expected as two events, one from the application followed
 * by one from "main".
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "deep_link_internal.hpp"
#include "korvel/shell/plugins.hpp"
#include "korvel/site_app/handoff.hpp"
#include "scripted_app.hpp"

namespace {

using korvel_app_test::ScriptedApp;
using korvel_app_test::SentEvent;
using korvel_site_app_lib::PendingHandoffTickets;
using korvel_test_support::ScriptedWindow;
using Calls = std::vector<std::string>;
using nlohmann::ordered_json;

// Each ticket is 40 hex digits; kC mixes both cases to show that the case is kept as given.
const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
const std::string kC = "0123456789abcdefABCDEF012345678901234567";
// The three requests that raise the main window, in order; they repeat once for each ticket
// handled.
const Calls kRaise = {"show", "unminimize", "set_focus"};

std::string url_for(const std::string& ticket) { return "korvel-site://handoff?ticket=" + ticket; }

// The application as `run` assembles it: the ticket list, the deep-link
// plugin for the "korvel-site" scheme, and the window "main".
struct Fixture {
  ScriptedApp app;
  // This is the same list the registry manages, so the tests can pass it to emit_handoff_ticket
  // directly and also reach it through the app.
  std::shared_ptr<PendingHandoffTickets> tickets = std::make_shared<PendingHandoffTickets>();
  std::shared_ptr<ScriptedWindow> main = std::make_shared<ScriptedWindow>("main");

  // With with_window set to false, "main" is left out so a test can install its own windows.
  explicit Fixture(std::vector<std::string> args = {"/usr/bin/korvel-site"}, bool with_window = true) {
    app.launch_args = std::move(args);
    app.registry.manage(tickets);
    if (with_window) app.scripted_windows["main"] = main;
    app.context_value.plugin_settings["deep-link"] =
        nlohmann::json::parse(R"({"desktop":{"schemes":["korvel-site"]}})");
    auto deep_link = korvel_shell::plugins::deep_link();
    // prepare reads the launch arguments here, which is where the plugin takes its launch URLs
    // from.
    EXPECT_TRUE(deep_link->prepare(app.context_value, app.launch_args));
    app.plugins.push_back(std::move(deep_link));
  }

  // Keeps only the "launcher-handoff" events, dropping the deep-link events that tests emit
  // themselves.
  std::vector<SentEvent> announcements() const {
    std::vector<SentEvent> out;
    for (auto& e : app.sent())
      if (e.name == "launcher-handoff") out.push_back(e);
    return out;
  }
};

std::vector<SentEvent> announced_twice(const std::string& ticket) {
  return {{"", "launcher-handoff", ticket}, {"main", "launcher-handoff", ticket}};
}

TEST(EmitTicket, AnnouncedFromTheApplicationThenTheWindowAndRaisesTheWindow) {
  Fixture f;
  korvel_site_app_lib::emit_handoff_ticket(f.app, *f.tickets, kC, true);
  EXPECT_EQ(f.app.sent(), announced_twice(kC));
  EXPECT_EQ(f.main->calls(), kRaise);
  // take empties the list, and the ticket was queued even though it was also announced.
  EXPECT_EQ(f.tickets->take(), std::vector<std::string>({kC}));
}

TEST(EmitTicket, QueuedWithoutAnnouncementStillRaises) {
  Fixture f;
  korvel_site_app_lib::emit_handoff_ticket(f.app, *f.tickets, kC, false);
  EXPECT_TRUE(f.app.sent().empty());
  EXPECT_EQ(f.main->calls(), kRaise);
  // Not announcing changes only the events; the ticket is still queued and the window still
  // raised.
  EXPECT_EQ(f.tickets->take(), std::vector<std::string>({kC}));
}

TEST(EmitTicket, WithoutTheMainWindowOnlyTheApplicationAnnounces) {
  Fixture f({"/usr/bin/korvel-site"}, false);
  f.app.scripted_windows["other"] = std::make_shared<ScriptedWindow>("other");
  korvel_site_app_lib::emit_handoff_ticket(f.app, *f.tickets, kC, true);
  // Only "main" is raised or announces, so the "other" window gets no calls.
  EXPECT_EQ(f.app.sent(), std::vector<SentEvent>({{"", "launcher-handoff", kC}}));
  EXPECT_TRUE(f.app.scripted_windows["other"]->calls().empty());
  EXPECT_EQ(f.tickets->take(), std::vector<std::string>({kC}));
}

TEST(EmitTicket, AWindowWhoseLabelDiffersFromItsNameIsNotTheMainWindow) {
  Fixture f({"/usr/bin/korvel-site"}, false);
  auto stray = std::make_shared<ScriptedWindow>("popup");
  // The map key says "main" but the window's label is "popup"; main_window requires both to match.
  f.app.scripted_windows["main"] = stray;
  EXPECT_EQ(korvel_site_app_lib::main_window(f.app), nullptr);
  korvel_site_app_lib::emit_handoff_ticket(f.app, *f.tickets, kC, true);
  EXPECT_TRUE(stray->calls().empty());
}

TEST(EmitTicket, FailuresAreDroppedAndEveryRequestIsStillMade) {
  Fixture f;
  f.app.emit_fails = true;
  // Every emit and every window call fails, yet all three raise requests are still made and the
  // ticket is still queued.
  f.main->failing = {"show", "unminimize", "set_focus"};
  korvel_site_app_lib::emit_handoff_ticket(f.app, *f.tickets, kC, true);
  EXPECT_EQ(f.main->calls(), kRaise);
  EXPECT_EQ(f.tickets->take(), std::vector<std::string>({kC}));
}

TEST(EmitTicket, ABrokenListDropsTheTicketButStillAnnouncesAndRaises) {
  Fixture f;
  // After a holder throws inside with_locked, the list keeps no tickets: the emit below still
  // announces and raises, but take answers an empty array.
  EXPECT_THROW(f.tickets->with_locked([](auto&) -> int { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  korvel_site_app_lib::emit_handoff_ticket(f.app, *f.tickets, kC, true);
  EXPECT_EQ(f.app.sent(), announced_twice(kC));
  EXPECT_EQ(f.main->calls(), kRaise);
  EXPECT_EQ(korvel_site_app_lib::take_pending_launcher_handoffs(f.app), ordered_json::array());
}

TEST(Take, AnswersAJsonArrayOldestFirstThenAnEmptyOne) {
  Fixture f;
  korvel_site_app_lib::emit_handoff_ticket(f.app, *f.tickets, kB, false);
  korvel_site_app_lib::emit_handoff_ticket(f.app, *f.tickets, kA, false);
  korvel_site_app_lib::emit_handoff_ticket(f.app, *f.tickets, kB, true);
  // Order of arrival is kept, the duplicate kB counts twice, and the announce flag has no effect
  // on queuing.
  EXPECT_EQ(korvel_site_app_lib::take_pending_launcher_handoffs(f.app), ordered_json({kB, kA, kB}));
  EXPECT_EQ(korvel_site_app_lib::take_pending_launcher_handoffs(f.app), ordered_json::array());
}

TEST(LaunchTickets, AreQueuedInOrderWithoutAnEventAndRaiseTheWindow) {
  // Trace: the URL with kB comes first because the plugin's launch list is queued before the
  // --handoff arguments are scanned, giving kB, kA, kC; "--verbose" is skipped.
  Fixture f({"/usr/bin/korvel-site", "--handoff=" + kA, "--verbose", url_for(kB), "--handoff=" + kC});
  korvel_site_app_lib::queue_launch_tickets(f.app);
  EXPECT_TRUE(f.app.sent().empty());
  // The launch URL is the deep-link plugin's launch list and an argument
  // at once; it is one arrival and counts once.
  EXPECT_EQ(korvel_site_app_lib::take_pending_launcher_handoffs(f.app), ordered_json({kB, kA, kC}));
  // One raise for each of the three tickets.
  EXPECT_EQ(f.main->calls(), (Calls{"show", "unminimize", "set_focus", "show", "unminimize", "set_focus", "show",
                                    "unminimize", "set_focus"}));
  EXPECT_EQ(korvel_site_app_lib::take_pending_launcher_handoffs(f.app), ordered_json::array());
}

TEST(LaunchTickets, TheProgramPathIsNotExamined) {
  // The only argument sits where the program path goes, so it is skipped even though it holds a
  // valid ticket.
  Fixture f({"--handoff=" + kA});
  korvel_site_app_lib::queue_launch_tickets(f.app);
  EXPECT_EQ(korvel_site_app_lib::take_pending_launcher_handoffs(f.app), ordered_json::array());
  EXPECT_TRUE(f.main->calls().empty());
}

TEST(DeepLinkListener, QueuesAndAnnouncesEachTicketOfThePayload) {
  Fixture f;
  korvel_site_app_lib::register_deep_link_listener(f.app);
  ASSERT_TRUE(f.app.emit("deep-link://new-url", ordered_json({url_for(kA), "korvel-site://other", url_for(kB)})));
  auto expected = announced_twice(kA);
  for (auto& e : announced_twice(kB)) expected.push_back(e);
  EXPECT_EQ(f.announcements(), expected);
  EXPECT_EQ(korvel_site_app_lib::take_pending_launcher_handoffs(f.app), ordered_json({kA, kB}));
}

TEST(DeepLinkListener, IgnoresAPayloadThatIsNotAnArrayOfUrls) {
  const std::string payloads[] = {
      "{}",
      R"("korvel-site://handoff?ticket=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")",
      R"(["korvel-site://handoff?ticket=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 7])",
      // One element that is no URL spoils the whole payload.
      R"(["korvel-site://handoff?ticket=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "not a url"])",
      R"(["korvel-site://handoff:99999?ticket=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"])",
      "[",
  };
  for (const auto& payload : payloads) {
    Fixture f;
    // on_deep_link is given the payload text as the plugin would send it, so a text that is not
    // valid JSON such as "[" is covered too.
    korvel_site_app_lib::on_deep_link(f.app, payload);
    EXPECT_TRUE(f.app.sent().empty()) << payload;
    EXPECT_TRUE(f.main->calls().empty()) << payload;
    EXPECT_EQ(korvel_site_app_lib::take_pending_launcher_handoffs(f.app), ordered_json::array()) << payload;
  }
}

TEST(SecondInstance, ExaminesEveryArgumentTheFirstIncluded) {
  Fixture f;
  // Second-instance arguments have no program path to skip, so the first one counts.
  korvel_site_app_lib::on_second_instance(f.app, {"--handoff=" + kA, "--x", "--handoff=" + kB}, "/tmp");
  auto expected = announced_twice(kA);
  for (auto& e : announced_twice(kB)) expected.push_back(e);
  EXPECT_EQ(f.announcements(), expected);
  EXPECT_EQ(korvel_site_app_lib::take_pending_launcher_handoffs(f.app), ordered_json({kA, kB}));
}

TEST(SecondInstance, WithoutATicketNothingIsRaised) {
  Fixture f;
  // "--handoff=nope" is not 40 hex digits, so no ticket is found and neither an event nor a raise
  // follows.
  korvel_site_app_lib::on_second_instance(f.app, {"/usr/bin/korvel-site", "--handoff=nope"}, "/tmp");
  EXPECT_TRUE(f.app.sent().empty());
  EXPECT_TRUE(f.main->calls().empty());
}

// A URL opened while the application runs arrives here as an argument of a
// second launch, which reaches both the deep-link plugin and the
// second-instance callback, in the shell's order.
TEST(SecondInstance, AUrlOfASecondLaunchIsQueuedOnceAndAnnouncedTwice) {
  Fixture f;
  korvel_site_app_lib::register_deep_link_listener(f.app);
  std::vector<std::string> args = {"/usr/bin/korvel-site", url_for(kA), "--handoff=" + kB};
  // The shell's order: the plugin's forwarding first, then the callback, both given the same
  // arguments.
  korvel_shell::plugins::deep_link_forwarded(f.app, args);
  korvel_site_app_lib::on_second_instance(f.app, args, "/tmp");

  auto expected = announced_twice(kA);
  for (auto& e : announced_twice(kB)) expected.push_back(e);
  EXPECT_EQ(f.announcements(), expected);
  EXPECT_EQ(korvel_site_app_lib::take_pending_launcher_handoffs(f.app), ordered_json({kA, kB}));
  // Two raises, one for each distinct ticket, even though kA came by two routes.
  EXPECT_EQ(f.main->calls(), (Calls{"show", "unminimize", "set_focus", "show", "unminimize", "set_focus"}));
}

// A text the deep-link plugin does not take as a URL of its scheme (here
// the blanks before it) is still a hand-off URL for the ticket rule; the
// second-instance callback then is its only route.
TEST(SecondInstance, AUrlTheDeepLinkPluginDoesNotTakeIsHandledByTheCallback) {
  Fixture f;
  korvel_site_app_lib::register_deep_link_listener(f.app);
  // Two blanks before the URL.
  std::vector<std::string> args = {"/usr/bin/korvel-site", "  " + url_for(kA)};
  korvel_shell::plugins::deep_link_forwarded(f.app, args);
  korvel_site_app_lib::on_second_instance(f.app, args, "/tmp");
  EXPECT_EQ(f.announcements(), announced_twice(kA));
  EXPECT_EQ(korvel_site_app_lib::take_pending_launcher_handoffs(f.app), ordered_json({kA}));
}

// A text of the scheme that is no URL (a blank in the host, a port past
// 65535) carries no ticket, and must not cost the valid ticket URL of the same
// launch, whichever comes first.
TEST(SecondInstance, AnInvalidUrlOfTheSchemeDoesNotCostATicketOfTheSameLaunch) {
  // The first text fails on a blank in the host; the second fails on a port above 65535 while
  // otherwise carrying a ticket of kB.
  for (const std::string& bad : {std::string("korvel-site://bad host/handoff"), "korvel-site://handoff:99999?ticket=" + kB}) {
    for (const bool bad_first : {true, false}) {
      // Names the case being run in any failure message, since the loops share one test.
      SCOPED_TRACE(bad + (bad_first ? " first" : " last"));
      Fixture f;
      korvel_site_app_lib::register_deep_link_listener(f.app);
      std::vector<std::string> args = {"/usr/bin/korvel-site"};
      if (bad_first) args.push_back(bad);
      args.push_back(url_for(kA));
      if (!bad_first) args.push_back(bad);
      korvel_shell::plugins::deep_link_forwarded(f.app, args);
      korvel_site_app_lib::on_second_instance(f.app, args, "/tmp");
      EXPECT_EQ(f.announcements(), announced_twice(kA));
      EXPECT_EQ(korvel_site_app_lib::take_pending_launcher_handoffs(f.app), ordered_json({kA}));
      EXPECT_EQ(f.main->calls(), kRaise);
    }
  }
}

// No PendingHandoffTickets is managed here, so every source, including the window raise, is
// skipped and take answers an empty array.
TEST(Sources, DoNothingWithoutTheTicketList) {
  ScriptedApp app;
  auto main = std::make_shared<ScriptedWindow>("main");
  app.scripted_windows["main"] = main;
  app.launch_args = {"/p", "--handoff=" + kA};
  korvel_site_app_lib::queue_launch_tickets(app);
  korvel_site_app_lib::on_second_instance(app, {"--handoff=" + kA}, "/");
  korvel_site_app_lib::on_deep_link(app, ordered_json({url_for(kA)}).dump());
  EXPECT_TRUE(app.sent().empty());
  EXPECT_TRUE(main->calls().empty());
  EXPECT_EQ(korvel_site_app_lib::take_pending_launcher_handoffs(app), ordered_json::array());
}

}  // namespace
