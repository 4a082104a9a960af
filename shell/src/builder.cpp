/*
 * Collects the parts an application is built from. Each setter stores into parts_ and returns the
 * builder, so calls chain. setup and invoke_handler replace any earlier value, while plugin and
 * on_window_event append to what is already there.
 */
#include "korvel/shell/builder.hpp"

#include <fstream>
#include <iterator>

namespace korvel_shell {

// Splits the NUL-separated /proc/self/cmdline into arguments. The trailing NUL adds no empty last
// entry ("a\0b\0" gives "a" and "b"), and an unreadable file gives an empty list.
std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

Builder::Builder() { parts_.args = process_args(); }

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  parts_.plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  parts_.setup = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventListener listener) {
  parts_.window_listeners.push_back(std::move(listener));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  parts_.command_handler = std::move(handler);
  return *this;
}

Builder& Builder::args(std::vector<std::string> args) {
  parts_.args = std::move(args);
  return *this;
}

}  // namespace korvel_shell
