#pragma once

// Hand-off tickets: 40 hexadecimal digits that the launcher hands to the
// application (as "--handoff=<ticket>" or in a "korvel-site:" URL) for the page
// to pick up. Tickets of the launch are only queued; tickets that arrive while
// the application runs are queued and announced with "launcher-handoff".

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <korvel/shell/app.hpp>
#include <korvel/shell/window.hpp>

namespace korvel_site_app_lib {

// The tickets the page has not taken yet, oldest first. A holder that fails
// while holding the lock breaks it for good: appends are then dropped and
// every take answers an empty list.
class PendingHandoffTickets {
 public:
  // False when the lock is broken (the ticket is dropped).
  bool append(std::string ticket);
  // The whole list, leaving it empty; an empty list when the lock is broken.
  std::vector<std::string> take();
  [[nodiscard]] bool broken() const;

  // Runs `fn` with the list locked; an exception that escapes breaks the lock
  // (and is rethrown).
  template <class Fn>
  decltype(auto) with_locked(Fn&& fn);

 private:
  mutable std::mutex mutex_;
  bool broken_ = false;
  std::vector<std::string> tickets_;
};

// The ticket in one argument or URL text, if it carries one.
std::optional<std::string> parse_handoff_ticket(std::string_view text);

// Queues a ticket, announces it when asked (from the application, then from
// the window "main"), and raises the window "main". Never fails.
void emit_handoff_ticket(korvel_shell::App& app, PendingHandoffTickets& tickets, const std::string& ticket,
                         bool announce);

// The window "main", provided that its web view carries the window's label.
std::shared_ptr<korvel_shell::Window> main_window(korvel_shell::App& app);

// Registers the deep-link listener (URLs opened while the application runs).
void register_deep_link_listener(korvel_shell::App& app);
// Handles the payload of one "deep-link://new-url" event.
void on_deep_link(korvel_shell::App& app, std::string_view payload);

// The single-instance plugin's callback: every argument of a later launch,
// the first included, is looked at; tickets are queued and announced. The
// arguments the deep-link plugin takes as its URLs are left to the deep-link
// listener, which receives the same launch: one arrival, one ticket.
void on_second_instance(korvel_shell::App& app, std::vector<std::string> args, std::string cwd);

// Queues, without announcing, the tickets in the launch's deep links and in
// the command-line arguments after the program path (the setup step's part).
// A launch URL that is also an argument counts once.
void queue_launch_tickets(korvel_shell::App& app);

// The command `take_pending_launcher_handoffs`: the pending tickets, oldest
// first, as a JSON array of strings.
nlohmann::ordered_json take_pending_launcher_handoffs(korvel_shell::App& app);

// ---- implementation of the template ----

template <class Fn>
decltype(auto) PendingHandoffTickets::with_locked(Fn&& fn) {
  std::lock_guard lock(mutex_);
  try {
    return std::forward<Fn>(fn)(tickets_);
  } catch (...) {
    broken_ = true;
    throw;
  }
}

}  // namespace korvel_site_app_lib
