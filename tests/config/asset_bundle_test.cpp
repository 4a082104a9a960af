#include "korvel/site_config/asset_bundle.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "asset_bundle_test_support.hpp"
#include "korvel/site_config/asset_index_builder.hpp"

namespace {

using korvel_site_config::AssetBundle;
using korvel_site_config::brotli_decompress;
using korvel_test::brotli;
using korvel_test::bytes_of;
using korvel_test::OwnedBundle;
using korvel_test::text_of;

std::string pseudo_random_text(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

TEST(AssetBundleDecode, RoundTripsAcrossManyBufferFills) {
  // Incompressible data needs many 4 KiB input windows; a long run of one
  // byte needs many 4 KiB output buffers for one window of input.
  for (const std::string& original :
       {std::string(), std::string("x"), pseudo_random_text(100'000, 7), std::string(1'000'000, 'a'),
        pseudo_random_text(4096, 3), pseudo_random_text(4097, 4)}) {
    const auto decoded = brotli_decompress(brotli(original));
    ASSERT_TRUE(decoded.has_value()) << original.size();
    EXPECT_EQ(text_of(*decoded), original);
  }
}

TEST(AssetBundleDecode, RefusesDamagedStreams) {
  const std::string original = pseudo_random_text(20'000, 11) + std::string(20'000, 'z');
  const auto stream = brotli(original);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> payload;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"cut in half", {stream.begin(), stream.begin() + static_cast<long>(stream.size() / 2)}});
  cases.push_back({"last byte missing", {stream.begin(), stream.end() - 1}});
  auto trailing = stream;
  trailing.push_back(0);
  cases.push_back({"one byte after the end", trailing});
  auto two_streams = stream;
  const auto second = brotli("more");
  two_streams.insert(two_streams.end(), second.begin(), second.end());
  cases.push_back({"a second stream after the first", two_streams});
  cases.push_back({"not Brotli", bytes_of("<!doctype html><html></html>")});
  auto invalid_header = stream;
  invalid_header[0] = 0xff;
  invalid_header[1] = 0xff;
  cases.push_back({"invalid header", invalid_header});

  for (const Case& c : cases) {
    EXPECT_FALSE(brotli_decompress(c.payload).has_value()) << c.what;
  }
}

TEST(AssetBundleGet, ExactKeysOnlyAndNothingForUndecodablePayloads) {
  auto truncated = brotli(pseudo_random_text(9000, 5));
  truncated.resize(truncated.size() - 3);
  OwnedBundle owned({{"/index.html", brotli("<!doctype html>page")},
                     {"/locales/en-US/nav.json", brotli("{\"a\":1}")},
                     {"/broken.js", truncated}});
  const AssetBundle bundle = owned.bundle();

  ASSERT_TRUE(bundle.get("/index.html").has_value());
  EXPECT_EQ(text_of(*bundle.get("/index.html")), "<!doctype html>page");
  EXPECT_EQ(text_of(*bundle.get("/locales/en-US/nav.json")), "{\"a\":1}");

  for (const char* absent : {"/locales/en-us/nav.json", "index.html", "/index.html/", "/INDEX.HTML", "",
                             "/index.htm", "/broken.js"}) {
    EXPECT_FALSE(bundle.get(absent).has_value()) << absent;
  }
  EXPECT_FALSE(bundle.get(std::string("/index.html\0", 12)).has_value());
}

TEST(AssetBundleGet, EmptyBundleHasNothing) {
  const AssetBundle bundle({0, {}}, {}, {}, {});
  EXPECT_FALSE(bundle.get("/index.html").has_value());
  EXPECT_TRUE(bundle.iterate().empty());
  EXPECT_TRUE(bundle.script_hashes("/index.html").empty());
}

TEST(AssetBundleIterate, GivesEveryEntryOnceWithItsStoredBytes) {
  OwnedBundle owned({{"/a", brotli("A")}, {"/b", brotli("B")}, {"/c", bytes_of("stored as is")}});
  const AssetBundle bundle = owned.bundle();
  std::vector<std::string> keys;
  for (const auto& entry : bundle.iterate()) {
    keys.emplace_back(entry.key);
    if (entry.key == "/c") {
      EXPECT_EQ(std::string(entry.payload.begin(), entry.payload.end()), "stored as is");
    }
  }
  std::ranges::sort(keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"/a", "/b", "/c"}));
}

TEST(AssetBundleScriptHashes, GlobalHashesThenThoseOfThePage) {
  OwnedBundle owned({{"/index.html", brotli("x")}}, {"'sha256-g1'", "'sha256-g2'"},
                    {{"/index.html", {"'sha256-p1'"}}});
  const AssetBundle bundle = owned.bundle();
  auto texts = [](const std::vector<korvel_site_config::ScriptHash>& hashes) {
    std::vector<std::string> out;
    for (const auto& h : hashes) {
      EXPECT_EQ(h.kind, korvel_site_config::ScriptHashKind::Script);
      out.emplace_back(h.text);
    }
    return out;
  };
  EXPECT_EQ(texts(bundle.script_hashes("/index.html")),
            (std::vector<std::string>{"'sha256-g1'", "'sha256-g2'", "'sha256-p1'"}));
  EXPECT_EQ(texts(bundle.script_hashes("/other.html")), (std::vector<std::string>{"'sha256-g1'", "'sha256-g2'"}));
}

TEST(AssetIndex, EveryKeyInItsOwnSlotAndStrangersRejected) {
  for (std::size_t n : {1u, 2u, 5u, 6u, 77u, 381u, 1000u}) {
    std::vector<std::string> owned;
    for (std::size_t i = 0; i < n; ++i) owned.push_back("/assets/chunk-" + std::to_string(i * 7919) + ".js");
    std::vector<std::string_view> keys(owned.begin(), owned.end());
    const auto index = korvel_site_config::asset_index::build(keys);
    ASSERT_TRUE(index.has_value()) << n;
    EXPECT_EQ(index->displacements.size(), korvel_site_config::asset_index::bucket_count(n));
    std::vector<bool> seen(n, false);
    for (std::size_t slot = 0; slot < n; ++slot) {
      const std::size_t k = index->slot_to_key[slot];
      ASSERT_LT(k, n);
      EXPECT_FALSE(seen[k]);
      seen[k] = true;
      EXPECT_EQ(korvel_site_config::asset_index::candidate_slot(keys[k], index->hash_key, index->displacements, n),
                slot);
    }
  }

  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
  for (int i = 0; i < 381; ++i) files.push_back({"/k" + std::to_string(i), brotli(std::to_string(i))});
  OwnedBundle owned(files);
  const AssetBundle bundle = owned.bundle();
  for (int i = 0; i < 381; ++i) EXPECT_EQ(text_of(*bundle.get("/k" + std::to_string(i))), std::to_string(i));
  for (int i = 381; i < 2000; ++i) EXPECT_FALSE(bundle.get("/k" + std::to_string(i)).has_value());
}

TEST(AssetIndex, RefusesDuplicateKeysAndIsDeterministic) {
  std::vector<std::string_view> duplicated{"/a", "/b", "/a"};
  EXPECT_FALSE(korvel_site_config::asset_index::build(duplicated).has_value());

  std::vector<std::string_view> keys{"/index.html", "/assets/index-abcdefgh.js", "/locales/en-US/nav.json"};
  const auto first = korvel_site_config::asset_index::build(keys);
  const auto second = korvel_site_config::asset_index::build(keys);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->hash_key, second->hash_key);
  EXPECT_EQ(first->slot_to_key, second->slot_to_key);
}

}  // namespace
