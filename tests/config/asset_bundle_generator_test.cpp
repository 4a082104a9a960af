/*
 * Tests the asset bundle generator from both ends. The fixture and embedded bundles are checked
 * for content-hashed asset names, rewritten references, /index.html script hashes, and the
 * existence of every referenced asset. GeneratorRun runs the generator program on small pages in a
 * fresh temp directory and checks its exit status, its standard-error text and whether it wrote an
 * output file. Expected names and hashes are recomputed here with OpenSSL SHA-256 and a local
 * base64 encoder.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "asset_bundle_test_support.hpp"
#include "korvel/site_config/asset_bundle.hpp"
#include "korvel/site_config/embedded_assets.hpp"

namespace {

namespace fs = std::filesystem;
using korvel_test::text_of;

// EVP_Digest computes SHA-256 in one call. The length it stores in n is not read, since the array
// is sized for the 32-byte digest.
std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &n, EVP_sha256(), nullptr);
  return digest;
}

// Each full 3-byte group becomes four characters, and one or two leftover bytes are padded with
// '='. For example, 6 bytes give exactly 8 characters with no padding, while 32 bytes give ten
// groups plus two bytes, which is 44 characters ending in one '='.
std::string base64(const unsigned char* data, std::size_t size, const char* alphabet) {
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    // The bytes are promoted to int before shifting, so the 24-bit group fits.
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    for (int s : {18, 12, 6, 0}) out.push_back(alphabet[(v >> s) & 63]);
  }
  if (size - i == 1) {
    const unsigned v = data[i] << 16;
    out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], '=', '='};
  } else if (size - i == 2) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
  }
  return out;
}

constexpr const char* kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr const char* kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Six digest bytes in the URL-safe alphabet always give 8 characters, the length the asset key
// pattern below requires.
std::string expected_hash_part(std::string_view content) { return base64(sha256(content).data(), 6, kUrlSafe); }

// The full digest in the standard alphabet is 44 characters; wrapped in "'sha256-" and a closing
// quote, it is 53, the length checked for each script hash.
std::string expected_script_hash(std::string_view content) {
  return "'sha256-" + base64(sha256(content).data(), 32, kStandard) + "'";
}

// KORVEL_FIXTURE_PAGE names the fixture page directory. Reading in binary keeps the bytes exact,
// and an unopenable file yields an empty string.
std::string read_source(const std::string& rel) {
  std::ifstream in(std::string(KORVEL_FIXTURE_PAGE) + "/" + rel, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  // The next search starts after the inserted text, so a replacement that contains the searched
  // text is not replaced again.
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

std::set<std::string> keys_of(const korvel_site_config::AssetBundle& bundle) {
  std::set<std::string> keys;
  for (const auto& e : bundle.iterate()) keys.emplace(e.key);
  return keys;
}

// Multisets make two scripts with identical content still count as two hashes.
void expect_script_hashes_match(const korvel_site_config::AssetBundle& bundle) {
  std::multiset<std::string> expected, actual;
  for (const auto& e : bundle.iterate()) {
    // The expected hash is taken over the decoded bytes that get returns, for .js keys only.
    if (e.key.ends_with(".js")) expected.insert(expected_script_hash(text_of(*bundle.get(e.key))));
  }
  for (const auto& h : bundle.script_hashes("/index.html")) {
    EXPECT_EQ(h.text.size(), 53u) << h.text;
    actual.emplace(h.text);
  }
  EXPECT_EQ(actual, expected);
}

// Every "/assets/<name>" that a text file of the bundle mentions must be a key.
void expect_references_resolve(const korvel_site_config::AssetBundle& bundle) {
  // The character class stops at quotes, parentheses and spaces, so the match ends where the asset
  // name ends.
  const std::regex reference("/assets/[A-Za-z0-9._-]+");
  for (const auto& e : bundle.iterate()) {
    // PNG data is binary and is not searched for references.
    if (e.key.ends_with(".png")) continue;
    const std::string text = text_of(*bundle.get(e.key));
    for (auto it = std::sregex_iterator(text.begin(), text.end(), reference); it != std::sregex_iterator(); ++it) {
      EXPECT_TRUE(bundle.get(it->str()).has_value()) << e.key << " refers to " << it->str();
    }
  }
}

TEST(AssetBundleGenerator, HashesAssetNamesAfterRewritingWhatTheyLoad) {
  const auto bundle = korvel_test::fixture_bundle();

  // Keys are rebuilt in dependency order. util.js is hashed as it is, but main.js is hashed only
  // after its reference to util.js is rewritten to util's hashed key, and the CSS likewise after
  // the logo reference. A change to util therefore renames main as well.
  const std::string util = read_source("assets/util.js");
  const std::string util_key = "/assets/util-" + expected_hash_part(util) + ".js";
  std::string main_js = read_source("assets/main.js");
  replace_all(main_js, "/assets/util.js", util_key);
  const std::string main_key = "/assets/main-" + expected_hash_part(main_js) + ".js";
  const std::string logo = read_source("assets/logo.png");
  const std::string logo_key = "/assets/logo-" + expected_hash_part(logo) + ".png";
  std::string css = read_source("assets/style.css");
  replace_all(css, "/assets/logo.png", logo_key);
  const std::string css_key = "/assets/style-" + expected_hash_part(css) + ".css";

  EXPECT_EQ(keys_of(bundle), (std::set<std::string>{"/index.html", "/docs/index.html", "/notes.txt", "/data.bin",
                                                    "/locales/en-US/nav.json", "/templates/preview.png", util_key,
                                                    main_key, logo_key, css_key}));
  EXPECT_EQ(text_of(*bundle.get(main_key)), main_js);
  EXPECT_EQ(text_of(*bundle.get(css_key)), css);
  EXPECT_EQ(text_of(*bundle.get(logo_key)), logo);  // binary files are never rewritten

  std::string page = read_source("index.html");
  replace_all(page, "/assets/main.js", main_key);
  replace_all(page, "/assets/style.css", css_key);
  // /index.html keeps its own name; only its references to main.js and style.css are rewritten.
  EXPECT_EQ(text_of(*bundle.get("/index.html")), page);

  expect_script_hashes_match(bundle);
  expect_references_resolve(bundle);
}

TEST(AssetBundleGenerator, EmbeddedPageHasTheAgreedLayout) {
  const auto bundle = korvel_site_config::embedded_asset_bundle();
  // The captures rebuild the name before hashing, so a key of the form "/assets/index-" plus eight
  // hash characters plus ".js" is recorded as "index.js".
  const std::regex asset_key("/assets/([A-Za-z0-9._-]+)-[A-Za-z0-9_-]{8}\\.(js|css|png)");
  std::set<std::string> asset_names;
  int previews = 0;
  for (const std::string& key : keys_of(bundle)) {
    std::smatch m;
    if (std::regex_match(key, m, asset_key)) {
      asset_names.insert(m[1].str() + "." + m[2].str());
    } else if (key.starts_with("/templates/") && key.ends_with(".png")) {
      ++previews;
    } else {
      // Any key that is neither a hashed asset nor a template preview must be one of these three.
      EXPECT_TRUE(key == "/index.html" || key == "/locales/en-US/nav.json" || key == "/locales/zh-CN/nav.json")
          << key;
    }
  }
  EXPECT_EQ(previews, 3);
  for (const char* name : {"index.js", "index.css", "app-icon.png", "wecom.png", "dingtalk.png", "feishu.png"}) {
    EXPECT_TRUE(asset_names.contains(name)) << name;
  }
  for (const auto& e : bundle.iterate()) {
    const auto bytes = bundle.get(e.key);
    ASSERT_TRUE(bytes.has_value()) << e.key;
    if (e.key.ends_with(".png")) {
      // The type is found by sniffing the bytes, not from the extension.
      EXPECT_EQ(korvel_site_config::media_type_from_content(*bytes), "image/png") << e.key;
    }
  }
  for (const char* locale : {"/locales/en-US/nav.json", "/locales/zh-CN/nav.json"}) {
    nlohmann::json parsed;
    EXPECT_NO_THROW(parsed = nlohmann::json::parse(text_of(*bundle.get(locale)))) << locale;
  }
  // Both locales carry the same texts.
  const auto en = nlohmann::json::parse(text_of(*bundle.get("/locales/en-US/nav.json")));
  const auto zh = nlohmann::json::parse(text_of(*bundle.get("/locales/zh-CN/nav.json")));
  std::set<std::string> en_keys, zh_keys;
  // Only top-level keys are compared, since the values are texts in different languages.
  for (const auto& [k, v] : en.items()) en_keys.insert(k);
  for (const auto& [k, v] : zh.items()) zh_keys.insert(k);
  EXPECT_EQ(en_keys, zh_keys);

  expect_script_hashes_match(bundle);
  expect_references_resolve(bundle);
}

// ---- The generator on broken pages -------------------------------------------------

class GeneratorRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six X's in place, so afterwards pattern holds the created directory's
    // name.
    char pattern[] = "/tmp/korvel-bundle-gen-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // This minimal sound page has index.html load a single module that exists.
    write("page/index.html", "<!doctype html><script type=\"module\" src=\"/assets/a.js\"></script>");
    write("page/assets/a.js", "export const a = 1;");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& rel, const std::string& content) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << content;
  }

  // Exit status and everything the generator wrote to standard error.
  std::pair<int, std::string> run() {
    // KORVEL_BUNDLE_GEN is the generator's path. Its arguments are the page directory, the output
    // source file and a namespace-qualified function name, and 2>&1 merges standard error into the
    // pipe.
    const std::string command = std::string(KORVEL_BUNDLE_GEN) + " '" + (dir_ / "page").string() + "' '" +
                                (dir_ / "out.cpp").string() + "' ns::fn 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[512];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    const int status = pclose(pipe);
    // A run that did not exit normally reports -1, which no test accepts.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
  }

  fs::path dir_;
};

TEST_F(GeneratorRun, WritesTheTablesForASoundPage) {
  const auto [status, output] = run();
  ASSERT_EQ(status, 0) << output;
  std::ifstream in(dir_ / "out.cpp");
  const std::string source{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(source.find("namespace ns {"), std::string::npos);
  EXPECT_NE(source.find("korvel_site_config::AssetBundle fn() noexcept"), std::string::npos);
  // The generated source must contain the key built from the same 8-character hash computed here.
  EXPECT_NE(source.find("\"/assets/a-" + expected_hash_part("export const a = 1;") + ".js\""), std::string::npos);
}

TEST_F(GeneratorRun, RefusesBrokenPages) {
  struct Case {
    const char* what;
    std::string file;
    std::string content;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing reference", "page/assets/b.js", "import '/assets/gone.js';",
       "assets/b.js: refers to /assets/gone.js, which does not exist"},
      {"missing reference from the page", "page/index.html", "<img src=\"/assets/none.png\">",
       "index.html: refers to /assets/none.png, which does not exist"},
      {"cycle", "page/assets/a.js", "import '/assets/c.js';", "assets refer to each other in a cycle"},
      {"name with a blank", "page/locales/en US.json", "{}", "file and directory names must use only"},
      {"directory in assets", "page/assets/sub/x.js", "1", "assets/ must not hold directories"},
      {"asset without extension", "page/assets/LICENSE", "text", "an asset needs a name and an extension"},
  };
  for (const Case& c : cases) {
    // Each case restarts from the sound page in a new directory, so files from earlier cases do
    // not carry over.
    TearDown();
    SetUp();
    write(c.file, c.content);
    // A cycle needs two files: a.js is overwritten to import c.js, and c.js imports a.js back.
    if (std::string(c.what) == "cycle") write("page/assets/c.js", "import '/assets/a.js';");
    const auto [status, output] = run();
    EXPECT_EQ(status, 1) << c.what;
    EXPECT_NE(output.find(c.message), std::string::npos) << c.what << ": " << output;
    // On refusal the generator must leave no output file behind.
    EXPECT_FALSE(fs::exists(dir_ / "out.cpp")) << c.what;
  }
}

TEST_F(GeneratorRun, RefusesAPageWithoutIndex) {
  // Only assets/a.js is left, with nothing to serve as the entry page.
  fs::remove(dir_ / "page/index.html");
  const auto [status, output] = run();
  EXPECT_EQ(status, 1);
  EXPECT_NE(output.find("no index.html"), std::string::npos) << output;
}

}  // namespace
