// Start-up: the plugins, the managed states, the single-instance hand-over,
// the setup step, the close listener and the command dispatcher, registered
// in this order; the application context built on a thread of its own; then
// the shell's event loop.

#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "korvel/shell/builder.hpp"
#include "korvel/shell/plugins.hpp"
#include "korvel/site_app/app.hpp"
#include "korvel/site_app/handoff.hpp"
#include "korvel/site_config/application_context.hpp"
#include "korvel/site_config/embedded_assets.hpp"
#include "korvel/site_config/startup.hpp"
#include "korvel/window_fit/window_fit.hpp"

namespace korvel_site_app_lib {
namespace {

namespace plugins = korvel_shell::plugins;
using korvel_site_config::ApplicationContext;
using openclaw::runtime_state::SharedOpenclawState;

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
  auto made = korvel_site_config::build_context_on_thread(korvel_site_config::embedded_asset_bundle());
  if (!made) korvel_site_config::exit_startup_failure(made.error());
  const ApplicationContext context = std::move(*made);
  auto built = std::move(builder).build(korvel_site_config::shell_context(context));
  if (!built) korvel_site_config::exit_startup_failure(korvel_site_config::app_build_failure_line(debug_text(built.error())));
  app = built->get();
  return (*built)->run();
}

void run() { std::exit(run_application({})); }

}  // namespace korvel_site_app_lib
