/*
 * Keeps two sets of subscriptions behind one mutex: native listeners keyed by id with the event
 * name they wait for, and page listeners held as sets of handler ids per window and event name.
 * Native ids and page handler ids are drawn from the same counter, so one id sequence serves both
 * kinds. Event names can be screened with is_valid_event_name.
 */
#include "korvel/shell/events.hpp"

namespace korvel_shell {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

EventId EventHub::listen(std::string event, NativeListener listener) {
  std::lock_guard lock(mutex_);
  EventId id = next_id_++;
  native_.emplace(id, std::make_pair(std::move(event), std::move(listener)));
  return id;
}

void EventHub::unlisten(EventId id) {
  std::lock_guard lock(mutex_);
  native_.erase(id);
}

EventId EventHub::next_page_handler_id() {
  std::lock_guard lock(mutex_);
  return next_id_++;
}

void EventHub::add_page_listener(const std::string& window, const std::string& event, EventId handler) {
  std::lock_guard lock(mutex_);
  page_[window][event].insert(handler);
}

void EventHub::remove_page_listener(const std::string& window, const std::string& event, EventId handler) {
  std::lock_guard lock(mutex_);
  auto w = page_.find(window);
  if (w == page_.end()) return;
  auto e = w->second.find(event);
  if (e == w->second.end()) return;
  e->second.erase(handler);
  // An event left with no handlers is erased; the window's entry itself stays until
  // clear_page_listeners.
  if (e->second.empty()) w->second.erase(e);
}

void EventHub::clear_page_listeners(const std::string& window) {
  std::lock_guard lock(mutex_);
  page_.erase(window);
}

// Copies the matching listeners out so they can be called after the lock is released; this scans
// every native listener.
std::vector<EventHub::NativeListener> EventHub::native_listeners(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<NativeListener> out;
  for (const auto& [id, entry] : native_)
    if (entry.first == event) out.push_back(entry.second);
  return out;
}

bool EventHub::page_listens(const std::string& window, std::string_view event) const {
  std::lock_guard lock(mutex_);
  auto w = page_.find(window);
  if (w == page_.end()) return false;
  auto e = w->second.find(event);
  return e != w->second.end() && !e->second.empty();
}

}  // namespace korvel_shell
