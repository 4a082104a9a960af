#include <gtest/gtest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <cstring>

#include "gui_harness.hpp"
#include "korvel/shell/limits.hpp"
#include "korvel/shell/plugins.hpp"

// One call of the page, however large, leaves the event loop free to answer
// the next: each test starts a costly call, then asks "ping", which is
// answered on the event loop as soon as it gets there.

namespace korvel_shell_test {
namespace {

using nlohmann::json;

std::shared_ptr<const CommandAuthority> authority() {
  std::vector<std::string> allowed = {"plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save", "plugin:image|from_bytes", "plugin:image|size",
                                      "plugin:image|rgba"};
  for (const char* c : {"new", "append", "set_as_window_menu"}) allowed.push_back(std::string("plugin:menu|") + c);
  return std::make_shared<ListAuthority>(std::move(allowed));
}

// A settled call as the page reports it: {ok: value} or {err: text}.
json answer(const char* outcome, json value) { return json{{outcome, std::move(value)}}; }

bool answer_ping(CommandCall& call) {
  if (call.name != "ping") return false;
  call.reply->resolve("pong");
  return true;
}

// Each bad call held the loop for a minute or more; what is left of them
// takes a few seconds here in a sanitizer build, and over 22 s once with the
// machine loaded at twice its cores (the web engine's own transport of the
// call grows with the load). The bound stays below the unfixed minute.
constexpr double kLoopFreeMs = 45000;

TEST(LoopBounds, MessagesOfManyObjectsAreReadInTime) {
  Harness h;
  h.limit = std::chrono::seconds(180);
  h.handler = [](App&, CommandCall& call) {
    if (answer_ping(call)) return true;
    if (call.name != "count") return false;
    call.reply->resolve(call.args["a"].size());
    return true;
  };
  // The web engine's own transport of so many objects takes seconds in a
  // sanitizer build (its allocations go through the sanitizer's allocator);
  // reading them as the unfixed parser did took minutes.
  std::string body = R"JS(
    const objects = Array.from({length: 80000}, () => ({}));
    const t0 = performance.now();
    const postDirectly = (m) => {
      try {
        return settle(window.webkit.messageHandlers.korvel.postMessage(m));
      } catch (e) {
        return Promise.resolve({unreachable: e instanceof TypeError});
      }
    };
    const foreign = postDirectly({cmd: "count", args: {a: objects}, token: "0".repeat(32)});
    const own = settle(K.invoke("count", {a: objects}));
    await K.invoke("ping");
    const pingMs = performance.now() - t0;
    return {pingMs, foreign: await foreign, own: await own};
  )JS";
  auto out = h.run(page_context(test_page(body), authority()));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  ::testing::Test::RecordProperty("result", r.dump());
  // Posted past the page's script as an object: the handler is not in the
  // page's world, so nothing of it reaches this process.
  EXPECT_EQ(r["foreign"], json({{"unreachable", true}})) << r.dump();
  EXPECT_EQ(r["own"], answer("ok", 80000)) << r.dump();
  EXPECT_LT(r["pingMs"].get<double>(), kLoopFreeMs) << r.dump();
}

void answer_dialog_ok() {
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      // A file chooser holds back an accepting answer while nothing is chosen.
      gtk_dialog_response(GTK_DIALOG(l->data), GTK_IS_FILE_CHOOSER(l->data) ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_OK);
      break;
    }
  }
  g_list_free(all);
}

// The width of the open dialog and of the screen it is on.
json open_dialog_width() {
  GList* all = gtk_window_list_toplevels();
  json out = nullptr;
  for (GList* l = all; l != nullptr; l = l->next) {
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      GdkRectangle area{};
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(l->data));
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, 0), &area);
      int width = 0, height = 0;
      gtk_window_get_size(GTK_WINDOW(l->data), &width, &height);
      out = {{"width", width}, {"screen", area.width}};
      if (GTK_IS_MESSAGE_DIALOG(l->data)) {
        // What it reads, without the places it may break a line.
        gchar* text = nullptr;
        g_object_get(l->data, "text", &text, nullptr);
        std::string shown = text == nullptr ? "" : text;
        g_free(text);
        out["shown"] = shown;
        for (std::size_t at = shown.find("\u200B"); at != std::string::npos; at = shown.find("\u200B", at)) shown.erase(at, 3);
        out["text"] = shown;
      }
      break;
    }
  }
  g_list_free(all);
  return out;
}

// A message dialog is as wide as its widest text, and one wider than the
// screen cannot be read, and is laid out and painted whole: a word that does
// not fit is broken, and a button's label is cut short.
TEST(LoopBounds, AMessageDialogOfTheLongestTextsFitsTheScreen) {
  Harness h;
  h.builder.plugin(plugins::dialog());
  h.handler = [](App&, CommandCall& call) {
    if (call.name == "dialog_width") return call.reply->resolve(ReplyValue::parse(open_dialog_width().dump())), true;
    if (call.name != "answer") return false;
    answer_dialog_ok();
    call.reply->resolve(nullptr);
    return true;
  };
  std::string body = R"JS(
    const text = MAX_TEXT, message = MAX_MESSAGE;
    const shown = async (args) => {
      const answer = settle(K.invoke("plugin:dialog|message", args));
      let size = null;
      for (let i = 0; i < 100 && size === null; i++) { await sleep(20); size = await K.invoke("dialog_width"); }
      await K.invoke("answer");
      return {size, answer: await answer};
    };
    const accents = "é".repeat(40) + " ∑" + "ü".repeat(30) + "\nfin";
    return {
      accents: await shown({message: accents}),
      accentsSent: accents,
      word: await shown({message: "x".repeat(message)}),
      labels: await shown({message: "m", buttons: {ok: "o".repeat(text), cancel: "c".repeat(text), no: "n".repeat(text)}}),
    };
  )JS";
  auto replace = [&](const std::string& name, std::size_t value) {
    body.replace(body.find(name), name.size(), std::to_string(value));
  };
  replace("MAX_MESSAGE", limits::kMaxDialogMessageBytes);
  replace("MAX_TEXT", limits::kMaxTextBytes);
  auto out = h.run(page_context(test_page(body), authority()));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  ASSERT_TRUE(r.is_object()) << out.report.dump();
  for (const char* which : {"word", "labels"}) {
    const json& size = r[which]["size"];
    ASSERT_TRUE(size.is_object()) << which;
    EXPECT_GT(size["width"].get<int>(), 0) << which << " " << size.dump();
    EXPECT_LE(size["width"].get<int>(), size["screen"].get<int>()) << which << " " << size.dump();
  }
  // The text reads as it was sent, and the answer is still the whole label.
  EXPECT_EQ(r["accents"]["size"]["text"], r["accentsSent"]) << r["accents"].dump();
  EXPECT_EQ(r["word"]["size"]["text"], std::string(limits::kMaxDialogMessageBytes, 'x'));
  EXPECT_EQ(r["word"]["answer"], answer("ok", "Ok")) << r["word"]["answer"].dump();
  EXPECT_TRUE(r["labels"]["answer"] == answer("ok", std::string(limits::kMaxTextBytes, 'o')));
}

// Whether `shown` is `clusters` in their order with invisible breaks
// (zero-width spaces) between some of them, and none inside one: empty when
// it is, else what differs.
std::string breaks_between(const std::vector<std::string>& clusters, const std::string& shown) {
  const std::string zwsp = "\u200B";
  std::size_t at = 0;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    if (shown.compare(at, zwsp.size(), zwsp) == 0) at += zwsp.size();
    if (shown.compare(at, clusters[i].size(), clusters[i]) != 0) {
      return "character " + std::to_string(i) + " (\"" + clusters[i] + "\") is shown as \"" +
             shown.substr(at, clusters[i].size() + zwsp.size()) + "\"";
    }
    at += clusters[i].size();
  }
  if (at != shown.size()) return "more is shown than was sent: \"" + shown.substr(at) + "\"";
  return {};
}

// A message without spaces gets places to break a line, each between two
// characters as the reader sees them (grapheme clusters): never between a
// letter and its accents or vowel signs, inside an emoji sequence or a
// flag, or between the jamo of one Hangul syllable.
TEST(LoopBounds, AMessageBreaksOnlyBetweenCharacters) {
  struct Case {
    const char* what;
    std::vector<std::string> pattern;  // characters, repeated to make the message
    int times;
  };
  const std::vector<Case> cases = {
      {"combining accents", {"e\u0301\u0323", "a\u0308", "o\u0302\u0301", "n\u0303"}, 200},
      {"Thai vowel signs and tone marks", {"\u0E01\u0E34\u0E48", "\u0E19\u0E49\u0E33", "\u0E2A\u0E38", "\u0E14"}, 120},
      {"emoji sequences",
       {"\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466", "\U0001F44D\U0001F3FD", "1\uFE0F\u20E3"},
       80},
      {"flags after a letter", {"a", "\U0001F1EB\U0001F1F7", "\U0001F1E9\U0001F1EA", "\U0001F1EF\U0001F1F5"}, 120},
      {"Hangul jamo", {"\u1112\u1161\u11AB", "\uAC00\u11A8", "\u1100\u1161"}, 150},
      {"a long ASCII word", {"x"}, 3000},
  };
  Harness h;
  h.builder.plugin(plugins::dialog());
  h.handler = [](App&, CommandCall& call) {
    if (call.name == "dialog_width") return call.reply->resolve(ReplyValue::parse(open_dialog_width().dump())), true;
    if (call.name != "answer") return false;
    answer_dialog_ok();
    call.reply->resolve(nullptr);
    return true;
  };
  json messages = json::array();
  std::vector<std::vector<std::string>> sent;
  for (const auto& c : cases) {
    std::vector<std::string> clusters;
    for (int i = 0; i < c.times; ++i) clusters.insert(clusters.end(), c.pattern.begin(), c.pattern.end());
    std::string message;
    for (const auto& cluster : clusters) message += cluster;
    messages.push_back(message);
    sent.push_back(std::move(clusters));
  }
  // One letter and as many accents as the bound allows: a single character
  // the toolkit would take seconds to lay out, shown cut short.
  std::string accents;
  for (std::size_t i = 1; i < limits::kMaxDialogMessageBytes / 2; ++i) accents += "\u0301";
  messages.push_back("a" + accents);
  std::string body = R"JS(
    const out = [];
    for (const message of MESSAGES) {
      const answer = settle(K.invoke("plugin:dialog|message", {message}));
      let size = null;
      for (let i = 0; i < 100 && size === null; i++) { await sleep(20); size = await K.invoke("dialog_width"); }
      await K.invoke("answer");
      out.push({size, answer: await answer});
    }
    return out;
  )JS";
  body.replace(body.find("MESSAGES"), 8, messages.dump());
  auto out = h.run(page_context(test_page(body), authority()));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  ASSERT_TRUE(r.is_array() && r.size() == messages.size()) << out.report.dump();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const json& size = r[i]["size"];
    ASSERT_TRUE(size.is_object() && size["shown"].is_string()) << r[i].dump();
    EXPECT_EQ(breaks_between(sent[i], size["shown"].get<std::string>()), "");
    EXPECT_LE(size["width"].get<int>(), size["screen"].get<int>()) << size["width"];
    EXPECT_EQ(r[i]["answer"], answer("ok", "Ok")) << r[i].dump();
  }
  const json& cut = r[cases.size()];
  EXPECT_EQ(cut["size"]["text"], "a" + accents.substr(0, (limits::kMaxShownCharacterCodePoints - 1) * 2) + "\u2026");
  EXPECT_EQ(cut["answer"], answer("ok", "Ok")) << cut.dump();
}

TEST(LoopBounds, DialogTextsAreBounded) {
  Harness h;
  h.limit = std::chrono::seconds(180);
  h.builder.plugin(plugins::dialog());
  h.handler = [](App&, CommandCall& call) {
    if (answer_ping(call)) return true;
    if (call.name != "answer") return false;
    answer_dialog_ok();
    call.reply->resolve(nullptr);
    return true;
  };
  std::string body = R"JS(
    const text = MAX_TEXT, lines = MAX_LINES, filtersMax = MAX_FILTERS, patternsMax = MAX_PATTERNS;
    let t0 = performance.now();
    const huge = settle(K.invoke("plugin:dialog|message", {message: "x".repeat(200000)}));
    await K.invoke("ping");
    const hugePingMs = performance.now() - t0;
    const title = await settle(K.invoke("plugin:dialog|message", {message: "m", title: "t".repeat(text + 1)}));
    const label = await settle(K.invoke("plugin:dialog|message", {message: "m", buttons: {ok: "o".repeat(text + 1)}}));
    // Lines each add to the height of the window laid out whole.
    const manyLines = await settle(K.invoke("plugin:dialog|message", {message: "x\n".repeat(1024)}));
    const filters = (n, name = "f", patterns = 1) =>
        Array.from({length: n}, (_, i) => ({name, extensions: Array.from({length: patterns}, (_, j) => "e" + j)}));
    const manyFilters = await settle(K.invoke("plugin:dialog|open", {options: {filters: filters(filtersMax + 1)}}));
    const manyPatterns = await settle(K.invoke("plugin:dialog|save", {options: {filters: filters(1, "f", patternsMax + 1)}}));
    const longName = await settle(K.invoke("plugin:dialog|open", {options: {filters: filters(1, "n".repeat(text + 1))}}));
    const longTitle = await settle(K.invoke("plugin:dialog|save", {options: {title: "t".repeat(text + 1)}}));
    // The most filters there may be, each with the most patterns.
    t0 = performance.now();
    const chooser = settle(K.invoke("plugin:dialog|open", {options: {filters: filters(filtersMax, "f", patternsMax)}}));
    await K.invoke("ping");
    const chooserPingMs = performance.now() - t0;
    await sleep(200);
    await K.invoke("answer");
    // The longest text there may be, without a place to break a line, and
    // the most lines.
    t0 = performance.now();
    const full = settle(K.invoke("plugin:dialog|message", {message: "x".repeat(MAX_MESSAGE)}));
    await K.invoke("ping");
    const fullPingMs = performance.now() - t0;
    await sleep(200);
    await K.invoke("answer");
    const mostLines = settle(K.invoke("plugin:dialog|message", {message: "x\n".repeat(lines - 1) + "x"}));
    await sleep(200);
    await K.invoke("answer");
    return {hugePingMs, huge: await huge, title, label, manyLines, manyFilters, manyPatterns, longName, longTitle,
            chooser: await chooser, chooserPingMs, fullPingMs, full: await full, mostLines: await mostLines};
  )JS";
  auto replace = [&](const std::string& name, std::size_t value) {
    body.replace(body.find(name), name.size(), std::to_string(value));
  };
  replace("MAX_TEXT", limits::kMaxTextBytes);
  replace("MAX_LINES", limits::kMaxDialogLines);
  replace("MAX_MESSAGE", limits::kMaxDialogMessageBytes);
  replace("MAX_FILTERS", limits::kMaxDialogFilters);
  replace("MAX_PATTERNS", limits::kMaxFilterPatterns);
  auto out = h.run(page_context(test_page(body), authority()));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  ::testing::Test::RecordProperty("result", r.dump());
  auto too_long = [](const char* command, const char* key, std::size_t size, std::size_t limit) {
    return "invalid args `" + std::string(key) + "` for command `" + command + "`: a text of " + std::to_string(size) +
           " bytes is longer than the limit of " + std::to_string(limit) + " bytes";
  };
  const std::size_t text = limits::kMaxTextBytes;
  EXPECT_EQ(r["huge"], answer("err", too_long("message", "message", 200000, limits::kMaxDialogMessageBytes))) << r.dump();
  EXPECT_EQ(r["title"], answer("err", too_long("message", "title", text + 1, text))) << r.dump();
  EXPECT_EQ(r["label"], answer("err", too_long("message", "ok", text + 1, text))) << r.dump();
  EXPECT_EQ(r["manyLines"], answer("err", "invalid args `message` for command `message`: a text of 1025 lines is "
                                          "longer than the limit of " + std::to_string(limits::kMaxDialogLines) +
                                          " lines"))
      << r.dump();
  EXPECT_EQ(r["manyFilters"], answer("err", "invalid args `filters` for command `open`: " +
                                                std::to_string(limits::kMaxDialogFilters + 1) +
                                                " filters are more than the limit of " +
                                                std::to_string(limits::kMaxDialogFilters)))
      << r.dump();
  EXPECT_EQ(r["manyPatterns"], answer("err", "invalid args `extensions` for command `save`: " +
                                                 std::to_string(limits::kMaxFilterPatterns + 1) +
                                                 " patterns are more than the limit of " +
                                                 std::to_string(limits::kMaxFilterPatterns)))
      << r.dump();
  EXPECT_EQ(r["longName"], answer("err", too_long("open", "name", text + 1, text))) << r.dump();
  EXPECT_EQ(r["longTitle"], answer("err", too_long("save", "title", text + 1, text))) << r.dump();
  EXPECT_EQ(r["chooser"], answer("ok", nullptr)) << r.dump();
  EXPECT_EQ(r["full"], answer("ok", "Ok")) << r.dump();
  EXPECT_EQ(r["mostLines"], answer("ok", "Ok")) << r.dump();
  EXPECT_LT(r["hugePingMs"].get<double>(), kLoopFreeMs) << r.dump();
  EXPECT_LT(r["chooserPingMs"].get<double>(), kLoopFreeMs) << r.dump();
  EXPECT_LT(r["fullPingMs"].get<double>(), kLoopFreeMs) << r.dump();
}

TEST(LoopBounds, MenusOfTheMostEntriesAreShownInTime) {
  Harness h;
  h.limit = std::chrono::seconds(180);
  h.handler = [](App&, CommandCall& call) { return answer_ping(call); };
  std::string body = R"JS(
    const M = (cmd, args) => K.invoke("plugin:menu|" + cmd, args);
    const items = Array.from({length: 1000}, (_, i) => ({text: "item " + i}));
    const [bar] = await M("new", {kind: "Menu"});
    await M("append", {rid: bar, items});
    const over = await settle(M("append", {rid: bar, items: [{text: "one more"}]}));
    const t0 = performance.now();
    const shown = settle(M("set_as_window_menu", {rid: bar}));
    await K.invoke("ping");
    const pingMs = performance.now() - t0;
    return {over, shown: await shown, pingMs};
  )JS";
  auto out = h.run(page_context(test_page(body), authority()));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  ::testing::Test::RecordProperty("result", r.dump());
  EXPECT_EQ(r["over"], answer("err", "a menu holds at most 1000 entries, those of its submenus included"))
      << r.dump();
  EXPECT_TRUE(r["shown"].contains("ok")) << r.dump();
  // Building and laying out the entries takes about a second here.
  EXPECT_LT(r["pingMs"].get<double>(), kLoopFreeMs) << r.dump();
}

// A PNG of `width` x `height` black pixels: a few kilobytes for millions of
// pixels.
std::vector<std::uint8_t> png(int width, int height) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, 0);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return out;
}

TEST(LoopBounds, ImagesAreDecodedOffTheLoopAndHandedBackOnlySmall) {
  const json big = png(4096, 4096);
  const json bigger = png(4097, 4096);
  const json icon = png(512, 512);
  Harness h;
  h.limit = std::chrono::seconds(180);
  h.handler = [&](App&, CommandCall& call) {
    if (answer_ping(call)) return true;
    if (call.name != "png") return false;
    std::string which = call.args.value("which", "");
    call.reply->resolve(which == "big" ? big : which == "bigger" ? bigger : icon);
    return true;
  };
  std::string body = R"JS(
    const big = await K.invoke("png", {which: "big"});
    let t0 = performance.now();
    const decoding = settle(K.invoke("plugin:image|from_bytes", {bytes: big}));
    await K.invoke("ping");
    const decodePingMs = performance.now() - t0;
    const rid = (await decoding).ok;
    const size = await K.invoke("plugin:image|size", {rid});
    t0 = performance.now();
    const rgba = settle(K.invoke("plugin:image|rgba", {rid}));
    await K.invoke("ping");
    const rgbaPingMs = performance.now() - t0;
    const bigger = await settle(K.invoke("plugin:image|from_bytes", {bytes: await K.invoke("png", {which: "bigger"})}));
    const icon = await K.invoke("plugin:image|from_bytes", {bytes: await K.invoke("png", {which: "icon"})});
    const iconPixels = await K.invoke("plugin:image|rgba", {rid: icon});
    return {bytes: big.length, decodePingMs, size, rgba: await rgba, rgbaPingMs, bigger,
            iconBytes: iconPixels.length};
  )JS";
  auto out = h.run(page_context(test_page(body), authority()));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  ::testing::Test::RecordProperty("result", r.dump());
  EXPECT_EQ(r["size"], json({{"width", 4096}, {"height", 4096}})) << r.dump();
  EXPECT_EQ(r["rgba"], answer("err", "image of 4096x4096 pixels is too large to hand to the page: the limit is 1048576 "
                                     "bytes of RGBA data"))
      << r.dump();
  EXPECT_EQ(r["bigger"], answer("err", "image of 4097x4096 pixels is larger than the limit of 16777216 pixels")) << r.dump();
  EXPECT_EQ(r["iconBytes"], 512 * 512 * 4);
  EXPECT_LT(r["decodePingMs"].get<double>(), kLoopFreeMs) << r.dump();
  EXPECT_LT(r["rgbaPingMs"].get<double>(), kLoopFreeMs) << r.dump();
}

}  // namespace
}  // namespace korvel_shell_test
