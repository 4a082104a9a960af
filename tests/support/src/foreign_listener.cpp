/*
 * Provides a test listener on a given port, or any free port when the port is 0, built in one of
 * two ways. When the address asks for IPv6-only, it makes a bare listening socket that never
 * accepts. Otherwise an HTTP server runs on its own thread, answers every GET path with a fixed
 * page and counts those answers. The constructor returns only once the server's accept loop is
 * running. stop() closes the bare socket, stops the server and joins the thread, and may run more
 * than once, since the destructor calls it as well.
 */
#include "korvel/test_support/foreign_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

namespace korvel_test_support {

namespace {

// A socket on :: that takes IPv6 connections only; the HTTP library clears
// IPV6_V6ONLY on every socket it makes.
int listen_ipv6_only(const std::string& host, std::uint16_t port, std::uint16_t& bound) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  // A host that does not parse as IPv6 fails here, before any socket is opened.
  if (::inet_pton(AF_INET6, host.c_str(), &address.sin6_addr) != 1) return -1;
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // SO_REUSEPORT lets this socket bind a port that another socket holding the same option already
  // uses.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  // When port was 0, getsockname reports the port the kernel picked, and that port is what callers
  // see.
  bound = ntohs(address.sin6_port);
  return fd;
}

}  // namespace

ForeignListener::ForeignListener(std::uint16_t port, Address address) {
  if (address.v6only) {
    // The bound port goes straight into port_ through the reference; no server or thread is made,
    // so stop() only has this descriptor to close.
    ipv6_only_ = listen_ipv6_only(address.host, port, port_);
    if (ipv6_only_ < 0) {
      throw std::runtime_error("foreign listener: cannot bind " + address.host + " port " + std::to_string(port));
    }
    return;
  }
  server_ = std::make_unique<httplib::Server>();
  // answered_ is changed on the server's worker threads, not on the thread that built the
  // listener.
  server_->Get(".*", [this](const httplib::Request&, httplib::Response& res) {
    ++answered_;
    res.set_content("<!doctype html><title>someone else</title>\n", "text/html; charset=utf-8");
  });
  // bind_to_any_port returns the chosen port or a negative value, while bind_to_port returns only
  // a bool, mapped here to the port or -1. For example, 8080 that binds gives 8080, and a refused
  // 8080 gives -1.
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
  // Setting -1 through std::exchange keeps a later stop(), such as the destructor's, from closing
  // the descriptor again.
  if (ipv6_only_ >= 0) ::close(std::exchange(ipv6_only_, -1));
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace korvel_test_support
