/*
 * Builds the application context from the embedded asset bundle and checks what it carries. It
 * then derives the shell context and checks the identifier, page origin, window, plugin settings,
 * package, icon, asset resolution and command permission. bridge_origin reduces a shell context to
 * the origin the bridge reports for its page origin.
 */
#include <gtest/gtest.h>

#include "korvel/site_config/application_context.hpp"
#include "korvel/openclaw_runtime/page_origin.hpp"
#include "korvel/shell/bridge.hpp"
#include "korvel/site_config/embedded_assets.hpp"

namespace {

using namespace korvel_site_config;

std::string bridge_origin(const korvel_shell::Context& s) { return korvel_shell::bridge::app_origin(s.page_origin); }

TEST(ApplicationContext, CarriesTheConfigurationBundleIconPackageAndAuthority) {
  auto built = build_application_context(embedded_asset_bundle());
  ASSERT_TRUE(built) << built.error();
  ApplicationContext& c = *built;
  EXPECT_EQ(c.configuration.product_name, "Korvel Site");
  ASSERT_NE(c.asset_bundle, nullptr);
  EXPECT_TRUE(c.asset_bundle->get("/index.html").has_value());
  // Equal data pointers mean the context refers to the very pixel buffer that window_icon()
  // returns.
  EXPECT_EQ(c.default_window_icon.rgba.data(), window_icon().rgba.data());
  EXPECT_EQ(c.package_details.version.text(), "0.1.1");
  ASSERT_NE(c.permission_authority, nullptr);
  EXPECT_EQ(c.permission_authority->allowed().size(), 111u);

  korvel_shell::Context s = shell_context(c);
  EXPECT_EQ(s.identifier, "site.korvel.desktop");
  // The page's origin as the shell serves it is the first origin the gateway
  // is told to accept.
  EXPECT_EQ(bridge_origin(s), "korvel-app://localhost");
  EXPECT_EQ(bridge_origin(s), korvel_openclaw_runtime::page_origin::allowed_origins()[0]);
  ASSERT_EQ(s.windows.size(), 1u);
  EXPECT_FALSE(s.windows[0].visible);
  EXPECT_EQ(s.plugin_settings.at("deep-link")["desktop"]["schemes"][0], "korvel-site");
  EXPECT_EQ(s.package.version, "0.1.1");
  ASSERT_TRUE(s.default_window_icon);
  // At four bytes per pixel, 4096 bytes is 1024 pixels.
  EXPECT_EQ(s.default_window_icon->rgba.size(), 4096u);
  auto page = s.assets->resolve("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->mime_type, "text/html");
  auto route = s.assets->resolve("/settings");
  ASSERT_TRUE(route);
  // An unknown route such as /settings resolves to the same bytes as "/", so client-side routes
  // load the page.
  EXPECT_EQ(route->bytes, page->bytes);
  // CallOrigin is built positionally. The refusal comes back as an error whose text names the
  // command.
  auto refused = s.authority->check("plugin:fs|write_text_file", korvel_shell::CallOrigin{true, "main", "main", ""});
  EXPECT_EQ(refused.error(), "Command plugin:fs|write_text_file not allowed by ACL");
}

}  // namespace
