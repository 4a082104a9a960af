/*
 * Tests how requests are served from an asset bundle: path normalisation with lossy percent
 * decoding, the ordered candidate keys, and media types chosen first from content and then from
 * the requested extension. serve_asset is checked end to end on the embedded page, the fixture and
 * small hand-built brotli bundles. A request that matches no key falls back to /index.html. An
 * error comes back when that page is absent or cannot be decoded.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asset_bundle_test_support.hpp"
#include "korvel/site_config/asset_bundle.hpp"
#include "korvel/site_config/embedded_assets.hpp"

namespace {

using korvel_site_config::serve_asset;
using korvel_test::brotli;
using korvel_test::bytes_of;
using korvel_test::text_of;

// Returns the first key, in iteration order, that has both the prefix and the suffix. If none
// matches it returns an empty string, which the callers assert against.
std::string key_with_prefix(const korvel_site_config::AssetBundle& bundle, std::string_view prefix,
                            std::string_view suffix) {
  for (const auto& entry : bundle.iterate()) {
    if (entry.key.starts_with(prefix) && entry.key.ends_with(suffix)) return std::string(entry.key);
  }
  return {};
}

TEST(AssetServingRule, NormalisesRequestPaths) {
  // One leading slash is dropped, and empty or "/" maps to index.html. Only one trailing slash is
  // removed, so "/a/b//" keeps "a/b/". Decoding happens after the slash trimming, which is why
  // "/%2F" keeps its decoded slash. A "+" is not turned into a space, malformed escapes stay
  // literal, and undecodable bytes become the replacement character.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html", "index.html"},
      {"/index.html/", "index.html"},
      {"/settings/", "settings"},
      {"/a/b//", "a/b/"},
      {"//x", "/x"},
      {"/locales/en%2DUS/nav.json", "locales/en-US/nav.json"},
      {"/locales%2fen-US%2Fnav.json", "locales/en-US/nav.json"},
      {"/a%20b", "a b"},
      {"/a+b", "a+b"},
      {"/%E4%B8%AD%E6%96%87", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"/%ZZ%4", "%ZZ%4"},
      {"/%2F", "/"},  // the encoded "/" is not the one removed at the end
      {"/%FF", "\xEF\xBF\xBD"},
  };
  for (const auto& [request, expected] : table) {
    EXPECT_EQ(korvel_site_config::normalise_request_path(request), expected) << request;
  }
}

TEST(AssetServingRule, DecodesPercentEscapesIntoValidUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  // A truncated but otherwise valid sequence is replaced once. Bytes that cannot belong to any
  // valid sequence, such as an over-long lead or a surrogate, are replaced one each. A trailing
  // "%" with no digits stays as it is.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"%F0%9F%98", fffd},                    // cut short: one replacement
      {"%C0%80", fffd + fffd},                // over-long form: each byte
      {"%ED%A0%80", fffd + fffd + fffd},      // surrogate
      {"%E4%B8x", fffd + "x"},
      {"%80abc", fffd + "abc"},
      {"%f4%90%80%80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {"%00", std::string(1, '\0')},
      {"100%", "100%"},
  };
  for (const auto& [input, expected] : table) {
    EXPECT_EQ(korvel_site_config::percent_decode_lossy(input), expected) << input;
  }
}

TEST(AssetServingRule, TriesTheFourCandidateKeysInOrder) {
  // The order for "docs" is the exact key, the key with .html, the directory index, and finally
  // the root page as the fallback.
  EXPECT_EQ(korvel_site_config::candidate_keys("docs"),
            (std::vector<std::string>{"/docs", "/docs.html", "/docs/index.html", "/index.html"}));
}

TEST(AssetServingRule, MediaTypeFromContentThenRequestedExtension) {
  const std::string png("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
  struct Case {
    std::string path;
    std::string content;
    std::string type;
  };
  // Sniffed content wins over the extension (a PNG named .js), and HTML markup at the start
  // overrides .js even after leading white space, while "<htmlx>" does not. The extension is
  // matched case-insensitively and only in the last path segment. No extension, or an unknown one,
  // gives text/html.
  const std::vector<Case> table = {
      {"assets/a.js", "export {}", "text/javascript"},
      {"assets/a.JS", "export {}", "text/javascript"},
      {"assets/a.mjs", "export {}", "text/javascript"},
      {"assets/a.css", "body{}", "text/css"},
      {"locales/en-US/nav.json", "{}", "application/json"},
      {"index.html", "<p>fragment</p>", "text/html"},
      {"a.svg", "<svg/>", "image/svg+xml"},
      {"templates/x.png", png, "image/png"},
      {"assets/looks-like.js", png, "image/png"},  // content wins
      {"assets/a.js", "<!DOCTYPE html>\n<html>", "text/html"},
      {"assets/a.js", "\xEF\xBB\xBF  \n<html lang=\"en\">", "text/html"},
      {"assets/a.js", "<htmlx>", "text/javascript"},
      {"settings", "export {}", "text/html"},      // no extension
      {"file.unknown", "plain", "text/html"},      // extension the table lacks
      {"dir.v2/file", "plain", "text/html"},       // the dot is in a directory
      {"x.wasm", std::string("\0asm\1\0\0\0", 8), "application/wasm"},
      {"x", "GIF89a....", "image/gif"},
      {"x", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"x", std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"x", "wOF2....", "font/woff2"},
  };
  for (const Case& c : table) {
    EXPECT_EQ(korvel_site_config::media_type_for(c.path, bytes_of(c.content)), c.type) << c.path << " " << c.content;
  }
}

// The real page, as the window receives it.
TEST(AssetServingRule, AnswersRequestsOfTheEmbeddedPage) {
  const auto bundle = korvel_site_config::embedded_asset_bundle();
  // Hashed names change with content, so the keys are looked up by prefix and suffix instead of
  // fixed strings.
  const std::string main_script = key_with_prefix(bundle, "/assets/index-", ".js");
  const std::string style = key_with_prefix(bundle, "/assets/index-", ".css");
  const std::string preview = key_with_prefix(bundle, "/templates/", ".png");
  ASSERT_FALSE(main_script.empty());
  ASSERT_FALSE(style.empty());
  ASSERT_FALSE(preview.empty());

  struct Case {
    std::string request;
    std::string key;
    std::string type;
  };
  // Requests matching no key get the page as text/html; these include extensionless routes, the
  // wrong-case locale, an asset's name before hashing and favicon.ico. Encoded and doubled-slash
  // requests normalise to real keys.
  const std::vector<Case> table = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index.html/", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/settings", "/index.html", "text/html"},
      {"/settings/agents/", "/index.html", "text/html"},
      {"/locales/en-US/nav.json", "/locales/en-US/nav.json", "application/json"},
      {"/locales/zh-CN/nav.json", "/locales/zh-CN/nav.json", "application/json"},
      {"/locales/en-us/nav.json", "/index.html", "text/html"},
      {"/locales/en%2DUS/nav.json", "/locales/en-US/nav.json", "application/json"},
      {main_script, main_script, "text/javascript"},
      {style, style, "text/css"},
      {preview, preview, "image/png"},
      {"/assets/index.js", "/index.html", "text/html"},  // the name before hashing is gone
      {"/favicon.ico", "/index.html", "text/html"},
      {"//index.html", "/index.html", "text/html"},
  };
  const std::string page = text_of(*bundle.get("/index.html"));
  for (const Case& c : table) {
    const auto served = serve_asset(bundle, c.request);
    ASSERT_TRUE(served.has_value()) << c.request;
    EXPECT_EQ(served->key, c.key) << c.request;
    EXPECT_EQ(served->media_type, c.type) << c.request;
    // Served bytes are compared with the decoded result of get(), so serving returns decoded
    // content.
    EXPECT_EQ(text_of(served->bytes), text_of(*bundle.get(c.key))) << c.request;
    if (c.key == "/index.html") {
      EXPECT_EQ(text_of(served->bytes), page);
    }
  }
}

TEST(AssetServingRule, DirectoryPagesAndExtensionlessHtmlInTheFixture) {
  const auto bundle = korvel_test::fixture_bundle();
  struct Case {
    std::string request;
    std::string key;
    std::string type;
  };
  // "/docs" and "/docs/" both reach the directory-index candidate.
  const std::vector<Case> table = {
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/notes.txt", "/notes.txt", "text/plain"},
      {"/data.bin", "/data.bin", "text/html"},  // an extension the shell does not know
  };
  for (const Case& c : table) {
    const auto served = serve_asset(bundle, c.request);
    ASSERT_TRUE(served.has_value()) << c.request;
    EXPECT_EQ(served->key, c.key) << c.request;
    EXPECT_EQ(served->media_type, c.type) << c.request;
  }
}

TEST(AssetServingRule, UndecodableFileFallsBackAndNoPageMeansNotFound) {
  auto damaged = brotli("console.log('x')");
  // One extra byte after a complete brotli stream makes decoding fail, and the request falls back
  // to the page instead of erroring.
  damaged.push_back(0x42);
  korvel_test::OwnedBundle with_page({{"/index.html", brotli("<!doctype html>ok")}, {"/app.js", damaged}});
  const auto served = serve_asset(with_page.bundle(), "/app.js");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->key, "/index.html");
  EXPECT_EQ(text_of(served->bytes), "<!doctype html>ok");
  EXPECT_EQ(served->media_type, "text/html");

  auto cut = brotli("<!doctype html>ok");
  // Dropping the last byte truncates the page. A route that would fall back to it fails, and the
  // error carries the normalised path, while /app.js, which decodes, is still served.
  cut.pop_back();
  korvel_test::OwnedBundle damaged_page({{"/index.html", cut}, {"/app.js", brotli("x")}});
  const auto missing = serve_asset(damaged_page.bundle(), "/settings");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().path, "settings");
  EXPECT_TRUE(serve_asset(damaged_page.bundle(), "/app.js").has_value());

  korvel_test::OwnedBundle empty({});
  // A bundle with no keys has no fallback, even for "/".
  EXPECT_FALSE(serve_asset(empty.bundle(), "/").has_value());
}

}  // namespace
