#include <gtest/gtest.h>

#include <set>

#include "korvel/site_config/built_in_config.hpp"

namespace {

using namespace korvel_site_config;

TEST(BuiltInConfig, NamesOneHiddenWindowMainOf1280By800) {
  BuiltInConfig c = built_in_config();
  EXPECT_EQ(c.product_name, "Korvel Site");
  EXPECT_EQ(c.version, "0.1.1");
  EXPECT_EQ(c.identifier, "site.korvel.desktop");
  ASSERT_EQ(c.windows.size(), 1u);
  const auto* main = c.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(c.window("Main"), nullptr);
  EXPECT_EQ(main->label, "main");
  EXPECT_EQ(main->page, "index.html");
  EXPECT_EQ(main->title, c.product_name);
  EXPECT_EQ(main->width, 1280.0);
  EXPECT_EQ(main->height, 800.0);
  EXPECT_TRUE(main->create);
  EXPECT_FALSE(main->visible);
  EXPECT_FALSE(main->center);
  EXPECT_TRUE(main->resizable && main->maximizable && main->minimizable && main->closable);
  EXPECT_FALSE(main->fullscreen || main->maximized);
  EXPECT_TRUE(main->focus && main->focusable && main->decorations && main->shadow && main->drag_drop &&
              main->allow_link_preview && main->title_bar_visible);
  EXPECT_FALSE(main->transparent || main->always_on_top || main->always_on_bottom ||
               main->visible_on_all_workspaces || main->content_protected || main->skip_taskbar ||
               main->accept_first_mouse || main->incognito || main->zoom_hotkeys || main->browser_extensions ||
               main->use_https_scheme || main->javascript_disabled || main->input_accessory_view_disabled);
  EXPECT_FALSE(main->x || main->y || main->min_width || main->min_height || main->max_width || main->max_height ||
               main->user_agent || main->devtools);
  EXPECT_FALSE(c.content_security_policy);
  EXPECT_FALSE(c.asset_protocol_enabled);
  EXPECT_FALSE(c.tray_icon);
  EXPECT_FALSE(c.updater);
  EXPECT_EQ(c.development_url, (ParsedUrl{"http", "localhost", 1450, "/"}));
  EXPECT_EQ(c.development_url.text(), "http://localhost:1450/");
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}));
}

TEST(BuiltInConfig, DeepLinkIsTheOnlyPluginWithSettingsAndNamesOneScheme) {
  PluginSettings p = built_in_config().plugins;
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p.at("deep-link"), nlohmann::json::parse(R"({"desktop":{"schemes":["korvel-site"]}})"));
}

TEST(PackageDetails, VersionIsParsedAndNamesDiffer) {
  PackageDetails d = package_details();
  EXPECT_EQ(d.name, "Korvel Site");
  EXPECT_EQ(d.package_name, "korvel-site-app");
  EXPECT_EQ(d.version, (SemanticVersion{0, 1, 1, "", ""}));
  EXPECT_TRUE(d.authors.empty());
  EXPECT_TRUE(d.description.empty());
}

TEST(SemanticVersion, ParsesAndRefuses) {
  struct Good {
    const char* text;
    SemanticVersion v;
  } good[] = {
      {"0.1.1", {0, 1, 1, "", ""}},
      {"10.20.30", {10, 20, 30, "", ""}},
      {"1.0.0-alpha.1", {1, 0, 0, "alpha.1", ""}},
      {"1.0.0+build.5", {1, 0, 0, "", "build.5"}},
      {"1.0.0-rc-1+001", {1, 0, 0, "rc-1", "001"}},
  };
  for (const auto& g : good) {
    auto v = parse_semantic_version(g.text);
    ASSERT_TRUE(v) << g.text << ": " << v.error();
    EXPECT_EQ(*v, g.v) << g.text;
    EXPECT_EQ(v->text(), g.text);
  }
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b",
                          "a.b.c", "1.2.3-a_b", "99999999999999999999.0.0", " 1.2.3"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

TEST(ParsedUrl, SplitsAndRefuses) {
  EXPECT_EQ(*parse_url("HTTPS://Example.COM"), (ParsedUrl{"https", "example.com", std::nullopt, "/"}));
  EXPECT_EQ(*parse_url("http://h:8/a/b"), (ParsedUrl{"http", "h", 8, "/a/b"}));
  for (const char* bad : {"localhost:1450", "http://", "http://h:99999/", "http://h:x/", "://h/"}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
}

TEST(WindowIcon, Is32By32RgbaConstantDataReferencedNotCopied) {
  WindowIcon a = window_icon();
  WindowIcon b = window_icon();
  EXPECT_EQ(a.width, 32u);
  EXPECT_EQ(a.height, 32u);
  ASSERT_EQ(a.rgba.size(), 4096u);
  EXPECT_EQ(a.rgba.data(), b.rgba.data());
  std::set<std::uint32_t> colours;
  int transparent = 0;
  for (std::size_t i = 0; i < a.rgba.size(); i += 4) {
    colours.insert(a.rgba[i] << 16 | a.rgba[i + 1] << 8 | a.rgba[i + 2]);
    if (a.rgba[i + 3] == 0) ++transparent;
  }
  EXPECT_GT(colours.size(), 10u);  // a picture, not a fill
  EXPECT_GT(transparent, 0);       // rounded corners
  EXPECT_EQ(a.rgba[(16 * 32 + 16) * 4 + 3], 0xff);
}

}  // namespace
