// A small application with the deep-link and single-instance plugins, for the
// second-launch test: it records what later launches forward to it in the
// file named by KORVEL_TEST_OUT and ends after the first one. With
// KORVEL_TEST_CALLBACK=record it appends one line per later launch to that
// file instead, and ends after a launch that carries "--quit".

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <chrono>

#include <nlohmann/json.hpp>

#include "korvel/shell/builder.hpp"
#include "korvel/shell/plugins.hpp"

namespace {

class Page : public korvel_shell::AssetResolver {
 public:
  std::optional<korvel_shell::Asset> resolve(std::string_view) const override {
    std::string html = "<!doctype html><html><body>single instance</body></html>";
    return korvel_shell::Asset{std::vector<std::uint8_t>(html.begin(), html.end()), "text/html"};
  }
};

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

int main(int argc, char** argv) {
  using namespace korvel_shell;
  const char* out_env = std::getenv("KORVEL_TEST_OUT");
  std::string out = out_env == nullptr ? "/dev/null" : out_env;

  Builder builder;
  builder.args(std::vector<std::string>(argv, argv + argc));
  builder.plugin(plugins::deep_link());
  const char* mode_env = std::getenv("KORVEL_TEST_CALLBACK");
  // "wait-on-main": after asking the application to end, the callback still
  // needs the event loop, as a callback that shows a window would.
  bool wait_on_main = mode_env != nullptr && std::string(mode_env) == "wait-on-main";
  bool record = mode_env != nullptr && std::string(mode_env) == "record";
  builder.plugin(plugins::single_instance([out, wait_on_main, record](App& app, std::vector<std::string> args,
                                                                      std::string cwd) {
    if (record) {
      bool quit = std::find(args.begin(), args.end(), "--quit") != args.end();
      std::ofstream(out, std::ios::app) << nlohmann::json{{"args", args}, {"cwd", cwd}}.dump() << "\n";
      if (quit) app.exit(0);
      return;
    }
    write_file(out, nlohmann::json{{"args", args}, {"cwd", cwd}, {"offMain", !app.on_main_thread()}}.dump());
    app.exit(0);
    if (wait_on_main) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (auto w = app.window("main")) (void)w->is_visible();
    }
  }));
  builder.setup([out](App& app) -> Result<void> {
    plugins::on_open_url(app, [out](const std::string& payload) { write_file(out + ".deeplink", payload); });
    // Written once the event loop runs, for tests that need it running.
    app.run_on_main_thread([out] { write_file(out + ".running", "1"); });
    return {};
  });

  Context context;
  context.product_name = "Single Instance Test";
  context.version = "0.0.1";
  context.identifier = "test.korvel.single-instance";
  context.page_origin = PageOrigin{"korvel-app", "localhost"};
  WindowSettings window;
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
