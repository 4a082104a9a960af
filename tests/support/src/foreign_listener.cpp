#include "korvel/test_support/foreign_listener.hpp"

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace korvel_test_support {

ForeignListener::ForeignListener(std::uint16_t port) : server_(std::make_unique<httplib::Server>()) {
  server_->Get(".*", [this](const httplib::Request&, httplib::Response& res) {
    ++answered_;
    res.set_content("<!doctype html><title>someone else</title>\n", "text/html; charset=utf-8");
  });
  int bound = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                        : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) throw std::runtime_error("foreign listener: cannot bind 127.0.0.1:" + std::to_string(port));
  port_ = static_cast<std::uint16_t>(bound);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() that reaches the server before its accept loop has started is
  // lost, and the loop then never ends: return only once it runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ForeignListener::~ForeignListener() { stop(); }

void ForeignListener::stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace korvel_test_support
