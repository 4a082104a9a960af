#include "gtk_end_signals.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "korvel/common/log.hpp"

namespace korvel_shell::gtk {
namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGHUP, SIGINT};
constexpr int kCount = 3;

// Shared with the handler, which may run on any thread: written before it
// is installed and read-only while it may run.
struct sigaction earlier[kCount];
bool installed[kCount] = {};
std::atomic<int> wake_fd{-1};
std::atomic<pid_t> owner{0};

void default_for_the_installed() {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (int i = 0; i < kCount; ++i) {
    if (installed[i]) (void)::sigaction(kEndSignals[i], &fallback, nullptr);
  }
}

// Async-signal-safe only: sigaction, getpid, raise, write.
extern "C" void on_end_signal(int signal) {
  const int saved = errno;
  default_for_the_installed();
  // A child between fork and exec has the handler but not the loop: it
  // ends as it would have without us.
  if (::getpid() != owner.load(std::memory_order_relaxed)) {
    (void)::raise(signal);
  } else if (const int fd = wake_fd.load(std::memory_order_relaxed); fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signal);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

const char* end_signal_name(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
  }
  return "signal";
}

EndSignalWatch::EndSignalWatch(std::function<void(int)> on_first) : on_first_(std::move(on_first)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    korvel_common::log::line(std::string("korvel-shell: signals go unheard: pipe: ") + std::strerror(errno));
    return;
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  source_ = g_unix_fd_add(read_fd_, G_IO_IN, on_readable, this);
  wake_fd.store(write_fd_);
  owner.store(::getpid());

  // All three are recorded before any handler can run: it resets all three.
  for (int i = 0; i < kCount; ++i) {
    (void)::sigaction(kEndSignals[i], nullptr, &earlier[i]);
    installed[i] = earlier[i].sa_handler != SIG_IGN;
  }
  struct sigaction action {};
  action.sa_handler = on_end_signal;
  sigemptyset(&action.sa_mask);
  for (int s : kEndSignals) sigaddset(&action.sa_mask, s);
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < kCount; ++i) {
    if (installed[i]) (void)::sigaction(kEndSignals[i], &action, nullptr);
  }
}

EndSignalWatch::~EndSignalWatch() {
  for (int i = 0; i < kCount; ++i) {
    if (installed[i]) (void)::sigaction(kEndSignals[i], &earlier[i], nullptr);
    installed[i] = false;
  }
  wake_fd.store(-1);
  if (source_ != 0) g_source_remove(source_);
  if (write_fd_ >= 0) ::close(write_fd_);
  if (read_fd_ >= 0) ::close(read_fd_);
}

gboolean EndSignalWatch::on_readable(gint fd, GIOCondition, gpointer self) {
  unsigned char signal = 0;
  if (::read(fd, &signal, 1) != 1) return G_SOURCE_CONTINUE;
  auto* watch = static_cast<EndSignalWatch*>(self);
  watch->source_ = 0;
  watch->on_first_(signal);
  return G_SOURCE_REMOVE;
}

}  // namespace korvel_shell::gtk
