// Start-up: the plugins, the managed states, the single-instance hand-over,
// the setup step, the close listener and the command dispatcher, registered
// in this order; the application context built on a thread of its own; then
// the shell's event loop.

#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <memory>

#include <nlohmann/json.hpp>

#include "korvel/common/io_error.hpp"
#include "korvel/common/log.hpp"
#include "korvel/shell/builder.hpp"
#include "korvel/shell/plugins.hpp"
#include "korvel/site_app/app.hpp"
#include "korvel/site_app/handoff.hpp"
#include "korvel/site_config/application_context.hpp"
#include "korvel/site_config/embedded_assets.hpp"
#include "korvel/window_fit/window_fit.hpp"

namespace korvel_site_app_lib {
namespace {

namespace plugins = korvel_shell::plugins;
using korvel_site_config::ApplicationContext;
using openclaw::runtime_state::SharedOpenclawState;

// The status of a start-up that cannot go on.
constexpr int kFatalStatus = 101;
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& line) {
  korvel_common::log::line(line);
  std::exit(kFatalStatus);
}

// The context is made of large constant tables; its construction gets a
// generous stack of its own instead of the main thread's.
struct ContextJob {
  std::optional<ApplicationContext> context;
  std::string failure;
};

void* build_context(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  (void)pthread_setname_np(pthread_self(), "gen-app-context");
  try {
    job->context = korvel_site_config::build_application_context(korvel_site_config::embedded_asset_bundle());
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

ApplicationContext context_on_its_own_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack: " + korvel_common::IoError::from_errno(rc).text());
  pthread_join(thread, nullptr);
  if (!job.context) fatal("the generated application context failed during its creation: " + job.failure);
  return std::move(*job.context);
}

// Fit and show the window "main", then listen for deep links and queue the
// launch's tickets (without announcing them: the page takes them).
korvel_shell::Result<void> setup_step(korvel_shell::App& app) {
  if (auto window = main_window(app)) {
    if (auto fitted = korvel_window_fit::install(*window); !fitted) return fitted;
  }
  register_deep_link_listener(app);
  queue_launch_tickets(app);
  return {};
}

std::string debug_text(const korvel_shell::ShellError& error) {
  return "ShellError { message: " + nlohmann::json(error.message).dump(-1, ' ', false,
                                                                         nlohmann::json::error_handler_t::replace) +
         " }";
}

}  // namespace

int run_application(RunOptions options) {
  korvel_shell::Builder builder;
  if (options.args) builder.args(std::move(*options.args));

  builder.plugin(options.store_dir ? plugins::store(*options.store_dir) : plugins::store());
  builder.plugin(plugins::opener());
  builder.plugin(plugins::deep_link());
  builder.plugin(plugins::dialog());
  builder.plugin(plugins::fs());
  builder.manage(std::make_shared<PendingHandoffTickets>());
  auto state = std::make_shared<SharedOpenclawState>();
  builder.manage(state);
  builder.plugin(plugins::single_instance(on_second_instance));
  builder.setup([on_ready = std::move(options.on_ready)](korvel_shell::App& app) -> korvel_shell::Result<void> {
    auto done = setup_step(app);
    if (done && on_ready) on_ready(app);
    return done;
  });
  builder.on_window_event(close_listener(state));
  // Commands arrive only once the event loop runs, after `app` is set.
  korvel_shell::App* app = nullptr;
  builder.invoke_handler([&app](korvel_shell::CommandCall& call) { return dispatch_command(*app, call); });

  // Referred to by the shell (assets, icon) until the application is gone.
  const ApplicationContext context = context_on_its_own_thread();
  auto built = std::move(builder).build(korvel_site_config::shell_context(context));
  if (!built) fatal("error while running korvel-site app: " + debug_text(built.error()));
  app = built->get();
  return (*built)->run();
}

void run() { std::exit(run_application({})); }

}  // namespace korvel_site_app_lib
