#include "backend_fetch.hpp"

#include <functional>
#include <string_view>
#include <utility>

namespace korvel_openclaw_runtime::backend_fetch {

namespace {

// The client names the phase of a failure in its text; a failure after the
// reply's headers were complete belongs to the body even when the head never
// reached us (a reply whose first body byte never came).
bool failed_while_reading_body(const http::HttpError& error) {
  return error.kind == http::HttpError::Kind::Body ||
         std::string_view(error.message).starts_with("error reading response body");
}

}  // namespace

Outcome fetch(const http::Request& request, std::stop_token stop, std::optional<std::uint64_t> body_cap) {
  std::optional<Outcome> refused;
  bool head_accepted = false;
  std::string body;
  std::uint64_t received = 0;

  std::function<bool(const http::ResponseHead&)> on_head = [&](const http::ResponseHead& head) {
    if (!head.is_success()) {
      refused = BadStatus{head};
      return false;
    }
    if (body_cap) {
      if (auto announced = head.content_length(); announced && *announced > *body_cap) {
        refused = TooLarge{*announced};
        return false;
      }
    }
    head_accepted = true;
    return true;
  };
  std::function<bool(std::string_view)> on_chunk = [&](std::string_view piece) {
    received += piece.size();
    if (body_cap && received > *body_cap) {
      refused = TooLarge{received};
      return false;
    }
    body.append(piece);
    return true;
  };

  auto head = request.send_streaming(std::move(stop), on_head, on_chunk);
  if (refused) {
    // A stop request that lands after the refusal still leaves the refusal as
    // the reason the body was not taken.
    return std::move(*refused);
  }
  if (!head) {
    if (head_accepted || failed_while_reading_body(head.error())) return BodyFailed{std::move(head.error())};
    return SendFailed{std::move(head.error())};
  }
  return Fetched{std::move(*head), std::move(body)};
}

std::string too_large_text(std::uint64_t cap) {
  return "reply body larger than " + std::to_string(cap) + " bytes";
}

}  // namespace korvel_openclaw_runtime::backend_fetch
