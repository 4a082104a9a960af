#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace korvel_shell {

// Where a command call comes from. Only calls from the application's own
// pages in a top-level frame ever reach the dispatcher; `local` records that
// for the permission check.
struct CallOrigin {
  bool local = true;
  std::string window_label;
  std::string webview_label;
  std::string url;
};

using ReplyValue = nlohmann::ordered_json;

// The channel on which one call is answered. It may be answered once, from any
// thread; later answers are ignored. A reply dropped unanswered rejects the
// call, so the page's promise never hangs.
class Reply {
 public:
  using Sender = std::function<void(std::expected<ReplyValue, std::string>)>;

  Reply(std::string command, Sender sender);
  ~Reply();
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void resolve(ReplyValue value);
  void reject(std::string message);
  [[nodiscard]] bool answered() const;

 private:
  void send(std::expected<ReplyValue, std::string> outcome);

  std::string command_;
  mutable std::mutex mutex_;
  std::optional<Sender> sender_;
};

using ReplyPtr = std::shared_ptr<Reply>;

struct CommandCall {
  std::string name;
  // The arguments as an object ({} when the page gave none), and as the JSON
  // text they arrived in, for decoders that want to see the text.
  nlohmann::json args = nlohmann::json::object();
  std::string args_text = "{}";
  CallOrigin origin;
  ReplyPtr reply;
};

// The application's own commands (names without the "plugin:" prefix).
// Returns false when the name is not one of its own; the shell then answers
// with its not-found error. A handler that keeps the call moves it out.
using CommandHandler = std::function<bool(CommandCall& call)>;

// The shell's answer to a command nobody handles.
std::string command_not_found(std::string_view name);

}  // namespace korvel_shell
