#include "gtk_app.hpp"

#include <dlfcn.h>

#include <algorithm>

#include "gtk_end_signals.hpp"
#include "gtk_menu.hpp"
#include "image_decoder.hpp"
#include "loop_thread.hpp"
#include "gtk_window.hpp"
#include "gtk_window_settings.hpp"
#include "korvel/common/log.hpp"
#include "korvel/shell/bridge.hpp"
#include "korvel/shell/plugins.hpp"

namespace korvel_shell::gtk {
namespace {

// The idle source may fire after the application is gone (another loop
// iterating the default context): it holds the queue weakly.
gboolean drain_queue(gpointer data) {
  if (auto queue = static_cast<std::weak_ptr<MainThreadQueue>*>(data)->lock()) queue->drain();
  return G_SOURCE_REMOVE;
}

void release_queue_ref(gpointer data) { delete static_cast<std::weak_ptr<MainThreadQueue>*>(data); }

// The queue is drained in slices, and between two of them the toolkit must
// get to lay out and paint the window (its frame clock runs at
// GDK_PRIORITY_REDRAW, its event flush just below the default priority).
// A wake-up above those would come back before them after every slice, and
// the window would show nothing new until a flood of replies was all handed
// over; just below the paint, the queue still runs before ordinary idle work.
constexpr int kDrainPriority = GDK_PRIORITY_REDRAW + 1;

void on_scheme_request(WebKitURISchemeRequest* request, gpointer app) { static_cast<GtkApp*>(app)->serve(request); }

}  // namespace

// A plugin's exception stays inside the build: it becomes the step's error.
template <class F>
Result<void> guarded(F&& step) {
  try {
    return step();
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("unknown exception");
  }
}

Monitor describe_monitor(GdkMonitor* monitor) {
  Monitor m;
  const char* model = gdk_monitor_get_model(monitor);
  m.name = model == nullptr ? "" : model;
  int s = std::max(1, gdk_monitor_get_scale_factor(monitor));
  GdkRectangle g{};
  gdk_monitor_get_geometry(monitor, &g);
  GdkRectangle wa{};
  gdk_monitor_get_workarea(monitor, &wa);
  auto u = [](int v, int scale) { return static_cast<std::uint32_t>(std::max(0, v) * scale); };
  m.position = PhysicalPosition{g.x * s, g.y * s};
  m.size = PhysicalSize{u(g.width, s), u(g.height, s)};
  m.work_area = PhysicalRect{PhysicalPosition{wa.x * s, wa.y * s}, PhysicalSize{u(wa.width, s), u(wa.height, s)}};
  m.scale_factor = static_cast<double>(s);
  return m;
}

GtkApp::GtkApp(Context context, BuilderParts parts)
    : context_(std::move(context)),
      parts_(std::move(parts)),
      queue_(std::make_shared<MainThreadQueue>([this] {
        g_idle_add_full(kDrainPriority, drain_queue, new std::weak_ptr<MainThreadQueue>(queue_), release_queue_ref);
      })),
      main_thread_(std::this_thread::get_id()) {
  record_loop_thread();
}

GtkApp::~GtkApp() {
  queue_->close();
  pool_.shutdown();
  drop_requests();
  resources_.close_all();
  if (web_context_ != nullptr) g_object_unref(web_context_);
  if (ephemeral_context_ != nullptr) g_object_unref(ephemeral_context_);
}

void GtkApp::serve_app_scheme(WebKitWebContext* context) {
  const std::string& scheme = context_.page_origin.scheme;
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

WebKitWebContext* GtkApp::web_context_for(bool private_browsing) {
  if (!private_browsing) return web_context_;
  // Private windows share one context that keeps nothing on disk: no
  // cookies, storage or cache outlive the process.
  if (ephemeral_context_ == nullptr) {
    ephemeral_context_ = webkit_web_context_new_ephemeral();
    serve_app_scheme(ephemeral_context_);
  }
  return ephemeral_context_;
}

namespace {

// The web engine runs some threads of this process (those that receive its
// messages) at real-time priority where it may. They take its allocator's
// lock, which spins by yielding: one that finds it held by the loop, after
// preempting the loop on its processor, spins there, and the loop cannot
// run to give the lock back until the kernel moves it elsewhere (a quarter
// of a second was seen). The engine's own switch keeps them ordinary
// threads, as they are wherever it may not raise them. The switch is
// exported but not part of the engine's API: it is looked up at run time,
// and its absence changes nothing. It is thrown once the engine has started
// (the first context starts it); new threads then stay ordinary too.
void keep_engine_threads_ordinary() {
  using Singleton = void* (*)();
  using SetEnabled = void (*)(void*, bool);
  auto singleton = reinterpret_cast<Singleton>(::dlsym(RTLD_DEFAULT, "_ZN3WTF15RealTimeThreads9singletonEv"));
  auto set_enabled = reinterpret_cast<SetEnabled>(::dlsym(RTLD_DEFAULT, "_ZN3WTF15RealTimeThreads10setEnabledEb"));
  if (singleton != nullptr && set_enabled != nullptr) set_enabled(singleton(), false);
}

}  // namespace

Result<void> GtkApp::initialize() {
  web_context_ = webkit_web_context_new();
  keep_engine_threads_ordinary();
  serve_app_scheme(web_context_);

  core_plugins_ = plugins::core(decode_image);
  core_plugins_.push_back(menu_facility(*this));
  std::vector<Plugin*> all;
  for (auto& p : core_plugins_) all.push_back(p.get());
  for (auto& p : parts_.plugins) all.push_back(p.get());
  dispatcher_ = std::make_unique<Dispatcher>(*this, std::move(all), parts_.command_handler, budget_);

  for (auto& p : parts_.plugins) {
    auto r = guarded([&] { return p->initialize(*this); });
    if (!r) return fail("plugin " + std::string(p->name()) + " failed to initialize: " + r.error().message);
  }
  return {};
}

std::shared_ptr<Window> GtkApp::window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> GtkApp::windows() const {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::shared_ptr<Window>> out;
  for (const auto& [label, w] : windows_) out.push_back(w);
  return out;
}

Result<std::vector<Monitor>> GtkApp::available_monitors() {
  return on_main<std::vector<Monitor>>([]() -> Result<std::vector<Monitor>> {
    GdkDisplay* d = gdk_display_get_default();
    if (d == nullptr) return fail("no display");
    std::vector<Monitor> out;
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(describe_monitor(gdk_display_get_monitor(d, i)));
    return out;
  });
}

Result<std::optional<Monitor>> GtkApp::primary_monitor() {
  return on_main<std::optional<Monitor>>([]() -> Result<std::optional<Monitor>> {
    GdkDisplay* d = gdk_display_get_default();
    if (d == nullptr) return fail("no display");
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    if (m == nullptr) return std::optional<Monitor>();
    return std::optional<Monitor>(describe_monitor(m));
  });
}

Result<std::optional<Monitor>> GtkApp::monitor_from_point(PhysicalPosition p) {
  auto all = available_monitors();
  if (!all) return std::unexpected(all.error());
  for (const auto& m : *all) {
    if (p.x >= m.position.x && p.y >= m.position.y && p.x < m.position.x + std::int64_t(m.size.width) &&
        p.y < m.position.y + std::int64_t(m.size.height)) {
      return std::optional<Monitor>(m);
    }
  }
  return std::optional<Monitor>();
}

Result<PhysicalPosition> GtkApp::cursor_position() {
  return on_main<PhysicalPosition>([]() -> Result<PhysicalPosition> {
    GdkDisplay* d = gdk_display_get_default();
    if (d == nullptr) return fail("no display");
    GdkSeat* seat = gdk_display_get_default_seat(d);
    GdkDevice* pointer = seat == nullptr ? nullptr : gdk_seat_get_pointer(seat);
    if (pointer == nullptr) return fail("no pointer device");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
    int s = m == nullptr ? 1 : std::max(1, gdk_monitor_get_scale_factor(m));
    return PhysicalPosition{x * s, y * s};
  });
}

Result<void> GtkApp::emit(std::string_view event, EventPayload payload) {
  if (!is_valid_event_name(event)) return fail("invalid event name `" + std::string(event) + "`");
  Event e{std::string(event), std::move(payload), next_event_id_++};
  run_on_main_thread([this, e = std::move(e)] { deliver(e, std::nullopt); });
  return {};
}

Result<void> GtkApp::emit_to(std::string_view window, std::string_view event, EventPayload payload) {
  if (!is_valid_event_name(event)) return fail("invalid event name `" + std::string(event) + "`");
  Event e{std::string(event), std::move(payload), next_event_id_++};
  run_on_main_thread([this, e = std::move(e), label = std::string(window)] { deliver(e, label); });
  return {};
}

Result<void> GtkApp::emit_from(std::string_view window, std::string_view event, EventPayload payload) {
  if (!is_valid_event_name(event)) return fail("invalid event name `" + std::string(event) + "`");
  if (!this->window(window)) return fail("window not found");
  Event e{std::string(event), std::move(payload), next_event_id_++, std::string(window)};
  run_on_main_thread([this, e = std::move(e)] { deliver(e, std::nullopt); });
  return {};
}

void GtkApp::deliver(const Event& event, const std::optional<std::string>& only_window) {
  for (auto& listener : events_.native_listeners(event.name)) listener(event);
  std::vector<std::shared_ptr<GtkShellWindow>> targets;
  {
    std::lock_guard lock(windows_mutex_);
    for (auto& [label, w] : windows_) {
      if (only_window && label != *only_window) continue;
      if (events_.page_listens(label, event.name)) targets.push_back(w);
    }
  }
  if (targets.empty()) return;
  std::string script = bridge::dispatch_script(event);
  for (auto& w : targets) w->deliver_event(script);
}

Plugin* GtkApp::plugin(std::string_view name) const {
  for (auto& p : parts_.plugins)
    if (p->name() == name) return p.get();
  for (auto& p : core_plugins_)
    if (p->name() == name) return p.get();
  return nullptr;
}

void GtkApp::exit(int code) {
  run_on_main_thread([this, code] {
    exit_code_ = code;
    exit_requested_ = true;
    if (loop_running_) gtk_main_quit();
  });
}

Result<void> GtkApp::create_windows() {
  for (const auto& settings : context_.windows) {
    if (!settings.create) continue;
    auto w = std::make_shared<GtkShellWindow>(*this, settings);
    {
      std::lock_guard lock(windows_mutex_);
      if (windows_.contains(settings.label)) return fail("a window labelled `" + settings.label + "` already exists");
      windows_.emplace(settings.label, w);
    }
    auto r = w->create(context_.default_window_icon);
    if (!r) return r;
  }
  return {};
}

int GtkApp::run() {
  // A logout, a closed terminal or Ctrl+C ends the application as the user
  // would: every window is asked to close.
  EndSignalWatch end_signals([this](int signal) { close_on_signal(signal); });
  if (auto r = create_windows(); !r) {
    korvel_common::log::line("korvel-shell: could not create the windows: " + r.error().message);
    return 1;
  }
  if (parts_.setup) {
    auto r = parts_.setup(*this);
    if (!r) {
      korvel_common::log::line("korvel-shell: the setup hook failed: " + r.error().message);
      exit_code_ = 1;
      exit_requested_ = true;
    }
  }
  if (!exit_requested_) {
    // Functions queued before the loop runs are drained by it.
    queue_->post([] {});
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
  }
  for (auto& p : parts_.plugins) p->on_exit(*this);
  // Windows still open when the loop is asked to end go with the process.
  std::vector<std::shared_ptr<GtkShellWindow>> remaining;
  {
    std::lock_guard lock(windows_mutex_);
    for (auto& [label, w] : windows_) remaining.push_back(w);
  }
  for (auto& w : remaining)
    if (w->widget() != nullptr) gtk_widget_destroy(w->widget());
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  finish_tasks();
  queue_->close();
  pool_.shutdown(exit_code_);
  resources_.close_all();
  return exit_code_;
}

void GtkApp::close_on_signal(int signal) {
  korvel_common::log::line(std::string("korvel-shell: ") + end_signal_name(signal) + ": closing every window");
  std::vector<std::shared_ptr<GtkShellWindow>> open;
  {
    std::lock_guard lock(windows_mutex_);
    for (auto& [label, w] : windows_) open.push_back(w);
  }
  if (open.empty() && loop_running_) gtk_main_quit();
  for (auto& w : open) (void)w->close();
}

// The application outlives every task it started. The tasks' stop token is
// raised; while they wind up, the event-loop thread keeps serving what they
// post to it (a reply, a window call they wait for), so none of them waits
// for a loop that has ended.
void GtkApp::finish_tasks() {
  pool_.request_stop();
  if (pool_.wait_idle(std::chrono::milliseconds(0))) return;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread watcher([this, loop] {
    pool_.wait_idle();
    run_on_main_thread([loop] { g_main_loop_quit(loop); });
  });
  g_main_loop_run(loop);
  watcher.join();
  g_main_loop_unref(loop);
}

void GtkApp::window_event(GtkShellWindow& window, const WindowEvent& event) {
  for (auto& listener : parts_.window_listeners) listener(window, event);
}

void GtkApp::window_destroyed(GtkShellWindow& window) {
  std::shared_ptr<GtkShellWindow> keep;
  bool none_left = false;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(window.label());
    if (it != windows_.end() && it->second.get() == &window) {
      keep = it->second;
      windows_.erase(it);
    }
    none_left = windows_.empty();
  }
  events_.clear_page_listeners(window.label());
  // With its last window gone the application ends.
  if (none_left && loop_running_) gtk_main_quit();
  // Released after the signal handler returns.
  if (keep) run_on_main_thread([keep] {});
}

namespace {

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, std::string message) {
  valid_utf8(message);
  GError* error = g_error_new_literal(G_IO_ERROR, code, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void finish_with_asset(WebKitURISchemeRequest* request, Asset asset) {
  std::string mime_type = std::move(asset.mime_type);
  valid_utf8(mime_type);
  auto* bytes_copy = new std::vector<std::uint8_t>(std::move(asset.bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      bytes_copy->data(), bytes_copy->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
      bytes_copy);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Without the header, fetch() sees no content type.
  soup_message_headers_append(headers, "Content-Type", mime_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void GtkApp::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !bridge::is_app_url(context_.page_origin, uri)) {
    finish_with_error(request, G_IO_ERROR_PERMISSION_DENIED, "not an application URL");
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path == nullptr || *raw_path == '\0' ? "/" : raw_path;
  auto resolver = context_.assets;
  // The request waits here; the task that reads the asset holds only its id.
  const std::uint64_t id = serving_.add(RequestRef(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))));
  const bool spawned = pool_.spawn([this, id, resolver, path](std::stop_token) {
    std::optional<Asset> asset;
    if (resolver) asset = resolver->resolve(path);
    run_on_main_thread([this, id, path, asset = std::move(asset)]() mutable { answer_request(id, path, std::move(asset)); });
  });
  if (!spawned) answer_request(id, path, std::nullopt);
}

void GtkApp::answer_request(std::uint64_t id, const std::string& path, std::optional<Asset> asset) {
  auto request = serving_.take(id);
  if (!request) return;
  if (!asset) {
    finish_with_error(request->get(), G_IO_ERROR_NOT_FOUND, "asset not found: " + path);
    return;
  }
  finish_with_asset(request->get(), std::move(*asset));
}

// Requests whose asset never came (the application ended first) are
// answered and released on the loop thread.
void GtkApp::drop_requests() {
  serving_.clear([](RequestRef& request) {
    finish_with_error(request.get(), G_IO_ERROR_CANCELLED, "the application is closing");
    request.reset();
  });
}

}  // namespace korvel_shell::gtk

namespace korvel_shell {

Result<std::unique_ptr<Application>> Builder::build(Context context) && {
  BuilderParts parts = std::move(*this).take_parts();
  if (context.page_origin.scheme.empty() || context.page_origin.host.empty()) {
    return fail("the application context names no page origin");
  }
  // Before any toolkit work: a second launch hands over here and ends cheaply.
  for (auto& p : parts.plugins) {
    auto r = gtk::guarded([&] { return p->prepare(context, parts.args); });
    if (!r) return fail("plugin " + std::string(p->name()) + " failed to prepare: " + r.error().message);
  }
  gtk::name_the_program(context.package, context.product_name);
  if (!gtk_init_check(nullptr, nullptr)) return fail("could not open a display");
  gtk::name_the_program_class();
  try {
    auto app = std::make_unique<gtk::GtkApp>(std::move(context), std::move(parts));
    auto r = app->initialize();
    if (!r) return std::unexpected(r.error());
    return std::unique_ptr<Application>(std::move(app));
  } catch (const std::exception& e) {
    return fail(std::string("could not build the application: ") + e.what());
  }
}

}  // namespace korvel_shell
