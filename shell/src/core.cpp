// The shell's own facilities behind "plugin:app|...", "plugin:event|...",
// "plugin:path|...", "plugin:window|...", "plugin:webview|...",
// "plugin:image|...", "plugin:resources|...", and "tray", which this shell
// does not have. Menus need the toolkit: the backend adds them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "args.hpp"
#include "image_resource.hpp"
#include "json_shapes.hpp"
#include "korvel/shell/dirs.hpp"
#include "korvel/shell/limits.hpp"
#include "korvel/shell/plugins.hpp"

namespace korvel_shell::plugins {
namespace stdfs = std::filesystem;
namespace {

using J = ReplyValue;

// Answers the call with a result, or its error.
template <class T, class F>
void answer(CommandCall& call, const Result<T>& r, F to_json) {
  // A failed result rejects with the error's message, so to_json only ever sees a value.
  if (!r) {
    call.reply->reject(r.error().message);
    return;
  }
  call.reply->resolve(to_json(*r));
}

// Answers application metadata from the context. Page listeners for application events go into the
// same registry as page events, under the event name prefixed with "app:".
class AppFacility : public Plugin {
 public:
  std::string_view name() const override { return "app"; }
  // Returns true once the call is answered, by a value or an error, and false for a command it
  // does not know.
  bool handle(App& app, std::string_view cmd, CommandCall& call) override {
    const Context& ctx = app.context();
    // The comma form discards whatever resolve returns, so handle returns true.
    if (cmd == "version") return call.reply->resolve(ctx.version), true;
    if (cmd == "name") return call.reply->resolve(ctx.product_name), true;
    if (cmd == "identifier") return call.reply->resolve(ctx.identifier), true;
    if (cmd == "shell_version") return call.reply->resolve(std::string(kShellVersion)), true;
    if (cmd == "bundle_type") {
      // The program runs from a build or an install prefix, not from a
      // package format it could name.
      call.reply->resolve(nullptr);
      return true;
    }
    if (cmd == "register_listener") {
      // Application-level events (a mobile back button) never happen on
      // this desktop; the listener is kept so that removing it works.
      auto event = args::string(call.args, "register_listener", "event");
      if (!event) return call.reply->reject(event.error().message), true;
      // The id comes from the same counter that plugin:event listen uses, and the page passes it
      // back to remove_listener.
      EventId id = app.events().next_page_handler_id();
      app.events().add_page_listener(call.origin.window_label, "app:" + *event, id);
      call.reply->resolve(id);
      return true;
    }
    if (cmd == "remove_listener") {
      auto event = args::string(call.args, "remove_listener", "event");
      if (!event) return call.reply->reject(event.error().message), true;
      // Removal is scoped to the calling window's label and to the same "app:" name that
      // register_listener used.
      auto id = args::uint(call.args, "remove_listener", "id");
      if (!id) return call.reply->reject(id.error().message), true;
      app.events().remove_page_listener(call.origin.window_label, "app:" + *event, *id);
      call.reply->resolve(nullptr);
      return true;
    }
    return false;
  }
};

// Serves listen, unlisten, emit and emit_to. All four read and validate the event name before
// anything else. Listeners are kept under the calling window's label.
class EventFacility : public Plugin {
 public:
  std::string_view name() const override { return "event"; }
  bool handle(App& app, std::string_view cmd, CommandCall& call) override {
    std::string command(cmd);
    if (cmd == "listen" || cmd == "unlisten" || cmd == "emit" || cmd == "emit_to") {
      auto event = args::string(call.args, command, "event");
      if (!event) return call.reply->reject(event.error().message), true;
      // An invalid name is rejected before the command branches, so no listener is stored and
      // nothing is emitted under it.
      if (!is_valid_event_name(*event)) {
        call.reply->reject("invalid event name `" + *event +
                           "`: only alphanumeric characters, `-`, `/`, `:` and `_` are allowed");
        return true;
      }
      if (cmd == "listen") {
        // The page keeps this id and sends it back as eventId to unlisten.
        EventId id = app.events().next_page_handler_id();
        app.events().add_page_listener(call.origin.window_label, *event, id);
        call.reply->resolve(id);
      } else if (cmd == "unlisten") {
        auto id = args::uint(call.args, command, "eventId");
        if (!id) return call.reply->reject(id.error().message), true;
        app.events().remove_page_listener(call.origin.window_label, *event, *id);
        call.reply->resolve(nullptr);
      } else {
        // A missing payload is sent as null. A present one is copied out of the arguments, even
        // when it is null itself.
        J payload = call.args.contains("payload") ? J(call.args["payload"]) : J(nullptr);
        Result<void> sent;
        if (cmd == "emit") {
          sent = app.emit(*event, std::move(payload));
        } else {
          // target is either a bare label string or an object with a string "label". A missing
          // target or any other shape is rejected as a type error.
          const nlohmann::json* target = args::find(call.args, "target");
          std::string label;
          if (target != nullptr && target->is_string()) {
            label = target->get<std::string>();
          } else if (target != nullptr && target->is_object() && target->contains("label") &&
                     (*target)["label"].is_string()) {
            label = (*target)["label"].get<std::string>();
          } else {
            call.reply->reject(args::wrong_type(command, "target", "a window label"));
            return true;
          }
          sent = app.emit_to(label, *event, std::move(payload));
        }
        // A failed emit rejects with its message, and no null reply follows.
        if (!sent) return call.reply->reject(sent.error().message), true;
        call.reply->resolve(nullptr);
      }
      return true;
    }
    return false;
  }
};

// ---- path ----

std::string without_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // The loop stops at one character, so a run of slashes alone ends as "/", while "a//" becomes
  // "a".
  return s;
}

// Lexical only, with no look at the file system: "a/./b/../c" gives "a/c", and an empty path gives
// ".".
std::string normalize_text(const std::string& path) {
  if (path.empty()) return ".";
  std::string out = stdfs::path(path).lexically_normal().string();
  if (out.empty()) return ".";
  return out;
}

// Example: {"a", "/b", "c/", ".."} starts at "/b" and joins to "/b/c/..". That normalises to
// "/b/", which is returned as "/b". Empty parts are skipped, and a relative result is put under
// the working directory.
Result<std::string> resolve_paths(const std::vector<std::string>& parts) {
  // From the last absolute part on, joined front to back: each part is
  // copied once, however many there are.
  auto from = parts.begin();
  // If no part begins with '/', from stays at the first part and everything is joined.
  for (auto it = parts.begin(); it != parts.end(); ++it)
    if (!it->empty() && it->front() == '/') from = it;
  stdfs::path acc;
  for (auto it = from; it != parts.end(); ++it)
    if (!it->empty()) acc /= *it;
  // An empty or all-empty list leaves acc empty, so the result is the working directory itself.
  if (!acc.is_absolute()) {
    std::error_code ec;
    stdfs::path cwd = stdfs::current_path(ec);
    if (ec) return fail("could not read the working directory: " + ec.message());
    acc = cwd / acc;
  }
  return without_trailing_slashes(normalize_text(acc.string()));
}

// A missing key, a non-array, or any element that is not a string fails the whole list. An empty
// array is accepted.
Result<std::vector<std::string>> string_list(const nlohmann::json& args, std::string_view command,
                                             std::string_view key) {
  const auto* v = args::find(args, key);
  if (v == nullptr) return fail(args::missing(command, key));
  if (!v->is_array()) return fail(args::wrong_type(command, key, "a list of strings"));
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) return fail(args::wrong_type(command, key, "a list of strings"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// A path or part past its bound, or nothing.
std::optional<std::string> path_over(std::string_view command, const nlohmann::json& args) {
  // Only values of the right type are measured here. A path of another type is left for the
  // command's own reader to reject.
  if (const auto* p = args::find(args, "path"); p != nullptr && p->is_string()) {
    std::size_t size = p->get_ref<const std::string&>().size();
    if (size > limits::kMaxPathBytes) return limits::text_too_long(command, "path", size, limits::kMaxPathBytes);
  }
  if (const auto* parts = args::find(args, "paths"); parts != nullptr && parts->is_array()) {
    // The count is checked before any part's length, so an oversized list is refused without
    // walking its elements.
    if (parts->size() > limits::kMaxPathParts) {
      return limits::too_many(command, "paths", parts->size(), limits::kMaxPathParts, "parts");
    }
    for (const auto& part : *parts) {
      // A non-string part is not measured here; string_list rejects it later.
      if (!part.is_string()) continue;
      std::size_t size = part.get_ref<const std::string&>().size();
      if (size > limits::kMaxPathBytes) return limits::text_too_long(command, "paths", size, limits::kMaxPathBytes);
    }
  }
  return std::nullopt;
}

class PathFacility : public Plugin {
 public:
  std::string_view name() const override { return "path"; }
  // Bounds are checked on the calling thread, and the work itself runs on the task pool.
  bool handle(App& app, std::string_view cmd, CommandCall& call) override {
    static const std::vector<std::string_view> kCommands = {"basename", "dirname", "extname", "is_absolute",
                                                            "normalize", "join", "resolve", "resolve_directory"};
    // Returns false before anything is moved out of call, so an unknown command leaves the call
    // intact.
    if (std::find(kCommands.begin(), kCommands.end(), cmd) == kCommands.end()) return false;
    // Oversized input is refused here and never reaches the pool.
    if (auto over = path_over(cmd, call.args)) return call.reply->reject(*over), true;
    // Each operation takes time that grows with its input: it runs on the
    // task pool, and only its answer comes back to the loop.
    app.spawn([&app, command = std::string(cmd), call = std::move(call)](std::stop_token) mutable {
      // The call is moved into the task, so it must not be used after spawn. perform's result is
      // dropped because every command in kCommands is answered there.
      perform(app, command, call);
    });
    return true;
  }

 private:
  // The five single-path commands share one "path" read. is_absolute and normalize use it as
  // given; the other three cut trailing slashes first, so "a/b/" has basename "b" and dirname "a".
  static bool perform(App& app, std::string_view cmd, CommandCall& call) {
    std::string command(cmd);
    auto& reply = *call.reply;
    if (cmd == "basename" || cmd == "dirname" || cmd == "extname" || cmd == "is_absolute" || cmd == "normalize") {
      auto path = args::string(call.args, command, "path");
      if (!path) return reply.reject(path.error().message), true;
      stdfs::path p(*path);
      if (cmd == "is_absolute") return reply.resolve(p.is_absolute()), true;
      if (cmd == "normalize") return reply.resolve(normalize_text(*path)), true;
      stdfs::path trimmed(without_trailing_slashes(*path));
      if (cmd == "basename") {
        std::string base = trimmed.filename().string();
        // A path whose last part names no entry is rejected: "" and "/" have an empty filename,
        // and "." and ".." name none.
        if (base.empty() || base == "/" || base == ".." || base == ".") {
          return reply.reject("Couldn't get the basename"), true;
        }
        auto ext = args::opt_string(call.args, command, "ext");
        if (!ext) return reply.reject(ext.error().message), true;
        // ext is cut only when it is a proper suffix: "a.txt" with ext ".txt" gives "a", but with
        // ext "a.txt" it stays "a.txt".
        if (*ext && !(*ext)->empty() && base.size() > (*ext)->size() && base.ends_with(**ext)) {
          base.resize(base.size() - (*ext)->size());
        }
        return reply.resolve(base), true;
      }
      if (cmd == "dirname") {
        // The root and an empty path have no parent to give.
        if (trimmed.empty() || trimmed == "/" || !trimmed.has_filename()) {
          return reply.reject("Couldn't get the parent directory"), true;
        }
        return reply.resolve(trimmed.parent_path().string()), true;
      }
      // extname
      std::string ext = trimmed.filename().extension().string();
      // extension() keeps the dot, so a size of one or less means there is none. "a.tar.gz" gives
      // "gz", while "a." and "a" are rejected.
      if (ext.size() <= 1) return reply.reject("Couldn't get the extension of the file"), true;
      return reply.resolve(ext.substr(1)), true;
    }
    if (cmd == "join") {
      auto parts = string_list(call.args, command, "paths");
      if (!parts) return reply.reject(parts.error().message), true;
      stdfs::path acc;
      // An absolute part replaces everything joined before it, by the rule of operator/=. The
      // result is normalised but never made absolute, and an empty list gives ".".
      for (const auto& part : *parts) acc /= part;
      return reply.resolve(normalize_text(acc.string())), true;
    }
    if (cmd == "resolve") {
      auto parts = string_list(call.args, command, "paths");
      if (!parts) return reply.reject(parts.error().message), true;
      answer(call, resolve_paths(*parts), [](const std::string& s) { return J(s); });
      return true;
    }
    if (cmd == "resolve_directory") {
      // directory is a numeric code that dirs::resolve maps to a base directory, using the app
      // identifier. A missing or empty sub-path gives the base itself.
      auto dir = args::uint(call.args, command, "directory");
      if (!dir) return reply.reject(dir.error().message), true;
      auto sub = args::opt_string(call.args, command, "path");
      if (!sub) return reply.reject(sub.error().message), true;
      auto base = dirs::resolve(*dir, app.context().identifier);
      if (!base) return reply.reject(base.error().message), true;
      stdfs::path out = *base;
      if (*sub && !(*sub)->empty()) out /= **sub;
      return reply.resolve(out.string()), true;
    }
    return false;
  }
};

// ---- window and webview ----

Result<std::shared_ptr<Window>> target_window(App& app, const CommandCall& call, std::string_view command) {
  // A label given in the arguments wins. Without one, the call acts on the window that sent it. An
  // error reading the label is passed on unchanged.
  auto label = args::opt_string(call.args, command, "label");
  if (!label) return std::unexpected(label.error());
  std::string wanted = label->value_or(call.origin.window_label);
  auto w = app.window(wanted);
  // Every failed lookup gives the same text, whatever label was asked for.
  if (!w) return fail("window not found");
  return w;
}

// App-wide queries come first and need no window. The rest act on the target window, which is
// looked up only once the command is known to be in kWindowCommands, so an unknown command is
// never rejected for a missing window.
class WindowFacility : public Plugin {
 public:
  std::string_view name() const override { return "window"; }
  bool handle(App& app, std::string_view cmd, CommandCall& call) override {
    std::string command(cmd);
    auto& reply = *call.reply;
    // An absent monitor becomes null in the reply instead of an error.
    auto monitor_or_null = [](const std::optional<Monitor>& m) { return m ? shapes::monitor(*m) : J(nullptr); };
    if (cmd == "get_all_windows") {
      J labels = J::array();
      // Lists labels only; the page asks about each window through the commands below.
      for (const auto& w : app.windows()) labels.push_back(w->label());
      return reply.resolve(labels), true;
    }
    if (cmd == "available_monitors") {
      answer(call, app.available_monitors(), [](const std::vector<Monitor>& ms) {
        J out = J::array();
        for (const auto& m : ms) out.push_back(shapes::monitor(m));
        return out;
      });
      return true;
    }
    if (cmd == "primary_monitor") return answer(call, app.primary_monitor(), monitor_or_null), true;
    if (cmd == "cursor_position") return answer(call, app.cursor_position(), shapes::position), true;
    if (cmd == "monitor_from_point") {
      constexpr double kMin = std::numeric_limits<std::int32_t>::min();
      constexpr double kMax = std::numeric_limits<std::int32_t>::max();
      // x and y are read within the int32 range and then cast, which drops any fraction towards
      // zero: 10.9 becomes 10, and -10.9 becomes -10.
      auto x = args::number_in(call.args, command, "x", kMin, kMax);
      if (!x) return reply.reject(x.error().message), true;
      auto y = args::number_in(call.args, command, "y", kMin, kMax);
      if (!y) return reply.reject(y.error().message), true;
      PhysicalPosition p{static_cast<std::int32_t>(*x), static_cast<std::int32_t>(*y)};
      return answer(call, app.monitor_from_point(p), monitor_or_null), true;
    }
    static const std::vector<std::string_view> kWindowCommands = {
        "current_monitor", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
        "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
        "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "outer_position",
        "outer_size", "scale_factor", "theme", "title"};
    // Names not in this list fall through as unknown, before any window lookup.
    if (std::find(kWindowCommands.begin(), kWindowCommands.end(), cmd) == kWindowCommands.end()) return false;
    auto target = target_window(app, call, command);
    if (!target) return reply.reject(target.error().message), true;
    Window& w = **target;
    auto boolean = [](bool b) { return J(b); };
    if (cmd == "current_monitor") return answer(call, w.current_monitor(), monitor_or_null), true;
    if (cmd == "inner_position") return answer(call, w.inner_position(), shapes::position), true;
    if (cmd == "outer_position") return answer(call, w.outer_position(), shapes::position), true;
    if (cmd == "inner_size") return answer(call, w.inner_size(), shapes::size), true;
    if (cmd == "outer_size") return answer(call, w.outer_size(), shapes::size), true;
    if (cmd == "scale_factor") return answer(call, w.scale_factor(), [](double s) { return J(s); }), true;
    if (cmd == "title") return answer(call, w.title(), [](const std::string& s) { return J(s); }), true;
    if (cmd == "theme") {
      return answer(call, w.theme(), [](const std::optional<std::string>& t) { return t ? J(*t) : J(nullptr); }),
             true;
    }
    // Answers null once the toggle succeeds. The new state is read with is_maximized.
    if (cmd == "internal_toggle_maximize") {
      auto r = w.toggle_maximize();
      if (!r) return reply.reject(r.error().message), true;
      return reply.resolve(nullptr), true;
    }
    // Every name left in the list after the branches above is an is_* query, and the last arm
    // catches is_visible. A name added to kWindowCommands without its own branch here would
    // therefore be answered with is_visible.
    Result<bool> b = cmd == "is_always_on_top" ? w.is_always_on_top()
                     : cmd == "is_closable"    ? w.is_closable()
                     : cmd == "is_decorated"   ? w.is_decorated()
                     : cmd == "is_enabled"     ? w.is_enabled()
                     : cmd == "is_focused"     ? w.is_focused()
                     : cmd == "is_fullscreen"  ? w.is_fullscreen()
                     : cmd == "is_maximizable" ? w.is_maximizable()
                     : cmd == "is_maximized"   ? w.is_maximized()
                     : cmd == "is_minimizable" ? w.is_minimizable()
                     : cmd == "is_minimized"   ? w.is_minimized()
                     : cmd == "is_resizable"   ? w.is_resizable()
                                               : w.is_visible();
    answer(call, b, boolean);
    return true;
  }
};

// Each window has one web view carrying the same label, so the web view list is the window list
// with each label used twice.
class WebviewFacility : public Plugin {
 public:
  std::string_view name() const override { return "webview"; }
  bool handle(App& app, std::string_view cmd, CommandCall& call) override {
    std::string command(cmd);
    auto& reply = *call.reply;
    if (cmd == "get_all_webviews") {
      J out = J::array();
      for (const auto& w : app.windows()) {
        out.push_back(J{{"label", w->label()}, {"windowLabel", w->label()}});
      }
      return reply.resolve(out), true;
    }
    // Only these three act on a window; anything else is left unanswered as unknown.
    if (cmd != "internal_toggle_devtools" && cmd != "webview_position" && cmd != "webview_size") return false;
    auto target = target_window(app, call, command);
    if (!target) return reply.reject(target.error().message), true;
    if (cmd == "webview_position") return answer(call, (*target)->webview_position(), shapes::position), true;
    if (cmd == "webview_size") return answer(call, (*target)->webview_size(), shapes::size), true;
    // internal_toggle_devtools is the only command left here, and it answers null once the toggle
    // succeeds.
    auto r = (*target)->toggle_devtools();
    if (!r) return reply.reject(r.error().message), true;
    return reply.resolve(nullptr), true;
  }
};

// ---- image ----

Result<std::vector<std::uint8_t>> byte_list(const nlohmann::json& args, std::string_view command,
                                            std::string_view key) {
  // Each element must be an unsigned integer up to 255. A negative number, a float such as 1.0, or
  // 256 fails the whole list.
  const auto* v = args::find(args, key);
  if (v == nullptr) return fail(args::missing(command, key));
  if (!v->is_array()) return fail(args::wrong_type(command, key, "a list of bytes"));
  std::vector<std::uint8_t> out;
  // One allocation for the whole list, sized from the array's element count.
  out.reserve(v->size());
  for (const auto& b : *v) {
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
      return fail(args::wrong_type(command, key, "a list of bytes"));
    }
    out.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
  }
  return out;
}

// Image files are read whole; anything larger is no image the page shows.
constexpr std::size_t kMaxImageFile = std::size_t(64) << 20;

// The bytes of a regular file of at most kMaxImageFile bytes; nothing for
// anything else (missing, unreadable, a directory, pipe or device, too big).
std::optional<std::vector<std::uint8_t>> read_image_file(const std::string& path) {
  // Non-blocking, so that opening a pipe does not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  // Every open failure, whether the file is missing or not permitted, gives the same empty result.
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The checks run on the open descriptor, so the file that is tested is the file that is read.
  // S_ISREG turns away directories, pipes and devices; O_NONBLOCK kept their open from waiting.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxImageFile) {
    return std::nullopt;
  }
  // One byte more than stat reported, so end of file is seen as a zero read instead of being
  // assumed: a 10-byte file reads 10 bytes, then 0.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      // It grew while being read: read one byte past the cap at most.
      if (out.size() > kMaxImageFile) return std::nullopt;
      // Doubles, capped at kMaxImageFile + 1. A file stat-ed at 40 MiB that keeps growing gets a
      // 64 MiB + 1 buffer, and filling that returns nothing.
      out.resize(std::min(out.size() * 2, kMaxImageFile + 1));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // A zero read is the end of the file.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Trims to what was read, so a file that shrank while being read gives fewer bytes.
  out.resize(got);
  return out;
}

// The most RGBA data "rgba" hands to the page: a 512x512 image.
constexpr std::size_t kMaxRgbaReplyBytes = std::size_t(1) << 20;

// The decoded pixels that the page's images and icons hold together, in
// bytes of RGBA data. Each image takes its share before it is decoded and
// gives it back when its last holder lets it go.
class PixelBudget {
 public:
  // max_bytes_ is the ceiling for all images together, counting pixels and decoder working memory.
  explicit PixelBudget(std::uint64_t max_bytes) : max_bytes_(max_bytes) {}

  // `working_bytes`: what a decoder holds besides the pixels while it runs.
  Result<void> take(std::uint64_t width, std::uint64_t height, std::uint64_t working_bytes = 0) {
    // The pixel count is checked first. The cost is then 4 bytes per pixel plus working_bytes:
    // 100x50 with no working bytes takes 20000.
    if (width * height > kMaxImagePixels) return fail(too_many_pixels(width, height));
    const std::uint64_t bytes = width * height * 4 + working_bytes;
    // The budget is used from the loop thread and from spawned decode tasks alike.
    std::lock_guard lock(mutex_);
    // Written as a subtraction so that held_ + bytes is never formed. held_ only grows when the
    // result stays within max_bytes_, so max_bytes_ - held_ never wraps.
    if (bytes > max_bytes_ - held_) {
      return fail("image of " + std::to_string(width) + "x" + std::to_string(height) +
                  " pixels does not fit: the page's images and icons hold at most " + std::to_string(max_bytes_) +
                  " bytes of pixels together");
    }
    held_ += bytes;
    return {};
  }
  // Callers give back exactly what they took; PixelShare and Held keep that count.
  void give_back(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    held_ -= bytes;
  }

 private:
  std::mutex mutex_;
  const std::uint64_t max_bytes_;
  std::uint64_t held_ = 0;
};

// One image's share of the budget, from before its pixels exist until the
// last holder of them lets them go.
class PixelShare {
 public:
  // Starts with nothing held. Whatever bytes_ it ends with goes back when it is destroyed, which
  // is zero once hold() has passed them on.
  explicit PixelShare(std::shared_ptr<PixelBudget> budget) : budget_(std::move(budget)) {}
  PixelShare(const PixelShare&) = delete;
  PixelShare& operator=(const PixelShare&) = delete;
  ~PixelShare() { budget_->give_back(bytes_); }

  // Takes the share of an image of this size, and of what decoding it holds
  // besides, in place of the one held.
  Result<void> take(std::uint64_t width, std::uint64_t height, std::uint64_t working_bytes = 0) {
    // Same cost rule as PixelBudget::take, worked out again so that the size held here matches
    // what the budget counted.
    if (width * height > kMaxImagePixels) return fail(too_many_pixels(width, height));
    const std::uint64_t bytes = width * height * 4 + working_bytes;
    if (bytes <= bytes_) {
      // Less than held (a decoder's working bytes, once it is done): what
      // is kept was never out of the total, so no other image can take it
      // in between.
      budget_->give_back(bytes_ - bytes);
      bytes_ = bytes;
      return {};
    }
    // Growing gives the old share back and then takes the whole new amount, so nothing is counted
    // twice. If the new amount does not fit, the share stays at zero; in between, another image
    // may take the freed bytes.
    budget_->give_back(std::exchange(bytes_, 0));
    if (auto r = budget_->take(width, height, working_bytes); !r) return r;
    bytes_ = bytes;
    return {};
  }

  // The image, shared by all who hold it, with this share in it.
  std::shared_ptr<const RgbaImage> hold(RgbaImage image) && {
    struct Held {
      Held(RgbaImage i, std::shared_ptr<PixelBudget> b, std::uint64_t n)
          : image(std::move(i)), budget(std::move(b)), bytes(n) {}
      Held(const Held&) = delete;
      Held& operator=(const Held&) = delete;
      ~Held() { budget->give_back(bytes); }
      RgbaImage image;
      std::shared_ptr<PixelBudget> budget;
      std::uint64_t bytes;
    };
    // The bytes move from the share into Held. Its destructor returns them when the last pointer
    // to the image goes.
    auto held = std::make_shared<Held>(std::move(image), budget_, std::exchange(bytes_, 0));
    // Aliasing constructor: the returned pointer shows only the image but keeps the whole Held,
    // and with it the budget, alive.
    return std::shared_ptr<const RgbaImage>(held, &held->image);
  }

 private:
  std::shared_ptr<PixelBudget> budget_;
  std::uint64_t bytes_ = 0;
};

// Decodes `bytes` and answers with the new image's resource id. The size
// the image declares is checked, and its share of the budget taken, before
// the decoder takes any memory for its pixels.
void decode_into(App& app, const ImageDecoder& decoder, const std::shared_ptr<PixelBudget>& budget,
                 const std::vector<std::uint8_t>& bytes, Reply& reply) {
  // Created before decoding so that the decoder's callback has a share to grow.
  PixelShare share(budget);
  // The callback's result goes back to the decoder. Each call replaces the share taken before
  // instead of adding to it.
  auto image = decoder(bytes, [&](std::uint64_t width, std::uint64_t height, std::uint64_t working_bytes) {
    return share.take(width, height, working_bytes);
  });
  // On a decoder error, the share's destructor gives back whatever the callback took.
  if (!image) return reply.reject(image.error().message);
  // What came out is what counts, whatever the header said.
  if (auto r = share.take(image->width, image->height); !r) return reply.reject(r.error().message);
  // From here on, the budget share lives as long as the resource or any other holder of the image
  // pointer.
  reply.resolve(app.resources().add(std::make_shared<ImageResource>(std::move(share).hold(std::move(*image)))));
}

class ImageFacility : public Plugin {
 public:
  // One budget for every image this facility makes. It is shared by pointer, so spawned tasks keep
  // it alive.
  ImageFacility(ImageDecoder decoder, std::uint64_t max_held_bytes)
      : decoder_(std::move(decoder)), budget_(std::make_shared<PixelBudget>(max_held_bytes)) {}
  std::string_view name() const override { return "image"; }
  bool handle(App& app, std::string_view cmd, CommandCall& call) override {
    std::string command(cmd);
    auto& reply = *call.reply;
    if (cmd == "new") {
      auto rgba = byte_list(call.args, command, "rgba");
      if (!rgba) return reply.reject(rgba.error().message), true;
      auto w = args::uint(call.args, command, "width", 1u << 16);
      if (!w) return reply.reject(w.error().message), true;
      auto h = args::uint(call.args, command, "height", 1u << 16);
      if (!h) return reply.reject(h.error().message), true;
      // The data must hold exactly 4 bytes per pixel: a 2x3 image needs 24.
      if (rgba->size() != *w * *h * 4) {
        return reply.reject("image data of " + std::to_string(rgba->size()) + " bytes does not fit " +
                            std::to_string(*w) + "x" + std::to_string(*h) + " RGBA pixels"),
               true;
      }
      // The bytes already exist as the parsed list; the share counts them against the budget
      // before they become a resource, and a refusal drops them.
      PixelShare share(budget_);
      if (auto r = share.take(*w, *h); !r) return reply.reject(r.error().message), true;
      auto image = std::move(share).hold(
          RgbaImage{std::move(*rgba), static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*h)});
      reply.resolve(app.resources().add(std::make_shared<ImageResource>(std::move(image))));
      return true;
    }
    if (cmd == "from_bytes") {
      // The decoder is optional; without one, both decoding commands reject.
      if (!decoder_) return reply.reject("image decoding is not available"), true;
      // A few bytes may describe an image that takes long to decode: that
      // happens on a worker, and the reply follows when it is done.
      app.spawn([&app, decoder = decoder_, budget = budget_, args = std::move(call.args),
                 reply = call.reply](std::stop_token) {
        // The arguments are moved into the task and parsed there, so turning a long list of
        // numbers into bytes also happens on the worker.
        auto bytes = byte_list(args, "from_bytes", "bytes");
        if (!bytes) return reply->reject(bytes.error().message);
        decode_into(app, decoder, budget, *bytes, *reply);
      });
      return true;
    }
    if (cmd == "from_path") {
      auto path = args::string(call.args, command, "path");
      if (!path) return reply.reject(path.error().message), true;
      // The path is checked before decoder availability, so a bad path is reported even when
      // decoding is missing.
      if (!decoder_) return reply.reject("image decoding is not available"), true;
      // A pipe or a device could block or never end: the read happens on a
      // worker too.
      app.spawn([&app, decoder = decoder_, budget = budget_, path = std::move(*path),
                 reply = call.reply](std::stop_token) {
        auto bytes = read_image_file(path);
        // One text for every reason, so the page learns nothing of what exists.
        if (!bytes) return reply->reject("could not read image " + path);
        decode_into(app, decoder, budget, *bytes, *reply);
      });
      return true;
    }
    if (cmd == "rgba" || cmd == "size") {
      // A resource id must fit in 32 bits before it is cast to ResourceId.
      auto rid = args::uint(call.args, command, "rid", 0xffffffffu);
      if (!rid) return reply.reject(rid.error().message), true;
      auto image = app.resources().get_as<ImageResource>(static_cast<ResourceId>(*rid));
      // Every failed lookup rejects with the same text.
      if (!image) return reply.reject("resource id " + std::to_string(*rid) + " is invalid"), true;
      const RgbaImage& pixels = *image->image;
      // The size is answered for any image, whatever its size; only the pixel list below is
      // bounded.
      if (cmd == "size") return reply.resolve(J{{"width", pixels.width}, {"height", pixels.height}}), true;
      // The page gets the pixels as a list of numbers, which costs the event
      // loop far more than the bytes: only images of icon size go that way.
      if (pixels.rgba.size() > kMaxRgbaReplyBytes) {
        return reply.reject("image of " + std::to_string(pixels.width) + "x" + std::to_string(pixels.height) +
                            " pixels is too large to hand to the page: the limit is " +
                            std::to_string(kMaxRgbaReplyBytes) + " bytes of RGBA data"),
               true;
      }
      // An image at the limit, 512x512, goes out as a list of 1048576 numbers.
      return reply.resolve(J(pixels.rgba)), true;
    }
    return false;
  }

 private:
  ImageDecoder decoder_;
  std::shared_ptr<PixelBudget> budget_;
};

class ResourcesFacility : public Plugin {
 public:
  std::string_view name() const override { return "resources"; }
  // Closing an image resource returns its pixel share through Held's destructor, and only when the
  // last pointer to the image is gone.
  bool handle(App& app, std::string_view cmd, CommandCall& call) override {
    if (cmd != "close") return false;
    auto rid = args::uint(call.args, "close", "rid", 0xffffffffu);
    if (!rid) return call.reply->reject(rid.error().message), true;
    if (!app.resources().close(static_cast<ResourceId>(*rid))) {
      return call.reply->reject("resource id " + std::to_string(*rid) + " is invalid"), true;
    }
    call.reply->resolve(nullptr);
    return true;
  }
};

// A facility this shell does not have: every command is unknown.
class AbsentFacility : public Plugin {
 public:
  explicit AbsentFacility(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  // Takes the name but accepts nothing: handle always returns false.
  bool handle(App&, std::string_view, CommandCall&) override { return false; }

 private:
  std::string name_;
};

}  // namespace

// Builds the facilities in a fixed order. The image facility alone carries a decoder and the pixel
// budget, sized by max_held_image_bytes.
std::vector<std::unique_ptr<Plugin>> core(ImageDecoder decoder, std::uint64_t max_held_image_bytes) {
  std::vector<std::unique_ptr<Plugin>> out;
  out.push_back(std::make_unique<PathFacility>());
  out.push_back(std::make_unique<EventFacility>());
  out.push_back(std::make_unique<WindowFacility>());
  out.push_back(std::make_unique<WebviewFacility>());
  out.push_back(std::make_unique<AppFacility>());
  out.push_back(std::make_unique<ImageFacility>(std::move(decoder), max_held_image_bytes));
  out.push_back(std::make_unique<ResourcesFacility>());
  out.push_back(std::make_unique<AbsentFacility>("tray"));
  return out;
}

}  // namespace korvel_shell::plugins
