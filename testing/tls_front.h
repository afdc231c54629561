// A TLS front for tests of clients that talk to fixed HTTPS hosts.
//
// It makes a fresh certificate authority and a server certificate for the given host names,
// listens on 127.0.0.1, completes the TLS handshake of each connection and relays its bytes to a
// plain loopback server (an `HttpServer`). While it lives, every transfer of the HTTP client to
// https://<one of the hosts>/ connects here instead and trusts only the test authority, so the
// client's real TLS path (certificate and name checks included) is exercised. This routing
// exists only in test programs: it is linked from this library, which release programs never
// link.
//
// Invariants: binds only the loopback address; the destructor stops accepting, ends every relay
// and joins every thread before the routes are removed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lorvex::testing {

class TlsFront {
 public:
  TlsFront(std::vector<std::string> hosts, std::uint16_t backend_port);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::uint16_t port() const { return port_; }
  // PEM file of the test authority.
  const std::string& ca_file() const { return ca_file_; }

  struct State;

 private:
  void accept_loop();
  void relay(int fd);

  std::vector<std::string> hosts_;
  std::uint16_t backend_port_ = 0;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::string dir_;
  std::string ca_file_;
  std::shared_ptr<State> state_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// While it lives, every transfer of the HTTP client to http://<one of the hosts>/ (port 80)
// connects to 127.0.0.1:<port> instead, so clients that only speak to the standard ports can be
// served by a loopback `HttpServer`. Test programs only, like the TLS front.
class PlainHostRoute {
 public:
  PlainHostRoute(std::vector<std::string> hosts, std::uint16_t port);
  ~PlainHostRoute();
  PlainHostRoute(const PlainHostRoute&) = delete;
  PlainHostRoute& operator=(const PlainHostRoute&) = delete;

 private:
  std::vector<std::string> hosts_;
  std::uint16_t port_;
};

}  // namespace lorvex::testing
