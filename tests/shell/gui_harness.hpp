#pragma once

// Runs a real application window (GTK + WebKit under the test's display)
// with a test page and a test command handler. The page reports what it saw
// through the command "test_report", which ends the event loop; a watchdog
// ends it after a bounded time so a window test can never hang.

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "korvel/shell/asset_resolver.hpp"
#include "korvel/shell/authority.hpp"
#include "korvel/shell/builder.hpp"
#include "korvel/shell/glob.hpp"

namespace korvel_shell_test {

using namespace korvel_shell;

class MapResolver : public AssetResolver {
 public:
  explicit MapResolver(std::map<std::string, std::pair<std::string, std::string>> files) : files_(std::move(files)) {}
  std::optional<Asset> resolve(std::string_view path) const override {
    auto it = files_.find(std::string(path));
    if (it == files_.end()) return std::nullopt;
    return Asset{std::vector<std::uint8_t>(it->second.first.begin(), it->second.first.end()), it->second.second};
  }

 private:
  std::map<std::string, std::pair<std::string, std::string>> files_;
};

// Grants the listed commands to the window "main", like the application's
// table does for its own.
class ListAuthority : public CommandAuthority {
 public:
  explicit ListAuthority(std::vector<std::string> allowed, std::vector<nlohmann::json> fs_scope = {})
      : allowed_(std::move(allowed)), fs_scope_(std::move(fs_scope)) {}
  std::expected<void, std::string> check(std::string_view command, const CallOrigin& origin) const override {
    bool listed = std::find(allowed_.begin(), allowed_.end(), command) != allowed_.end();
    if (listed && origin.local && origin.window_label == "main") return {};
    return std::unexpected("Command " + std::string(command) + " not allowed by ACL");
  }
  std::vector<nlohmann::json> scope_allow(std::string_view plugin) const override {
    return plugin == "fs" ? fs_scope_ : std::vector<nlohmann::json>{};
  }
  std::vector<nlohmann::json> scope_deny(std::string_view) const override { return {}; }

 private:
  std::vector<std::string> allowed_;
  std::vector<nlohmann::json> fs_scope_;
};

inline Context page_context(std::string html, std::shared_ptr<const CommandAuthority> authority,
                            std::map<std::string, std::pair<std::string, std::string>> extra = {}) {
  Context c;
  c.product_name = "Shell Test";
  c.version = "0.0.1";
  c.identifier = "test.korvel.shell";
  c.page_origin = PageOrigin{"korvel-app", "localhost"};
  WindowSettings w;
  w.label = "main";
  w.title = "Shell Test";
  w.width = 640;
  w.height = 480;
  c.windows.push_back(w);
  extra["/index.html"] = {std::move(html), "text/html"};
  c.assets = std::make_shared<MapResolver>(std::move(extra));
  c.authority = std::move(authority);
  return c;
}

// The page side of a test: `body` is an async function body that returns
// the value reported to the test.
inline std::string test_page(const std::string& body, const std::string& extra_html = "") {
  return "<!doctype html><html><head><meta charset=utf-8><title>t</title></head><body>" + extra_html +
         "<script>\n"
         "const K = window.__KORVEL__;\n"
         "const settle = (p) => p.then(v => ({ok: v}), e => ({err: String(e && e.message || e)}));\n"
         "const sleep = (ms) => new Promise(r => setTimeout(r, ms));\n"
         "(async () => {\n" +
         body +
         "\n})().then(r => K.invoke('test_report', {result: r === undefined ? null : r}),"
         " e => K.invoke('test_report', {error: String(e && e.stack || e)}));\n"
         "</script></body></html>";
}

struct Outcome {
  int exit_code = -1;
  nlohmann::json report;  // {result: ...} or {error: ...}, null when the page never reported
};

struct Harness {
  Builder builder;
  std::function<bool(App&, CommandCall&)> handler;  // the test's own commands
  std::chrono::seconds limit{120};
  SetupHook setup;

  Outcome run(Context context) {
    // No session bus here: keep settings in memory and skip the
    // accessibility bus instead of waiting for them.
    ::setenv("GSETTINGS_BACKEND", "memory", 0);
    ::setenv("NO_AT_BRIDGE", "1", 0);
    auto report = std::make_shared<nlohmann::json>(nullptr);
    App* app_ptr = nullptr;
    auto test_handler = handler;
    builder.invoke_handler([report, &app_ptr, test_handler](CommandCall& call) {
      if (call.name == "test_report") {
        *report = call.args;
        call.reply->resolve(nullptr);
        app_ptr->exit(0);
        return true;
      }
      return test_handler ? test_handler(*app_ptr, call) : false;
    });
    if (setup) builder.setup(setup);
    auto built = std::move(builder).build(std::move(context));
    Outcome out;
    if (!built) {
      out.report = nlohmann::json{{"error", "build failed: " + built.error().message}};
      return out;
    }
    app_ptr = built->get();
    std::mutex m;
    std::condition_variable_any cv;
    std::jthread watchdog([&](std::stop_token stop) {
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, stop, limit, [] { return false; }) && !stop.stop_requested()) {
        app_ptr->exit(99);
      }
    });
    out.exit_code = (*built)->run();
    watchdog.request_stop();
    watchdog.join();
    out.report = *report;
    return out;
  }
};

}  // namespace korvel_shell_test
