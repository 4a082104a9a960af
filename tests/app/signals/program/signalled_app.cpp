// The application as korvel-site assembles it (run_application), which once
// ready starts the runtime as the page's start command does, with the
// arguments of the environment. What it does is told in files:
//
//   KORVEL_TEST_OUT        the start's answer once it returned: its JSON, or
//                          "error: " and the failure text
//   KORVEL_TEST_BACKEND    the back end's address; KORVEL_TEST_USER_KEY the user key
//   KORVEL_TEST_HOLD       "close": the window's close waits once it is asked
//                          for; "loop": the event loop waits once the start has
//                          answered. Either writes KORVEL_TEST_OUT + ".held" and
//                          waits (up to 120 s) until KORVEL_TEST_OUT + ".go" exists.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "korvel/site_app/app.hpp"
#include "korvel/site_app/openclaw/commands.hpp"

namespace {

namespace fs = std::filesystem;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

void write_file(const fs::path& path, const std::string& text) {
  const fs::path part = path.string() + ".part";
  std::ofstream(part) << text;
  fs::rename(part, path);
}

// Blocks the calling thread (the event loop's) until the test lets go.
void hold(const std::string& out) {
  write_file(out + ".held", "held");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!fs::exists(out + ".go") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void start_runtime(korvel_shell::App& app, const std::string& out, bool hold_loop) {
  app.spawn([&app, out, hold_loop](std::stop_token stop) {
    const nlohmann::json args = {
        {"jwt", "jwt-of-the-signalled-application"},
        {"coreBaseUrl", env("KORVEL_TEST_BACKEND")},
        {"userKey", env("KORVEL_TEST_USER_KEY")},
    };
    auto answer = korvel_site_app_lib::openclaw::commands::start_openclaw_runtime(app, args, std::move(stop));
    if (hold_loop) app.run_on_main_thread([out] { hold(out); });
    write_file(out, answer ? answer->dump() : "error: " + answer.error());
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string out = env("KORVEL_TEST_OUT");
  const std::string held = env("KORVEL_TEST_HOLD");
  korvel_site_app_lib::RunOptions options;
  options.args = std::vector<std::string>(argv, argv + argc);
  options.on_ready = [out, held](korvel_shell::App& app) {
    if (held == "close") {
      if (auto window = app.window("main")) {
        window->on_window_event([out](const korvel_shell::WindowEvent& event) {
          if (std::holds_alternative<korvel_shell::window_event::CloseRequested>(event)) hold(out);
        });
      }
    }
    start_runtime(app, out, held == "loop");
  };
  return korvel_site_app_lib::run_application(std::move(options));
}
