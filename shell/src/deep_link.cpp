#include <mutex>
#include <variant>

#include "deep_link_internal.hpp"
#include "korvel/common/url.hpp"
#include "korvel/shell/plugins.hpp"

namespace korvel_shell::plugins {
namespace {

// ASCII-only lowering, so the result does not depend on the C locale; bytes outside A to Z are
// kept as they are.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The scheme of a URL text ("scheme:..."), or empty.
std::string scheme_of(const std::string& text) {
  std::size_t colon = text.find(':');
  // A text starting with ':' has an empty scheme and is no URL.
  if (colon == std::string::npos || colon == 0) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
  }
  return lower(text.substr(0, colon));
}

class DeepLinkPlugin : public Plugin {
 public:
  std::string_view name() const override { return "deep-link"; }

  Result<void> prepare(const Context& context, const std::vector<std::string>& args) override {
    auto it = context.plugin_settings.find("deep-link");
    if (it != context.plugin_settings.end() && it->second.is_object()) {
      const auto& desktop = it->second.value("desktop", nlohmann::json::object());
      // The schemes setting may be one string or an array of strings. Any other shape becomes JSON
      // null, which neither branch below accepts.
      const auto schemes = desktop.is_object() ? desktop.value("schemes", nlohmann::json::array()) : nlohmann::json();
      if (schemes.is_string()) schemes_.push_back(lower(schemes.get<std::string>()));
      if (schemes.is_array())
        for (const auto& s : schemes)
          if (s.is_string()) schemes_.push_back(lower(s.get<std::string>()));
    }
    // The desktop starts the program with the URL as an argument.
    std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
    auto urls = deep_link_urls(rest, schemes_);
    std::lock_guard lock(mutex_);
    // A launch without deep links keeps what is already stored instead of clearing it.
    if (!urls.empty()) current_ = std::move(urls);
    return {};
  }

  bool handle(App&, std::string_view command, CommandCall& call) override {
    if (command != "get_current") return false;
    auto current = this->current();
    // The frontend gets null, not an empty list, when no deep link has been seen.
    call.reply->resolve(current ? ReplyValue(*current) : ReplyValue(nullptr));
    return true;
  }

  std::optional<std::vector<std::string>> current() const {
    std::lock_guard lock(mutex_);
    return current_;
  }

  void forwarded(App& app, const std::vector<std::string>& args) {
    auto urls = deep_link_urls(args, schemes_);
    if (urls.empty()) return;
    {
      std::lock_guard lock(mutex_);
      // This is a copy, because urls is still needed for the event sent after the lock is
      // released.
      current_ = urls;
    }
    (void)app.emit("deep-link://new-url", ReplyValue(urls));
  }

  const std::vector<std::string>& schemes() const { return schemes_; }

 private:
  std::vector<std::string> schemes_;
  mutable std::mutex mutex_;
  std::optional<std::vector<std::string>> current_;
};

}  // namespace

std::vector<std::string> deep_link_urls(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    std::string s = scheme_of(a);
    if (s.empty()) continue;
    // A text of the scheme that is no URL is no deep link: in an event it
    // would spoil the whole list for the open-URL hook, and the launch's
    // other URLs with it.
    if (std::holds_alternative<korvel_common::url::NotUrl>(korvel_common::url::parse(a))) continue;
    // Schemes are lowered in prepare and scheme_of lowers too, so the match ignores case.
    for (const auto& wanted : schemes)
      if (s == wanted) out.push_back(a);
  }
  return out;
}

void deep_link_forwarded(App& app, const std::vector<std::string>& args) {
  if (auto* p = dynamic_cast<DeepLinkPlugin*>(app.plugin("deep-link"))) p->forwarded(app, args);
}

std::unique_ptr<Plugin> deep_link() { return std::make_unique<DeepLinkPlugin>(); }

void on_open_url(App& app, std::function<void(const std::string& payload)> hook) {
  app.listen("deep-link://new-url", [hook = std::move(hook)](const Event& e) {
    // Invalid UTF-8 in a URL is replaced with U+FFFD instead of making dump throw inside the
    // listener.
    hook(e.payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  });
}

bool is_deep_link_argument(App& app, std::string_view argument) {
  auto* p = dynamic_cast<DeepLinkPlugin*>(app.plugin("deep-link"));
  if (p == nullptr) return false;
  // A single argument is tested with the same rules as a whole argument list.
  return !deep_link_urls({std::string(argument)}, p->schemes()).empty();
}

std::optional<std::vector<std::string>> current_deep_links(App& app) {
  if (auto* p = dynamic_cast<DeepLinkPlugin*>(app.plugin("deep-link"))) return p->current();
  return std::nullopt;
}

}  // namespace korvel_shell::plugins
