#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

// What the page's calls hold while they wait, shared by every window of the
// application (the bounds are in limits.hpp). A call takes a place when the
// shell takes it and gives it back once its reply has been handed to the
// page; the reply's text counts from its answer until then.
class CallBudget : public std::enable_shared_from_this<CallBudget> {
 public:
  class Hold;
  struct Usage {
    std::size_t calls = 0;
    std::size_t bytes = 0;
  };

  // Why a call was turned away: what waited when it came.
  struct Refusal {
    Usage waiting;
    std::size_t message_bytes = 0;
    std::size_t max_calls = 0;
    std::size_t max_bytes = 0;
    // The page's error for a call of `command`.
    [[nodiscard]] std::string text(std::string_view command) const;
  };

  CallBudget(std::size_t max_calls, std::size_t max_bytes) : max_calls_(max_calls), max_bytes_(max_bytes) {}
  static std::shared_ptr<CallBudget> with_limits();

  // A place for one more call of `command`, or the refusal's text when the
  // calls in flight or the bytes waiting are at their bound.
  std::expected<Hold, std::string> admit(std::string_view command);
  // A place for a call whose message of `message_bytes` is still to be read;
  // the message's bytes count as waiting until the hold gives them back.
  std::expected<Hold, Refusal> take(std::size_t message_bytes);
  // Bytes on their way to the page that no call of it waits for (an event
  // delivered to it), counted with the replies waiting until the hold goes:
  // past the bound too, since they cannot be turned away, so that the calls
  // after them are refused while they wait.
  Hold carry(std::size_t bytes);
  [[nodiscard]] Usage usage() const;
  [[nodiscard]] std::size_t max_bytes() const { return max_bytes_; }

 private:
  bool add_bytes(std::size_t bytes, bool past_the_limit);
  void remove_bytes(std::size_t bytes);
  void give_back(std::size_t bytes, std::size_t calls);

  const std::size_t max_calls_;
  const std::size_t max_bytes_;
  mutable std::mutex mutex_;
  Usage usage_;
};

// One admitted call's share of its budget: the call, and once it is answered
// the bytes of its reply. Given back when it goes.
class CallBudget::Hold {
 public:
  Hold() = default;
  Hold(Hold&& other) noexcept;
  Hold& operator=(Hold&& other) noexcept;
  ~Hold();

  explicit operator bool() const { return budget_ != nullptr; }
  // Counts a reply of `bytes` as waiting; false, counting nothing, when that
  // would take the waiting bytes past their bound.
  bool wait(std::size_t bytes);
  // Counts `bytes` even past the bound: an error's short text, which the
  // page must get.
  void wait_anyway(std::size_t bytes);
  // Gives back the bytes counted so far and keeps the place: a message that
  // has been read.
  void give_back_bytes();
  // The bound of the waiting bytes.
  [[nodiscard]] std::size_t limit() const { return budget_ ? budget_->max_bytes() : 0; }

 private:
  friend class CallBudget;
  Hold(std::shared_ptr<CallBudget> budget, std::size_t calls) : budget_(std::move(budget)), calls_(calls) {}
  void give_back();

  std::shared_ptr<CallBudget> budget_;
  std::size_t calls_ = 0;  // the place of a call, or none
  std::size_t bytes_ = 0;
};

// A reply on its way to the page: the JSON text of the value, or the error's
// message. The backend hands it over on the event-loop thread; what the call
// held of its budget is given back when the answer goes, handed over or
// dropped.
struct Answer {
  std::expected<std::string, std::string> text;
  CallBudget::Hold hold;
};

// The channel on which one call is answered. It may be answered once, from any
// thread; later answers are ignored. A reply dropped unanswered rejects the
// call, so the page's promise never hangs. The value is written out as JSON
// text where it is answered (often in a task), so the event loop only hands
// that text over.
class Reply {
 public:
  using Sender = std::function<void(Answer)>;

  Reply(std::string command, Sender sender);
  ~Reply();
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void resolve(ReplyValue value);
  void reject(std::string message);
  [[nodiscard]] bool answered() const;
  // Counts this call against its budget until its answer goes.
  void hold(CallBudget::Hold hold);
  // Whether the call holds its place already (taken when its message came).
  [[nodiscard]] bool holds_place() const;

 private:
  void send(std::expected<ReplyValue, std::string> outcome);

  std::string command_;
  mutable std::mutex mutex_;
  std::optional<Sender> sender_;
  CallBudget::Hold hold_;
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
