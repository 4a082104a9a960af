/*
 * Tests the json_record decoder through two record types described by RecordSpec specialisations,
 * where each field is required, optional or defaulted. A record decodes from a JSON object keyed
 * by field name or from an array listing the fields in their declared order. The cases cover
 * defaults, nested records, the exact error messages for missing, duplicate and mistyped fields,
 * whole-input parsing, the 256-level nesting limit and duplicate tracking after a repeated key.
 * Deep input is also decoded on a thread with a 512 KiB stack and must come back as the nesting
 * error.
 */
#include "korvel/common/json_record.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <map>

namespace jr = korvel_common::json_record;

namespace {

// Inner decodes both as an object and as a two-element array, as the second entry of items shows
// below.
struct Inner {
  std::string name;
  std::optional<std::string> note;
};

struct Outer {
  std::uint32_t version = 0;
  std::string token;
  std::optional<std::string> org;
  std::vector<std::string> scopes;
  std::int64_t updated_at = 0;
  std::vector<Inner> items;
  jr::Json config;
  // flag starts true, and a missing "flag" key leaves it so, as the first test checks.
  bool flag = true;
};

}  // namespace

namespace korvel_common::json_record {
template <>
struct RecordSpec<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields =
      std::make_tuple(required("name", &Inner::name), optional("note", &Inner::note));
};
template <>
struct RecordSpec<Outer> {
  static constexpr std::string_view name = "Outer";
  // Declaration order is the array form's order, eight fields in all, which is where "with 8
  // elements" in the messages comes from. The required fields end at updatedAt, the fifth, so an
  // array may stop there.
  static constexpr auto fields = std::make_tuple(
      required("version", &Outer::version), required("token", &Outer::token),
      optional("org", &Outer::org), defaulted("scopes", &Outer::scopes),
      required("updatedAt", &Outer::updated_at), defaulted("items", &Outer::items),
      defaulted("config", &Outer::config), defaulted("flag", &Outer::flag));
};
}  // namespace korvel_common::json_record

TEST(JsonRecord, DecodesObjectWithDefaultsAndOptionals) {
  // Unknown keys are skipped even when repeated, and an explicit null for an optional field leaves
  // it empty.
  auto r = jr::decode<Outer>(R"({"version": 3, "token": "t", "org": null, "updatedAt": -5,
                                  "unknown": [1, {"x": 2}], "unknown": 7})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->version, 3u);
  EXPECT_EQ(r->token, "t");
  EXPECT_FALSE(r->org.has_value());
  EXPECT_TRUE(r->scopes.empty());
  EXPECT_EQ(r->updated_at, -5);
  // config is absent, so the Json stays null.
  EXPECT_TRUE(r->config.is_null());
  EXPECT_TRUE(r->flag);
}

TEST(JsonRecord, NestedRecordsAndAnyValue) {
  auto r = jr::decode<Outer>(
      R"({"version":1,"token":"t","updatedAt":0,"items":[{"name":"a"},["b","n"]],"config":{"k":[1]}})");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[0].name, "a");
  EXPECT_EQ(r->items[1].note, "n");
  EXPECT_EQ(r->config.dump(), R"({"k":[1]})");
}

TEST(JsonRecord, FailureMessages) {
  struct Case {
    const char* input;
    const char* message;
  };
  // The wrong version type is reported with its parsed value, so 1e3 appears as 1000.0. "[1]"
  // stops before the required fields end, and nine elements are one more than the eight fields.
  const Case cases[] = {
      {R"({"token":"t","updatedAt":0})", "missing field `version`"},
      {R"({"version":1,"updatedAt":0})", "missing field `token`"},
      {R"({"version":1,"token":"a","token":"b","updatedAt":0})", "duplicate field `token`"},
      // Escapes are resolved before keys are compared.
      {R"({"version":1,"token":"a","\u0074oken":"b","updatedAt":0})", "duplicate field `token`"},
      {R"({"version":1.5,"token":"t","updatedAt":0})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"version":1e3,"token":"t","updatedAt":0})", "invalid type: floating point `1000.0`, expected u32"},
      {R"({"version":4294967296,"token":"t","updatedAt":0})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":-1,"token":"t","updatedAt":0})", "invalid value: integer `-1`, expected u32"},
      {R"({"version":1,"token":null,"updatedAt":0})", "invalid type: null, expected a string"},
      {R"({"version":1,"token":"t","updatedAt":0,"scopes":null})", "invalid type: null, expected a sequence"},
      {R"({"version":1,"token":"t","updatedAt":0,"flag":null})", "invalid type: null, expected a boolean"},
      {R"({"version":1,"token":"t","updatedAt":0,"items":[{"name":"a","name":"b"}]})", "duplicate field `name`"},
      {R"([1])", "invalid length 1, expected struct Outer with 8 elements"},
      {R"([1,"t",null,[],0,[],null,true,9])", "invalid length 9, expected fewer elements in array"},
      {R"("text")", "invalid type: string \"text\", expected struct Outer"},
      {R"(null)", "invalid type: null, expected struct Outer"},
  };
  for (const auto& c : cases) {
    auto r = jr::decode<Outer>(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().message, c.message) << c.input;
  }
}

TEST(JsonRecord, ArrayFormMayStopAfterLastRequiredField) {
  auto r = jr::decode<Outer>(R"([7, "tok", "org", ["s"], 12])");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->version, 7u);
  EXPECT_EQ(r->org, "org");
  EXPECT_EQ(r->scopes, std::vector<std::string>{"s"});
  EXPECT_EQ(r->updated_at, 12);
  EXPECT_TRUE(r->flag);
}

TEST(JsonRecord, RefusesWhatIsNotExactlyOneValue) {
  // Each is refused: a second value after an embedded NUL, trailing text, three raw bytes before
  // the object, empty input and a trailing comma in an object.
  for (std::string input : {std::string("[1]\0[2]", 7), std::string("{} x"), std::string("\xEF\xBB\xBF{}"),
                            std::string(""), std::string("{\"a\":1,}")}) {
    EXPECT_FALSE(jr::parse(input)) << input;
  }
  EXPECT_TRUE(jr::parse(" \t\r\n{}\n "));
}

TEST(JsonRecord, UnknownKeysMayRepeatAndMapsRefuseDuplicates) {
  auto m = jr::decode<std::map<std::string, int>>(R"({"a":1,"b":2})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("b"), 2);
  // A map has no declared fields, so every key is checked for repeats, unlike the unknown keys of
  // a record.
  auto dup = jr::decode<std::map<std::string, int>>(R"({"a":1,"a":2})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `a`");
}

namespace {
struct AllOptional {
  std::optional<std::string> a;
  std::optional<std::string> b;
  std::optional<std::string> c;
};
}  // namespace

namespace korvel_common::json_record {
template <>
struct RecordSpec<AllOptional> {
  static constexpr std::string_view name = "AllOptional";
  // Raises the shortest accepted array from the count of leading required fields, here zero, to
  // all three.
  static constexpr std::size_t minimum_array_length = 3;
  static constexpr auto fields = std::make_tuple(
      optional("a", &AllOptional::a), optional("b", &AllOptional::b), optional("c", &AllOptional::c));
};
}  // namespace korvel_common::json_record

TEST(JsonRecord, RecordMayRequireItsWholeArrayForm) {
  // Optional in the object form, yet every value must be written in the array form.
  auto object = jr::decode<AllOptional>("{}");
  ASSERT_TRUE(object) << object.error().message;
  EXPECT_FALSE(object->a);
  auto full = jr::decode<AllOptional>(R"([null, "b", null])");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->b, "b");
  for (const char* short_form : {"[]", R"(["a", "b"])"}) {
    auto r = jr::decode<AllOptional>(short_form);
    ASSERT_FALSE(r) << short_form;
    // The expected length is 0 for "[]" and 2 for the two-element form.
    EXPECT_EQ(r.error().message, "invalid length " + std::to_string(std::string(short_form) == "[]" ? 0 : 2) +
                                     ", expected struct AllOptional with 3 elements");
  }
}

namespace {

// Runs `body` on a thread with a small stack, as a worker of a thread pool may
// have; a decoder that recursed per level of nesting would overflow it.
void on_small_stack(std::size_t stack_bytes, void (*body)(void*), void* arg) {
  // pthread takes a plain function and a void pointer, so body and argument travel in a Call that
  // lives on this stack until pthread_join returns.
  struct Call {
    void (*body)(void*);
    void* arg;
  } call{body, arg};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // A failed ASSERT here returns from this helper only; the caller then sees its untouched Result,
  // with decoded still true, and fails its own checks.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  auto trampoline = [](void* p) -> void* {
    auto* c = static_cast<Call*>(p);
    c->body(c->arg);
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &call), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// nested_arrays(2) gives "[[]]", two levels.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string outer_with_config(const std::string& config) {
  // config sits inside the outer object, so nested_arrays(255) there makes 256 levels in all, the
  // deepest accepted.
  return R"({"version": 1, "token": "t", "updatedAt": 0, "config": )" + config + "}";
}

}  // namespace

TEST(JsonRecord, NestingIsBoundedForEveryRecord) {
  // 256 levels in all are fine; one more is refused before anything walks the tree.
  auto deepest = jr::decode<Outer>(outer_with_config(nested_arrays(255)));
  ASSERT_TRUE(deepest) << deepest.error().message;
  struct Case {
    std::string input;
  };
  // With the outer object counted: 257 levels inside config, 257 at the top, 257 unclosed
  // brackets, and over 600 unclosed levels. The nesting error comes first even where the input is
  // also truncated.
  for (const Case& c : {Case{outer_with_config(nested_arrays(256))}, Case{nested_arrays(257)},
                        Case{std::string(257, '[')},
                        Case{outer_with_config(std::string(300, '[') + "{\"a\":" + std::string(300, '['))}}) {
    auto r = jr::decode<Outer>(c.input);
    ASSERT_FALSE(r) << c.input.size();
    EXPECT_EQ(r.error().message, "nesting deeper than 256 levels") << c.input.size();
    // parse alone refuses these too, not only decode.
    EXPECT_FALSE(jr::parse(c.input));
  }
}

TEST(JsonRecord, HugeNestingFailsWithoutExhaustingASmallStack) {
  struct Result {
    std::string input;
    bool decoded = true;
    std::string message;
  };
  for (std::string input : {outer_with_config(nested_arrays(10'000)), std::string(10'000, '['),
                            outer_with_config(std::string(10'000, '[') + std::string(10'000, ']'))}) {
    // The lambda has no captures so that it converts to the plain function pointer on_small_stack
    // takes; its input and results go through the Result's address.
    Result result{std::move(input)};
    // 10,000 levels is far past the limit, and the check expects the nesting message back from a
    // thread with only 512 KiB of stack.
    on_small_stack(
        512 * 1024,
        [](void* p) {
          auto* res = static_cast<Result*>(p);
          auto r = jr::decode<Outer>(res->input);
          res->decoded = r.has_value();
          if (!r) res->message = r.error().message;
        },
        &result);
    EXPECT_FALSE(result.decoded);
    EXPECT_EQ(result.message, "nesting deeper than 256 levels");
  }
}

TEST(JsonRecord, DuplicatesOfAReplacedValueDoNotCarryOver) {
  // A repeated unknown key replaces its first value, which may hold an object
  // with a repeated key of its own. That object is gone; a later object must
  // not inherit its duplicates (the memory of the first is free for reuse).
  for (const char* input : {
           R"({"zz": {"name": 1, "name": 2}, "zz": 0, "version": 1, "token": "t", "updatedAt": 0,
               "items": [{"name": "n"}]})",
           R"({"zz": {"name": 1, "name": 2}, "zz": {"other": 1}, "version": 1, "token": "t", "updatedAt": 0,
               "items": [{"name": "n"}, {"name": "m"}]})",
           R"({"zz": [{"token": 1, "token": 2}], "zz": null, "items": [{"name": "n"}], "version": 1,
               "token": "t", "updatedAt": 0})",
       }) {
    // In each input the first "zz" holds an object with a repeated key; that repeat must not be
    // charged to the Inner objects parsed later, so items still decodes.
    auto r = jr::decode<Outer>(input);
    ASSERT_TRUE(r) << input << ": " << r.error().message;
    ASSERT_FALSE(r->items.empty());
    EXPECT_EQ(r->items[0].name, "n");
  }
  // The duplicates of the value that stays are still seen.
  auto kept = jr::decode<Outer>(R"({"zz": 0, "zz": {}, "version": 1, "token": "t", "updatedAt": 0,
                                    "items": [{"name": "n", "name": "n"}]})");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message, "duplicate field `name`");
}
