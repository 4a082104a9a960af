/*
 * Checks two pure helpers against tables: program_slug lowercases a name, turns each run of other
 * characters (spaces, underscores, non-ASCII letters, symbols) into one hyphen and trims hyphens
 * at the ends; next_zoom_level steps up or down a fixed list of zoom levels.
 */
#include <gtest/gtest.h>

#include "window_behaviour.hpp"

namespace {

using namespace korvel_shell::behaviour;

TEST(ProgramSlug, NamesTheProgramAsItsDesktopEntryDoes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Korvel Site", "korvel-site"}, {"korvel-site-app", "korvel-site-app"}, {"  A  b__C ", "a-b-c"},
      {"Ünïcode Näme", "n-code-n-me"}, {"***", ""},                         {"", ""},
  };
  for (const auto& [name, slug] : cases) EXPECT_EQ(program_slug(name), slug) << name;
}

TEST(ZoomKeys, StepThroughTheUsualLevelsAndStopAtTheEnds) {
  struct Case {
    double from;
    ZoomKey key;
    double to;
  };
  // From between two levels, In goes to the next level up and Out to the next down (1.17 gives
  // 1.25 or 1.1). A value outside 0.3..5.0 comes back to the nearer end, and 1.099 counts as 1.1,
  // so In gives 1.25.
  const Case cases[] = {
      {1.0, ZoomKey::In, 1.1},   {1.1, ZoomKey::In, 1.25},  {1.0, ZoomKey::Out, 0.9}, {0.9, ZoomKey::Out, 0.8},
      {5.0, ZoomKey::In, 5.0},   {0.3, ZoomKey::Out, 0.3},  {9.0, ZoomKey::Out, 5.0}, {0.1, ZoomKey::In, 0.3},
      {1.17, ZoomKey::In, 1.25}, {1.17, ZoomKey::Out, 1.1}, {1.099, ZoomKey::In, 1.25}, {2.4, ZoomKey::Reset, 1.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(next_zoom_level(c.from, c.key), c.to) << c.from;
}

}  // namespace
