// Test support for remote provider requests: a fake name service in front of the real address
// guards, and a transport that sends every remote hop to a loopback server with the request's
// host name pinned to 127.0.0.1 (the handler sees the original host in the Host header).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/helpers/ip_address.h"
#include "core/url/url.h"
#include "infra/http/provider_agent.h"
#include "infra/http/provider_request.h"
#include "testing/http_server.h"

namespace lorvex::http {

inline helpers::IpAddress ip(std::string_view text) {
  return helpers::parse_ip_literal(text).value();
}

// A name service answering from a table; counts its look-ups.
struct FakeDns {
  std::map<std::string, std::vector<std::string>> table;
  std::shared_ptr<std::atomic<int>> lookups = std::make_shared<std::atomic<int>>(0);

  HostResolver resolver() const {
    return [table = table, lookups = lookups](
               const std::string& host,
               std::uint16_t) -> std::expected<std::vector<helpers::IpAddress>, std::string> {
      ++*lookups;
      auto it = table.find(host);
      if (it == table.end()) return std::unexpected(std::string("Name or service not known"));
      std::vector<helpers::IpAddress> out;
      for (const auto& a : it->second) out.push_back(ip(a));
      return out;
    };
  }
};

// A transport whose agents come from the real guards over a fake name service, and whose
// exchanges go to the local server with the request's host name pinned to the loopback address.
struct LoopbackTransport {
  testing::HttpServer& server;
  FakeDns dns;
  std::vector<std::string> urls;  // as the hop logic asked for them
  std::vector<std::vector<std::string>> pins;
  std::mutex mutex;
  std::chrono::milliseconds dns_wait{2000};

  ProviderTransport transport() {
    return ProviderTransport{[this](std::string_view url) {
                               return provider_http_agent(url, {dns.resolver(), dns_wait});
                             },
                             [this](const HttpRequest& request, const StreamCallbacks& callbacks) {
                               auto parsed = url::parse_url(request.url).value();
                               {
                                 std::lock_guard lock(mutex);
                                 urls.push_back(request.url);
                                 pins.push_back(request.resolve);
                               }
                               const std::string port = std::to_string(server.port());
                               HttpRequest local = request;
                               local.url = "http://" + parsed.host + ":" + port + parsed.path +
                                           (parsed.query ? "?" + *parsed.query : "");
                               local.resolve = {parsed.host + ":" + port + ":127.0.0.1"};
                               return send_streaming(local, callbacks);
                             }};
  }
};

}  // namespace lorvex::http
