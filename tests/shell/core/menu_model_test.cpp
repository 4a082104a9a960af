#include <gtest/gtest.h>

#include "loop_app.hpp"
#include "menu.hpp"

namespace {

using namespace korvel_shell::menu;

TEST(MenuAccelerator, PageShortcutsBecomeToolkitShortcuts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CmdOrCtrl+Shift+N", "<Control><Shift>n"},
      {"CommandOrControl+Q", "<Control>q"},
      {"Ctrl+Cmd+K", "<Control>k"},  // one modifier, however often it is named
      {"alt+f4", "<Alt>F4"},
      {"Super+Space", "<Super>space"},
      {"Shift+F24", "<Shift>F24"},
      {"Ctrl+Plus", "<Control>plus"},
      {"Ctrl+-", "<Control>minus"},
      {"Ctrl+=", "<Control>equal"},
      {"Ctrl+,", "<Control>comma"},
      {"PageDown", "Page_Down"},
      {"Option+ArrowUp", "<Alt>Up"},
      {"7", "7"},
  };
  for (const auto& [page, toolkit] : cases) {
    auto r = toolkit_accelerator(page);
    ASSERT_TRUE(r) << page << ": " << r.error().message;
    EXPECT_EQ(*r, toolkit) << page;
  }
  for (const char* bad : {"", "Ctrl+", "+", "Hyper+A", "Ctrl+F0", "Ctrl+F25", "Ctrl+F1x", "Ctrl+AB", "Ctrl++"}) {
    auto r = toolkit_accelerator(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "invalid accelerator `" + std::string(bad) + "`");
  }
}

TEST(MenuPredefined, NamesOfThisPlatformAndOfOthers) {
  EXPECT_EQ(parse_predefined("Copy")->item, Predefined::Copy);
  EXPECT_EQ(default_text(Predefined::SelectAll), "Select All");
  auto about = parse_predefined(nlohmann::json{{"About", {{"name", "X"}}}});
  ASSERT_TRUE(about);
  EXPECT_EQ(about->item, Predefined::About);
  EXPECT_EQ(about->about["name"], "X");
  // Options only mean something for "About".
  EXPECT_TRUE(parse_predefined(nlohmann::json{{"Quit", {{"x", 1}}}})->about.is_null());
  for (const char* other : {"Services", "HideOthers", "ShowAll", "BringAllToFront"}) {
    EXPECT_EQ(parse_predefined(other).error().message,
              "predefined menu item `" + std::string(other) + "` is not supported on this platform");
  }
  EXPECT_EQ(parse_predefined("copy").error().message, "unknown predefined menu item `copy`");
  EXPECT_FALSE(parse_predefined(nlohmann::json::array({"Copy"})));
  EXPECT_FALSE(parse_predefined(nlohmann::json{{"Copy", 1}, {"Cut", 2}}));
}

TEST(MenuKind, NamesRoundTripAndOthersAreRefused) {
  for (Kind k : {Kind::Menu, Kind::Submenu, Kind::MenuItem, Kind::Predefined, Kind::Check, Kind::Icon}) {
    EXPECT_EQ(parse_kind(kind_name(k)), k);
  }
  EXPECT_FALSE(parse_kind("menu"));
  EXPECT_FALSE(parse_kind(""));
}

}  // namespace

namespace {

using korvel_shell::ReplyValue;
using korvel_shell_test::LoopApp;

class NoBackend : public Backend {
 public:
  void item_changed(const ItemPtr&) override {}
  void children_changed(const ItemPtr&) override {}
  korvel_shell::Result<void> popup(korvel_shell::App&, const ItemPtr&, const std::string&,
                                   std::optional<PopupPosition>) override {
    return {};
  }
  korvel_shell::Result<void> set_window_menu(korvel_shell::App&, const std::string&, const ItemPtr&) override {
    return {};
  }
};

struct Menus {
  LoopApp app;
  std::unique_ptr<korvel_shell::Plugin> menu = facility(std::make_shared<NoBackend>());

  std::expected<ReplyValue, std::string> call(std::string_view command, nlohmann::json args) {
    auto r = app.call(*menu, command, std::move(args));
    if (!r) return std::unexpected("no answer");
    return *r;
  }
  // A new item of `kind`; its [rid, kind] handle.
  nlohmann::json make(std::string_view kind, nlohmann::json options = nlohmann::json::object()) {
    auto r = call("new", {{"kind", kind}, {"options", std::move(options)}});
    EXPECT_TRUE(r) << r.error();
    return r ? nlohmann::json::array({(*r)[0], kind}) : nlohmann::json();
  }
  std::expected<ReplyValue, std::string> append(const nlohmann::json& to, nlohmann::json items) {
    return call("append", {{"rid", to[0]}, {"items", std::move(items)}});
  }
};

const std::string kTooDeep = "submenus nest at most 32 levels deep";
const std::string kTooMany =
    "a menu holds at most " + std::to_string(kMaxMenuEntries) + " entries, those of its submenus included";

// The bound holds however the chain is built: the limit per message says
// nothing about a chain built one call at a time.
TEST(MenuDepth, ChainsOfSubmenusEndAtTheDepthLimit) {
  Menus m;
  // From the top down, one submenu per call.
  nlohmann::json menu = m.make("Menu");
  nlohmann::json parent = menu;
  std::size_t levels = 0;
  std::string refusal;
  for (int i = 0; i < 100000; ++i) {
    nlohmann::json sub = m.make("Submenu", {{"id", "s" + std::to_string(i)}});
    auto r = m.append(parent, nlohmann::json::array({sub}));
    if (!r) {
      refusal = r.error();
      break;
    }
    ++levels;
    parent = sub;
  }
  EXPECT_EQ(levels, kMaxMenuDepth);
  EXPECT_EQ(refusal, kTooDeep);
  auto deepest = m.call("get", {{"rid", menu[0]}, {"id", "s" + std::to_string(kMaxMenuDepth - 1)}});
  ASSERT_TRUE(deepest) << deepest.error();
  EXPECT_TRUE(deepest->is_array());
  auto none = m.call("get", {{"rid", menu[0]}, {"id", "nowhere"}});
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->is_null());

  // From the bottom up: each new submenu takes the chain so far.
  nlohmann::json below = m.make("Submenu");
  levels = 1;
  refusal.clear();
  for (int i = 0; i < 100000; ++i) {
    auto r = m.call("new", {{"kind", "Submenu"}, {"options", {{"items", nlohmann::json::array({below})}}}});
    if (!r) {
      refusal = r.error();
      break;
    }
    ++levels;
    below = nlohmann::json::array({(*r)[0], "Submenu"});
  }
  // A submenu that stands nowhere is a top of its own, one level above its
  // first submenus.
  EXPECT_EQ(levels, kMaxMenuDepth + 1);
  EXPECT_EQ(refusal, kTooDeep);
  // The chain fits no menu, since it would stand one level lower there.
  EXPECT_EQ(m.append(m.make("Menu"), nlohmann::json::array({below})).error(), kTooDeep);

  // Two chains that each fit, joined in the middle: the lower one would sink
  // below the limit.
  auto chain = [&](std::size_t n) {
    nlohmann::json top = m.make("Submenu");
    nlohmann::json at = top;
    for (std::size_t i = 1; i < n; ++i) {
      nlohmann::json sub = m.make("Submenu");
      EXPECT_TRUE(m.append(at, nlohmann::json::array({sub})));
      at = sub;
    }
    return std::pair{top, at};
  };
  auto [upper_top, upper_bottom] = chain(20);
  nlohmann::json upper_menu = m.make("Menu");
  ASSERT_TRUE(m.append(upper_menu, nlohmann::json::array({upper_top})));
  auto [lower_top, lower_bottom] = chain(13);
  EXPECT_EQ(m.append(upper_bottom, nlohmann::json::array({lower_top})).error(), kTooDeep);
  auto [fits_top, fits_bottom] = chain(12);
  EXPECT_TRUE(m.append(upper_bottom, nlohmann::json::array({fits_top})));
  // Taken out again, the place is free for a chain as deep as the first.
  ASSERT_TRUE(m.call("remove", {{"rid", upper_bottom[0]}, {"item", fits_top}}));
  EXPECT_TRUE(m.append(upper_bottom, nlohmann::json::array({fits_top})));
  ASSERT_TRUE(m.call("remove_at", {{"rid", upper_bottom[0]}, {"position", 0u}}));
  EXPECT_TRUE(m.append(upper_bottom, nlohmann::json::array({fits_top})));
  // A submenu that stands in a second, deeper place is held to both.
  auto [other_top, other_bottom] = chain(25);
  EXPECT_EQ(m.append(other_bottom, nlohmann::json::array({fits_top})).error(), kTooDeep);
  // Cycles are still found, through any number of levels.
  EXPECT_EQ(m.append(fits_bottom, nlohmann::json::array({upper_top})).error(), "a menu cannot contain itself");
}

TEST(MenuSize, EntriesCountAtEveryPlaceTheyStand) {
  Menus m;
  nlohmann::json menu = m.make("Menu");
  nlohmann::json batch = nlohmann::json::array();
  for (int i = 0; i < 1000; ++i) batch.push_back({{"text", "item"}});
  static_assert(kMaxMenuEntries % 1000 == 0);
  for (std::size_t i = 0; i < kMaxMenuEntries / 1000; ++i) ASSERT_TRUE(m.append(menu, batch)) << i;
  EXPECT_EQ(m.append(menu, nlohmann::json::array({{{"text", "one more"}}})).error(), kTooMany);
  auto items = m.call("items", {{"rid", menu[0]}});
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), kMaxMenuEntries);

  // One submenu of 99 items put in again and again: each place shows all 100
  // entries, so one copy more than fits in the bound is refused.
  nlohmann::json shared = m.make("Submenu");
  ASSERT_TRUE(m.append(shared, nlohmann::json(std::vector<nlohmann::json>(99, {{"text", "x"}}))));
  nlohmann::json bar = m.make("Menu");
  for (std::size_t i = 0; i < kMaxMenuEntries / 100; ++i) {
    ASSERT_TRUE(m.append(bar, nlohmann::json::array({shared}))) << i;
  }
  EXPECT_EQ(m.append(bar, nlohmann::json::array({shared})).error(), kTooMany);
  // Growing the shared submenu grows every menu it stands in.
  EXPECT_EQ(m.append(shared, nlohmann::json::array({{{"text", "y"}}})).error(), kTooMany);
  nlohmann::json wide = m.make("Submenu");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(m.append(wide, nlohmann::json::array({shared})));
  // Shared twice per level over a few levels is counted in full, at once.
  nlohmann::json doubling = m.make("Submenu", {{"items", {{{"text", "leaf"}}}}});
  std::string refusal;
  for (int i = 0; i < 30 && refusal.empty(); ++i) {
    auto r = m.call("new", {{"kind", "Submenu"}, {"options", {{"items", {doubling, doubling}}}}});
    if (!r) refusal = r.error();
    else doubling = nlohmann::json::array({(*r)[0], "Submenu"});
  }
  EXPECT_EQ(refusal, kTooMany);
}

}  // namespace

namespace {

using korvel_shell_test::LoopApp;

// A submenu taken out of a menu no longer counts that menu as its parent:
// not for what it may hold next, and not once that menu is gone (the
// sanitizer build reports a walk through the freed menu).
TEST(MenuRemove, ASubmenuTakenOutForgetsTheMenuItStoodIn) {
  for (const std::string command : {"remove", "remove_at"}) {
    SCOPED_TRACE(command);
    Menus m;
    auto take_out = [&](const nlohmann::json& from, const nlohmann::json& sub) {
      if (command == "remove") return m.call("remove", {{"rid", from[0]}, {"item", sub}});
      return m.call("remove_at", {{"rid", from[0]}, {"position", 0u}});
    };
    // menu > a1 > a2 > a3 > x: once out, x may hold the chain it stood in.
    nlohmann::json menu = m.make("Menu");
    std::vector<nlohmann::json> chain;
    nlohmann::json at = menu;
    for (int i = 0; i < 3; ++i) {
      chain.push_back(m.make("Submenu"));
      ASSERT_TRUE(m.append(at, nlohmann::json::array({chain.back()})));
      at = chain.back();
    }
    nlohmann::json x = m.make("Submenu");
    ASSERT_TRUE(m.append(at, nlohmann::json::array({x})));
    EXPECT_EQ(m.append(x, nlohmann::json::array({chain.front()})).error(), "a menu cannot contain itself");
    ASSERT_TRUE(take_out(at, x));
    auto held = m.append(x, nlohmann::json::array({chain.front()}));
    EXPECT_TRUE(held) << held.error();

    // other > b1 > b2 > y: y taken out, b2 taken out and closed, so b2 is
    // gone; y then stands elsewhere and takes a new item.
    nlohmann::json other = m.make("Menu");
    nlohmann::json b1 = m.make("Submenu");
    nlohmann::json b2 = m.make("Submenu");
    nlohmann::json y = m.make("Submenu");
    ASSERT_TRUE(m.append(other, nlohmann::json::array({b1})));
    ASSERT_TRUE(m.append(b1, nlohmann::json::array({b2})));
    ASSERT_TRUE(m.append(b2, nlohmann::json::array({y})));
    ASSERT_TRUE(take_out(b2, y));
    ASSERT_TRUE(take_out(b1, b2));
    ASSERT_TRUE(m.app.resources().close(static_cast<korvel_shell::ResourceId>(b2[0].get<std::uint64_t>())));
    nlohmann::json elsewhere = m.make("Menu");
    ASSERT_TRUE(m.append(elsewhere, nlohmann::json::array({y})));
    auto grown = m.append(y, nlohmann::json::array({{{"text", "new"}}}));
    EXPECT_TRUE(grown) << grown.error();
  }
}

}  // namespace

namespace {

// The number in an id the facility gave ("menu-item-7"): how many items
// without an id of their own were built so far.
std::uint64_t given_number(const nlohmann::json& made) {
  const std::string id = made[1].get<std::string>();
  return std::stoull(id.substr(id.rfind('-') + 1));
}

// A menu past its bounds is refused from the message alone: none of its
// entries is built first (each would take an id and a resource).
TEST(MenuSize, EntriesAndLevelsAreCountedBeforeAnyIsBuilt) {
  Menus m;
  const nlohmann::json item = {{"text", "x"}};
  nlohmann::json deep = {{"text", "leaf"}};
  for (std::size_t i = 0; i <= kMaxMenuDepth; ++i) deep = {{"items", nlohmann::json::array({deep})}};
  struct Case {
    const char* what;
    std::string refusal;
    nlohmann::json items;
  };
  const std::vector<Case> cases = {
      {"many items", kTooMany, nlohmann::json(std::vector<nlohmann::json>(20000, item))},
      {"many items in a submenu", kTooMany,
       nlohmann::json::array({{{"items", nlohmann::json(std::vector<nlohmann::json>(kMaxMenuEntries, item))}}})},
      {"too many levels", kTooDeep, nlohmann::json::array({deep})},
  };
  nlohmann::json target = m.make("Menu");
  auto first = m.call("new", {{"kind", "MenuItem"}});
  ASSERT_TRUE(first) << first.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto made = m.call("new", {{"kind", "Menu"}, {"options", {{"items", c.items}}}});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), c.refusal);
    auto appended = m.append(target, c.items);
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error(), c.refusal);
    auto next = m.call("new", {{"kind", "MenuItem"}});
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(given_number(*next), given_number(*first) + 1);
    EXPECT_EQ((*next)[0].get<std::uint64_t>(), (*first)[0].get<std::uint64_t>() + 1);
    first = next;
  }
}

// Levels given in the message are counted against the same bound as those
// of the built menu: a menu whose submenus nest exactly as deep as allowed
// is built, whether it is made whole or appended, down to its last entry.
TEST(MenuSize, AnInlineMenuExactlyAtTheDepthLimitIsBuilt) {
  Menus m;
  nlohmann::json deep = {{"id", "leaf"}, {"text", "leaf"}};
  for (std::size_t i = 0; i < kMaxMenuDepth; ++i) deep = {{"items", nlohmann::json::array({deep})}};
  auto made = m.call("new", {{"kind", "Menu"}, {"options", {{"items", nlohmann::json::array({deep})}}}});
  ASSERT_TRUE(made) << made.error();
  nlohmann::json target = m.make("Menu");
  auto appended = m.append(target, nlohmann::json::array({deep}));
  ASSERT_TRUE(appended) << appended.error();
  for (const nlohmann::json& menu : {nlohmann::json((*made)[0]), target[0]}) {
    auto leaf = m.call("get", {{"rid", menu}, {"id", "leaf"}});
    ASSERT_TRUE(leaf) << leaf.error();
    EXPECT_TRUE(leaf->is_array()) << leaf->dump();
  }
}

}  // namespace
