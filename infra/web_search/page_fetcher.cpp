// The page fetcher's steps: gate, URL check, proxy choice, the request loop with its redirect
// checks, the content type, the bounded body, decoding and extraction.
#include "infra/web_search/page_fetcher.h"

#include <array>
#include <charconv>

#include "core/helpers/unicode_text.h"
#include "core/url/http_url.h"
#include "infra/web_search/page_text.h"
#include "infra/web_search/search_results.h"
#include "infra/web_search/web_search_client.h"

namespace lorvex::web_search {
namespace {

using Clock = std::chrono::steady_clock;
using Fail = std::unexpected<FetchErrorKind>;

// The two fetch functions each turn a budget into one deadline and pass it to the checks and to
// every hop, so a redirect does not restart the clock. This is the budget for pages; guarded
// fetches bring their own.
constexpr std::chrono::seconds kCallBudget{10};
constexpr std::chrono::seconds kConnectLimit{5};
constexpr std::string_view kAccept =
    "text/html,application/xhtml+xml,text/plain;q=0.9,text/markdown;q=0.8";

// Indexed by the numeric value of FetchErrorKind, so the order here must follow the enum; an
// inserted or moved name shifts the names of other errors.
constexpr std::array<std::string_view, 10> kFetchErrorNames = {
    "disabled",         "invalid_url", "ssrf_blocked", "redirect_blocked", "too_many_redirects",
    "unsupported_type", "timeout",     "network",      "bad_response",     "too_large"};

// Visible ASCII, the space and the tab only.
bool is_visible_ascii(std::string_view s) {
  // Control characters, DEL and every byte of a non-ASCII character fail the test. An empty string
  // passes, so callers that need a value must check its presence separately.
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string_view without_www(std::string_view host) {
  if (host.starts_with("www.")) host.remove_prefix(4);
  return host;
}

// Both URLs have hosts that are equal once a leading "www." is dropped from each.
bool same_site_url(const url::Url& a, const url::Url& b) {
  return a.has_host() && b.has_host() && without_www(a.host) == without_www(b.host);
}

// Negative once the deadline has passed, and cut toward zero: 0.6 ms left gives 0, which
// request_once already treats as a timeout. A caller that waits on the result has to clamp or test
// it first.
std::chrono::milliseconds remaining_until(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

struct Proxy {
  std::optional<std::string> url;  // none: direct
};

}  // namespace

// Returns the pool kept for this proxy text ("" stands for a direct connection), or builds a new
// one when there is none or it has reached kMaxAge. Age counts from when the pool was built, not
// from its last use, so a busy pool is replaced too; fetches still running keep the old one alive
// through their shared_ptr.
std::shared_ptr<http::ConnectionPool> FetchClientCache::pool_for(std::string_view proxy_key,
                                                                 Clock::time_point now) {
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(proxy_key);
    if (it != entries_.end() && now - it->second.built < kMaxAge) return it->second.pool;
  }
  // Built outside the lock; when two fetches race, the later store wins and the earlier pool
  // ends with the fetch that holds it.
  auto pool = std::make_shared<http::ConnectionPool>();
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::string(proxy_key), Entry{pool, now});
  return pool;
}

const std::shared_ptr<FetchClientCache>& public_fetch_clients() {
  // Created on first use and deliberately not deleted, so it stays valid for a fetch that runs
  // while other static objects are being destroyed at exit.
  static const auto* cache =
      new std::shared_ptr<FetchClientCache>(std::make_shared<FetchClientCache>());
  return *cache;
}

PageFetcher::PageFetcher(config::WebSearchConfig config, FetchNetwork network)
    : config_(std::move(config)), network_(std::move(network)) {
  if (network_.clients) return;
  using Rule = bool (*)(const helpers::IpAddress&);
  // target() gives a pointer only when the std::function holds a plain function pointer of exactly
  // this type; a lambda gives null. The process-wide cache is therefore shared only by fetchers
  // that use is_public_address itself. A fetcher with another rule gets its own cache, so
  // connections opened under that rule are not offered to public fetches.
  const Rule* rule = network_.address_allowed.target<Rule>();
  network_.clients = rule != nullptr && *rule == &helpers::is_public_address
                         ? public_fetch_clients()
                         : std::make_shared<FetchClientCache>();
}

std::string_view fetch_error_name(FetchErrorKind kind) {
  // The remainder keeps the index inside the table even for a value outside the enum: 10 wraps to
  // entry 0.
  return kFetchErrorNames[static_cast<std::size_t>(kind) % kFetchErrorNames.size()];
}

bool is_local_host_name(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  // Trailing dots are gone by now, so "Printer.LAN." is compared as "printer.lan" and cannot slip
  // past the suffix test below.
  const std::string lower = helpers::ascii_lower(host);
  if (http::check_provider_host(lower)) return true;
  return lower == "lan" || lower.ends_with(".lan");
}

namespace {

// The checks every URL passes before it is requested, the first one and every redirect target.
std::expected<void, FetchErrorKind> check_fetch_url(const url::Url& u, bool proxied,
                                                    const FetchNetwork& net,
                                                    Clock::time_point deadline) {
  if (u.scheme != "http" && u.scheme != "https") return Fail(FetchErrorKind::invalid_url);
  // Either port goes with either scheme; an explicit port such as 8080 is refused.
  if (u.port && *u.port != 80 && *u.port != 443) return Fail(FetchErrorKind::invalid_url);
  if (!u.username.empty() || !u.password.empty()) return Fail(FetchErrorKind::invalid_url);
  if (!u.has_host() || u.host.empty()) return Fail(FetchErrorKind::invalid_url);
  // An address literal needs no lookup: the address rule decides at once, with or without a proxy.
  if (u.host_kind == url::HostKind::Ipv4 || u.host_kind == url::HostKind::Ipv6) {
    if (!net.address_allowed(u.ip)) return Fail(FetchErrorKind::ssrf_blocked);
    return {};
  }
  // Refused by name alone, before a resolver is asked. For a direct request, the addresses of
  // other names are judged later, in request_once, where they are also pinned.
  if (is_local_host_name(u.host)) return Fail(FetchErrorKind::ssrf_blocked);
  if (proxied) {
    // The proxy will resolve the name; refuse it here when any of its addresses is not public.
    auto pending = http::resolve_public_host(u.host, net.resolver,
                                             [](const helpers::IpAddress&) { return true; });
    // Clamped at zero because the deadline may have passed; the wait then only polls.
    const auto wait = std::max(remaining_until(deadline), std::chrono::milliseconds(0));
    if (pending.wait_for(wait) != std::future_status::ready) {
      return Fail(FetchErrorKind::timeout);
    }
    auto addresses = pending.get();
    // The lookup above accepts every address, so a failure here means the name did not resolve,
    // and the address rule is applied separately in the loop below. That keeps network and
    // ssrf_blocked apart.
    if (!addresses || addresses->empty()) return Fail(FetchErrorKind::network);
    for (const auto& ip : *addresses) {
      if (!net.address_allowed(ip)) return Fail(FetchErrorKind::ssrf_blocked);
    }
  }
  return {};
}

struct Reply {
  http::ResponseHead head;
  // The one extra byte tells a body that exactly fills the limit from one that goes beyond it.
  std::string body;  // at most the limit + 1 bytes
  // Set when the body ran past the limit or when the declared length alone was too large; in the
  // second case the body is empty.
  bool over_limit = false;
};

// How one request is bounded and what it accepts.
struct RequestLimits {
  // The defaults are those of a page fetch. fetch_guarded_body fills this struct by position, so
  // the order of the fields matters.
  std::uint64_t body_limit = kPageBodyLimit;
  std::chrono::milliseconds connect_limit = kConnectLimit;
  std::string_view accept = kAccept;
  bool refuse_declared_over_limit = false;  // a page is read up to the limit and cut instead
};

// One GET without a proxy or through one; the body is read only for a 2xx answer, and a 2xx
// answer that declares a length over the limit is not read at all.
std::expected<Reply, FetchErrorKind> request_once(const url::Url& u, const Proxy& proxy,
                                                  const FetchNetwork& net,
                                                  const std::shared_ptr<http::ConnectionPool>& pool,
                                                  Clock::time_point deadline,
                                                  const RequestLimits& limits = {}) {
  const auto remaining = remaining_until(deadline);
  if (remaining.count() <= 0) return Fail(FetchErrorKind::timeout);
  http::HttpRequest request;
  request.method = "GET";
  request.url = u.serialize();
  request.headers = {{"Accept", std::string(limits.accept)},
                     {"User-Agent", std::string(kWebSearchUserAgent)}};
  request.proxy = proxy.url;
  request.total_timeout = remaining;
  // With 3 s left and a limit of 5 s, connecting gets 3 s.
  request.connect_timeout = std::min<std::chrono::milliseconds>(limits.connect_limit, remaining);
  request.version = http::HttpVersion::http1_1;
  request.pool = pool;

  // Set by the peer filter so that a connection it refused can be reported as ssrf_blocked instead
  // of a plain network error.
  bool peer_refused = false;
  // Through a proxy the socket's peer is the proxy itself, so neither pinning nor the peer filter
  // applies; check_fetch_url has already judged the target's addresses.
  if (!proxy.url) {
    if (u.host_kind == url::HostKind::Domain) {
      auto pending = http::resolve_public_host(u.host, net.resolver, net.address_allowed);
      if (pending.wait_for(remaining) != std::future_status::ready) {
        return Fail(FetchErrorKind::timeout);
      }
      auto addresses = pending.get();
      if (!addresses) {
        return Fail(addresses.error().kind == http::AddressLookupError::Kind::non_public
                        ? FetchErrorKind::ssrf_blocked
                        : FetchErrorKind::network);
      }
      const std::uint16_t port = u.port_or_default().value_or(80);
      // The request connects to the addresses that were just checked. A second lookup by the HTTP
      // client could return different ones.
      request.resolve = {http::address_pin(u.host, port, *addresses)};
    }
    // Checked again on every socket: what was pinned is what is reached.
    request.peer_filter = [&net, &peer_refused](const helpers::IpAddress& ip) {
      const bool ok = net.address_allowed(ip);
      if (!ok) peer_refused = true;
      return ok;
    };
  }

  Reply reply;
  http::StreamCallbacks callbacks;
  callbacks.on_head = [&](const http::ResponseHead& head) {
    // Saved here because a transfer stopped by these callbacks may end as an error, which carries
    // no head to the code below.
    reply.head = head;
    if (head.status < 200 || head.status > 299) return false;
    if (auto length = head.header("Content-Length"); length && limits.refuse_declared_over_limit) {
      std::uint64_t declared = 0;
      const auto text = helpers::trim_white_space(*length);
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), declared);
      // Only a header that is a number from end to end counts; a malformed or overflowing one is
      // ignored, and on_body still enforces the limit. A length equal to the limit is accepted.
      if (ec == std::errc() && end == text.data() + text.size() && declared > limits.body_limit) {
        reply.over_limit = true;
        return false;
      }
    }
    return true;
  };
  callbacks.on_body = [&](std::string_view piece) {
    // Room for one byte past the limit. With a limit of 10 and 8 bytes held, room is 3: a piece of
    // 2 fills the body to 10 and reading goes on, while a piece of 3 or more is cut to 3, making
    // 11 bytes, and stops the transfer.
    const std::size_t room = limits.body_limit + 1 - reply.body.size();
    if (piece.size() >= room) {
      reply.body.append(piece.substr(0, room));
      reply.over_limit = reply.body.size() > limits.body_limit;
      return !reply.over_limit;
    }
    reply.body.append(piece);
    return true;
  };
  auto head = http::send_streaming(request, callbacks);
  if (!head) {
    // Stopping at the limit comes back as an error, yet it is a usable answer: the caller decides
    // whether to cut the body or refuse it. This has to be tested before the general error
    // mapping.
    if (head.error().kind == http::HttpErrorKind::stopped && reply.over_limit) return reply;
    if (peer_refused) return Fail(FetchErrorKind::ssrf_blocked);
    return Fail(is_http_timeout(head.error()) ? FetchErrorKind::timeout : FetchErrorKind::network);
  }
  reply.head = std::move(*head);
  return reply;
}

}  // namespace

std::expected<FetchedPage, FetchErrorKind> PageFetcher::fetch_page(
    std::string_view url_text, const RedirectAllow& allow) const {
  if (!config_.enabled) return Fail(FetchErrorKind::disabled);
  auto current = url::parse_url(helpers::trim_white_space(url_text));
  if (!current) return Fail(FetchErrorKind::invalid_url);

  Proxy proxy;
  std::optional<std::string> imposed =
      network_.current_proxy ? network_.current_proxy() : http::effective_proxy();
  // An imposed proxy wins over the configured one even when it is blank: blank text means a direct
  // connection, and the configured proxy is not consulted.
  if (imposed) {
    proxy.url = std::string(helpers::trim_white_space(*imposed));
  } else if (config_.serper_proxy) {
    proxy.url = std::string(helpers::trim_white_space(*config_.serper_proxy));
  }
  if (proxy.url && proxy.url->empty()) proxy.url.reset();
  // An unusable proxy fails the fetch; it does not fall back to a direct connection.
  if (proxy.url && !parse_proxy_url(*proxy.url)) return Fail(FetchErrorKind::network);

  const auto deadline = Clock::now() + kCallBudget;
  if (auto ok = check_fetch_url(*current, proxy.url.has_value(), network_, deadline); !ok) {
    return Fail(ok.error());
  }

  // Taken once and used for every hop, so redirects can reuse open connections.
  const auto pool = network_.clients->pool_for(proxy.url.value_or(""), Clock::now());
  Reply reply;
  for (int hop = 0;; ++hop) {
    auto answer = request_once(*current, proxy, network_, pool, deadline);
    if (!answer) return Fail(answer.error());
    reply = std::move(*answer);
    const int status = reply.head.status;
    if (status >= 300 && status <= 399) {
      // hop counts the redirects already followed, so kMaxRedirects of them are followed and the
      // next one fails.
      if (hop == kMaxRedirects) return Fail(FetchErrorKind::too_many_redirects);
      auto location = reply.head.header("Location");
      if (!location || !is_visible_ascii(*location)) return Fail(FetchErrorKind::bad_response);
      // Relative targets resolve against the current hop, not the first URL: "b" received at
      // "/docs/a" leads to "/docs/b".
      auto target = url::resolve_url_reference(*current, *location);
      if (!target) return Fail(FetchErrorKind::bad_response);
      if (auto ok = check_fetch_url(*target, proxy.url.has_value(), network_, deadline); !ok) {
        return Fail(ok.error());
      }
      // Compared with the previous hop, not with the URL first asked for. The callback is asked
      // only about targets that passed check_fetch_url, so it can permit another site but cannot
      // lift those guards; without a callback, leaving the site is refused.
      if (!same_site_url(*current, *target) && !(allow && allow(target->serialize()))) {
        return Fail(FetchErrorKind::redirect_blocked);
      }
      current = std::move(target);
      continue;
    }
    if (status < 200 || status > 299) return Fail(FetchErrorKind::bad_response);
    break;
  }

  std::string type_header = reply.head.header("Content-Type").value_or("");
  // An unreadable header is handled as if it were absent.
  if (!is_visible_ascii(type_header)) type_header.clear();
  const ContentType type = parse_content_type(type_header);
  const auto kind = page_kind_of_media_type(type.media_type);
  if (!kind) return Fail(FetchErrorKind::unsupported_type);
  std::optional<std::string> encoding;
  if (type.charset) encoding = encoding_for_label(*type.charset);

  const bool over_limit = reply.body.size() > kPageBodyLimit;
  // Drops the extra byte that only served to detect an oversized page; such a page is cut and
  // marked truncated, not refused.
  const std::string_view body = std::string_view(reply.body).substr(0, kPageBodyLimit);
  const std::string decoded = decode_page_body(body, encoding, *kind);

  FetchedPage page;
  page.url = current->serialize();
  std::string title;
  std::string text;
  if (*kind == PageKind::plain) {
    text = decoded;
  } else {
    // The final URL after redirects is passed along with the text, not the one the caller gave.
    ExtractedPage extracted = extract_html_page(decoded, page.url);
    title = std::move(extracted.title);
    text = std::move(extracted.text);
    page.links = std::move(extracted.links);
  }
  bool cut = false;
  page.text = cut_page_text(text, kPageTextLimit, cut);
  page.title = collapse_and_cut_text(title, 200);
  // Plain text never sets a title, so it is always listed under its URL.
  if (page.title.empty()) page.title = page.url;
  page.site = site_name_of_url(page.url).value_or("");
  page.truncated = over_limit || cut;
  return page;
}

// Shares the guards and the request step with fetch_page but returns the raw body. It has no
// enabled switch or configured proxy, follows redirects to other sites when they pass the guards,
// and treats an oversized body as an error.
std::expected<GuardedBody, FetchErrorKind> fetch_guarded_body(std::string_view url_text,
                                                              const GuardedFetchOptions& options,
                                                              const FetchNetwork& network) {
  auto current = url::parse_url(helpers::trim_white_space(url_text));
  if (!current) return Fail(FetchErrorKind::invalid_url);
  Proxy proxy;
  std::optional<std::string> imposed =
      network.current_proxy ? network.current_proxy() : http::effective_proxy();
  if (imposed) proxy.url = std::string(helpers::trim_white_space(*imposed));
  if (proxy.url && proxy.url->empty()) proxy.url.reset();
  if (proxy.url && !parse_proxy_url(*proxy.url)) return Fail(FetchErrorKind::network);

  const auto deadline = Clock::now() + options.budget;
  if (auto ok = check_fetch_url(*current, proxy.url.has_value(), network, deadline); !ok) {
    return Fail(ok.error());
  }
  const RequestLimits limits{options.body_limit, options.connect_limit, options.accept, true};
  Reply reply;
  for (int hop = 0;; ++hop) {
    // No pool is passed, so these requests stay out of the client cache used for pages.
    auto answer = request_once(*current, proxy, network, nullptr, deadline, limits);
    if (!answer) return Fail(answer.error());
    reply = std::move(*answer);
    const int status = reply.head.status;
    if (status >= 300 && status <= 399) {
      // With max_redirects at 0 the first redirect already fails.
      if (hop == options.max_redirects) return Fail(FetchErrorKind::too_many_redirects);
      auto location = reply.head.header("Location");
      if (!location || !is_visible_ascii(*location)) return Fail(FetchErrorKind::bad_response);
      auto target = url::resolve_url_reference(*current, *location);
      if (!target) return Fail(FetchErrorKind::bad_response);
      // Every hop passes the same guards as the first request (and is pinned when sent).
      if (auto ok = check_fetch_url(*target, proxy.url.has_value(), network, deadline); !ok) {
        // Whatever the check objected to is reported as redirect_blocked, whereas fetch_page
        // passes on the check's own reason.
        return Fail(FetchErrorKind::redirect_blocked);
      }
      current = std::move(target);
      continue;
    }
    if (status < 200 || status > 299) return Fail(FetchErrorKind::bad_response);
    break;
  }
  // Covers both a declared length over the limit and a body that ran past it, so the body returned
  // below is complete and within the limit.
  if (reply.over_limit) return Fail(FetchErrorKind::too_large);
  GuardedBody out;
  out.url = current->serialize();
  out.path = current->path;
  std::string type = reply.head.header("Content-Type").value_or("");
  // A header with other characters becomes empty instead of failing the fetch; judging the type is
  // left to the caller.
  out.content_type = is_visible_ascii(type) ? std::move(type) : std::string();
  out.body = std::move(reply.body);
  return out;
}

}  // namespace lorvex::web_search
