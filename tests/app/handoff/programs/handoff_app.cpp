// The application's ticket wiring on the real shell: the deep-link plugin,
// the ticket list, the single-instance plugin with the second-instance
// callback, and a setup step that registers the deep-link listener and
// queues the launch's tickets. It records every "launcher-handoff" it sees
// (with its source) and, after the first later launch has been handled,
// writes those and a take of the list to the file named by KORVEL_TEST_OUT,
// then ends. KORVEL_TEST_OUT + ".ready" appears once the setup step is done.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "korvel/shell/builder.hpp"
#include "korvel/shell/plugins.hpp"
#include "korvel/site_app/handoff.hpp"

namespace {

class Page : public korvel_shell::AssetResolver {
 public:
  std::optional<korvel_shell::Asset> resolve(std::string_view) const override {
    std::string html = "<!doctype html><html><body>hand-off</body></html>";
    return korvel_shell::Asset{std::vector<std::uint8_t>(html.begin(), html.end()), "text/html"};
  }
};

struct Seen {
  std::mutex mutex;
  nlohmann::json announced = nlohmann::json::array();
};

}  // namespace

int main(int argc, char** argv) {
  using namespace korvel_shell;
  namespace app_lib = korvel_site_app_lib;
  const char* out_env = std::getenv("KORVEL_TEST_OUT");
  std::string out = out_env == nullptr ? "/dev/null" : out_env;
  auto seen = std::make_shared<Seen>();

  Builder builder;
  builder.args(std::vector<std::string>(argv, argv + argc));
  builder.plugin(plugins::deep_link());
  builder.manage(std::make_shared<app_lib::PendingHandoffTickets>());
  builder.plugin(plugins::single_instance([out, seen](App& app, std::vector<std::string> args, std::string cwd) {
    app_lib::on_second_instance(app, std::move(args), std::move(cwd));
    // Everything this launch sent to the event loop (the deep-link event and
    // the announcements) is queued before the second of these runs.
    app.run_on_main_thread([&app, out, seen] {
      app.run_on_main_thread([&app, out, seen] {
        nlohmann::json result;
        {
          std::lock_guard lock(seen->mutex);
          result["announced"] = seen->announced;
        }
        result["taken"] = app_lib::take_pending_launcher_handoffs(app);
        std::ofstream(out) << result.dump();
        app.exit(0);
      });
    });
  }));
  builder.setup([out, seen](App& app) -> Result<void> {
    app.listen("launcher-handoff", [seen](const Event& e) {
      std::lock_guard lock(seen->mutex);
      seen->announced.push_back({e.source, e.payload});
    });
    app_lib::register_deep_link_listener(app);
    app_lib::queue_launch_tickets(app);
    std::ofstream(out + ".ready") << "ready";
    return {};
  });

  Context context;
  context.product_name = "Hand-off Test";
  context.version = "0.0.1";
  context.identifier = "test.korvel.handoff";
  context.page_origin = korvel_shell::PageOrigin{"korvel-app", "localhost"};
  WindowSettings window;
  window.label = "main";
  window.visible = false;
  context.windows.push_back(window);
  context.plugin_settings["deep-link"] = nlohmann::json::parse(R"({"desktop":{"schemes":["korvel-site"]}})");
  context.assets = std::make_shared<Page>();

  auto app = std::move(builder).build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "error while running the test app: %s\n", app.error().message.c_str());
    return 101;
  }
  return (*app)->run();
}
