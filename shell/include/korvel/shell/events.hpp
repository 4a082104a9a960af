#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvel/shell/error.hpp"

namespace korvel_shell {

using EventPayload = nlohmann::ordered_json;
using EventId = std::uint64_t;

struct Event {
  std::string name;
  EventPayload payload;
  EventId id = 0;
  // The label of the window that sent it; empty when the application did.
  std::string source;
};

// Event names: letters, digits, "-", "/", ":" and "_", not empty.
bool is_valid_event_name(std::string_view name);

// Who listens for which event: native listeners of the application (run on
// the event-loop thread) and the listeners the pages registered, per window.
// Delivery into a page is the backend's job; the hub only says where to.
class EventHub {
 public:
  using NativeListener = std::function<void(const Event&)>;

  EventId listen(std::string event, NativeListener listener);
  void unlisten(EventId id);

  EventId next_page_handler_id();
  void add_page_listener(const std::string& window, const std::string& event, EventId handler);
  void remove_page_listener(const std::string& window, const std::string& event, EventId handler);
  // A window that loads a new page loses the listeners of the old one.
  void clear_page_listeners(const std::string& window);

  // The native listeners for `event`, copied so they may run unlocked.
  std::vector<NativeListener> native_listeners(std::string_view event) const;
  // Whether the page in `window` listens for `event`.
  bool page_listens(const std::string& window, std::string_view event) const;

 private:
  mutable std::mutex mutex_;
  EventId next_id_ = 1;
  std::map<EventId, std::pair<std::string, NativeListener>> native_;
  std::map<std::string, std::map<std::string, std::set<EventId>, std::less<>>> page_;
};

}  // namespace korvel_shell
