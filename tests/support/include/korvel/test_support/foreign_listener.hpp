#pragma once

// Another program on a gateway's port: a plain HTTP server on 127.0.0.1 (or
// another local address) that answers every GET with 200 and a page, as any
// local web server would, so a probe of "/_health" reads as healthy whatever
// token it carries. It runs in the test's own process, so it belongs to no
// gateway.
//
// Its socket takes SO_REUSEPORT (the HTTP library's default, and the fake
// gateway's too), so it can share a port with a fake gateway in either order:
// the kernel then hands each connection to one of the two.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace korvel_test_support {

// Where a foreign listener listens: an address in text form, and for an IPv6
// socket whether it takes IPv6 connections only (IPV6_V6ONLY). Such a socket
// listens without answering: no connection to 127.0.0.1 ever reaches it.
struct ListenAddress {
  std::string host = "127.0.0.1";
  bool v6only = false;
};

class ForeignListener {
 public:
  using Address = ListenAddress;

  // Listens on `port` (0: any free port). Throws when it cannot.
  explicit ForeignListener(std::uint16_t port = 0, Address address = {});
  ~ForeignListener();
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Requests answered so far.
  [[nodiscard]] std::size_t answered() const { return answered_; }
  // Closes the listening socket; returns once it is closed.
  void stop();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  int ipv6_only_ = -1;
  std::atomic<std::size_t> answered_{0};
};

}  // namespace korvel_test_support
