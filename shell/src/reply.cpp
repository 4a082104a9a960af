#include "korvel/shell/command.hpp"

namespace korvel_shell {

std::string command_not_found(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

Reply::Reply(std::string command, Sender sender) : command_(std::move(command)), sender_(std::move(sender)) {}

Reply::~Reply() {
  if (sender_) (*sender_)(std::unexpected("command " + command_ + " ended without a reply"));
}

void Reply::resolve(ReplyValue value) { send(std::move(value)); }

void Reply::reject(std::string message) { send(std::unexpected(std::move(message))); }

bool Reply::answered() const {
  std::lock_guard lock(mutex_);
  return !sender_.has_value();
}

void Reply::send(std::expected<ReplyValue, std::string> outcome) {
  std::optional<Sender> sender;
  {
    std::lock_guard lock(mutex_);
    sender.swap(sender_);
  }
  if (sender) (*sender)(std::move(outcome));
}

}  // namespace korvel_shell
