#pragma once

// An App without a toolkit for the facilities' own logic: the calling thread
// plays the event loop, tasks run on threads of their own, and every call's
// answer is kept for the test to read.

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvel/shell/app.hpp"
#include "korvel/shell/bridge.hpp"
#include "korvel/shell/plugin.hpp"

namespace korvel_shell_test {

class LoopApp : public korvel_shell::App {
 public:
  korvel_shell::Context context_value;
  std::vector<std::string> launch_args{"/usr/bin/test"};
  korvel_shell::StateRegistry registry;
  std::vector<korvel_shell::Monitor> monitors;

  ~LoopApp() override {
    for (auto& t : tasks_) t.request_stop();
    tasks_.clear();
  }

  const korvel_shell::Context& context() const override { return context_value; }
  const std::vector<std::string>& args() const override { return launch_args; }
  const korvel_shell::StateRegistry& states() const override { return registry; }
  std::shared_ptr<korvel_shell::Window> window(std::string_view) const override { return nullptr; }
  std::vector<std::shared_ptr<korvel_shell::Window>> windows() const override { return {}; }
  korvel_shell::Result<std::vector<korvel_shell::Monitor>> available_monitors() override { return monitors; }
  korvel_shell::Result<std::optional<korvel_shell::Monitor>> primary_monitor() override {
    if (monitors.empty()) return std::optional<korvel_shell::Monitor>();
    return std::optional<korvel_shell::Monitor>(monitors.front());
  }
  korvel_shell::Result<std::optional<korvel_shell::Monitor>> monitor_from_point(
      korvel_shell::PhysicalPosition p) override {
    for (const auto& m : monitors) {
      if (p.x >= m.position.x && p.y >= m.position.y && p.x < m.position.x + std::int64_t(m.size.width) &&
          p.y < m.position.y + std::int64_t(m.size.height)) {
        return std::optional<korvel_shell::Monitor>(m);
      }
    }
    return std::optional<korvel_shell::Monitor>();
  }
  korvel_shell::Result<korvel_shell::PhysicalPosition> cursor_position() override {
    return korvel_shell::fail("no pointer here");
  }
  korvel_shell::Result<void> emit(std::string_view, korvel_shell::EventPayload) override { return {}; }
  korvel_shell::Result<void> emit_to(std::string_view, std::string_view, korvel_shell::EventPayload) override {
    return {};
  }
  korvel_shell::EventHub& events() override { return hub_; }
  korvel_shell::ResourceTable& resources() override { return resources_; }
  korvel_shell::Plugin* plugin(std::string_view) const override { return nullptr; }
  void run_on_main_thread(std::function<void()>) override {}
  bool on_main_thread() const override { return std::this_thread::get_id() == loop_; }
  void spawn(std::function<void(std::stop_token)> task) override {
    tasks_.emplace_back([task = std::move(task)](std::stop_token stop) { task(stop); });
  }
  void exit(int) override {}

  // Waits until the thread of every task spawned so far has ended. A task
  // answers before its thread is gone; the sanitizer's count of heap bytes
  // leaves out a thread's own figures while it exits, so a count taken then
  // misses what that thread allocated and handed on.
  void join_tasks() {
    for (auto& t : tasks_)
      if (t.joinable()) t.join();
    tasks_.clear();
  }

  // One call of "plugin:<plugin>|<command>" straight into the plugin; the
  // answer, once there is one (tasks included), within `limit`.
  std::optional<std::expected<korvel_shell::ReplyValue, std::string>> call(
      korvel_shell::Plugin& plugin, std::string_view command, nlohmann::json args,
      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    struct Slot {
      std::mutex m;
      std::condition_variable cv;
      std::optional<std::expected<korvel_shell::ReplyValue, std::string>> answer;
    };
    auto slot = std::make_shared<Slot>();
    korvel_shell::CommandCall c;
    c.name = "plugin:" + std::string(plugin.name()) + "|" + std::string(command);
    c.args = std::move(args);
    c.args_text = c.args.dump();
    c.origin = korvel_shell::CallOrigin{true, "main", "main", "korvel-app://localhost/index.html"};
    c.reply = std::make_shared<korvel_shell::Reply>(c.name, [slot](korvel_shell::Answer a) {
      std::lock_guard lock(slot->m);
      if (a.text) {
        // A string crosses as itself after the mark; anything else as JSON text.
        if (!a.text->empty() && a.text->front() == korvel_shell::bridge::kRawStringMark) {
          slot->answer = korvel_shell::ReplyValue(a.text->substr(1));
        } else {
          slot->answer = korvel_shell::ReplyValue::parse(*a.text);
        }
      } else {
        slot->answer = std::unexpected(std::move(a.text.error()));
      }
      slot->cv.notify_all();
    });
    if (!plugin.handle(*this, command, c)) return std::unexpected("not handled");
    c.reply.reset();
    std::unique_lock lock(slot->m);
    slot->cv.wait_for(lock, limit, [&] { return slot->answer.has_value(); });
    return slot->answer;
  }

 private:
  std::thread::id loop_ = std::this_thread::get_id();
  korvel_shell::EventHub hub_;
  korvel_shell::ResourceTable resources_;
  std::vector<std::jthread> tasks_;
};

}  // namespace korvel_shell_test
