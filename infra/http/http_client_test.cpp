/*
 * Drives send and send_streaming against test servers whose handlers script every answer,
 * including slow, broken and oversized ones, then compares what the caller got with what the
 * server recorded. Tests build a request with get, change the fields under test and look at the
 * response or at the error's kind and head_received flag. The servers' request and connection
 * counts are the evidence that something was not sent, or that a connection was reused. Those
 * counts add up over a test, so its requests must keep their order.
 */
#include "infra/http/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/http_server.h"
#include "testing/scoped_env.h"

namespace lorvex::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpResponseWriter;
using testing::HttpServer;
using testing::RecordedRequest;

// Both limits lie well above the pauses scripted by the handlers, the longest being 5 seconds
// within one answer's wait. A timeout therefore comes from a limit that the test itself has
// tightened.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  r.connect_timeout = 5s;
  r.total_timeout = 20s;
  return r;
}

// A body of `pieces` chunks of `piece` bytes each, with a pause before every chunk after the
// first.
testing::HttpHandler chunked_body(int pieces, std::string piece, std::chrono::milliseconds gap) {
  // The handler copies its captures because the server runs it after chunked_body has returned and
  // its parameters are gone.
  return [=](const RecordedRequest&, HttpResponseWriter& w) {
    // The head names no body length, so a reader learns the size only by receiving the pieces.
    // CollectedBodyLimit depends on this.
    w.send_head(200, {}, std::nullopt, true);
    for (int i = 0; i < pieces; ++i) {
      // A false from pause or write ends the handler at once: the remaining pieces and their
      // pauses are skipped and finish is not called.
      if (i > 0 && !w.pause(gap)) return;
      if (!w.write(piece)) return;
    }
    w.finish();
  };
}

TEST(HttpClient, RequestReachesServerWithMethodHeadersAndBody) {
  HttpServer server([](const RecordedRequest& r, HttpResponseWriter& w) {
    // The answer echoes method, target and body, so one comparison shows that all three arrived.
    // The PUT case must read "PUT /v1/embeddings?q=1 x"; a case without a body ends in the blank
    // after the target.
    w.reply(201, r.method + " " + r.target + " " + r.body,
            {{"Retry-After", "7"}, {"X-Multi", "a"}, {"X-Multi", "b"}});
  });
  struct Case {
    std::string method;
    std::optional<std::string> body;
  };
  for (const Case& c : {Case{"POST", std::string(R"({"a":1})")}, Case{"PUT", std::string("x")},
                        Case{"DELETE", std::nullopt}, Case{"POST", std::nullopt}}) {
    HttpRequest r = get(server.url("/v1/embeddings?q=1"));
    r.method = c.method;
    r.body = c.body;
    r.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}};
    auto response = send(r, 1024);
    ASSERT_TRUE(response) << c.method << ": " << response.error().message;
    EXPECT_EQ(response->head.status, 201);
    EXPECT_EQ(response->body, c.method + " /v1/embeddings?q=1 " + c.body.value_or(""));
    // Header lookup ignores letter case, and of the two X-Multi values the first is returned.
    EXPECT_EQ(response->head.header("retry-after"), "7");
    EXPECT_EQ(response->head.header("X-MULTI"), "a");
    const RecordedRequest last = server.requests().back();
    EXPECT_EQ(last.header("Authorization"), "Bearer k");
    EXPECT_EQ(last.header("Content-Type"), "application/json");
    // The caller set neither of these headers, so the client must not add them by itself.
    EXPECT_FALSE(last.header("Expect"));
    EXPECT_FALSE(last.header("User-Agent"));
  }
  // Four cases, one request each; a hidden retry would raise the count.
  EXPECT_EQ(server.request_count(), 4u);
}

TEST(HttpClient, RedirectsAreReturnedNotFollowed) {
  HttpServer server(HttpServer::fixed(302, "moved", {{"Location", "/elsewhere"}}));
  auto response = send(get(server.url("/start")), 1024);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->head.status, 302);
  EXPECT_EQ(response->head.header("Location"), "/elsewhere");
  EXPECT_EQ(response->body, "moved");
  // The server would answer "/elsewhere" as well, so a followed redirect would show up here as a
  // second request.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClient, StreamedBodyArrivesInPiecesAndWhole) {
  HttpServer server(chunked_body(5, std::string(1000, 'z'), 20ms));
  std::string collected;
  int pieces = 0;
  StreamCallbacks cb;
  int seen_status = 0;
  cb.on_head = [&](const ResponseHead& h) {
    seen_status = h.status;
    return true;
  };
  cb.on_body = [&](std::string_view p) {
    ++pieces;
    collected.append(p);
    return true;
  };
  auto head = send_streaming(get(server.url()), cb);
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(seen_status, 200);
  EXPECT_EQ(collected, std::string(5000, 'z'));
  // The callback's pieces need not match the server's five writes, so only the joined text is
  // compared exactly. Two or more calls are enough to show that the body was not held back until
  // its end.
  EXPECT_GE(pieces, 2);
}

TEST(HttpClient, SkippingTheBodyEndsSuccessfully) {
  HttpServer server(chunked_body(50, std::string(1000, 'q'), 20ms));
  bool body_called = false;
  StreamCallbacks cb;
  // A false from on_head declines the body and still counts as success, whereas a false from
  // on_body ends the call with HttpErrorKind::stopped.
  cb.on_head = [](const ResponseHead&) { return false; };
  cb.on_body = [&](std::string_view) {
    body_called = true;
    return true;
  };
  auto head = send_streaming(get(server.url()), cb);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_FALSE(body_called);
}

TEST(HttpClient, FailuresNameTheirPhase) {
  // A limit of 0ms in a case is expected not to fire. The flag head_received separates failures
  // before the response began from those in the middle of its body.
  struct Case {
    const char* name;
    testing::HttpHandler handler;
    std::chrono::milliseconds head_timeout;
    std::chrono::milliseconds idle_timeout;
    HttpErrorKind kind;
    bool head_received;
  };
  const std::vector<Case> cases = {
      {"closed mid-body",
       [](const RecordedRequest&, HttpResponseWriter& w) {
         // The head announces 100 bytes and 40 follow, so the close leaves 60 missing. Without a
         // length, a closed connection could pass for the normal end of a body.
         w.send_head(200, {}, 100);
         w.write(std::string(40, 'a'));
         w.close_connection();
       },
       0ms, 0ms, HttpErrorKind::transfer_failed, true},
      {"closed before the head",
       [](const RecordedRequest&, HttpResponseWriter& w) { w.close_connection(); }, 0ms, 0ms,
       HttpErrorKind::transfer_failed, false},
      {"malformed head",
       [](const RecordedRequest&, HttpResponseWriter& w) {
         // These bytes do not start with a status line, so head_received stays false although the
         // server did answer.
         w.write_raw("this is not HTTP\r\n\r\n");
         w.close_connection();
       },
       0ms, 0ms, HttpErrorKind::transfer_failed, false},
      {"slow head",
       [](const RecordedRequest&, HttpResponseWriter& w) {
         // Five seconds is far beyond the 200 ms head limit but within the 20 seconds of get, so
         // the error must be head_timeout and not timed_out.
         w.pause(5s);
         w.reply(200, "late");
       },
       200ms, 0ms, HttpErrorKind::head_timeout, false},
      {"stalled body",
       [](const RecordedRequest&, HttpResponseWriter& w) {
         // The head and ten bytes arrive in time and then nothing more, so it is the silence
         // inside the body that must trigger the idle limit.
         w.send_head(200, {}, 100);
         w.write(std::string(10, 'a'));
         w.pause(5s);
       },
       0ms, 200ms, HttpErrorKind::idle_timeout, true},
  };
  for (const Case& c : cases) {
    // Each case has its own server, so one case's closed or stalled connection cannot affect the
    // next.
    HttpServer server(c.handler);
    HttpRequest r = get(server.url());
    r.head_timeout = c.head_timeout;
    r.idle_timeout = c.idle_timeout;
    // The limit of 1 MiB is far above every scripted body, so body_too_large cannot hide the
    // expected error.
    auto response = send(r, 1 << 20);
    ASSERT_FALSE(response) << c.name;
    EXPECT_EQ(response.error().kind, c.kind) << c.name << ": " << response.error().message;
    EXPECT_EQ(response.error().head_received, c.head_received) << c.name;
  }
}

TEST(HttpClient, TotalDeadlineEndsASlowExchange) {
  // One byte arrives every 100 ms, for about 9.9 seconds in all. The exchange is still making
  // progress when the 300 ms limit ends it.
  HttpServer server(chunked_body(100, "x", 100ms));
  HttpRequest r = get(server.url());
  r.total_timeout = 300ms;
  auto response = send(r, 1 << 20);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::timed_out);
}

TEST(HttpClient, CancelFlagStopsTheTransferMidBody) {
  HttpServer server(chunked_body(100, std::string(100, 'c'), 50ms));
  std::atomic<bool> cancel{false};
  HttpRequest r = get(server.url());
  // The request holds only the flag's address, so the flag must live until the send has returned.
  r.cancel = &cancel;
  std::size_t received = 0;
  StreamCallbacks cb;
  cb.on_body = [&](std::string_view p) {
    received += p.size();
    cancel = true;  // as another thread would, after the first piece
    return true;
  };
  auto head = send_streaming(r, cb);
  ASSERT_FALSE(head);
  // The callback keeps returning true, so the end can only come from the flag; that is why the
  // kind is cancelled and not stopped.
  EXPECT_EQ(head.error().kind, HttpErrorKind::cancelled);
  EXPECT_TRUE(head.error().head_received);
  // The whole body is 100 pieces of 100 bytes, so anything below 10000 shows that the transfer
  // ended early.
  EXPECT_LT(received, 10000u);

  // A flag set before the start sends nothing.
  auto before = send(r, 10);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().kind, HttpErrorKind::cancelled);
  // The flag is still set from the first transfer, and the count stays at that one request.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClient, BodyCallbackMayStop) {
  HttpServer server(chunked_body(20, std::string(100, 's'), 10ms));
  StreamCallbacks cb;
  // Refusing a piece is reported as its own kind, so a caller can tell its own decision from a
  // cancel or a broken transfer.
  cb.on_body = [](std::string_view) { return false; };
  auto head = send_streaming(get(server.url()), cb);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, HttpErrorKind::stopped);
}

TEST(HttpClient, CollectedBodyLimit) {
  // One byte above the limit is enough, and the caller gets an error instead of a shortened body.
  HttpServer announced(HttpServer::fixed(200, std::string(101, 'a')));
  auto refused = send(get(announced.url()), 100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::body_too_large);

  // Four pieces of 25 bytes make exactly 100: the limit itself is still allowed.
  HttpServer exact(chunked_body(4, std::string(25, 'b'), 0ms));
  auto fits = send(get(exact.url()), 100);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->body.size(), 100u);

  // Five pieces make 125 bytes and the head names no length, so the excess can only be noticed
  // while collecting.
  HttpServer over(chunked_body(5, std::string(25, 'b'), 0ms));
  auto too_long = send(get(over.url()), 100);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, HttpErrorKind::body_too_large);
}

TEST(HttpClient, ProxyPinsAndEnvironment) {
  HttpServer server(
      [](const RecordedRequest& r, HttpResponseWriter& w) { w.reply(200, r.target); });

  // Through a proxy the absolute URL goes to the proxy; the name is never resolved here.
  HttpRequest proxied = get("http://models.example.invalid/pack/manifest.json");
  // The test server plays the proxy. A plain HTTP proxy is sent the absolute URL as the request
  // target, which the handler echoes; names under .invalid are reserved and do not resolve.
  proxied.proxy = server.url("");
  auto via_proxy = send(proxied, 1024);
  ASSERT_TRUE(via_proxy) << via_proxy.error().message;
  EXPECT_EQ(via_proxy->body, "http://models.example.invalid/pack/manifest.json");

  // A pinned name goes to the pinned address without a lookup.
  const std::string port = std::to_string(server.port());
  HttpRequest pinned = get("http://pinned.example.invalid:" + port + "/x");
  // A pin reads host:port:address, and its port must equal the URL's port for the pin to apply.
  pinned.resolve = {"pinned.example.invalid:" + port + ":127.0.0.1"};
  auto via_pin = send(pinned, 1024);
  ASSERT_TRUE(via_pin) << via_pin.error().message;
  EXPECT_EQ(via_pin->body, "/x");

  // Proxy variables of the environment are ignored.
  auto direct = [&] {
    // The lambda ends the lifetime of these variables right after the send. A client that obeyed
    // them would go to port 9 instead of this server, and "/direct" would not come back.
    const lorvex::testing::ScopedEnvs proxies{{"http_proxy", "http://127.0.0.1:9"},
                                              {"ALL_PROXY", "http://127.0.0.1:9"}};
    return send(get(server.url("/direct")), 1024);
  }();
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ(direct->body, "/direct");
}

TEST(HttpClient, RefusedBeforeSending) {
  // The kind is invalid_request and not connect_failed, which shows that the scheme was rejected
  // before any connection attempt.
  auto ftp = send(get("ftp://127.0.0.1/file"), 10);
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().kind, HttpErrorKind::invalid_request);

  HttpRequest bad_header = get("http://127.0.0.1:9/");
  // A line break inside the value would start a second header line on the wire, so the request
  // must be refused as a whole.
  bad_header.headers = {{"X-Injected", "a\r\nHost: evil"}};
  auto injected = send(bad_header, 10);
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().kind, HttpErrorKind::invalid_request);

  std::uint16_t closed_port = 0;
  {
    // The server lives only inside this block and lends its port number; afterwards it no longer
    // listens there and the connect is refused.
    HttpServer gone(HttpServer::fixed(200, ""));
    closed_port = gone.port();
  }
  auto refused = send(get("http://127.0.0.1:" + std::to_string(closed_port) + "/"), 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::connect_failed);
}

TEST(PeerFilter, EveryConnectionIsCheckedAgainstTheFilter) {
  HttpServer server(HttpServer::fixed(200, "reached"));
  struct Case {
    const char* name;
    std::function<bool(const helpers::IpAddress&)> filter;
    std::vector<std::string> pins;
    std::string host;  // the URL's host
    bool reaches;
  };
  const auto loopback_only = [](const helpers::IpAddress& ip) {
    return helpers::address_scope(ip) == helpers::AddressScope::loopback;
  };
  const auto public_only = [](const helpers::IpAddress& ip) {
    return helpers::is_public_address(ip);
  };
  const std::string port = std::to_string(server.port());
  const Case cases[] = {
      {"no filter", nullptr, {}, "127.0.0.1", true},
      {"filter admits", loopback_only, {}, "127.0.0.1", true},
      {"filter refuses the literal", public_only, {}, "127.0.0.1", false},
      // A name pinned to loopback after a check elsewhere is still refused at connect.
      {"filter refuses the pinned name",
       public_only,
       {"pinned.test:" + port + ":127.0.0.1"},
       "pinned.test",
       false},
      {"filter admits the pinned name",
       loopback_only,
       {"pinned.test:" + port + ":127.0.0.1"},
       "pinned.test",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one server, so each compares with the count taken just before it.
    const std::size_t before = server.request_count();
    HttpRequest r = get("http://" + c.host + ":" + port + "/");
    r.peer_filter = c.filter;
    r.resolve = c.pins;
    auto out = send(r, 1024);
    if (c.reaches) {
      ASSERT_TRUE(out) << out.error().message;
      EXPECT_EQ(out->body, "reached");
      EXPECT_EQ(server.request_count(), before + 1);
    } else {
      ASSERT_FALSE(out);
      // A filter's refusal has the same kind as a refused port; the unchanged request count shows
      // that nothing was sent.
      EXPECT_EQ(out.error().kind, HttpErrorKind::connect_failed);
      EXPECT_EQ(server.request_count(), before);
    }
  }
}

TEST(ConnectionPool, RequestsOfAPoolReuseTheirConnectionsAndOthersDoNot) {
  HttpServer server(
      [](const RecordedRequest& r, HttpResponseWriter& w) { w.reply(200, r.target); });
  const std::string port = std::to_string(server.port());
  auto pool = std::make_shared<ConnectionPool>();
  ASSERT_NE(pool->share_handle(), nullptr);
  // The pin leads any invented host name to the test server without a lookup, so the host part
  // alone can be varied.
  auto pooled = [&](std::string host, std::string path) {
    HttpRequest r = get("http://" + host + ":" + port + path);
    r.resolve = {host + ":" + port + ":127.0.0.1"};
    r.pool = pool;
    return send(r, 1024);
  };

  // One after another through the pool: one connection.
  for (int i = 0; i < 5; ++i) {
    auto out = pooled("a.test", "/seq" + std::to_string(i));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->body, "/seq" + std::to_string(i));
  }
  EXPECT_EQ(server.connection_count(), 1u);

  // Another host name pinned to the same address never takes up that connection.
  ASSERT_TRUE(pooled("b.test", "/other"));
  EXPECT_EQ(server.connection_count(), 2u);

  // Without the pool every request connects anew.
  for (int i = 0; i < 2; ++i) {
    // Host and pin equal those of the pooled requests; only the pool is absent. The two
    // connections already open plus one for each request here make four.
    HttpRequest r = get("http://a.test:" + port + "/alone");
    r.resolve = {"a.test:" + port + ":127.0.0.1"};
    ASSERT_TRUE(send(r, 1024));
  }
  EXPECT_EQ(server.connection_count(), 4u);

  // Several threads at once: every answer is its own, and no more connections than threads.
  const std::size_t before = server.connection_count();
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop goes on changing it; the rest may be referenced
    // since the join comes before it leaves scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each path occurs once, so an answer handed to the wrong request would not match. Matches
        // are counted in an atomic and judged after the join: 4 times 10 is 40.
        const std::string path = "/t" + std::to_string(t) + "-" + std::to_string(i);
        auto out = pooled("a.test", path);
        if (out && out->body == path) ++right;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(right.load(), kThreads * kEach);
  // A thread has at most one request under way, so four new connections suffice; an idle one for
  // a.test may lower the number.
  EXPECT_LE(server.connection_count() - before, static_cast<std::size_t>(kThreads));
}

TEST(ConnectionPool, ANewConnectionOfAPoolIsStillCheckedAtConnect) {
  HttpServer server(HttpServer::fixed(200, "reached"));
  const std::string port = std::to_string(server.port());
  auto pool = std::make_shared<ConnectionPool>();
  HttpRequest r = get("http://pinned.test:" + port + "/");
  r.resolve = {"pinned.test:" + port + ":127.0.0.1"};
  r.pool = pool;
  // The pool is new and holds no connection, so this request has to open one, and neither the pool
  // nor the pin exempts it from the filter.
  r.peer_filter = [](const helpers::IpAddress& ip) { return helpers::is_public_address(ip); };
  auto out = send(r, 1024);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, HttpErrorKind::connect_failed);
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace lorvex::http
