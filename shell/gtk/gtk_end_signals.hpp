#pragma once

// SIGTERM (a logout), SIGHUP (a closed terminal) and SIGINT (Ctrl+C) while
// the application runs. The first one is taken in the handler itself: from
// there on the three have their earlier disposition again (the default, which
// ends the process), so a second one ends the application at once, whatever
// its event loop is busy with. The loop then hears of the first through a
// pipe and runs `on_first` on its own thread.
//
// A signal that was ignored when the watch began (a start under nohup) stays
// ignored.

#include <glib.h>

#include <functional>

namespace korvel_shell::gtk {

class EndSignalWatch {
 public:
  // On the event-loop thread; `on_first` runs there once.
  explicit EndSignalWatch(std::function<void(int signal)> on_first);
  // Puts the earlier dispositions back and stops listening.
  ~EndSignalWatch();
  EndSignalWatch(const EndSignalWatch&) = delete;
  EndSignalWatch& operator=(const EndSignalWatch&) = delete;

 private:
  static gboolean on_readable(gint fd, GIOCondition condition, gpointer self);

  std::function<void(int)> on_first_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  guint source_ = 0;
};

// "SIGTERM", "SIGHUP" or "SIGINT".
const char* end_signal_name(int signal);

}  // namespace korvel_shell::gtk
