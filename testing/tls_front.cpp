// The TLS front of the tests: certificates made with OpenSSL at start-up, one relay thread per
// connection, and the routing hook the HTTP client calls for every transfer.
#include "testing/tls_front.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>

namespace lorvex::testing {

// Two halves meet in a process-wide table of routes. Building a front creates an authority and a
// server certificate in memory, opens a listener on a loopback port and adds one route per host;
// `accept_loop` then starts a `relay` thread for each connection, which decrypts client bytes for
// the backend and encrypts the replies. The transfer hook at the end looks up a URL's scheme and
// host in that table and redirects the curl handle. Routes are read and changed under one mutex,
// while `stop_` is the signal that ends the accept and relay loops.
struct TlsFront::State {
  SSL_CTX* ctx = nullptr;
  ~State() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
};

namespace {

// The table entry owns `connect_to`: copies share the pointer and nothing frees it automatically,
// so whoever replaces or erases an entry must free the list first. `port` identifies the object
// that added the route, and an empty `ca_file` marks a plain HTTP route.
struct Route {
  std::uint16_t port = 0;
  std::string ca_file;
  curl_slist* connect_to = nullptr;
};

std::mutex& routes_mutex() {
  static std::mutex m;
  return m;
}
// Hold `routes_mutex()` for as long as the returned map or an entry in it is used.
std::map<std::string, Route>& routes() {
  static std::map<std::string, Route> r;
  return r;
}

// "https://host" or "http://host" of a URL, the key of its route; empty for other URLs.
std::string route_key(std::string_view url) {
  std::string_view scheme;
  if (url.starts_with("https://")) {
    scheme = "https://";
  } else if (url.starts_with("http://")) {
    scheme = "http://";
  } else {
    return {};
  }
  url.remove_prefix(scheme.size());
  const auto end = url.find_first_of(":/?#");
  return std::string(scheme) + std::string(url.substr(0, end));
}

void add_route(const std::string& key, const std::string& connect_to, std::uint16_t port,
               const std::string& ca_file) {
  std::lock_guard lock(routes_mutex());
  Route route{port, ca_file, curl_slist_append(nullptr, connect_to.c_str())};
  auto [it, inserted] = routes().emplace(key, route);
  // `emplace` leaves an existing entry untouched, so a second route for the same key frees the old
  // list and takes its place: the latest one wins.
  if (!inserted) {
    curl_slist_free_all(it->second.connect_to);
    it->second = route;
  }
}

void remove_route(const std::string& key, std::uint16_t port) {
  std::lock_guard lock(routes_mutex());
  auto it = routes().find(key);
  // The port check protects a newer route. If a front on port 5001 was replaced for the same host
  // by one on 5002, ending the first finds 5002 here and leaves the entry alone.
  if (it != routes().end() && it->second.port == port) {
    curl_slist_free_all(it->second.connect_to);
    routes().erase(it);
  }
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TLS set-up failed: ") + what);
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets values such as "hash" and "keyid:always" be computed from the subject's key
  // and the issuer's certificate, so the public key must already be set on `cert`.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  require(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // `X509_add_ext` stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
               long serial) {
  Cert cert(X509_new());
  require(cert != nullptr, "certificate");
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour ago until 24 hours from now (86400 s).
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // Without an issuer the certificate names itself, as the self-signed authority needs.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return cert;
}

}  // namespace

TlsFront::TlsFront(std::vector<std::string> hosts, std::uint16_t backend_port)
    : hosts_(std::move(hosts)), backend_port_(backend_port), state_(std::make_shared<State>()) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key leaf_key(EVP_EC_gen("P-256"));
  require(ca_key && leaf_key, "keys");
  Cert ca = make_cert(ca_key.get(), "Lorvex Test Authority", nullptr, nullptr, 1);
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must come before the server certificate is built, whose authority key identifier is copied
  // from this one.
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the extensions; one added later would
  // invalidate it.
  require(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign authority");

  Cert leaf = make_cert(leaf_key.get(), hosts_.empty() ? "localhost" : hosts_[0].c_str(), ca.get(),
                        ca_key.get(), 2);
  std::string san;
  // Hosts "a" and "b" give "DNS:a,DNS:b". With no hosts the string stays empty and the extension
  // is left out.
  for (const auto& h : hosts_) san += (san.empty() ? "DNS:" : ",DNS:") + h;
  if (!san.empty()) add_extension(leaf.get(), ca.get(), NID_subject_alt_name, san.c_str());
  add_extension(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  require(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0, "sign server");

  char dir_template[] = "/tmp/lorvex-tls-XXXXXX";
  require(mkdtemp(dir_template) != nullptr, "temporary folder");
  dir_ = dir_template;
  ca_file_ = dir_ + "/ca.pem";
  FILE* f = std::fopen(ca_file_.c_str(), "w");
  require(f != nullptr, "authority file");
  PEM_write_X509(f, ca.get());
  std::fclose(f);

  state_->ctx = SSL_CTX_new(TLS_server_method());
  require(state_->ctx != nullptr, "context");
  // The context takes its own references to certificate and key, so the local owners may free
  // theirs when the constructor ends.
  require(SSL_CTX_use_certificate(state_->ctx, leaf.get()) == 1, "server certificate");
  require(SSL_CTX_use_PrivateKey(state_->ctx, leaf_key.get()) == 1, "server key");

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  require(listen_fd_ >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  require(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  require(::listen(listen_fd_, 64) == 0, "listen");
  // The port was left at 0 in `bind`, so the system picked a free one; it has to be read back
  // before the routes can name it.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);

  for (const auto& h : hosts_) {
    add_route("https://" + h, h + ":443:127.0.0.1:" + std::to_string(port_), port_, ca_file_);
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsFront::~TlsFront() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor is joined before the relay threads are collected, so no new one can be added
  // after the swap.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  for (const auto& h : hosts_) remove_route("https://" + h, port_);
  std::remove(ca_file_.c_str());
  ::rmdir(dir_.c_str());
}

void TlsFront::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms limit bounds how long a quiet listener takes to notice `stop_`.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this, fd] { relay(fd); });
  }
}

void TlsFront::relay(int fd) {
  SSL* ssl = SSL_new(state_->ctx);
  SSL_set_fd(ssl, fd);
  const int backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(backend_port_);
  // The handshake runs blocking; a client that never completes it is cut off after 10 s.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (SSL_accept(ssl) == 1 &&
      ::connect(backend, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // After the handshake a read waits at most 100 ms, so a half-received TLS record cannot hold
    // up the check of `stop_`.
    timeval none{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    char buf[16384];
    bool open = true;
    while (open && !stop_) {
      // Bytes OpenSSL has already decrypted are invisible to `poll`, so they are read first
      // instead of waiting for new socket data.
      if (SSL_pending(ssl) == 0) {
        pollfd p[2] = {{fd, POLLIN, 0}, {backend, POLLIN, 0}};
        if (::poll(p, 2, 100) <= 0) continue;
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
          const ssize_t n = ::read(backend, buf, sizeof buf);
          if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) break;
        }
        // With nothing from the client, reading would block and delay further backend data.
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      }
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
        open = ::write(backend, buf, static_cast<std::size_t>(n)) == n;
      } else {
        const int err = SSL_get_error(ssl, n);
        // A read that timed out reports WANT_READ and the loop goes on; a closed connection or
        // another error ends it.
        open = err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
      }
    }
    SSL_shutdown(ssl);
  }
  // `SSL_set_fd` does not hand over the descriptor, so both sockets are closed separately.
  SSL_free(ssl);
  ::close(backend);
  ::close(fd);
}

PlainHostRoute::PlainHostRoute(std::vector<std::string> hosts, std::uint16_t port)
    : hosts_(std::move(hosts)), port_(port) {
  for (const auto& h : hosts_) {
    // The empty authority file tells the transfer hook to leave the certificate settings alone.
    add_route("http://" + h, h + ":80:127.0.0.1:" + std::to_string(port_), port_, {});
  }
}

PlainHostRoute::~PlainHostRoute() {
  for (const auto& h : hosts_) remove_route("http://" + h, port_);
}

}  // namespace lorvex::testing

// Called by the HTTP client for every transfer of a test program: a routed host goes to its TLS
// front and trusts only that front's authority.
extern "C" void lorvex_test_route_transfer(void* curl_easy, const char* url) {
  using namespace lorvex::testing;
  const std::string key = route_key(url);
  if (key.empty()) return;
  std::lock_guard lock(routes_mutex());
  auto it = routes().find(key);
  if (it == routes().end()) return;
  // curl keeps the pointer to this list without copying it, so the route must outlive the
  // transfer. The `ca_file` string below is copied.
  curl_easy_setopt(curl_easy, CURLOPT_CONNECT_TO, it->second.connect_to);
  if (!it->second.ca_file.empty()) {
    curl_easy_setopt(curl_easy, CURLOPT_CAINFO, it->second.ca_file.c_str());
    curl_easy_setopt(curl_easy, CURLOPT_CAPATH, nullptr);
  }
}
