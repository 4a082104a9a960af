/*
 * Tests the window and web view commands, both from C++ through `App::window` and from the page
 * through `plugin:window|…` and `plugin:webview|…`. They cover geometry at scale one and two, the
 * close path with its events, and screenshots of what the page paints. `window_commands` supplies
 * the allow-list that gates the page's calls, so commands outside it come back as ACL errors.
 * `colours`, `heading_region` and `screenshot_of` work together: screenshots are retaken until a
 * colour count over the heading's rectangle matches, and the last one is checked.
 */
#include <gtest/gtest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <thread>

#include "gui_harness.hpp"
#include "korvel/common/wait.hpp"
#include "korvel/test_support/case_alone.hpp"

namespace korvel_shell_test {
namespace {

using nlohmann::json;

// Read-only queries plus the two internal toggles. Commands left out, such as `set_size`, `close`
// and `start_dragging`, are refused, as the first test checks.
std::vector<std::string> window_commands() {
  std::vector<std::string> out;
  for (const char* c : {"available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
                        "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
                        "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
                        "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
                        "theme", "title"}) {
    out.push_back(std::string("plugin:window|") + c);
  }
  for (const char* c : {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}) {
    out.push_back(std::string("plugin:webview|") + c);
  }
  return out;
}

TEST(Window, CreatedHiddenFromItsSettingsThenPlacedAndShown) {
  Harness h;
  json before;
  // Each step returns its error at once, so a failed call becomes the result of `setup` and the
  // run's exit code.
  h.setup = [&](App& app) -> Result<void> {
    auto w = app.window("main");
    if (!w) return fail("no main window");
    // Read before any change, so these reflect the context's settings: hidden, 640x480 and titled.
    before["visible"] = w->is_visible().value();
    auto size = w->inner_size().value();
    before["inner"] = {size.width, size.height};
    auto monitor = w->current_monitor().value();
    before["monitor"] = monitor ? json{monitor->work_area.size.width, monitor->work_area.size.height} : json(nullptr);
    before["title"] = w->title().value();
    if (auto r = w->set_min_size(PhysicalSize{300, 200}); !r) return r;
    if (auto r = w->set_size(PhysicalSize{500, 400}); !r) return r;
    if (auto r = w->set_position(PhysicalPosition{100, 50}); !r) return r;
    return w->show();
  };
  // Polls for up to 30 s until the 500 px width set in `setup` shows, then records each query.
  // `settle` turns each call into an object with `ok` or `err`, as the checks read.
  std::string body = R"JS(
    for (let i = 0; i < 300; ++i) {
      const s = await K.invoke("plugin:window|inner_size");
      if (s.width === 500) break;
      await sleep(100);
    }
    const q = (c, a) => settle(K.invoke("plugin:window|" + c, a));
    const r = {};
    for (const c of ["inner_size", "outer_size", "outer_position", "inner_position", "is_visible", "is_maximized",
                     "is_fullscreen", "is_minimized", "is_resizable", "is_decorated", "is_closable", "is_maximizable",
                     "is_minimizable", "is_enabled", "is_always_on_top", "scale_factor", "title", "get_all_windows",
                     "current_monitor", "available_monitors", "primary_monitor", "cursor_position", "theme"]) {
      r[c] = await q(c);
    }
    r.fromPoint = await q("monitor_from_point", {x: 10, y: 10});
    r.offScreen = await q("monitor_from_point", {x: -5000, y: -5000});
    r.otherLabel = await q("is_visible", {label: "nope"});
    r.webviews = await settle(K.invoke("plugin:webview|get_all_webviews"));
    r.webviewSize = await settle(K.invoke("plugin:webview|webview_size"));
    r.notGranted = await settle(K.invoke("plugin:window|set_size", {width: 10, height: 10}));
    r.close = await settle(K.invoke("plugin:window|close"));
    r.drag = await settle(K.invoke("plugin:window|start_dragging"));
    return r;
  )JS";
  Context ctx = page_context(test_page(body), std::make_shared<ListAuthority>(window_commands()));
  // Starts hidden so the size and position are in place before `show`.
  ctx.windows[0].visible = false;
  ctx.windows[0].title = "Fitted window";
  auto out = h.run(std::move(ctx));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  EXPECT_EQ(before["visible"], false);
  EXPECT_EQ(before["inner"], json({640, 480}));
  EXPECT_EQ(before["monitor"], json({1920, 1080}));
  EXPECT_EQ(before["title"], "Fitted window");

  const json& r = out.report["result"];
  EXPECT_EQ(r["inner_size"]["ok"], json({{"width", 500}, {"height", 400}}));
  EXPECT_EQ(r["outer_position"]["ok"], json({{"x", 100}, {"y", 50}})) << r.dump();
  EXPECT_EQ(r["is_visible"]["ok"], true);
  EXPECT_EQ(r["is_maximized"]["ok"], false);
  EXPECT_EQ(r["is_fullscreen"]["ok"], false);
  EXPECT_EQ(r["is_resizable"]["ok"], true);
  EXPECT_EQ(r["is_decorated"]["ok"], true);
  EXPECT_EQ(r["is_closable"]["ok"], true);
  EXPECT_EQ(r["is_always_on_top"]["ok"], false);
  EXPECT_EQ(r["scale_factor"]["ok"], 1.0);
  EXPECT_EQ(r["title"]["ok"], "Fitted window");
  EXPECT_EQ(r["get_all_windows"]["ok"], json({"main"}));
  const json monitor = r["current_monitor"]["ok"];
  EXPECT_EQ(monitor["size"], json({{"width", 1920}, {"height", 1080}})) << monitor.dump();
  EXPECT_EQ(monitor["workArea"]["size"], json({{"width", 1920}, {"height", 1080}}));
  EXPECT_EQ(monitor["scaleFactor"], 1.0);
  EXPECT_EQ(r["available_monitors"]["ok"].size(), 1u);
  EXPECT_EQ(r["fromPoint"]["ok"], monitor);
  // No monitor contains -5000,-5000, so the answer is null rather than an error.
  EXPECT_EQ(r["offScreen"]["ok"], nullptr);
  EXPECT_TRUE(r["cursor_position"].contains("ok"));
  EXPECT_TRUE(r["theme"]["ok"] == "light" || r["theme"]["ok"] == "dark");
  // A label that names no window fails instead of falling back to "main".
  EXPECT_EQ(r["otherLabel"]["err"], "window not found");
  EXPECT_EQ(r["webviews"]["ok"], json::parse(R"([{"label":"main","windowLabel":"main"}])"));
  EXPECT_EQ(r["webviewSize"]["ok"], json({{"width", 500}, {"height", 400}}));
  // These three commands are outside `window_commands`, so the ACL refuses them before they run.
  EXPECT_EQ(r["notGranted"]["err"], "Command plugin:window|set_size not allowed by ACL");
  EXPECT_EQ(r["close"]["err"], "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(r["drag"]["err"], "Command plugin:window|start_dragging not allowed by ACL");
}

TEST(Window, SizesAndMonitorsAreInPhysicalPixelsAtScaleTwo) {
  // The toolkit reads the scale once, when it opens the display.
  if (!korvel_test_support::alone_in_process({{"GDK_SCALE", "2"}})) return;
  Harness h;
  json seen;
  h.setup = [&](App& app) -> Result<void> {
    auto w = app.window("main");
    auto inner = w->inner_size().value();
    seen["inner"] = {inner.width, inner.height};
    seen["scale"] = w->scale_factor().value();
    auto m = w->current_monitor().value();
    seen["work"] = m ? json{m->work_area.size.width, m->work_area.size.height, m->scale_factor} : json(nullptr);
    // 1000 x 600 physical pixels are 500 x 300 logical ones.
    if (auto r = w->set_size(PhysicalSize{1000, 600}); !r) return r;
    if (auto r = w->set_position(PhysicalPosition{200, 100}); !r) return r;
    return w->show();
  };
  std::string body = R"JS(
    for (let i = 0; i < 300; ++i) {
      if ((await K.invoke("plugin:window|inner_size")).width === 1000) break;
      await sleep(100);
    }
    return {
      inner: await K.invoke("plugin:window|inner_size"),
      outer: await K.invoke("plugin:window|outer_position"),
      scale: await K.invoke("plugin:window|scale_factor"),
      css: [window.innerWidth, window.innerHeight, window.devicePixelRatio],
    };
  )JS";
  Context ctx = page_context(test_page(body), std::make_shared<ListAuthority>(window_commands()));
  ctx.windows[0].visible = false;
  auto out = h.run(std::move(ctx));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  // 640x480 logical at scale 2 reads as 1280x960 physical.
  EXPECT_EQ(seen["inner"], json({1280, 960}));  // 640 x 480 logical
  EXPECT_EQ(seen["scale"], 2.0);
  EXPECT_EQ(seen["work"], json({1920, 1080, 2.0}));
  const json& r = out.report["result"];
  EXPECT_EQ(r["inner"], json({{"width", 1000}, {"height", 600}}));
  EXPECT_EQ(r["outer"], json({{"x", 200}, {"y", 100}}));
  EXPECT_EQ(r["scale"], 2.0);
  // Inside the page, CSS pixels are logical: 1000x600 physical / 2 = 500x300, with a device pixel
  // ratio of 2.
  EXPECT_EQ(r["css"], json({500, 300, 2}));
}

TEST(Window, CloseRequestReachesListenersAndEndsTheApplication) {
  Harness h;
  std::vector<std::string> seen;
  // Registered on the builder before `run`, so it sees events from start to exit.
  h.builder.on_window_event([&](Window& w, const WindowEvent& e) {
    if (std::holds_alternative<window_event::CloseRequested>(e)) seen.push_back("close:" + w.label());
    if (std::holds_alternative<window_event::Destroyed>(e)) seen.push_back("destroyed:" + w.label());
  });
  h.handler = [](App& app, CommandCall& call) {
    if (call.name != "close_me") return false;
    // Resolved before closing so the page's `invoke` returns.
    call.reply->resolve(nullptr);
    // From a worker, as a close may come from anywhere.
    app.spawn([&app](std::stop_token) { (void)app.window("main")->close(); });
    return true;
  };
  std::string body = "await K.invoke('close_me'); await sleep(5000); return 'not closed';";
  auto out = h.run(page_context(test_page(body), std::make_shared<ListAuthority>(std::vector<std::string>{})));
  EXPECT_EQ(out.exit_code, 0);
  // A null report means the application ended before the page returned "not closed".
  EXPECT_TRUE(out.report.is_null()) << out.report.dump();
  // The close request is reported before the window's destruction.
  EXPECT_EQ(seen, (std::vector<std::string>{"close:main", "destroyed:main"}));
}

// The colours of a screenshot within a rectangle, and how often each occurs.
std::map<std::uint32_t, int> colours(const std::filesystem::path& png, int x, int y, int width, int height) {
  std::map<std::uint32_t, int> out;
  GError* error = nullptr;
  GdkPixbuf* shot = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (shot == nullptr) {
    ADD_FAILURE() << "cannot read " << png << ": " << (error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    return out;
  }
  int channels = gdk_pixbuf_get_n_channels(shot);
  int stride = gdk_pixbuf_get_rowstride(shot);
  const guint8* px = gdk_pixbuf_read_pixels(shot);
  for (int row = y; row < std::min(y + height, gdk_pixbuf_get_height(shot)); ++row) {
    for (int col = x; col < std::min(x + width, gdk_pixbuf_get_width(shot)); ++col) {
      // The stride is bytes per row and may exceed width x channels, so rows are addressed through
      // it.
      const guint8* p = px + std::size_t(row) * stride + std::size_t(col) * channels;
      // Key is 0xRRGGBB from the first three channels, ignoring alpha; e.g. bytes 1d 35 57 give
      // 0x1d3557.
      ++out[(std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]];
    }
  }
  g_object_unref(shot);
  return out;
}

struct Shot {
  std::filesystem::path file;
  PhysicalPosition window;  // where the window's content lies on the screen
};

// Where the heading's text is drawn: from 40 px in, one line of 32 px type.
std::map<std::uint32_t, int> heading_region(const Shot& s) {
  // A 300x40 rectangle, 12000 pixels, starting 40 px right and below the content's top-left corner
  // on screen.
  return colours(s.file, s.window.x + 40, s.window.y + 40, 300, 40);
}

// Shows `body` in the window and takes screenshots of the screen until one
// `shows` what the page has painted. A loaded machine paints its first frame
// late, and no page event tells when the frame reached the screen: a fixed
// pause once gave a blank screenshot. Gives up after a minute; the last
// screenshot is kept.
Shot screenshot_of(const std::string& body, const std::string& name, std::function<bool(const Shot&)> shows) {
  namespace fs = std::filesystem;
  fs::path dir = KORVEL_TEST_ARTIFACT_DIR;
  fs::create_directories(dir);
  Shot shot{dir / name, {}};
  // Removed first so a file from an earlier run cannot satisfy `shows`.
  fs::remove(shot.file);
  Harness h;
  h.handler = [&](App& app, CommandCall& call) {
    if (call.name != "take_screenshot") return false;
    // The content's screen position is taken when the page asks, after it has painted a frame; 0,0
    // if the query fails.
    shot.window = app.window("main")->inner_position().value_or(PhysicalPosition{});
    app.spawn([&shot, &shows, call = std::move(call)](std::stop_token stop) {
      // ImageMagick's `import` captures the whole root window, so other windows on top would show
      // too.
      const std::string cmd = "import -window root '" + shot.file.string() + "'";
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      int tries = 0;
      for (;;) {
        ++tries;
        const int rc = std::system(cmd.c_str());
        // A failed capture ends the loop and reports its status with the try count.
        if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0) {
          call.reply->resolve({{"result", WIFEXITED(rc) ? WEXITSTATUS(rc) : -1}, {"tries", tries}});
          return;
        }
        // Stops when the picture matches, after the 60 s deadline, or when `sleep_for` returns
        // false for the stop token.
        if (shows(shot) || std::chrono::steady_clock::now() >= until ||
            !korvel_common::sleep_for(std::chrono::milliseconds(100), stop)) {
          break;
        }
      }
      // Reports 0 even on timeout; the callers' own colour checks then catch a screenshot that
      // never matched.
      call.reply->resolve({{"result", 0}, {"tries", tries}});
    });
    return true;
  };
  // White 32 px text on a dark blue page. The script waits one animation frame, asks for the
  // screenshot and reports its result as the test result.
  std::string page =
      "<!doctype html><html><body style='margin:0;background:#1d3557;color:#f1faee;font:32px sans-serif'>" + body +
      "<script>(async () => { await new Promise(r => requestAnimationFrame(r));"
      "const shot = await window.__KORVEL__.invoke('take_screenshot');"
      "await window.__KORVEL__.invoke('test_report', shot); })();</script></body></html>";
  auto out = h.run(page_context(page, std::make_shared<ListAuthority>(std::vector<std::string>{})));
  EXPECT_EQ(out.exit_code, 0) << out.report.dump();
  // A non-zero result means `import` itself failed.
  EXPECT_EQ(out.report["result"], 0) << out.report.dump();
  std::cout << name << ": screenshots taken until it showed the page: " << out.report["tries"].dump() << "\n";
  return shot;
}

TEST(Window, ScreenshotShowsThePageText) {
  // A screenshot of the screen shows whatever window is on top: another
  // test's window on a shared display would cover ours.
  if (!korvel_test_support::alone_on_private_display()) return;
  // The text brings its own colour; a blank page is its background alone.
  Shot text = screenshot_of("<h1 style='margin:0;padding:40px'>korvel shell</h1>"
                            "<p style='padding:0 40px'>served from the asset scheme</p>",
                            "shell-window.png", [](const Shot& s) { return heading_region(s)[0xf1faee] > 200; });
  // Blank means the heading region holds the background colour alone.
  Shot blank = screenshot_of("", "shell-window-blank.png", [](const Shot& s) {
    auto region = heading_region(s);
    return region.size() == 1 && region.begin()->first == 0x1d3557u;
  });
  auto painted = heading_region(text);
  auto empty = heading_region(blank);
  ASSERT_FALSE(painted.empty());
  // A blank page is one colour, the page's background...
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty.begin()->first, 0x1d3557u);
  // ...text brings the text colour and the shades of its smoothed edges.
  EXPECT_GT(painted.size(), 8u);
  EXPECT_GT(painted[0xf1faee], 200);
  // More than half of the 300 x 40 = 12000 region pixels stay background, so the text does not
  // fill it.
  EXPECT_GT(painted[0x1d3557], 300 * 40 / 2);
}

}  // namespace
}  // namespace korvel_shell_test
