/*
 * CallBudget counts the calls in flight and the reply bytes waiting to be handed to the page,
 * under one mutex. A Hold is a move-only share of that count: it gives its calls and bytes back
 * when destroyed or assigned over. Reply sends a command's outcome once through its Sender and
 * passes its hold along in the Answer, so the bytes stay counted for as long as the receiver keeps
 * that hold; a Reply destroyed unanswered rejects itself.
 */
#include "korvel/shell/command.hpp"

#include <algorithm>
#include <utility>

#include "korvel/shell/bridge.hpp"
#include "korvel/shell/limits.hpp"

namespace korvel_shell {

std::string command_not_found(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

std::shared_ptr<CallBudget> CallBudget::with_limits() {
  return std::make_shared<CallBudget>(limits::kMaxCallsInFlight, limits::kMaxWaitingReplyBytes);
}

// The reasons are checked in order: calls at their limit first, then bytes already at their limit
// (or a zero-byte request from admit), else the message itself overflows; with a limit of 100, 90
// waiting and a message of 20 gives the last text.
std::string CallBudget::Refusal::text(std::string_view command) const {
  if (waiting.calls >= max_calls) {
    return "command " + std::string(command) + " refused: " + std::to_string(waiting.calls) +
           " calls wait for their replies, the limit of calls in flight is " + std::to_string(max_calls);
  }
  if (message_bytes == 0 || waiting.bytes >= max_bytes) {
    return "command " + std::string(command) + " refused: replies of " + std::to_string(waiting.bytes) +
           " bytes wait to be handed to the page, the limit is " + std::to_string(max_bytes) + " bytes";
  }
  return "command " + std::string(command) + " refused: its message of " + std::to_string(message_bytes) +
         " bytes would take the bytes waiting, " + std::to_string(waiting.bytes) + " now, past the limit of " +
         std::to_string(max_bytes) + " bytes";
}

std::expected<CallBudget::Hold, std::string> CallBudget::admit(std::string_view command) {
  // With zero bytes asked, admit is refused only when the calls or the waiting bytes are already
  // at their limit.
  auto hold = take(0);
  if (!hold) return std::unexpected(hold.error().text(command));
  return std::move(*hold);
}

std::expected<CallBudget::Hold, CallBudget::Refusal> CallBudget::take(std::size_t message_bytes) {
  std::lock_guard lock(mutex_);
  // The subtraction runs only once usage_.bytes >= max_bytes_ is ruled out, so it cannot wrap;
  // with a limit of 100 and 60 in use, 40 bytes pass and 41 are refused.
  if (usage_.calls >= max_calls_ || usage_.bytes >= max_bytes_ || message_bytes > max_bytes_ - usage_.bytes) {
    return std::unexpected(Refusal{usage_, message_bytes, max_calls_, max_bytes_});
  }
  ++usage_.calls;
  usage_.bytes += message_bytes;
  Hold hold(shared_from_this(), 1);
  hold.bytes_ = message_bytes;
  return hold;
}

// A carried hold counts no call, and its bytes are counted even past the limit.
CallBudget::Hold CallBudget::carry(std::size_t bytes) {
  Hold hold(shared_from_this(), 0);
  hold.wait_anyway(bytes);
  return hold;
}

CallBudget::Usage CallBudget::usage() const {
  std::lock_guard lock(mutex_);
  return usage_;
}

bool CallBudget::add_bytes(std::size_t bytes, bool past_the_limit) {
  std::lock_guard lock(mutex_);
  // The min keeps the room at zero instead of wrapping when wait_anyway has already pushed usage
  // past the limit: with a limit of 100 and 120 in use, any positive count is refused.
  if (!past_the_limit && bytes > max_bytes_ - std::min(usage_.bytes, max_bytes_)) return false;
  usage_.bytes += bytes;
  return true;
}

void CallBudget::remove_bytes(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  usage_.bytes -= bytes;
}

void CallBudget::give_back(std::size_t bytes, std::size_t calls) {
  std::lock_guard lock(mutex_);
  usage_.bytes -= bytes;
  usage_.calls -= calls;
}

CallBudget::Hold::Hold(Hold&& other) noexcept
    : budget_(std::move(other.budget_)),
      calls_(std::exchange(other.calls_, 0)),
      bytes_(std::exchange(other.bytes_, 0)) {}

CallBudget::Hold& CallBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // The share this hold already had goes back before the other's is taken over; the self check
    // keeps it from giving back what it keeps.
    give_back();
    budget_ = std::move(other.budget_);
    calls_ = std::exchange(other.calls_, 0);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

CallBudget::Hold::~Hold() { give_back(); }

bool CallBudget::Hold::wait(std::size_t bytes) {
  if (!budget_ || !budget_->add_bytes(bytes, false)) return false;
  // The bytes are counted in the hold too, so its give_back returns exactly what it added.
  bytes_ += bytes;
  return true;
}

void CallBudget::Hold::wait_anyway(std::size_t bytes) {
  if (!budget_) return;
  budget_->add_bytes(bytes, true);
  bytes_ += bytes;
}

// Only the bytes go back; the call stays counted until give_back.
void CallBudget::Hold::give_back_bytes() {
  if (!budget_) return;
  budget_->remove_bytes(bytes_);
  bytes_ = 0;
}

void CallBudget::Hold::give_back() {
  if (!budget_) return;
  budget_->give_back(bytes_, calls_);
  // With the budget reset, a later give_back or destructor does nothing, so nothing is returned
  // twice.
  budget_.reset();
  calls_ = 0;
  bytes_ = 0;
}

Reply::Reply(std::string command, Sender sender) : command_(std::move(command)), sender_(std::move(sender)) {}

Reply::~Reply() {
  if (sender_) send(std::unexpected("command " + command_ + " ended without a reply"));
}

void Reply::resolve(ReplyValue value) { send(std::move(value)); }

void Reply::reject(std::string message) { send(std::unexpected(std::move(message))); }

bool Reply::answered() const {
  std::lock_guard lock(mutex_);
  return !sender_.has_value();
}

bool Reply::holds_place() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(hold_);
}

void Reply::hold(CallBudget::Hold hold) {
  std::lock_guard lock(mutex_);
  hold_ = std::move(hold);
}

void Reply::send(std::expected<ReplyValue, std::string> outcome) {
  std::optional<Sender> sender;
  CallBudget::Hold hold;
  {
    std::lock_guard lock(mutex_);
    // Taking the sender out under the lock lets only the first send go through; later sends and
    // the destructor find it empty. The sender runs after the lock is released.
    sender.swap(sender_);
    hold = std::move(hold_);
  }
  if (!sender) return;
  Answer answer{outcome ? std::expected<std::string, std::string>(bridge::reply_text(std::move(*outcome)))
                        : std::unexpected(std::move(outcome.error())),
                std::move(hold)};
  // A reply that does not fit beside those waiting is not kept: the page
  // gets the error instead, which names the bound.
  if (answer.hold && answer.text && !answer.hold.wait(answer.text->size())) {
    answer.text = std::unexpected("command " + command_ + ": its reply of " + std::to_string(answer.text->size()) +
                                  " bytes would take the replies waiting to be handed to the page past the limit of " +
                                  std::to_string(answer.hold.limit()) + " bytes");
  }
  // An error's text is counted even past the limit, so an error is never turned away, yet its
  // bytes still count as waiting.
  if (!answer.text) answer.hold.wait_anyway(answer.text.error().size());
  (*sender)(std::move(answer));
}

}  // namespace korvel_shell
