/*
 * Tests manifest decoding and progress reporting for the runtime download. decode_manifest accepts
 * either a JSON object with named fields or a six-element array in field order, and returns an
 * expected whose error carries a message; the malformed cases pin those messages exactly.
 * DownloadProgress serialises in a fixed key order, and emit builds one DownloadProgress from its
 * arguments and hands it to an optional callback.
 */
#include <gtest/gtest.h>

#include <vector>

#include "korvel/openclaw_runtime/manifest.hpp"
#include "korvel/openclaw_runtime/types.hpp"

namespace download = korvel_openclaw_runtime::download;
using korvel_openclaw_runtime::types::DownloadProgress;
using korvel_openclaw_runtime::types::ProgressCallback;

TEST(RemoteManifest, ObjectAndArrayFormsDecodeAlike) {
  // Null sha256 and sizeBytes decode as empty optionals, and an unknown field with nested content
  // is ignored rather than refused.
  auto object = download::decode_manifest(
      R"({"platform":"mac_intel","version":"2026.10.1","downloadUrl":"https://cdn/x.tgz",
          "sha256":null,"sizeBytes":null,"archiveType":"tar.gz","extra":{"nested":[1,{"a":null}]}})");
  ASSERT_TRUE(object) << object.error().message;
  EXPECT_EQ(object->platform, "mac_intel");
  EXPECT_EQ(object->version, "2026.10.1");
  EXPECT_EQ(object->download_url, "https://cdn/x.tgz");
  EXPECT_FALSE(object->sha256);
  EXPECT_FALSE(object->size_bytes);
  EXPECT_EQ(object->archive_type, "tar.gz");

  // The array form gives platform, version, url, sha256, size and archive type by position;
  // whitespace around the value is accepted.
  auto array = download::decode_manifest(R"( ["mac_intel","2026.10.1","https://cdn/x.tgz",null,null,"tar.gz"] )");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->version, object->version);
  EXPECT_EQ(array->download_url, object->download_url);
  EXPECT_FALSE(array->sha256);
  EXPECT_FALSE(array->size_bytes);
  EXPECT_EQ(array->archive_type, "tar.gz");

  auto sized = download::decode_manifest(
      R"({"platform":"p","version":"v","downloadUrl":"u","sha256":"ab","sizeBytes":0,"archiveType":"zip"})");
  ASSERT_TRUE(sized) << sized.error().message;
  EXPECT_EQ(sized->sha256, "ab");
  ASSERT_TRUE(sized->size_bytes);  // 0 is kept; the acquisition reads it as "no size"
  EXPECT_EQ(*sized->size_bytes, 0u);

  // The largest u64 value, 2^64-1, must survive decoding without loss or overflow.
  auto big = download::decode_manifest(
      R"({"platform":"p","version":"v","downloadUrl":"u","sizeBytes":18446744073709551615,"archiveType":"zip"})");
  ASSERT_TRUE(big) << big.error().message;
  EXPECT_EQ(*big->size_bytes, 18446744073709551615ull);
}

TEST(RemoteManifest, RefusesMalformedManifests) {
  // Each case pairs a body with the exact error message decode_manifest must give for it.
  struct Case {
    const char* body;
    const char* message;
  };
  // The cases cover a missing field, a repeated key, a short array, a negative size, a fractional
  // size, a number where a string belongs and a top-level null.
  const Case cases[] = {
      {R"({"platform":"p","version":"v","downloadUrl":"u"})", "missing field `archiveType`"},
      {R"({"platform":"p","version":"v","version":"w","downloadUrl":"u","archiveType":"zip"})",
       "duplicate field `version`"},
      {R"(["p","v","u",null,null])", "invalid length 5, expected struct RemoteManifest with 6 elements"},
      {R"({"platform":"p","version":"v","downloadUrl":"u","sizeBytes":-1,"archiveType":"zip"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"platform":"p","version":"v","downloadUrl":"u","sizeBytes":1.5,"archiveType":"zip"})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"platform":"p","version":7,"downloadUrl":"u","archiveType":"zip"})",
       "invalid type: integer `7`, expected a string"},
      {"null", "invalid type: null, expected struct RemoteManifest"},
  };
  // ASSERT_FALSE ends the whole test at the first body that wrongly decodes, so the cases after it
  // go unchecked in that run.
  for (const auto& c : cases) {
    auto r = download::decode_manifest(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message, c.message) << c.body;
  }
  // Anything after the one value fails.
  EXPECT_FALSE(download::decode_manifest(
      R"({"platform":"p","version":"v","downloadUrl":"u","archiveType":"zip"} {})"));
}

TEST(DownloadProgress, JsonKeepsKeyOrderAndNullMessage) {
  DownloadProgress done{"done", 1, 1, std::nullopt};
  // Keys come out in the order phase, downloaded, total, message, and an absent message is written
  // as null instead of being left out.
  EXPECT_EQ(done.to_json().dump(), R"({"phase":"done","downloaded":1,"total":1,"message":null})");
  // Counts beyond 32 bits, such as 5000000000 and 9000000000, must appear as plain integers.
  DownloadProgress downloading{"downloading", 5000000000ull, 9000000000ull, std::string("下载完成")};
  EXPECT_EQ(downloading.to_json_text(),
            R"({"phase":"downloading","downloaded":5000000000,"total":9000000000,"message":"下载完成"})");
  // A message holding bytes that are not UTF-8 still gives a report.
  DownloadProgress odd{"done", 1, 1, std::string("dev: /tmp/\xff")};
  // The invalid byte is replaced by the Unicode replacement character instead of making
  // serialisation fail.
  EXPECT_EQ(odd.to_json_text(), "{\"phase\":\"done\",\"downloaded\":1,\"total\":1,\"message\":\"dev: /tmp/\xEF\xBF\xBD\"}");
}

TEST(DownloadProgress, EmitCallsTheCallbackOnceWithCopies) {
  std::vector<DownloadProgress> seen;
  // The callback stores each progress it receives, so seen holds exactly what emit passed, in
  // order.
  std::optional<ProgressCallback> callback = ProgressCallback([&](DownloadProgress p) { seen.push_back(std::move(p)); });
  std::string message = "校验 sha256";
  download::emit(callback, "verifying", 0, 1, message);
  // Changing message after the call must not change what was recorded, which shows emit hands over
  // its own copy.
  message = "changed afterwards";
  download::emit(callback, "manifest", 0, 0, std::nullopt);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].phase, "verifying");
  EXPECT_EQ(seen[0].downloaded, 0u);
  EXPECT_EQ(seen[0].total, 1u);
  EXPECT_EQ(seen[0].message, "校验 sha256");
  EXPECT_EQ(seen[1].phase, "manifest");
  EXPECT_FALSE(seen[1].message);

  // Without a callback nothing happens (and nothing fails).
  std::optional<ProgressCallback> none;
  download::emit(none, "done", 1, 1, std::nullopt);
  // An optional that holds a default-constructed, empty callback is skipped as well rather than
  // invoked.
  std::optional<ProgressCallback> empty = ProgressCallback{};
  download::emit(empty, "done", 1, 1, std::nullopt);
  EXPECT_EQ(seen.size(), 2u);
}
