// How long one call of the page can hold the window's event loop: every
// command of the application's permission table, driven through the real
// window and bridge with inputs at its bound and at ten times its bound,
// and the longest time the loop did not run while the call was served.
//
// The goal: at most 50 ms at the bound, and a refusal within 50 ms above it,
// in a Release build on an otherwise idle machine.
//
//   cmake --build build-bench --target korvel_loop_gap_bench
//   build-bench/bench/korvel_loop_gap_bench [--only <text>] [--rounds N]
//
// It starts its own X server and works in a home directory of its own.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvel/shell/asset_resolver.hpp"
#include "korvel/shell/bridge.hpp"
#include "korvel/shell/builder.hpp"
#include "korvel/shell/limits.hpp"
#include "korvel/shell/plugins.hpp"
#include "korvel/site_config/application_context.hpp"
#include "korvel/site_config/embedded_assets.hpp"
#include "korvel/site_config/permissions.hpp"
#include "korvel/test_support/private_display.hpp"
#include "korvel/window_fit/window_fit.hpp"
#include "fs_beneath.hpp"
#include "menu.hpp"

namespace {

using namespace korvel_shell;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Serves the generated driver page as the window's only asset: the path "/index.html" gets the
// HTML, and any other path gets no asset.
class PageResolver : public AssetResolver {
 public:
  // Takes the page text by value and moves it in, so the large HTML string built in main is not
  // copied a second time.
  explicit PageResolver(std::string html) : html_(std::move(html)) {}
  // Called by the shell for each asset the window asks for; each call copies the whole page into a
  // fresh byte vector.
  std::optional<Asset> resolve(std::string_view path) const override {
    // Only the exact string matches; "/", "/index.html?x" or "index.html" are all refused.
    if (path != "/index.html") return std::nullopt;
    // The bytes are the page's text unchanged, sent as "text/html" so the web view runs the
    // embedded script.
    return Asset{std::vector<std::uint8_t>(html_.begin(), html_.end()), "text/html"};
  }

 private:
  // Holds the page with the setup object, the flood driver and the main driver already
  // concatenated.
  std::string html_;
};

// The longest time between two turns of the loop since the last mark: a
// timer at the loop's default priority that notes how late it comes.
struct GapMeter {
  // Wall time of the loop's last turn; initialised at construction so a read before any mark still
  // measures from a known point.
  Clock::time_point last = Clock::now();
  // Loop thread's processor time at that same turn, in milliseconds, paired with `last` so both
  // stretches begin together.
  double last_cpu = cpu_ms();
  // Longest wall gap seen since the last mark, in milliseconds.
  double longest_ms = 0;
  // The loop thread's processor time in its longest stretch: what the gap
  // would be on an idle machine, where nothing else takes the processor.
  double longest_cpu_ms = 0;

  // Processor time of the calling thread; the timer and the command handler both run on the loop
  // thread, so this is the loop's time. For example, tv_sec 2 and tv_nsec 500000 give 2000 + 0.5 =
  // 2000.5 ms.
  static double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
  }
  // Starts a new measurement: both reference points move to now and both maxima drop to zero, so
  // earlier stretches cannot leak into this case.
  void mark() {
    last = Clock::now();
    last_cpu = cpu_ms();
    longest_ms = 0;
    longest_cpu_ms = 0;
  }
  // Ticks before reporting so the stretch from the last timer turn up to this very call counts;
  // without it a gap that ends with the bench_gap call itself would be lost.
  json read() {
    tick();
    return {{"wall", longest_ms}, {"cpu", longest_cpu_ms}};
  }
  // Compares the time since the previous turn with the longest so far, then moves both reference
  // points. For example, a previous turn at 10 ms and this one at 62 ms give a 52 ms stretch.
  void tick() {
    auto now = Clock::now();
    double cpu = cpu_ms();
    // Wall and processor maxima are kept separately, so the longest wall stretch and the longest
    // processor stretch may come from different turns.
    longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(now - last).count());
    longest_cpu_ms = std::max(longest_cpu_ms, cpu - last_cpu);
    last = now;
    last_cpu = cpu;
  }
  // Plain function for the GLib timer; returning G_SOURCE_CONTINUE keeps the 1 ms timer alive for
  // the whole run.
  static gboolean on_tick(gpointer self) {
    static_cast<GapMeter*>(self)->tick();
    return G_SOURCE_CONTINUE;
  }
};

// Cancels every visible dialog, so a dialog command the driver started can settle; the driver
// calls it 150 ms after starting such a call.
void answer_dialogs() {
  // The list holds the toplevel windows without references of their own; only the list itself is
  // freed afterwards.
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    // Hidden dialogs and non-dialog windows are left alone, so the main window is never touched.
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      // A cancel response closes the dialog the way a person pressing Cancel would, and the
      // pending call settles with that answer.
      gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
    }
  }
  g_list_free(all);
}

// Writes a PNG of the given size with every channel zero, which is fully transparent black, and
// returns its path for the page's setup.
std::string png_file(const std::filesystem::path& path, int width, int height) {
  // RGB with alpha at 8 bits per channel, so the decoded image takes width × height × 4 bytes; for
  // 4096 × 4096 that is 64 MiB.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, 0);
  gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  // The path is returned as a string so it can go straight into the JSON given to the page.
  return path.string();
}

// A pixmap in text of `width` x `height` pixels of one colour.
std::string xpm_file(const std::filesystem::path& path, int width, int height) {
  // Binary mode keeps each "\n" a single byte, so the file's size follows from width and height
  // alone.
  std::ofstream out(path, std::ios::binary);
  // The header string declares width, height, one colour and one character per pixel; the single
  // colour entry maps the space character to black.
  out << "/* XPM */\nstatic char * huge[] = {\n\"" << width << " " << height << " 1 1\",\n\"  c #000000\",\n";
  // One row is a quoted run of `width` spaces, built once and written `height` times; 8000 × 8000
  // gives about 64 MB of text.
  const std::string row = "\"" + std::string(std::size_t(width), ' ') + "\",\n";
  for (int y = 0; y < height; ++y) out << row;
  out << "};\n";
  return path.string();
}

// An animated cursor of `frames` frames, each a 256x256 icon.
std::string ani_file(const std::filesystem::path& path, std::uint32_t frames) {
  // One 256×256 RGBA image is encoded once and its ICO bytes are reused for every frame, so the
  // file grows by one icon per frame.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 256, 256);
  gdk_pixbuf_fill(pixbuf, 0x336699ff);
  gchar* ico = nullptr;
  gsize ico_size = 0;
  // The ICO bytes are allocated by GdkPixbuf and released with g_free once all frames have been
  // copied.
  gdk_pixbuf_save_to_buffer(pixbuf, &ico, &ico_size, "ico", nullptr, nullptr);
  g_object_unref(pixbuf);
  // The LIST chunk's form type "fram" is followed by one "icon" subchunk per frame.
  std::string list = "fram";
  // Appends a 32-bit value lowest byte first, as RIFF sizes are stored; for example 36 becomes the
  // bytes 0x24, 0, 0, 0.
  auto le32 = [](std::string& out, std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) out.push_back(static_cast<char>(v >> s));
  };
  for (std::uint32_t i = 0; i < frames; ++i) {
    list += "icon";
    // Each icon subchunk's size counts the ICO bytes only, not its own tag or size field.
    le32(list, static_cast<std::uint32_t>(ico_size));
    list.append(ico, ico_size);
    // RIFF chunks start on even offsets, so an odd-sized icon gets one pad byte that its size does
    // not include.
    if (ico_size % 2 == 1) list.push_back('\0');
  }
  g_free(ico);
  // The form type "ACON" is followed directly by the "anih" header chunk.
  std::string body = "ACONanih";
  // The header chunk declares 36 bytes of data, which the nine four-byte fields on the next line
  // fill exactly.
  le32(body, 36);
  // The first field repeats the header's size and the next two carry the frame count, so the
  // header announces as many frames as the LIST really holds.
  for (std::uint32_t v : {36u, frames, frames, 0u, 0u, 0u, 0u, 10u, 1u}) le32(body, v);
  body += "LIST";
  // The LIST size covers "fram" plus every icon subchunk and its padding.
  le32(body, static_cast<std::uint32_t>(list.size()));
  body += list;
  std::string riff = "RIFF";
  // The RIFF size counts everything after the size field itself: "ACON", the header chunk and the
  // LIST chunk.
  le32(riff, static_cast<std::uint32_t>(body.size()));
  // A temporary stream writes both parts and closes the file before the path is returned.
  std::ofstream(path, std::ios::binary) << riff << body;
  return path.string();
}

// Writes exactly `size` bytes of 64-byte lines (63 x's and a newline); the last line is cut short
// when needed.
void text_file(const std::filesystem::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string line(63, 'x');
  line += '\n';
  // For size 1000 this writes 15 full lines (960 bytes) and then 40 bytes of a sixteenth; a size
  // of 0 leaves an empty file.
  for (std::size_t at = 0; at < size; at += line.size()) out.write(line.data(), std::streamsize(std::min(line.size(), size - at)));
}

// The driver: for every command a case at the bound and one at ten times it.
// A case is [label, input, size, function making the call]. `bench_mark`
// starts a measurement, `bench_gap` ends it; `ping` is answered by the loop
// as soon as it turns, so the gap covers everything the call did there.
const char* kDriver = R"JS(
const K = window.__KORVEL__;
const settle = (p) => p.then(v => ({ok: true, v}), e => ({ok: false, v: String(e && e.message || e)}));
const sleep = (ms) => new Promise(r => setTimeout(r, ms));
// A post of the page's own world: it finds no handler there (the handler is
// in the bridge's world), and costs the loop nothing.
const post = (m) => {
  try {
    return window.webkit.messageHandlers.korvel.postMessage(m);
  } catch (e) {
    return Promise.reject(e);
  }
};
const I = (cmd, args) => K.invoke(cmd, args);
const pad = (n, args = {}) => ({...args, pad: "x".repeat(Math.max(0, n - 200))});
const short = (o) => ({ok: o.ok, v: JSON.stringify(o.v === undefined ? null : o.v).slice(0, 90)});

async function measure(label, input, size, run, dialog) {
  await I("bench_mark");
  const t0 = performance.now();
  const p = settle(run());
  if (dialog) {
    await sleep(150);
    await I("bench_answer");
  }
  const outcome = await p;
  await I("ping");
  const gap = await I("bench_gap");
  return {label, input, size, gapMs: gap.wall, cpuMs: gap.cpu, callMs: performance.now() - t0, outcome: short(outcome)};
}

(async () => {
  // The window's first frames come before anything a person could click.
  for (let i = 0; i < 5; i++) await new Promise(r => requestAnimationFrame(r));
  await sleep(300);
  const rows = [];
  const only = B.only;
  const want = (cmd) => !only || cmd.includes(only);
  // A store, a menu and an image to name in the calls that need one.
  const storeRid = await I("plugin:store|load", {path: "bench.json"});
  const [menuRid] = await I("plugin:menu|new", {kind: "Menu"});
  const [itemRid] = await I("plugin:menu|new", {kind: "MenuItem", options: {text: "item"}});
  const imageRid = await I("plugin:image|new", {rgba: [0, 0, 0, 0], width: 1, height: 1});
  const listenId = await I("plugin:event|listen", {event: "bench"});
  await I("plugin:event|listen", {event: "bench-payload"});
  const base = {
    "plugin:app|register_listener": {event: "back"},
    "plugin:app|remove_listener": {event: "back", id: 1},
    "plugin:event|emit": {event: "bench"},
    "plugin:event|emit_to": {target: "main", event: "bench"},
    "plugin:event|listen": {event: "bench"},
    "plugin:event|unlisten": {event: "bench", eventId: 1000000},
    "plugin:image|from_bytes": {bytes: []},
    "plugin:image|from_path": {path: B.files.small_png},
    "plugin:image|new": {rgba: [0, 0, 0, 0], width: 1, height: 1},
    "plugin:image|rgba": {rid: imageRid},
    "plugin:image|size": {rid: imageRid},
    "plugin:resources|close": {rid: 4000000000},
    "plugin:path|basename": {path: "/a/b.txt"},
    "plugin:path|dirname": {path: "/a/b.txt"},
    "plugin:path|extname": {path: "/a/b.txt"},
    "plugin:path|is_absolute": {path: "/a/b.txt"},
    "plugin:path|normalize": {path: "/a/./b/../c"},
    "plugin:path|join": {paths: ["a", "b"]},
    "plugin:path|resolve": {paths: ["/a", "b"]},
    "plugin:path|resolve_directory": {directory: 1, path: "x"},
    "plugin:window|monitor_from_point": {x: 0, y: 0},
    "plugin:fs|exists": {path: B.files.text_at_cap},
    "plugin:fs|stat": {path: B.files.text_at_cap},
    "plugin:fs|read_dir": {path: B.files.dir},
    "plugin:fs|read_text_file": {path: B.files.small_text},
    "plugin:shell|open": {path: "https://example.invalid/"},
    "plugin:store|get": {rid: storeRid, key: "k"},
    "plugin:store|set": {rid: storeRid, key: "k", value: 1},
    "plugin:store|has": {rid: storeRid, key: "k"},
    "plugin:store|delete": {rid: storeRid, key: "nothing"},
    "plugin:store|load": {path: "bench.json"},
    "plugin:store|get_store": {path: "bench.json"},
    "plugin:menu|new": {kind: "MenuItem", options: {text: "t"}},
    "plugin:menu|append": {rid: menuRid, kind: "Menu", items: []},
    "plugin:menu|prepend": {rid: menuRid, kind: "Menu", items: []},
    "plugin:menu|insert": {rid: menuRid, kind: "Menu", items: [], position: 0},
    "plugin:menu|text": {rid: itemRid, kind: "MenuItem"},
    "plugin:menu|set_text": {rid: itemRid, kind: "MenuItem", text: "t"},
    "plugin:dialog|message": {message: "m"},
    "plugin:dialog|open": {options: {}},
    "plugin:dialog|save": {options: {}},
  };
  const storeCommand = (c) => c.startsWith("plugin:store|") && !c.endsWith("|load") && !c.endsWith("|get_store");
  const menuCommand = (c) => c.startsWith("plugin:menu|") && !c.endsWith("|new") && !c.endsWith("|create_default");
  const argsOf = (c) => base[c] || (storeCommand(c) ? {rid: storeRid} : menuCommand(c) ? {rid: itemRid, kind: "MenuItem"} : {});
  const isDialog = (c) => c.startsWith("plugin:dialog|") || c === "plugin:menu|popup";
  // Commands whose call is of no harm to repeat here: the bench never pops
  // up a menu or shows one as the window's, outside the cases below.
  const skipPadded = new Set(["plugin:window|internal_toggle_maximize"]);
  for (const cmd of B.commands) {
    if (!want(cmd)) continue;
    if (skipPadded.has(cmd)) {
      rows.push(await measure(cmd, "no arguments", 0, () => I(cmd, {}), false));
      continue;
    }
    for (const [size, n] of [["cap", B.caps.message], ["10x", 10 * B.caps.message]]) {
      rows.push(await measure(cmd, "message of " + n + " bytes", size, () => I(cmd, pad(n, argsOf(cmd))), isDialog(cmd)));
    }
  }
  // Messages posted past the page's script: over the bound and wrongly
  // signed, and an object of many objects.
  if (want("direct")) {
    for (const [size, n] of [["cap", B.caps.message], ["10x", 10 * B.caps.message]]) {
      const text = JSON.stringify({cmd: "ping", token: "0".repeat(32), args: {a: "x".repeat(n - 100)}});
      rows.push(await measure("(posted text, wrong token)", text.length + " bytes", size, () => post(text), false));
    }
    let graph = {};
    for (let i = 0; i < 29; i++) graph = {a: graph, b: graph};
    rows.push(await measure("(posted object graph)", "29 levels, each twice", "10x", () => post({cmd: "ping", args: {graph}}), false));
    const objects = Array.from({length: 320000}, () => ({}));
    rows.push(await measure("(posted objects)", "320000 {}", "10x", () => post({cmd: "ping", token: "0".repeat(32), args: {a: objects}}), false));
    rows.push(await measure("(invoke object graph)", "29 levels, each twice", "10x", () => I("ping", {graph}), false));
  }
  // Inputs at each command's own bounds.
  const own = [];
  const at = (cmd, label, make, dialog = false) => own.push([cmd, label, make, dialog]);
  const C = B.caps;
  at("plugin:dialog|message", "message of \"x\\n\" lines", (n) => I("plugin:dialog|message", {message: "x\n".repeat(n - 1) + "x"}), true)
  at("plugin:dialog|message", "message without a break", (n) => I("plugin:dialog|message", {message: "x".repeat(n)}), true)
  at("plugin:dialog|message", "title", (n) => I("plugin:dialog|message", {message: "m", title: "t".repeat(n)}), true)
  at("plugin:dialog|message", "button labels", (n) => I("plugin:dialog|message", {message: "m", buttons: {ok: "o".repeat(n), cancel: "c".repeat(n), no: "n".repeat(n)}}), true)
  const filters = (n, name, patterns) => Array.from({length: n}, (_, i) => ({name: name(i), extensions: patterns(i)}));
  for (const which of ["open", "save"]) {
    const cmd = "plugin:dialog|" + which;
    at(cmd, "filters", (n) => I(cmd, {options: {filters: filters(n, (i) => "f" + i, (i) => ["e" + i])}}), true);
    at(cmd, "filter name", (n) => I(cmd, {options: {filters: filters(1, () => "f".repeat(n), () => ["txt"])}}), true);
    at(cmd, "patterns of a filter", (n) => I(cmd, {options: {filters: filters(1, () => "f", () => Array.from({length: n}, (_, i) => "e" + i))}}), true);
    at(cmd, "title", (n) => I(cmd, {options: {title: "t".repeat(n)}}), true);
    at(cmd, "default path", (n) => I(cmd, {options: {defaultPath: "/" + "d".repeat(n - 1)}}), true);
  }
  for (const p of ["join", "resolve"]) {
    at("plugin:path|" + p, "parts", (n) => I("plugin:path|" + p, {paths: Array.from({length: n}, () => "a")}));
  }
  for (const p of ["normalize", "basename", "dirname", "extname", "is_absolute"]) {
    at("plugin:path|" + p, "path of \"a/\" parts", (n) => I("plugin:path|" + p, {path: "a/".repeat(Math.floor(n / 2))}));
  }
  at("plugin:path|resolve_directory", "path of \"a/\" parts", (n) => I("plugin:path|resolve_directory", {directory: 1, path: "a/".repeat(Math.floor(n / 2))}));
  at("plugin:fs|read_text_file", "file of this many bytes", (n) => I("plugin:fs|read_text_file", {path: n === C.read ? B.files.text_at_cap : B.files.text_over}));
  at("plugin:menu|new", "item text", (n) => I("plugin:menu|new", {kind: "MenuItem", options: {text: "t".repeat(n)}}));
  at("plugin:menu|new", "entries", (n) => I("plugin:menu|new", {kind: "Menu", options: {items: Array.from({length: n}, (_, i) => ({text: "item " + i}))}}));
  at("plugin:menu|set_as_window_menu", "entries", async (n) => {
    const [bar] = await I("plugin:menu|new", {kind: "Menu"});
    const per = 500;
    for (let i = 0; i < n; i += per) {
      await I("plugin:menu|append", {rid: bar, kind: "Menu", items: Array.from({length: Math.min(per, n - i)}, (_, j) => ({text: "item " + (i + j)}))});
    }
    return I("plugin:menu|set_as_window_menu", {rid: bar});
  });
  at("plugin:menu|set_text", "text", (n) => I("plugin:menu|set_text", {rid: itemRid, kind: "MenuItem", text: "t".repeat(n)}));
  at("plugin:image|from_path", "pixels", (n) => I("plugin:image|from_path", {path: n === C.pixels ? B.files.png_at_cap : B.files.png_over}));
  at("plugin:store|set", "value of this many bytes", (n) => I("plugin:store|set", {rid: storeRid, key: "big", value: "v".repeat(n - 200)}));
  at("plugin:event|emit", "payload to a listening page", (n) => I("plugin:event|emit", {event: "bench-payload", payload: "p".repeat(n - 200)}));
  const capOf = {
    "message of \"x\\n\" lines": C.lines, "message without a break": C.dialogText, "title": C.text,
    "button labels": C.text, "filters": C.filters, "filter name": C.text, "patterns of a filter": C.patterns,
    "default path": C.pathText, "parts": C.parts, "path of \"a/\" parts": C.pathText, "file of this many bytes": C.read,
    "item text": C.text, "entries": C.entries, "text": C.text, "pixels": C.pixels,
    "value of this many bytes": C.message, "payload to a listening page": C.message,
  };
  for (const [cmd, label, make, dialog] of own) {
    if (!want(cmd)) continue;
    const cap = capOf[label];
    for (const [size, n] of [["cap", cap], ["10x", 10 * cap]]) {
      rows.push(await measure(cmd, label + " " + n, size, () => make(n), dialog));
    }
  }
  // Contents that cost more than their size: characters of many code
  // points, text whose reply escapes every byte, long labels on a full bar.
  const costly = [];
  const accents = (n) => "\u0301".repeat(n);
  const text = (bytes, unit) => unit.repeat(Math.floor(bytes / new TextEncoder().encode(unit).length));
  costly.push(["plugin:dialog|message", "one letter and combining accents", (n) => I("plugin:dialog|message", {message: "a" + accents(Math.floor((n - 1) / 2))}), C.dialogText, true]);
  costly.push(["plugin:dialog|message", "letters of 31 accents each", (n) => I("plugin:dialog|message", {message: text(n, "a" + accents(31))}), C.dialogText, true]);
  costly.push(["plugin:dialog|message", "emoji joined into one sequence", (n) => I("plugin:dialog|message", {message: text(n, "\u{1F468}\u200D")}), C.dialogText, true]);
  costly.push(["plugin:dialog|message", "Thai without spaces", (n) => I("plugin:dialog|message", {message: text(n, "\u0E01\u0E34\u0E48\u0E19\u0E49\u0E33")}), C.dialogText, true]);
  costly.push(["plugin:dialog|message", "button labels of accents", (n) => I("plugin:dialog|message", {message: "m", buttons: {ok: "o" + accents(Math.floor((n - 1) / 2)), cancel: "c" + accents(Math.floor((n - 1) / 2))}}), C.text, true]);
  costly.push(["plugin:fs|read_text_file", "file of NUL bytes", (n) => I("plugin:fs|read_text_file", {path: n === C.read ? B.files.nul_at_cap : B.files.nul_over}), C.read, false]);
  costly.push(["plugin:menu|set_as_window_menu", "entries of the longest labels", async (n) => {
    const [bar] = await I("plugin:menu|new", {kind: "Menu"});
    const per = 200;
    for (let i = 0; i < n; i += per) {
      const label = (j) => (String(i + j) + " ").padEnd(C.text, "t");
      await I("plugin:menu|append", {rid: bar, kind: "Menu", items: Array.from({length: Math.min(per, n - i)}, (_, j) => ({text: label(j)}))});
    }
    return I("plugin:menu|set_as_window_menu", {rid: bar});
  }, C.entries, false]);
  for (const [cmd, label, make, cap, dialog] of costly) {
    if (!want(cmd)) continue;
    for (const [size, n] of [["cap", cap], ["10x", 10 * cap]]) {
      rows.push(await measure(cmd, label + " " + n, size, () => make(n), dialog));
    }
  }
  // Icon items naming one large image: the image is scaled to icon size
  // once, away from the loop, whatever the number of items.
  if (want("icon")) {
    const big = await I("plugin:image|from_path", {path: B.files.png_at_cap});
    for (const [size, n] of [["cap", 10], ["10x", 100]]) {
      rows.push(await measure("(icon items of one 4096x4096 image)", n + " items in the menu bar", size, async () => {
        const items = Array.from({length: n}, (_, i) => ({kind: "Icon", text: "icon " + i, icon: big}));
        const [bar] = await I("plugin:menu|new", {kind: "Menu", options: {items}});
        return I("plugin:menu|set_as_window_menu", {rid: bar});
      }, false));
    }
    await I("plugin:resources|close", {rid: big});
  }
  // Image files whose loaders would build more than the header admits: a
  // pixmap in text that declares 8000x8000 pixels, and an animated cursor
  // of many 256x256 frames. Each is refused by its format before decoding;
  // "call ms" is the time to that answer.
  if (want("hostile")) {
    for (const [label, path] of [["XPM of 8000x8000 pixels", B.files.xpm_huge], ["ANI of 64 frames", B.files.ani_many]]) {
      rows.push(await measure("(hostile image file)", label, "cap", () => I("plugin:image|from_path", {path}), false));
    }
  }
  if (typeof floodRows === "function") rows.push(...await floodRows(I, want));
  await I("bench_report", {rows});
})().catch(e => I("bench_report", {error: String(e && e.stack || e)}));
)JS";

// ---- Floods of calls: whether the window paints while many calls are served
// at once, and what waits meanwhile. Each flood is sent at once, in one turn
// of the page; the page keeps an animation running, and the rows give the
// longest gap between the page's animation frames and between the window's
// painted frames after the last call was sent, and the processes' peak
// resident memory above what they held before. Goal: a frame at least every
// 50 ms, and what waits within the bound of bytes of replies.
const char* kFloodDriver = R"JS(
async function floodRows(I, want) {
  // "--only flood" runs them all, "--only reads" those whose label says so.
  const floods = [["20,000 small calls", 20000, "ping"], ["200 emits of 200 KB", 200, "emit"],
                  ["50 reads of 1 MiB", 50, "read"], ["200 reads of 1 MiB", 200, "read"]];
  if (!floods.some(([label]) => want("flood") || want(label))) return [];
  const box = document.createElement("div");
  box.style.cssText = "width:40px;height:40px;background:#36c";
  document.body.appendChild(box);
  let frames = [], spin = 0;
  const animate = (t) => { frames.push(t); box.style.transform = "rotate(" + (spin++ % 360) + "deg)"; requestAnimationFrame(animate); };
  requestAnimationFrame(animate);
  // The page's first frames of a new animation are slow on their own (its
  // layer is made, its shaders compiled): the floods begin once it runs.
  while (frames.length < 60) await new Promise(r => setTimeout(r, 50));
  const flood = async (label, n, call) => {
    await I("bench_flood_mark");
    frames = [];
    const calls = [];
    for (let i = 0; i < n; i++) calls.push(call(i).then(() => true, (e) => String(e && e.message || e)));
    const sent = performance.now();
    const outcomes = await Promise.all(calls);
    const done = performance.now();
    await new Promise(r => requestAnimationFrame(r));
    let longest = 0, last = sent;
    for (const t of frames) { if (t > sent) { longest = Math.max(longest, t - last); last = t; } }
    longest = Math.max(longest, done - last);
    const refused = outcomes.filter(o => o !== true);
    const shown = await I("bench_flood_read");
    return {label, input: n + " calls", size: "flood", pageFrameMs: longest, callMs: done - sent,
            windowFrameMs: shown.frameMs, windowFrames: shown.frames, loopGapMs: shown.gap.wall, loopCpuMs: shown.gap.cpu,
            uiPeakMiB: shown.uiPeakMiB, webPeakMiB: shown.webPeakMiB,
            outcome: {ok: refused.length === 0, v: refused.length + " refused" + (refused.length ? ": " + refused[0] : "")}};
  };
  const payload = "p".repeat(200 * 1000);
  const calls = {
    ping: () => I("ping"),
    emit: () => I("plugin:event|emit", {event: "bench-payload", payload}),
    read: () => I("plugin:fs|read_text_file", {path: B.files.text_at_cap}),
    idle: () => new Promise(r => setTimeout(r, 1000)),
  };
  // What the frames are without a flood, on this machine: the row to read
  // the others against.
  const rows = [await flood("no calls, 1 s", 1, calls.idle)];
  for (const [label, n, call] of floods) {
    if (want("flood") || want(label)) rows.push(await flood(label, n, calls[call]));
  }
  return rows;
}
)JS";

// The window's painted frames: the longest time between two of them since
// the mark, from its frame clock. The window is given something to paint in
// every frame meanwhile (as a spinner or a hovered entry would), so that a
// gap is a frame the loop could not paint, not one that had nothing new:
// while the page's process is busy with its own script, the page shows no
// new frame to paint.
struct FrameMeter {
  // Time of the last painted frame, or of the mark when nothing has painted since.
  Clock::time_point last = Clock::now();
  // Longest stretch between two paints since the mark, including the stretch up to the read.
  double longest_ms = 0;
  // Number of paints counted by the after-paint handler since the mark.
  int frames = 0;
  // Frame clock of the first mapped toplevel, found once and kept for the rest of the run.
  GdkFrameClock* clock = nullptr;
  // The window whose frames are counted and which gets the forced redraw.
  GtkWidget* window = nullptr;
  // Id of the tick callback that forces a redraw each frame; 0 means none is installed.
  guint redraw = 0;

  // Attaches first, so the clock exists before the counters are reset and the first paint after
  // the mark is counted.
  void mark() {
    attach();
    last = Clock::now();
    longest_ms = 0;
    frames = 0;
    // The redraw is added only when none is installed, so marking twice without a read does not
    // stack two callbacks.
    if (window != nullptr && redraw == 0) {
      // The tick callback runs once per frame of the window's clock and queues a draw, so every
      // frame has something to paint.
      redraw = gtk_widget_add_tick_callback(
          window,
          +[](GtkWidget* w, GdkFrameClock*, gpointer) -> gboolean {
            gtk_widget_queue_draw(w);
            return G_SOURCE_CONTINUE;
          },
          nullptr, nullptr);
    }
  }
  // Same bookkeeping as the loop meter's tick, without processor time: the stretch since the last
  // paint raises the maximum when it is longer.
  void tick() {
    auto now = Clock::now();
    longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
  }
  // Ticks so the stretch from the last paint up to the read counts, then removes the forced redraw
  // so the window stops repainting between floods.
  json read() {
    tick();
    if (redraw != 0) gtk_widget_remove_tick_callback(window, redraw);
    redraw = 0;
    return {{"frameMs", longest_ms}, {"frames", frames}};
  }
  // Finds the clock once; until a mapped toplevel exists it stays null, and each later mark tries
  // again.
  void attach() {
    if (clock != nullptr) return;
    GList* all = gtk_window_list_toplevels();
    // The loop stops at the first mapped window, so with several mapped toplevels the first one in
    // the list is measured.
    for (GList* l = all; l != nullptr && clock == nullptr; l = l->next) {
      if (gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
        window = GTK_WIDGET(l->data);
        clock = gtk_widget_get_frame_clock(window);
      }
    }
    g_list_free(all);
    // The handler is connected only once, because attach returns early once a clock is set; it
    // holds `this`, so the meter must outlive the clock, which it does by living in main until the
    // loop has finished.
    if (clock != nullptr) {
      g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer self) {
                         auto* m = static_cast<FrameMeter*>(self);
                         m->tick();
                         ++m->frames;
                       }),
                       this);
    }
  }
};

// Peak resident memory of this process and of its children (the web
// engine's processes), reset at the mark: "5" to clear_refs sets a process's
// peak back to what it holds now.
struct MemoryMeter {
  // Lists this process and its direct children by reading the parent pid of every /proc entry;
  // grandchildren are not included.
  static std::vector<std::string> processes() {
    // This process is listed first, so its own memory is always measured even when it has no
    // children.
    std::vector<std::string> out{std::to_string(::getpid())};
    const std::string self = std::to_string(::getpid());
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(e.path() / "stat");
      std::string line;
      // Entries that are not processes have no stat file, and processes that exited meanwhile fail
      // the read; both are skipped.
      if (!std::getline(stat, line)) continue;
      // The command name sits in parentheses and may itself contain spaces or ')', so the last ')'
      // marks its end.
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      // Skipping ") " leaves the state and then the parent pid; for "123 (Web Content) S 100 ..."
      // this reads state "S" and parent "100".
      std::istringstream rest(line.substr(close + 2));
      std::string state, ppid;
      rest >> state >> ppid;
      if (ppid == self) out.push_back(e.path().filename().string());
    }
    return out;
  }
  // Returns the number on the first status line starting with `key`, in kB; atof skips the blanks
  // after the key and stops before the unit. A missing file or key yields 0.
  static double kib(const std::string& pid, std::string_view key) {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with(key)) return std::atof(line.c_str() + key.size());
    }
    return 0;
  }
  // Resident memory of each process in kB at the mark, keyed by pid; only processes present at the
  // mark are read later.
  std::map<std::string, double> before;
  // Clearing first drops processes from an earlier flood that may have exited since.
  void mark() {
    before.clear();
    for (const auto& pid : processes()) {
      std::ofstream("/proc/" + pid + "/clear_refs") << "5";
      // The resident size is read right after the peak is reset, so the later peak is compared
      // with what the process held at that moment.
      before[pid] = kib(pid, "VmRSS:");
    }
  }
  // MiB above the mark: this process's, and the largest child's.
  std::pair<double, double> read() {
    // Matches this process's pid to tell the UI's own peak from the children's.
    const std::string self = std::to_string(::getpid());
    double ui = 0, web = 0;
    for (const auto& [pid, was] : before) {
      // Rise in MiB from the mark to the peak; for example, a peak of 512000 kB over 409600 kB at
      // the mark gives 102400 / 1024 = 100 MiB. A process that has exited reads 0 and gives a
      // negative rise, which the maximum against 0 drops.
      double rise = (kib(pid, "VmHWM:") - was) / 1024;
      (pid == self ? ui : web) = std::max(pid == self ? ui : web, rise);
    }
    return {ui, web};
  }
};

// Prints a second table for the flood rows only; nothing is printed when there are none.
void print_floods(const std::vector<json>& rows) {
  if (rows.empty()) return;
  // Missing or non-numeric fields print as -1, so an absent measurement is visible instead of
  // failing.
  auto number = [](const json& v) { return v.is_number() ? v.get<double>() : -1.0; };
  // Shifting right by 20 turns the byte bound into whole MiB, rounded down.
  std::printf("\nfloods (goal: a frame at least every 50 ms; replies waiting within %zu MiB)\n",
              limits::kMaxWaitingReplyBytes >> 20);
  std::printf("%-22s %11s %11s %8s %8s %9s %9s %9s  %s\n", "flood", "page frame", "window frm", "loop gap", "loop cpu",
              "call ms", "UI MiB+", "web MiB+", "outcome");
  for (const auto& r : rows) {
    const double page = number(r["pageFrameMs"]), window = number(r["windowFrameMs"]);
    // The outcome is cut to 90 characters, and a row is flagged when either the page's or the
    // window's frame gap is above 50 ms.
    std::printf("%-22s %8.1f ms %8.1f ms %8.1f %8.1f %9.1f %9.1f %9.1f  %s%s\n", r["label"].get<std::string>().c_str(),
                page, window, number(r["loopGapMs"]), number(r["loopCpuMs"]), number(r["callMs"]), number(r["uiPeakMiB"]),
                number(r["webPeakMiB"]),
                r["outcome"]["v"].get<std::string>().substr(0, 90).c_str(),
                page > 50 || window > 50 ? "  <-- no frame for over 50 ms" : "");
  }
}

}  // namespace

// Builds the fixtures and the driver page, runs the real application on a private display until
// the page reports, then prints the tables.
int main(int argc, char** argv) {
  std::string only;
  // Only "--only" followed by a value is read; the value is matched by the driver as a substring
  // of command names and labels.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--only") only = argv[++i];

  // A private X display with the given screen geometry; an empty name means it could not be
  // started.
  korvel_test_support::PrivateDisplay display("1280x800x24");
  if (display.name().empty()) {
    std::cerr << "could not start Xvfb\n";
    return 1;
  }
  ::setenv("DISPLAY", display.name().c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array, not a
  // string literal.
  char home_template[] = "/tmp/korvel-loop-gap-XXXXXX";
  const char* made = ::mkdtemp(home_template);
  if (made == nullptr) return 1;
  const std::filesystem::path home = made;
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  // Fixture files live under the private home, and are removed with it at the end.
  const std::filesystem::path files = home / ".korvel";
  std::filesystem::create_directories(files / "dir");
  // A hundred empty files give read_dir a directory with entries to list.
  for (int i = 0; i < 100; ++i) std::ofstream(files / "dir" / ("f" + std::to_string(i)));

  // The same permission table the application enforces; its keys are the commands the driver walks
  // through.
  auto table = korvel_site_config::build_allowed_command_table(korvel_site_config::permission_manifests(),
                                                               korvel_site_config::main_window_permissions());
  if (!table) {
    std::cerr << table.error() << "\n";
    return 1;
  }
  json commands = json::array();
  // Only the command names go to the page, which calls each with a case at the bound and at ten
  // times the bound.
  for (const auto& [key, grants] : *table) commands.push_back(key);

  // GTK is initialised only after DISPLAY points at the private server.
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  // The bounds the driver sizes its inputs from, named as the page's script reads them; "pixels"
  // is the side of the at-cap PNG.
  json caps = {{"message", bridge::kMaxMessageBytes},   {"read", fs_scope::kMaxReadBytes},
               {"text", limits::kMaxTextBytes},         {"dialogText", limits::kMaxDialogMessageBytes},
               {"lines", limits::kMaxDialogLines},
               {"filters", limits::kMaxDialogFilters},  {"patterns", limits::kMaxFilterPatterns},
               {"parts", limits::kMaxPathParts},        {"pathText", limits::kMaxPathBytes},
               {"entries", menu::kMaxMenuEntries},    {"pixels", 4096}};
  // A text file exactly at the read bound, and one ten times larger for the refusal case.
  text_file(files / "at_cap.txt", fs_scope::kMaxReadBytes);
  text_file(files / "over.txt", 10 * fs_scope::kMaxReadBytes);
  text_file(files / "small.txt", 1000);
  // Files of NUL bytes of the same two sizes, for text whose reply has to escape every byte.
  std::ofstream(files / "nul_at_cap.txt", std::ios::binary) << std::string(fs_scope::kMaxReadBytes, '\0');
  std::ofstream(files / "nul_over.txt", std::ios::binary) << std::string(10 * fs_scope::kMaxReadBytes, '\0');
  // Paths the driver names in its calls, made here so the page needs no file access of its own.
  json file_names = {{"text_at_cap", (files / "at_cap.txt").string()},
                     {"text_over", (files / "over.txt").string()},
                     {"small_text", (files / "small.txt").string()},
                     {"nul_at_cap", (files / "nul_at_cap.txt").string()},
                     {"nul_over", (files / "nul_over.txt").string()},
                     {"dir", (files / "dir").string()},
                     {"small_png", png_file(files / "small.png", 16, 16)},
                     {"png_at_cap", png_file(files / "at_cap.png", 4096, 4096)},
                     {"png_over", png_file(files / "over.png", 4096 * 3, 4096 * 3 + 1)},
                     {"xpm_huge", xpm_file(files / "huge.xpm", 8000, 8000)},
                     {"ani_many", ani_file(files / "many.ani", 64)}};
  // The setup object becomes the constant B at the top of the page's script.
  json setup = {{"commands", commands}, {"caps", caps}, {"files", file_names}, {"only", only}};
  // Both drivers share one script element, so the flood driver's function is defined when the main
  // driver checks whether floodRows exists.
  std::string html = "<!doctype html><html><head><meta charset=utf-8><title>loop gap</title></head><body><script>\n"
                     "const B = " + setup.dump() + ";\n" + kFloodDriver + kDriver + "</script></body></html>";

  // The application's own context (origin, windows, permission table),
  // showing the driver instead of the product's page.
  auto application = korvel_site_config::build_application_context(korvel_site_config::embedded_asset_bundle());
  // Without a valid application context nothing can be shown, so the bench stops with the error.
  if (!application) {
    std::cerr << application.error() << "\n";
    return 1;
  }
  // The shell context keeps the application's origin, windows and permissions; only its asset
  // resolver is replaced.
  Context context = korvel_site_config::shell_context(*application);
  // From here the window's only page is the driver.
  context.assets = std::make_shared<PageResolver>(std::move(html));

  // The meters are declared before the builder so they outlive the handler that captures them by
  // reference and the timer that points at `meter`.
  GapMeter meter;
  FrameMeter frames;
  MemoryMeter memory;
  json report;
  // Filled in after the build; the handler captures it by reference and reads it only when the
  // page reports.
  App* app = nullptr;
  Builder builder;
  builder.plugin(plugins::store());
  // Every open fails, so the shell open case is answered with a refusal and nothing is launched
  // from the bench.
  builder.plugin(plugins::opener([](const std::string&) -> Result<void> { return fail("the bench opens nothing"); }));
  builder.plugin(plugins::deep_link());
  builder.plugin(plugins::dialog());
  builder.plugin(plugins::fs());
  // The window is fitted and shown as the application shows it: a dialog
  // then takes the focus from a page on the screen, which repaints.
  builder.setup([](App& a) -> Result<void> {
    // Fitting is applied only when a "main" window exists; otherwise setup succeeds without it.
    if (auto window = a.window("main")) return korvel_window_fit::install(*window);
    return {};
  });
  // Returning true marks a call as handled here; false leaves it to the plugins and the permission
  // table.
  builder.invoke_handler([&](CommandCall& call) {
    // The comma expression resolves first and then yields true, so the reply is sent before the
    // handler returns.
    if (call.name == "ping") return call.reply->resolve("pong"), true;
    // The meter is reset before the reply, so the measured stretch begins before the page's call
    // starts.
    if (call.name == "bench_mark") return meter.mark(), call.reply->resolve(nullptr), true;
    // Ticks and reports the longest wall and processor stretch since the mark.
    if (call.name == "bench_gap") return call.reply->resolve(meter.read()), true;
    // Called by the driver while a dialog call is still pending, so the dialog is closed by a
    // cancel response.
    if (call.name == "bench_answer") return answer_dialogs(), call.reply->resolve(nullptr), true;
    // Memory and frames are marked first and the loop meter last, so the time spent walking /proc
    // is not counted as a loop gap.
    if (call.name == "bench_flood_mark") {
      memory.mark();
      frames.mark();
      meter.mark();
      return call.reply->resolve(nullptr), true;
    }
    // Reading the frames also removes the forced redraw installed at the mark.
    if (call.name == "bench_flood_read") {
      json shown = frames.read();
      auto [ui, web] = memory.read();
      shown["gap"] = meter.read();
      shown["uiPeakMiB"] = ui;
      shown["webPeakMiB"] = web;
      // The combined JSON is serialised and parsed back into a reply value for the page.
      return call.reply->resolve(ReplyValue::parse(shown.dump())), true;
    }
    // The report ends the run: its arguments are kept, the call is answered, and the application
    // is asked to exit with code 0.
    if (call.name == "bench_report") {
      report = call.args;
      call.reply->resolve(nullptr);
      // `app` is set before the loop runs, so it is not null by the time the page can send its
      // report.
      app->exit(0);
      return true;
    }
    return false;
  });
  // Building consumes the builder; an error here means the window or a plugin could not be set up.
  auto built = std::move(builder).build(std::move(context));
  if (!built) {
    std::cerr << "could not build the application: " << built.error().message << "\n";
    return 1;
  }
  app = built->get();
  // A 1 ms timer at default priority wakes the loop as often as it can turn; each late wake-up is
  // a gap the meter records.
  g_timeout_add_full(G_PRIORITY_DEFAULT, 1, GapMeter::on_tick, &meter, nullptr);
  // Runs the loop until the report handler asks the application to exit.
  int code = (*built)->run();
  std::error_code ignored;  // the web process may still be writing its storage
  // Removal errors land in `ignored` and are not thrown.
  std::filesystem::remove_all(home, ignored);
  // A run counts as finished only with exit code 0 and a report carrying rows; a script error
  // reports "error" instead.
  if (code != 0 || !report.contains("rows")) {
    std::cerr << "the page did not finish: " << report.dump() << "\n";
    return 1;
  }
  // Header of the per-case table; the flood rows are printed separately afterwards.
  std::printf("%-40s %-40s %-4s %8s %8s %8s  %s\n", "command", "input", "at", "gap ms", "cpu ms", "call ms",
              "outcome");
  // Worst wall gap and loop processor time, kept apart for the cases at the bound and those above
  // it.
  double worst_cap = 0, worst_over = 0, worst_cap_cpu = 0, worst_over_cpu = 0;
  // Labels and inputs print as given when they are strings; any other value prints as JSON.
  auto text = [](const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
  auto number = [](const json& v) { return v.is_number() ? v.get<double>() : -1.0; };
  std::vector<json> flood_rows;
  for (const auto& r : report["rows"]) {
    // Flood rows have other fields, so they are set aside for the flood table.
    if (r["size"] == "flood") {
      flood_rows.push_back(r);
      continue;
    }
    const double gap = number(r["gapMs"]);
    const double cpu = number(r["cpuMs"]);
    // Any size other than "cap" counts as above the bound.
    const bool cap = r["size"] == "cap";
    (cap ? worst_cap : worst_over) = std::max(cap ? worst_cap : worst_over, gap);
    (cap ? worst_cap_cpu : worst_over_cpu) = std::max(cap ? worst_cap_cpu : worst_over_cpu, cpu);
    // A row is flagged by its loop processor time, not its wall gap, so a busy machine does not
    // flag cases that would be fast on an idle one.
    std::printf("%-40s %-40s %-4s %8.1f %8.1f %8.1f  %s %s%s\n", text(r["label"]).c_str(),
                text(r["input"]).substr(0, 40).c_str(), text(r["size"]).c_str(), gap, cpu, number(r["callMs"]),
                r["outcome"]["ok"] == true ? "ok" : "refused:", text(r["outcome"]["v"]).substr(0, 70).c_str(),
                cpu > 50 ? "  <-- over 50 ms" : "");
  }
  // The summary line gives the worst gap and loop processor time at the bounds and above them.
  std::printf("longest gap at the bounds: %.1f ms (loop cpu %.1f ms); above them: %.1f ms (loop cpu %.1f ms)\n",
              worst_cap, worst_cap_cpu, worst_over, worst_over_cpu);
  // The flood table comes last, after the summary of the per-call cases.
  print_floods(flood_rows);
  return 0;
}
