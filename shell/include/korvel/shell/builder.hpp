#pragma once

#include <memory>
#include <string>
#include <vector>

#include "korvel/shell/app.hpp"
#include "korvel/shell/command.hpp"
#include "korvel/shell/context.hpp"
#include "korvel/shell/plugin.hpp"
#include "korvel/shell/state.hpp"
#include "korvel/shell/window.hpp"

namespace korvel_shell {

// A built application, ready to run its event loop.
class Application : public App {
 public:
  // Creates the configured windows, runs the setup hook and delivers window
  // events, page commands and deep links until the application ends. Returns
  // the exit status. While it runs, SIGTERM, SIGHUP or SIGINT asks every
  // window to close as the user would (the close requests reach the
  // listeners); once one has come, the next one ends the process at once. A
  // signal ignored when the run began stays ignored.
  virtual int run() = 0;
};

struct BuilderParts {
  std::vector<std::unique_ptr<Plugin>> plugins;
  StateRegistry states;
  SetupHook setup;
  std::vector<WindowEventListener> window_listeners;
  CommandHandler command_handler;
  std::vector<std::string> args;
};

class Builder {
 public:
  // The arguments default to the process's own (/proc/self/cmdline).
  Builder();

  Builder& plugin(std::unique_ptr<Plugin> plugin);
  // Registers a managed value; false when a value of that type is already
  // registered (the first one stays).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return parts_.states.manage<T>(std::move(value));
  }
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventListener listener);
  Builder& invoke_handler(CommandHandler handler);
  Builder& args(std::vector<std::string> args);

  // Prepares the plugins in registration order (the single-instance plugin
  // may end the process here, before any toolkit work), starts the toolkit
  // and initialises the plugins. Provided by the platform backend.
  Result<std::unique_ptr<Application>> build(Context context) &&;

  BuilderParts take_parts() && { return std::move(parts_); }

 private:
  BuilderParts parts_;
};

// The process's arguments as texts, read from /proc/self/cmdline.
std::vector<std::string> process_args();

}  // namespace korvel_shell
