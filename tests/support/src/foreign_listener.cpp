#include "korvel/test_support/foreign_listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace korvel_test_support {

ForeignListener::ForeignListener(std::uint16_t port, Address address)
    : server_(std::make_unique<httplib::Server>()) {
  server_->set_socket_options([v6only = address.v6only](int fd) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    int only = v6only ? 1 : 0;
    // Fails on an IPv4 socket, where it means nothing.
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  });
  server_->Get(".*", [this](const httplib::Request&, httplib::Response& res) {
    ++answered_;
    res.set_content("<!doctype html><title>someone else</title>\n", "text/html; charset=utf-8");
  });
  int bound = port == 0 ? server_->bind_to_any_port(address.host)
                        : (server_->bind_to_port(address.host, port) ? port : -1);
  if (bound <= 0) {
    throw std::runtime_error("foreign listener: cannot bind " + address.host + " port " + std::to_string(port));
  }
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
