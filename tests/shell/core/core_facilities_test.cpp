#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "korvel/shell/plugins.hpp"
#include "loop_app.hpp"

namespace {

using namespace korvel_shell;
using korvel_shell_test::LoopApp;
using Clock = std::chrono::steady_clock;

struct Facilities {
  LoopApp app;
  std::vector<std::unique_ptr<Plugin>> all;

  explicit Facilities(plugins::ImageDecoder decoder = {}) : all(plugins::core(std::move(decoder))) {}

  Plugin& get(std::string_view name) {
    for (auto& p : all)
      if (p->name() == name) return *p;
    throw std::runtime_error("no facility " + std::string(name));
  }
  std::expected<ReplyValue, std::string> call(std::string_view plugin, std::string_view command, nlohmann::json args) {
    auto r = app.call(get(plugin), command, std::move(args));
    if (!r) return std::unexpected("no answer");
    return *r;
  }
};

// Numbers from the page are checked against the type they become before
// they become it: a point far off every screen is an error, not undefined
// behaviour.
TEST(WindowFacility, MonitorFromPointTakesOnlyPointsThatFitAScreenCoordinate) {
  Facilities f;
  Monitor m;
  m.name = "one";
  m.size = PhysicalSize{1920, 1080};
  m.work_area = PhysicalRect{PhysicalPosition{0, 0}, PhysicalSize{1920, 1040}};
  m.scale_factor = 1;
  f.app.monitors.push_back(m);
  auto inside = f.call("window", "monitor_from_point", {{"x", 10.5}, {"y", 20}});
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ((*inside)["name"], "one");
  auto edge = f.call("window", "monitor_from_point", {{"x", 2147483647}, {"y", -2147483648.0}});
  ASSERT_TRUE(edge) << edge.error();
  EXPECT_TRUE(edge->is_null());
  for (const char* key : {"x", "y"}) {
    for (double far : {1e300, -1e300, 2147483648.0, -2147483649.0, 1.8e19}) {
      nlohmann::json args = {{"x", 1}, {"y", 1}};
      args[key] = far;
      auto r = f.call("window", "monitor_from_point", args);
      ASSERT_FALSE(r) << key << "=" << far;
      EXPECT_EQ(r.error(), "invalid args `" + std::string(key) +
                               "` for command `monitor_from_point`: expected a number from -2147483648 to 2147483647")
          << far;
    }
  }
}

// A second or two here in a sanitizer build; resolving part by part from the
// back took minutes.
TEST(PathFacility, ManyPartsResolveAndJoinInTimeLinearInTheirLength) {
  Facilities f;
  nlohmann::json parts = nlohmann::json::array({"/base"});
  std::string expected = "/base";
  for (int i = 0; i < 32000; ++i) {
    parts.push_back(i % 2 == 0 ? "b/" : "a");
    expected += i % 2 == 0 ? "/b" : "/a";
  }
  for (const char* command : {"resolve", "join"}) {
    auto started = Clock::now();
    auto r = f.call("path", command, {{"paths", parts}});
    auto took = Clock::now() - started;
    ASSERT_TRUE(r) << command << ": " << r.error();
    EXPECT_EQ(r->get<std::string>(), expected) << command;
    EXPECT_LT(took, std::chrono::seconds(60)) << command;
  }
  // Only the parts after the last absolute one count.
  auto r = f.call("path", "resolve", {{"paths", {"/x", "y", "/z", "", "w/../v"}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "/z/v");
  auto started = Clock::now();
  auto normal = f.call("path", "normalize", {{"path", expected + std::string(16000 * 3, '/') + "/.."}});
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(60));
  ASSERT_TRUE(normal) << normal.error();
  std::string normal_text = normal->get<std::string>();
  EXPECT_EQ(normal_text, expected.substr(0, expected.size() - 1));
}

plugins::RgbaImage blank(std::uint32_t width, std::uint32_t height) {
  return plugins::RgbaImage{std::vector<std::uint8_t>(std::size_t(width) * height * 4, 7), width, height};
}

// Decoding takes as long as the image says, whatever its few bytes: it runs
// off the event loop, and what the page may get back is bounded.
TEST(ImageFacility, DecodesOffTheEventLoopAndHandsBackBoundedImages) {
  std::atomic<bool> decoded_on_loop{false};
  std::atomic<int> decodes{0};
  LoopApp* app_seen = nullptr;
  Facilities f([&](const std::vector<std::uint8_t>& bytes) -> Result<plugins::RgbaImage> {
    ++decodes;
    if (app_seen != nullptr && app_seen->on_main_thread()) decoded_on_loop = true;
    if (bytes.size() == 1) return blank(512, 512);
    if (bytes.size() == 2) return blank(513, 512);
    if (bytes.size() == 3) return blank(4097, 4096);
    return fail("could not decode image: unknown image format");
  });
  app_seen = &f.app;

  auto rid = f.call("image", "from_bytes", {{"bytes", nlohmann::json::array({1u})}});
  ASSERT_TRUE(rid) << rid.error();
  EXPECT_FALSE(decoded_on_loop);
  EXPECT_EQ(decodes, 1);
  auto rgba = f.call("image", "rgba", {{"rid", rid->get<std::uint64_t>()}});
  ASSERT_TRUE(rgba) << rgba.error();
  EXPECT_EQ(rgba->size(), std::size_t(512) * 512 * 4);

  auto larger = f.call("image", "from_bytes", {{"bytes", nlohmann::json::array({1u, 2u})}});
  ASSERT_TRUE(larger) << larger.error();
  auto size = f.call("image", "size", {{"rid", larger->get<std::uint64_t>()}});
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (ReplyValue{{"width", 513}, {"height", 512}}));
  auto refused = f.call("image", "rgba", {{"rid", larger->get<std::uint64_t>()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "image of 513x512 pixels is too large to hand to the page: the limit is 1048576 bytes of RGBA data");

  auto huge = f.call("image", "from_bytes", {{"bytes", nlohmann::json::array({1u, 2u, 3u})}});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "image of 4097x4096 pixels is larger than the limit of 16777216 pixels");
  auto bad = f.call("image", "from_bytes", {{"bytes", nlohmann::json::array({1u, 2u, 3u, 4u})}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "could not decode image: unknown image format");
  EXPECT_FALSE(decoded_on_loop);
}

}  // namespace
