#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "korvel/shell/limits.hpp"
#include "korvel/shell/plugins.hpp"
#include "loop_app.hpp"
#include "menu.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator, which counts what is in use.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace korvel_shell;
using korvel_shell_test::LoopApp;
using Clock = std::chrono::steady_clock;

struct Facilities {
  LoopApp app;
  std::vector<std::unique_ptr<Plugin>> all;

  explicit Facilities(plugins::ImageDecoder decoder = {},
                      std::uint64_t max_held_image_bytes = plugins::kMaxHeldImageBytes)
      : all(plugins::core(std::move(decoder), max_held_image_bytes)) {}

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
  Facilities f([&](const std::vector<std::uint8_t>& bytes, const plugins::ImageAdmission&) -> Result<plugins::RgbaImage> {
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

// A made-up image format: eight bytes, the width and the height as 32-bit
// numbers. Like the real decoder it asks for the declared size before it
// takes the memory, and counts what it took.
plugins::ImageDecoder declaring(std::atomic<int>& decoded) {
  return [&decoded](const std::vector<std::uint8_t>& b,
                    const plugins::ImageAdmission& admit) -> Result<plugins::RgbaImage> {
    if (b.size() != 8) return fail("could not decode image: unknown image format");
    auto number = [&](std::size_t at) {
      return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
    };
    std::uint32_t width = number(0);
    std::uint32_t height = number(4);
    if (auto admitted = admit(width, height, 0); !admitted) return std::unexpected(admitted.error());
    ++decoded;
    return blank(width, height);
  };
}

nlohmann::json declared(std::uint32_t width, std::uint32_t height) {
  nlohmann::json out = nlohmann::json::array();
  for (std::uint32_t n : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back((n >> shift) & 0xff);
  return out;
}

// Heap bytes in use, where the build can tell.
std::optional<std::size_t> heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return std::nullopt;
#endif
}

// Every image of the page counts against one bound of decoded pixels, and an
// image is refused on its declared size, before the decoder takes memory for
// it.
TEST(ImageFacility, ThePixelsOfAllImagesStayWithinOneBound) {
  std::atomic<int> decoded{0};
  constexpr std::uint64_t kImage = 64 * 64 * 4;
  Facilities f(declaring(decoded), 3 * kImage);
  const std::string full =
      "image of 64x64 pixels does not fit: the page's images and icons hold at most 49152 bytes of pixels together";
  std::vector<std::uint64_t> rids;
  for (int i = 0; i < 3; ++i) {
    auto rid = f.call("image", "from_bytes", {{"bytes", declared(64, 64)}});
    ASSERT_TRUE(rid) << rid.error();
    rids.push_back(rid->get<std::uint64_t>());
  }
  EXPECT_EQ(decoded, 3);
  auto refused = f.call("image", "from_bytes", {{"bytes", declared(64, 64)}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), full);
  auto made = f.call("image", "new", {{"rgba", std::vector<unsigned>(kImage, 1)}, {"width", 64u}, {"height", 64u}});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), full);
  // Past the bound of one image: refused on the header's word alone.
  auto huge = f.call("image", "from_bytes", {{"bytes", declared(40000, 40000)}});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "image of 40000x40000 pixels is larger than the limit of 16777216 pixels");
  EXPECT_EQ(decoded, 3);
  // An image closed gives its pixels back.
  ASSERT_TRUE(f.call("resources", "close", {{"rid", rids.back()}}));
  auto again = f.call("image", "from_bytes", {{"bytes", declared(64, 64)}});
  EXPECT_TRUE(again) << again.error();
}

// What a decoder holds besides the answer while it runs counts against the
// same bound, from before it starts until it is done.
TEST(ImageFacility, WhatDecodingHoldsBesidesThePixelsCountsUntilItIsDone) {
  constexpr std::uint64_t kImage = 64 * 64 * 4;
  std::atomic<int> decoded{0};
  auto holding_twice = [&decoded](const std::vector<std::uint8_t>&,
                                  const plugins::ImageAdmission& admit) -> Result<plugins::RgbaImage> {
    if (auto admitted = admit(64, 64, kImage); !admitted) return std::unexpected(admitted.error());
    ++decoded;
    return blank(64, 64);
  };
  {
    Facilities f(holding_twice, 2 * kImage - 1);
    auto refused = f.call("image", "from_bytes", {{"bytes", nlohmann::json::array({1u})}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "image of 64x64 pixels does not fit: the page's images and icons hold at most 32767 bytes of pixels "
              "together");
    EXPECT_EQ(decoded, 0);
  }
  Facilities f(holding_twice, 2 * kImage);
  auto rid = f.call("image", "from_bytes", {{"bytes", nlohmann::json::array({1u})}});
  ASSERT_TRUE(rid) << rid.error();
  // Done decoding, the image holds its pixels alone.
  auto made = f.call("image", "new", {{"rgba", std::vector<unsigned>(kImage, 1)}, {"width", 64u}, {"height", 64u}});
  EXPECT_TRUE(made) << made.error();
}

class NoMenuBackend : public menu::Backend {
 public:
  void item_changed(const menu::ItemPtr&) override {}
  void children_changed(const menu::ItemPtr&) override {}
  Result<void> popup(App&, const menu::ItemPtr&, const std::string&, std::optional<menu::PopupPosition>) override {
    return {};
  }
  Result<void> set_window_menu(App&, const std::string&, const menu::ItemPtr&) override { return {}; }
};

// Icons are the image they name, not copies of it: many icons of one image
// hold its pixels once, and as long as one of them stands, which the bound
// counts.
TEST(ImageFacility, IconsShareTheImageTheyName) {
  std::atomic<int> decoded{0};
  // Large beside what 128 items hold of their own, so that one copy shows.
  constexpr std::uint64_t kImage = 512 * 512 * 4;
  Facilities f(declaring(decoded), kImage);
  auto menus = menu::facility(std::make_shared<NoMenuBackend>());
  auto call_menu = [&](std::string_view command, nlohmann::json args) {
    auto r = f.app.call(*menus, command, std::move(args));
    return r ? *r : std::unexpected(std::string("no answer"));
  };
  auto image = f.call("image", "from_bytes", {{"bytes", declared(512, 512)}});
  ASSERT_TRUE(image) << image.error();
  f.app.join_tasks();
  const auto before = heap_in_use();
  std::vector<std::uint64_t> items;
  nlohmann::json inline_icons = nlohmann::json::array();
  for (int i = 0; i < 64; ++i) {
    auto icon = call_menu("new", {{"kind", "Icon"}, {"options", {{"text", "i"}, {"icon", *image}}}});
    ASSERT_TRUE(icon) << icon.error();
    items.push_back((*icon)[0].get<std::uint64_t>());
    inline_icons.push_back({{"kind", "Icon"}, {"text", "i"}, {"icon", *image}});
  }
  auto menu = call_menu("new", {{"kind", "Menu"}, {"options", {{"items", inline_icons}}}});
  ASSERT_TRUE(menu) << menu.error();
  items.push_back((*menu)[0].get<std::uint64_t>());
  f.app.join_tasks();
  if (const auto after = heap_in_use(); before && after) {
    // 128 icons; each copy would be another image.
    EXPECT_LT(*after - std::min(*after, *before), kImage) << "bytes held by 128 icons of one image";
  }
  // The icons hold the image after the page closed it.
  ASSERT_TRUE(f.call("resources", "close", {{"rid", *image}}));
  auto refused = f.call("image", "from_bytes", {{"bytes", declared(512, 512)}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "image of 512x512 pixels does not fit: the page's images and icons hold at most 1048576 bytes of pixels "
            "together");
  for (auto rid : items) ASSERT_TRUE(f.app.resources().close(static_cast<ResourceId>(rid)));
  // The inline icons of the menu were the page's too.
  for (auto rid = items.back() - 64; rid < items.back(); ++rid) f.app.resources().close(static_cast<ResourceId>(rid));
  auto fits = f.call("image", "from_bytes", {{"bytes", declared(512, 512)}});
  EXPECT_TRUE(fits) << fits.error();
}

}  // namespace
