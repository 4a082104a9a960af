#pragma once

// A test double of the shell's App for the ticket sources: real managed
// states, a real event hub (native listeners run at once, on the calling
// thread), real plugins, scripted windows; every event sent is recorded with
// its source.

#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "korvel/shell/app.hpp"
#include "korvel/shell/plugin.hpp"
#include "korvel/shell/resources.hpp"
#include "korvel/test_support/scripted_window.hpp"

namespace korvel_app_test {

// Compared with the defaulted ==, so a test can check the whole recorded sequence in one
// EXPECT_EQ.
struct SentEvent {
  std::string source;  // "" for the application
  std::string name;
  korvel_shell::EventPayload payload;
  friend bool operator==(const SentEvent&, const SentEvent&) = default;
  // gtest calls this to print a mismatch, with "app" shown for an empty source.
  friend void PrintTo(const SentEvent& e, std::ostream* os) {
    *os << "{" << (e.source.empty() ? "app" : e.source) << " " << e.name << " " << e.payload.dump() << "}";
  }
};

class ScriptedApp : public korvel_shell::App {
 public:
  korvel_shell::Context context_value;
  // By default a launch with only a program path and no further arguments.
  std::vector<std::string> launch_args{"/usr/bin/korvel-site"};
  korvel_shell::StateRegistry registry;
  // The transparent comparator lets window() look up a string_view label without building a
  // std::string.
  std::map<std::string, std::shared_ptr<korvel_test_support::ScriptedWindow>, std::less<>> scripted_windows;
  std::vector<std::unique_ptr<korvel_shell::Plugin>> plugins;
  bool emit_fails = false;

  // Returns a copy taken under the lock, so a caller can read it while another thread is still
  // sending.
  std::vector<SentEvent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  const korvel_shell::Context& context() const override { return context_value; }
  const std::vector<std::string>& args() const override { return launch_args; }
  const korvel_shell::StateRegistry& states() const override { return registry; }

  // Matches on the map key only; the window's own label is not compared here.
  std::shared_ptr<korvel_shell::Window> window(std::string_view label) const override {
    auto it = scripted_windows.find(label);
    return it == scripted_windows.end() ? nullptr : it->second;
  }
  std::vector<std::shared_ptr<korvel_shell::Window>> windows() const override {
    std::vector<std::shared_ptr<korvel_shell::Window>> out;
    for (auto& [label, w] : scripted_windows) out.push_back(w);
    return out;
  }

  korvel_shell::Result<std::vector<korvel_shell::Monitor>> available_monitors() override {
    return korvel_shell::fail("no monitors here");
  }
  korvel_shell::Result<std::optional<korvel_shell::Monitor>> primary_monitor() override {
    return korvel_shell::fail("no monitors here");
  }
  korvel_shell::Result<std::optional<korvel_shell::Monitor>> monitor_from_point(
      korvel_shell::PhysicalPosition) override {
    return korvel_shell::fail("no monitors here");
  }
  korvel_shell::Result<korvel_shell::PhysicalPosition> cursor_position() override {
    return korvel_shell::fail("no pointer here");
  }

  korvel_shell::Result<void> emit(std::string_view event, korvel_shell::EventPayload payload) override {
    return send("", event, std::move(payload));
  }
  korvel_shell::Result<void> emit_to(std::string_view window, std::string_view event,
                                     korvel_shell::EventPayload payload) override {
    return send("to:" + std::string(window), event, std::move(payload));
  }
  korvel_shell::Result<void> emit_from(std::string_view window, std::string_view event,
                                       korvel_shell::EventPayload payload) override {
    // An unknown window fails before anything is recorded or any listener runs.
    if (!this->window(window)) return korvel_shell::fail("window not found");
    return send(std::string(window), event, std::move(payload));
  }
  korvel_shell::EventHub& events() override { return hub_; }
  korvel_shell::ResourceTable& resources() override { return resources_; }
  korvel_shell::Plugin* plugin(std::string_view name) const override {
    for (auto& p : plugins)
      if (p->name() == name) return p.get();
    return nullptr;
  }
  // The task is discarded, so code that defers work to the main thread never sees it run.
  void run_on_main_thread(std::function<void()>) override {}
  bool on_main_thread() const override { return true; }
  void spawn(std::function<void(std::stop_token)>) override {}
  void exit(int) override {}

 private:
  // When emit_fails is set, the call fails before recording, so neither sent() nor the listeners
  // see the event.
  korvel_shell::Result<void> send(std::string source, std::string_view name, korvel_shell::EventPayload payload) {
    if (emit_fails) return korvel_shell::fail("event loop gone");
    // The Event copies the source and payload before both are moved into the record below; the
    // reverse order would hand the listeners empty fields.
    korvel_shell::Event e{std::string(name), payload, 0, source};
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(SentEvent{std::move(source), std::string(name), std::move(payload)});
    }
    // Listeners run after the lock is released, so a listener that emits again does not block on
    // the non-recursive mutex_.
    for (auto& listener : hub_.native_listeners(name)) listener(e);
    return {};
  }

  // Mutable so that the const sent() can lock it.
  mutable std::mutex mutex_;
  std::vector<SentEvent> sent_;
  korvel_shell::EventHub hub_;
  korvel_shell::ResourceTable resources_;
};

}  // namespace korvel_app_test
