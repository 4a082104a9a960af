#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "korvel/shell/builder.hpp"
#include "korvel/shell/dispatch.hpp"
#include "korvel/shell/events.hpp"
#include "korvel/shell/resources.hpp"
#include "korvel/shell/tasks.hpp"
#include "loop_thread.hpp"

namespace korvel_shell::gtk {

class GtkShellWindow;

class GtkApp final : public Application {
 public:
  GtkApp(Context context, BuilderParts parts);
  ~GtkApp() override;

  Result<void> initialize();

  // App
  const Context& context() const override { return context_; }
  const std::vector<std::string>& args() const override { return parts_.args; }
  const StateRegistry& states() const override { return parts_.states; }
  std::shared_ptr<Window> window(std::string_view label) const override;
  std::vector<std::shared_ptr<Window>> windows() const override;
  Result<std::vector<Monitor>> available_monitors() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::optional<Monitor>> monitor_from_point(PhysicalPosition point) override;
  Result<PhysicalPosition> cursor_position() override;
  Result<void> emit(std::string_view event, EventPayload payload) override;
  Result<void> emit_to(std::string_view window, std::string_view event, EventPayload payload) override;
  Result<void> emit_from(std::string_view window, std::string_view event, EventPayload payload) override;
  EventHub& events() override { return events_; }
  ResourceTable& resources() override { return resources_; }
  Plugin* plugin(std::string_view name) const override;
  void run_on_main_thread(std::function<void()> fn) override { queue_->post(std::move(fn)); }
  // The event-loop queue for callers that may outlive the application (a
  // reply channel): once the application is gone, nothing runs.
  std::weak_ptr<MainThreadQueue> main_queue() const { return queue_; }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  void spawn(std::function<void(std::stop_token)> task) override { pool_.spawn(std::move(task)); }
  void exit(int code) override;

  // Application
  int run() override;

  // For the windows and the bridge (event-loop thread).
  void dispatch(CommandCall call) { dispatcher_->dispatch(std::move(call)); }
  // What the page's calls may hold while they wait, shared by every window.
  CallBudget& budget() const { return *budget_; }
  void window_event(GtkShellWindow& window, const WindowEvent& event);
  void window_destroyed(GtkShellWindow& window);
  WebKitWebContext* web_context() const { return web_context_; }
  // The context of a window's web view: the shared one, or for private
  // browsing one that keeps nothing.
  WebKitWebContext* web_context_for(bool private_browsing);
  void serve(WebKitURISchemeRequest* request);

  // Runs fn on the event-loop thread and waits for its result.
  template <class T, class F>
  Result<T> on_main(F&& fn) {
    if (on_main_thread()) return fn();
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    run_on_main_thread([promise, f = std::forward<F>(fn)]() mutable { promise->set_value(f()); });
    try {
      return future.get();
    } catch (const std::future_error&) {
      return fail("the event loop is not running");
    }
  }

 private:
  Result<void> create_windows();
  void serve_app_scheme(WebKitWebContext* context);
  void finish_tasks();
  void close_on_signal(int signal);
  void deliver(const Event& event, const std::optional<std::string>& only_window);
  void answer_request(std::uint64_t id, const std::string& path, std::optional<Asset> asset);
  void drop_requests();

  using RequestRef = LoopRef<WebKitURISchemeRequest, unref_object<WebKitURISchemeRequest>>;

  Context context_;
  BuilderParts parts_;
  std::vector<std::unique_ptr<Plugin>> core_plugins_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<CallBudget> budget_ = CallBudget::with_limits();
  EventHub events_;
  ResourceTable resources_;
  TaskPool pool_;
  std::shared_ptr<MainThreadQueue> queue_;
  std::thread::id main_thread_;
  WebKitWebContext* web_context_ = nullptr;
  // Requests of the page's scheme whose asset is being read (loop thread).
  LoopTable<RequestRef> serving_;
  WebKitWebContext* ephemeral_context_ = nullptr;
  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<GtkShellWindow>, std::less<>> windows_;
  int exit_code_ = 0;
  bool loop_running_ = false;
  bool exit_requested_ = false;
  std::atomic<EventId> next_event_id_{1};
};

// Monitor description in physical pixels.
Monitor describe_monitor(GdkMonitor* monitor);

}  // namespace korvel_shell::gtk
