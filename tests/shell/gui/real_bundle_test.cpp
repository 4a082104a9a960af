/*
 * Builds the application context from the embedded asset bundle and serves it through a resolver
 * that adds one probe page. The GUI harness then runs a script that fetches a fixed list of paths
 * through the shell's scheme. The report's "result" maps each path to its status, content type and
 * text, which are checked against the bundle's own bytes. Routes, a trailing-slash path, an
 * unmatched key and a missing asset all expect the index page as text/html; the two locale files
 * must come back as themselves.
 */
#include <gtest/gtest.h>

#include <string>

#include "gui_harness.hpp"
#include "korvel/site_config/application_context.hpp"
#include "korvel/site_config/embedded_assets.hpp"

namespace korvel_shell_test {
namespace {

using nlohmann::json;

// The application's real bundle behind the shell's scheme, plus one page of
// the test's own from which the requests are made.
class BundleWithProbe : public AssetResolver {
 public:
  BundleWithProbe(const korvel_site_config::AssetBundle& bundle, std::string probe)
      : real_(bundle), probe_(std::move(probe)) {}
  std::optional<Asset> resolve(std::string_view path) const override {
    // Only this exact path is answered here, with bytes copied from probe_; every other path,
    // including each one the script fetches, goes to the real bundle.
    if (path == "/__probe.html") return Asset{std::vector<std::uint8_t>(probe_.begin(), probe_.end()), "text/html"};
    return real_.resolve(path);
  }

 private:
  korvel_site_config::BundleResolver real_;
  std::string probe_;
};

TEST(RealBundle, ThePageItsRoutesAndLocalesComeThroughTheScheme) {
  auto built = korvel_site_config::build_application_context(korvel_site_config::embedded_asset_bundle());
  // On failure the error goes into the assertion message, and the test stops before the context is
  // dereferenced.
  ASSERT_TRUE(built) << built.error();
  korvel_site_config::ApplicationContext app = std::move(*built);
  std::string body = R"JS(
    const get = async (path) => {
      const r = await fetch(path);
      const text = await r.text();
      return {status: r.status, type: r.headers.get("content-type"), length: text.length, text};
    };
    const out = {};
    for (const path of ["/", "/index.html/", "/settings", "/locales/en-US/nav.json", "/locales/zh-CN/nav.json",
                        "/locales/en-u%53/nav.json", "/assets/missing-00000000.js"]) {
      out[path] = await get(path);
    }
    return out;
  )JS";
  auto ctx = page_context("", std::make_shared<ListAuthority>(std::vector<std::string>{}));
  ctx.assets = std::make_shared<BundleWithProbe>(*app.asset_bundle, test_page(body));
  // The first window opens the probe page, so the script runs inside the scheme it fetches from.
  ctx.windows[0].page = "__probe.html";
  Harness h;
  auto out = h.run(std::move(ctx));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];

  // Reads the expected text straight from the bundle, not through the scheme; a missing key yields
  // "(absent)".
  auto text_of = [&](std::string_view key) {
    auto bytes = app.asset_bundle->get(key);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("(absent)");
  };
  const std::string index = text_of("/index.html");
  // Most cases expect the index body, so it must be present in the bundle.
  ASSERT_NE(index, "(absent)");
  struct Case {
    const char* path;
    std::string text;
    const char* type;
  } cases[] = {
      {"/", index, "text/html"},
      {"/index.html/", index, "text/html"},
      {"/settings", index, "text/html"},
      {"/locales/en-US/nav.json", text_of("/locales/en-US/nav.json"), "application/json"},
      {"/locales/zh-CN/nav.json", text_of("/locales/zh-CN/nav.json"), "application/json"},
      // Percent-encoded names are decoded; keys are case-sensitive.
      {"/locales/en-u%53/nav.json", index, "text/html"},
      // A missing asset gets the page, typed by what it holds.
      {"/assets/missing-00000000.js", index, "text/html"},
  };
  // Every case expects 200, even a missing asset, so only the type and text tell the fallback page
  // from a real file.
  for (const auto& c : cases) {
    // The keys are the raw request paths the script used, so the percent-encoded one appears here
    // undecoded.
    const json& got = r[c.path];
    EXPECT_EQ(got["status"], 200) << c.path;
    EXPECT_EQ(got["type"], c.type) << c.path;
    EXPECT_EQ(got["text"].get<std::string>(), c.text) << c.path;
  }
  // The two locale files are the real ones, not the page.
  EXPECT_TRUE(json::parse(r["/locales/zh-CN/nav.json"]["text"].get<std::string>(), nullptr, false).is_object());
}

}  // namespace
}  // namespace korvel_shell_test
