/*
 * Serves the page's "open" command: it takes the "path" argument, refuses any "with" argument and
 * any URL that refuse_url turns down, then runs the launcher as a task on the application's
 * workers, which resolves the call with null or rejects it with the launcher's error.
 */
#include "args.hpp"
#include "korvel/shell/plugins.hpp"

namespace korvel_shell::plugins {
namespace {

std::string lower_scheme(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::string s(url.substr(0, colon));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return {};
  }
  return s;
}

class OpenerPlugin : public Plugin {
 public:
  explicit OpenerPlugin(UrlLauncher launcher) : launcher_(std::move(launcher)) {}
  std::string_view name() const override { return "shell"; }

  bool handle(App& app, std::string_view cmd, CommandCall& call) override {
    if (cmd != "open") return false;
    auto url = args::string(call.args, "open", "path");
    if (!url) return call.reply->reject(url.error().message), true;
    if (args::find(call.args, "with") != nullptr) {
      call.reply->reject("opening with a chosen program is not allowed");
      return true;
    }
    if (auto refused = refuse_url(*url)) {
      call.reply->reject(*refused);
      return true;
    }
    // The call moves into the task, so its reply comes from the worker once the launcher returns;
    // handle answers true at once.
    app.spawn([launcher = launcher_, target = *url, call = std::move(call)](std::stop_token) mutable {
      auto r = launcher(target);
      if (!r) call.reply->reject(r.error().message);
      else call.reply->resolve(nullptr);
    });
    return true;
  }

 private:
  UrlLauncher launcher_;
};

}  // namespace

std::optional<std::string> refuse_url(std::string_view url) {
  auto refused = [&] {
    return std::optional<std::string>("opening `" + std::string(url) +
                                      "` is not allowed: only http, https and mailto URLs can be opened");
  };
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return refused();
  std::string scheme = lower_scheme(url);
  std::string_view rest = url.substr(scheme.size() + (scheme.empty() ? 0 : 1));
  if (scheme == "http" || scheme == "https") {
    if (!rest.starts_with("//")) return refused();
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.empty() || authority.front() == '@' || authority.back() == '@') return refused();
    return std::nullopt;
  }
  if (scheme == "mailto") return rest.empty() ? refused() : std::nullopt;
  return refused();
}

std::unique_ptr<Plugin> opener(UrlLauncher launcher) { return std::make_unique<OpenerPlugin>(std::move(launcher)); }

}  // namespace korvel_shell::plugins
