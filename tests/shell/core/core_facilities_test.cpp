#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "korvel/shell/limits.hpp"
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

// Path operations take time that grows with their input: the input is
// bounded (a path no longer than the kernel takes, a bounded count of parts)
// and the operation runs on the task pool, its answer alone coming back.
TEST(PathFacility, PathsAndPartsAreBoundedAndWorkedOffTheLoop) {
  Facilities f;
  nlohmann::json parts = nlohmann::json::array({"/base"});
  std::string expected = "/base";
  for (std::size_t i = 1; i < limits::kMaxPathParts; ++i) {
    parts.push_back(i % 2 == 0 ? "b/" : "a");
    expected += i % 2 == 0 ? "/b" : "/a";
  }
  for (const char* command : {"resolve", "join"}) {
    auto r = f.call("path", command, {{"paths", parts}});
    ASSERT_TRUE(r) << command << ": " << r.error();
    EXPECT_EQ(r->get<std::string>(), expected) << command;
    nlohmann::json more = parts;
    more.push_back("c");
    auto over = f.call("path", command, {{"paths", more}});
    ASSERT_FALSE(over) << command;
    EXPECT_EQ(over.error(), "invalid args `paths` for command `" + std::string(command) + "`: " +
                                std::to_string(limits::kMaxPathParts + 1) + " parts are more than the limit of " +
                                std::to_string(limits::kMaxPathParts))
        << command;
    auto long_part = f.call("path", command, {{"paths", {"/a", std::string(limits::kMaxPathBytes + 1, 'p')}}});
    ASSERT_FALSE(long_part) << command;
    EXPECT_EQ(long_part.error(), "invalid args `paths` for command `" + std::string(command) + "`: a text of " +
                                     std::to_string(limits::kMaxPathBytes + 1) + " bytes is longer than the limit of " +
                                     std::to_string(limits::kMaxPathBytes) + " bytes");
  }
  // Only the parts after the last absolute one count.
  auto r = f.call("path", "resolve", {{"paths", {"/x", "y", "/z", "", "w/../v"}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "/z/v");
  std::string at_limit = "/" + std::string(limits::kMaxPathBytes - 4, 'n') + "/..";
  auto normal = f.call("path", "normalize", {{"path", at_limit}});
  ASSERT_TRUE(normal) << normal.error();
  EXPECT_EQ(normal->get<std::string>(), "/");
  for (const char* command : {"normalize", "basename", "dirname", "extname", "is_absolute"}) {
    auto over = f.call("path", command, {{"path", at_limit + "/"}});
    ASSERT_FALSE(over) << command;
    EXPECT_EQ(over.error(), "invalid args `path` for command `" + std::string(command) + "`: a text of " +
                                std::to_string(limits::kMaxPathBytes + 1) + " bytes is longer than the limit of " +
                                std::to_string(limits::kMaxPathBytes) + " bytes");
  }
  // Answered by a task: nothing is answered while the call is handled.
  korvel_shell::CommandCall call;
  call.name = "plugin:path|normalize";
  call.args = {{"path", "/a/../b"}};
  std::atomic<bool> answered{false};
  std::thread::id answered_on;
  std::mutex m;
  std::condition_variable cv;
  call.reply = std::make_shared<Reply>(call.name, [&](auto) {
    std::lock_guard lock(m);
    answered_on = std::this_thread::get_id();
    answered = true;
    cv.notify_all();
  });
  ASSERT_TRUE(f.get("path").handle(f.app, "normalize", call));
  call.reply.reset();
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return answered.load(); }));
  EXPECT_NE(answered_on, std::this_thread::get_id());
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
