/*
 * Finds hand-off tickets in launch arguments and korvel-site URLs, keeps them in the app's
 * PendingHandoffTickets and hands them to the page. Each source goes through parse_handoff_ticket,
 * then emit_handoff_ticket: the setup step's queue_launch_tickets queues quietly, while the
 * deep-link listener and the second-instance callback also announce. The page drains the list with
 * take_pending_launcher_handoffs. Entry points do nothing when the list is not registered as app
 * state.
 */
#include "korvel/site_app/handoff.hpp"

#include <algorithm>
#include <variant>

#include <nlohmann/json.hpp>

#include "korvel/common/url.hpp"
#include "korvel/shell/plugins.hpp"

namespace korvel_site_app_lib {
namespace {

namespace url = korvel_common::url;

constexpr std::string_view kScheme = "korvel-site:";
constexpr std::string_view kHost = "handoff";
constexpr std::string_view kPathPrefix = "/handoff";
constexpr std::string_view kArgumentPrefix = "--handoff=";
constexpr std::string_view kQueryKey = "ticket";
constexpr std::string_view kEvent = "launcher-handoff";
constexpr std::string_view kMainWindow = "main";
constexpr std::size_t kTicketLength = 40;

bool is_ticket(std::string_view text) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  // Either letter case passes and the ticket is kept as written, so upper- and lower-case forms
  // queue as different strings.
  return text.size() == kTicketLength && std::all_of(text.begin(), text.end(), hex);
}

std::optional<std::string> ticket_in_argument(std::string_view text) {
  // The exact length comes first: "--handoff=" is 10 bytes, so only a 50-byte argument can carry a
  // ticket.
  if (text.size() != kArgumentPrefix.size() + kTicketLength || !text.starts_with(kArgumentPrefix)) return std::nullopt;
  std::string_view ticket = text.substr(kArgumentPrefix.size());
  if (!is_ticket(ticket)) return std::nullopt;
  return std::string(ticket);
}

std::optional<std::string> ticket_in_url(const url::Url& u) {
  if (u.protocol != kScheme) return std::nullopt;
  // Either the host "handoff" or a path beginning "/handoff" is enough; the path test is a plain
  // prefix, so "/handoffx" passes too.
  if (u.hostname != kHost && !u.pathname.starts_with(kPathPrefix)) return std::nullopt;
  std::string_view query = u.search;
  if (query.starts_with('?')) query.remove_prefix(1);
  // The first "ticket" pair with a valid value wins; a malformed one is skipped and later pairs
  // are still tried.
  for (auto& [key, value] : url::form_pairs(query))
    if (key == kQueryKey && is_ticket(value)) return std::move(value);
  return std::nullopt;
}

// Every window request is made even when an earlier one failed.
void raise(korvel_shell::Window& window) {
  (void)window.show();
  (void)window.unminimize();
  (void)window.set_focus();
}

// Each step of emit_handoff_ticket runs through this, so one throwing step never keeps the later
// ones from running.
template <class Fn>
void dropping_failures(Fn&& fn) noexcept {
  try {
    std::forward<Fn>(fn)();
  } catch (...) {
    // A ticket that cannot be announced is still queued; nothing to report.
  }
}

void queue_tickets_in(korvel_shell::App& app, PendingHandoffTickets& tickets, std::string_view text, bool announce) {
  if (auto ticket = parse_handoff_ticket(text)) emit_handoff_ticket(app, tickets, *ticket, announce);
}

// URLs of a deep-link payload; none when it is not a JSON array of URLs.
std::optional<std::vector<std::string>> payload_urls(std::string_view payload) {
  // With exceptions off, malformed JSON parses to a discarded value, which is not an array.
  auto json = nlohmann::json::parse(payload, nullptr, false);
  if (!json.is_array()) return std::nullopt;
  std::vector<std::string> urls;
  for (const auto& element : json) {
    if (!element.is_string()) return std::nullopt;
    auto text = element.get<std::string>();
    // One bad element rejects the whole payload, so none of its tickets is queued.
    if (std::holds_alternative<url::NotUrl>(url::parse(text))) return std::nullopt;
    urls.push_back(std::move(text));
  }
  return urls;
}

}  // namespace

bool PendingHandoffTickets::append(std::string ticket) {
  std::lock_guard lock(mutex_);
  if (broken_) return false;
  try {
    tickets_.push_back(std::move(ticket));
  } catch (...) {
    broken_ = true;
    return false;
  }
  return true;
}

std::vector<std::string> PendingHandoffTickets::take() {
  std::vector<std::string> taken;
  std::lock_guard lock(mutex_);
  // The swap returns the whole list and empties it under one lock, so each ticket is taken at most
  // once.
  if (!broken_) taken.swap(tickets_);
  return taken;
}

bool PendingHandoffTickets::broken() const {
  std::lock_guard lock(mutex_);
  return broken_;
}

std::optional<std::string> parse_handoff_ticket(std::string_view text) {
  auto parsed = url::parse(text);
  // Text that is not a URL is tried as a "--handoff=" argument instead.
  if (std::holds_alternative<url::NotUrl>(parsed)) return ticket_in_argument(text);
  if (const auto* u = std::get_if<url::Url>(&parsed)) return ticket_in_url(*u);
  return std::nullopt;
}

std::shared_ptr<korvel_shell::Window> main_window(korvel_shell::App& app) {
  auto window = app.window(kMainWindow);
  // Each window of this shell holds one web view under the window's label.
  if (!window || window->label() != kMainWindow) return nullptr;
  return window;
}

void emit_handoff_ticket(korvel_shell::App& app, PendingHandoffTickets& tickets, const std::string& ticket,
                         bool announce) {
  // Queuing comes before announcing, so a ticket whose event is missed can still be taken; the
  // append's result is ignored.
  dropping_failures([&] { (void)tickets.append(ticket); });
  std::shared_ptr<korvel_shell::Window> window;
  dropping_failures([&] { window = main_window(app); });
  if (announce) {
    dropping_failures([&] { (void)app.emit(kEvent, korvel_shell::EventPayload(ticket)); });
    if (window) dropping_failures([&] { (void)app.emit_from(kMainWindow, kEvent, korvel_shell::EventPayload(ticket)); });
  }
  // The window is raised even for unannounced launch tickets.
  if (window) dropping_failures([&] { raise(*window); });
}

void on_deep_link(korvel_shell::App& app, std::string_view payload) {
  auto tickets = app.state<PendingHandoffTickets>();
  if (!tickets) return;
  auto urls = payload_urls(payload);
  if (!urls) return;
  for (const auto& u : *urls) queue_tickets_in(app, *tickets, u, true);
}

void register_deep_link_listener(korvel_shell::App& app) {
  korvel_shell::plugins::on_open_url(app, [&app](const std::string& payload) { on_deep_link(app, payload); });
}

void on_second_instance(korvel_shell::App& app, std::vector<std::string> args, std::string /*cwd*/) {
  auto tickets = app.state<PendingHandoffTickets>();
  if (!tickets) return;
  for (const auto& arg : args) {
    // The deep-link plugin announces these URLs itself, and its listener
    // queues them: looking at them here too would count one arrival twice.
    if (korvel_shell::plugins::is_deep_link_argument(app, arg)) continue;
    queue_tickets_in(app, *tickets, arg, true);
  }
}

void queue_launch_tickets(korvel_shell::App& app) {
  auto tickets = app.state<PendingHandoffTickets>();
  if (!tickets) return;
  if (auto urls = korvel_shell::plugins::current_deep_links(app)) {
    for (const auto& u : *urls) queue_tickets_in(app, *tickets, u, false);
  }
  const auto& args = app.args();
  // Index 0 is the program path.
  for (std::size_t i = 1; i < args.size(); ++i) {
    // On this platform the launch URLs are arguments too; the plugin's list
    // above has already given them.
    if (korvel_shell::plugins::is_deep_link_argument(app, args[i])) continue;
    queue_tickets_in(app, *tickets, args[i], false);
  }
}

nlohmann::ordered_json take_pending_launcher_handoffs(korvel_shell::App& app) {
  auto tickets = app.state<PendingHandoffTickets>();
  // An empty array answers an unregistered, broken or empty list alike.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  if (!tickets) return out;
  for (auto& t : tickets->take()) out.push_back(std::move(t));
  return out;
}

}  // namespace korvel_site_app_lib
