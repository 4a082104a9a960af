#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "korvel/window_fit/window_fit.hpp"

namespace {

using korvel_shell::PhysicalPosition;
using korvel_shell::PhysicalRect;
using korvel_shell::PhysicalSize;
using korvel_window_fit::geometry::fit_geometry;
using korvel_window_fit::geometry::FitPlan;

struct GeometryCase {
  const char* name;
  PhysicalRect work_area;
  PhysicalSize inner;
  PhysicalSize outer;
  double scale;
  FitPlan plan;
  friend void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.name; }
};

constexpr double kInf = std::numeric_limits<double>::infinity();

PhysicalRect area(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  return PhysicalRect{PhysicalPosition{x, y}, PhysicalSize{w, h}};
}

FitPlan plan(std::uint32_t w, std::uint32_t h, std::uint32_t min_w, std::uint32_t min_h, std::int32_t x,
             std::int32_t y) {
  return FitPlan{PhysicalSize{w, h}, PhysicalSize{min_w, min_h}, PhysicalPosition{x, y}};
}

// On a 1920 x 1080 work area at scale 1 the cap is 1728 x 972; at scale 2 the
// minimum width would be 1728 rather than 900, so a bad scale shows.
const FitPlan kAtScaleOne = plan(1728, 942, 900, 560, 96, 54);

const GeometryCase kCases[] = {
    {"retina_example", area(0, 50, 2880, 1750), {2560, 1600}, {2560, 1656}, 2.0, plan(2560, 1519, 1800, 1120, 160, 137)},
    {"small_screen_example", area(0, 0, 800, 600), {1280, 800}, {1280, 828}, 1.0, plan(720, 512, 720, 512, 40, 30)},
    {"scale_one", area(0, 0, 1920, 1080), {2000, 1200}, {2000, 1230}, 1.0, kAtScaleOne},
    {"scale_zero", area(0, 0, 1920, 1080), {2000, 1200}, {2000, 1230}, 0.0, kAtScaleOne},
    {"scale_negative", area(0, 0, 1920, 1080), {2000, 1200}, {2000, 1230}, -2.0, kAtScaleOne},
    {"scale_infinite", area(0, 0, 1920, 1080), {2000, 1200}, {2000, 1230}, kInf, kAtScaleOne},
    {"scale_minus_infinite", area(0, 0, 1920, 1080), {2000, 1200}, {2000, 1230}, -kInf, kAtScaleOne},
    {"scale_nan", area(0, 0, 1920, 1080), {2000, 1200}, {2000, 1230}, std::nan(""), kAtScaleOne},
    // 16 x 1.03125 = 16.5 rounds away from zero to 17; the margin binds on a
    // work area this small (266 < 270).
    {"half_pixel_margin_rounds_up", area(0, 0, 300, 300), {1000, 1000}, {1000, 1000}, 1.03125,
     plan(266, 266, 266, 266, 17, 17)},
    // 900 x 1.25 = 1125, 560 x 1.25 = 700; the inner size is below the cap
    // and stays.
    {"scale_one_and_a_quarter", area(0, 0, 3000, 2000), {2000, 1000}, {2000, 1000}, 1.25,
     plan(2000, 1000, 1125, 700, 500, 500)},
    {"minimum_capped_by_fitted_size", area(0, 0, 3000, 2000), {1000, 600}, {1000, 600}, 1.25,
     plan(1000, 600, 1000, 600, 1000, 700)},
    {"small_work_area", area(0, 0, 100, 80), {1280, 800}, {1280, 828}, 1.0, plan(68, 20, 68, 20, 16, 16)},
    // The frame (60) exceeds the cap (28): one pixel, and the window, larger
    // than the work area, goes to its corner.
    {"frame_as_large_as_cap", area(0, 10, 200, 60), {500, 500}, {500, 560}, 1.0, plan(168, 1, 168, 1, 16, 10)},
    {"negative_x_work_area", area(-1920, 0, 1920, 1080), {1280, 800}, {1280, 828}, 1.0,
     plan(1280, 800, 900, 560, -1600, 126)},
    {"empty_content_gives_one_pixel", area(0, 0, 800, 600), {0, 0}, {0, 0}, 1.0, plan(1, 1, 1, 1, 399, 299)},
    {"outer_smaller_than_inner_means_no_frame", area(0, 0, 800, 600), {1280, 800}, {1000, 700}, 1.0,
     plan(720, 540, 720, 540, 40, 30)},
    {"empty_work_area", area(5, 7, 0, 0), {1280, 800}, {1280, 828}, 1.0, plan(1, 1, 1, 1, 5, 7)},
    // Sums of the largest sizes must not wrap around 32 bits.
    {"largest_sizes", area(0, 0, 4294967295u, 4294967295u), {4294967295u, 4294967295u}, {4294967295u, 4294967295u},
     1.0, plan(3865470565u, 3865470565u, 900, 560, 214748365, 214748365)},
};

class FitGeometry : public testing::TestWithParam<GeometryCase> {};

TEST_P(FitGeometry, GivesThePlan) {
  const auto& c = GetParam();
  FitPlan got = fit_geometry(c.work_area, c.inner, c.outer, c.scale);
  EXPECT_EQ(got.size, c.plan.size);
  EXPECT_EQ(got.min_size, c.plan.min_size);
  EXPECT_EQ(got.position, c.plan.position);
}

INSTANTIATE_TEST_SUITE_P(Cases, FitGeometry, testing::ValuesIn(kCases),
                         [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
