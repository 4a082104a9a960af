#include <gtest/gtest.h>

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
