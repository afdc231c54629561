// QR payload classification, tried in the order web, phone, mail, Wi-Fi, intent.
#include "core/chat/qr_payload.h"

#include <vector>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "core/url/url.h"

namespace lorvex::chat {
namespace {

// The rest after "<scheme>:" when the text starts with the scheme (ASCII case ignored).
std::optional<std::string_view> scheme_rest(std::string_view t, std::string_view scheme) {
  if (t.size() <= scheme.size() || !helpers::ascii_istarts_with(t, scheme) ||
      t[scheme.size()] != ':')
    return std::nullopt;
  return t.substr(scheme.size() + 1);
}

// Decodes whole characters so that non-ASCII white space is found too. A sequence that does not
// decode counts as U+FFFD, which is neither white space nor a control character.
bool has_space_or_control(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = base::utf8_next(s, pos).value_or(0xFFFD);
    if (c < 0x21 || (c >= 0x7F && c <= 0x9F) || helpers::is_white_space(c)) return true;
  }
  return false;
}

// Takes the whole link, scheme included. A space or control character, a failed parse or a missing
// host gives nullopt, which the caller turns into plain text.
std::optional<QrWeb> classify_web(std::string_view t) {
  if (has_space_or_control(t)) return std::nullopt;
  auto u = url::parse_url(t);
  if (!u || !u->has_host() || u->host.empty()) return std::nullopt;
  QrWeb web;
  web.url = u->serialize();
  if (u->host_kind == url::HostKind::Ipv4 || u->host_kind == url::HostKind::Ipv6) {
    web.host = u->host;
    return web;
  }
  std::string host = helpers::ascii_lower(u->host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  std::vector<std::string_view> labels;
  std::string_view h = host;
  // Splits at each dot and keeps empty labels: "a..corvane.com" gives "a", "", "corvane", "com",
  // and the empty one leaves the flag false.
  for (std::size_t start = 0;;) {
    std::size_t dot = h.find('.', start);
    labels.push_back(h.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  bool no_empty = true;
  for (auto l : labels) no_empty = no_empty && !l.empty();
  web.trusted = labels.size() >= 2 && no_empty && labels[labels.size() - 2] == TRUSTED_DOMAIN_LABEL;
  web.host = std::move(host);
  return web;
}

// Accepts at most 256 characters from the digits and the listed marks, with at least one digit.
// Inner spaces and punctuation stay in the number.
std::optional<QrTel> classify_tel(std::string_view rest) {
  std::string_view number = helpers::trim_white_space(rest);
  if (number.empty() || base::utf8_char_count(number) > 256) return std::nullopt;
  bool digit = false;
  for (char c : number) {
    if (c >= '0' && c <= '9') {
      digit = true;
      continue;
    }
    if (std::string_view(" #()*+,-.;PWpw").find(c) == std::string_view::npos) return std::nullopt;
  }
  if (!digit) return std::nullopt;
  return QrTel{std::string(number)};
}

std::optional<QrMail> classify_mail(std::string_view rest) {
  std::size_t q = rest.find('?');
  std::string_view address = rest.substr(0, q);
  if (address.size() > 256 || has_space_or_control(address)) return std::nullopt;
  std::size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view domain = address.substr(at + 1);
  if (domain.find('.') == std::string_view::npos || domain.starts_with(".") ||
      domain.find('@') != std::string_view::npos || address.ends_with("."))
    return std::nullopt;
  if (q != std::string_view::npos && has_space_or_control(rest.substr(q + 1))) return std::nullopt;
  // Only the scheme is rewritten, to lower case; the query is kept in the link but not in the
  // address.
  return QrMail{std::string(address), "mailto:" + std::string(rest)};
}

// Reads "key:value;" pairs byte by byte. A backslash makes the next byte literal and only the
// first unescaped colon splits, so "P:a\;b:c;" gives key "P" and value "a;b:c".
std::optional<QrWifi> classify_wifi(std::string_view rest) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string key, value;
  bool colon_seen = false, escaped = false;
  for (char c : rest) {
    std::string& current = colon_seen ? value : key;
    if (escaped) {
      current += c;
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == ':' && !colon_seen) {
      colon_seen = true;
    } else if (c == ';') {
      // An empty segment, as between the two semicolons of a closing ";;", adds no pair.
      if (!key.empty() || colon_seen) pairs.emplace_back(std::move(key), std::move(value));
      // Both strings may have been moved from, so they are cleared before they collect the next
      // pair.
      key.clear();
      value.clear();
      colon_seen = false;
    } else {
      current += c;
    }
  }
  // Stores a last pair that has no closing ';'.
  if (!key.empty() || colon_seen) pairs.emplace_back(std::move(key), std::move(value));
  // The first pair with the key wins, whatever the letter's case. The result points into pairs,
  // which must not change while it is in use.
  auto field = [&](char k) -> const std::string* {
    for (const auto& [pk, pv] : pairs)
      if (pk.size() == 1 && helpers::ascii_iequals(pk, std::string_view(&k, 1))) return &pv;
    return nullptr;
  };
  const std::string* ssid = field('S');
  if (!ssid || ssid->empty()) return std::nullopt;
  QrWifi wifi;
  wifi.ssid = *ssid;
  // An empty value is left absent, just like a missing key.
  if (const auto* t = field('T'); t && !t->empty()) wifi.auth = *t;
  if (const auto* p = field('P'); p && !p->empty()) wifi.password = *p;
  if (const auto* h = field('H')) wifi.hidden = helpers::ascii_iequals(*h, "true");
  return wifi;
}

// Walks the ';' segments after the marker. A repeated action or package replaces the earlier
// value, and a key outside the five named here clears the flag. "end" does not stop the walk, so
// segments behind it count as well.
std::optional<QrIntent> classify_intent(std::string_view t) {
  std::size_t marker = t.find("#Intent;");
  if (marker == std::string_view::npos) return std::nullopt;
  QrIntent intent;
  intent.url = std::string(t);
  std::string_view rest = t.substr(marker + 8);
  for (std::size_t start = 0; start <= rest.size();) {
    std::size_t semi = rest.find(';', start);
    std::string_view seg = rest.substr(start, semi == std::string_view::npos ? semi : semi - start);
    // One past the end finishes the loop; rest.size() itself would still satisfy the loop test and
    // repeat forever.
    start = semi == std::string_view::npos ? rest.size() + 1 : semi + 1;
    if (seg.empty()) continue;
    std::size_t eq = seg.find('=');
    std::string_view k = seg.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : seg.substr(eq + 1);
    if (k == "action")
      intent.action = std::string(v);
    else if (k == "package")
      intent.package = std::string(v);
    else if (k != "scheme" && k != "category" && k != "end")
      intent.safe = false;
  }
  return intent;
}

}  // namespace

QrPayload classify_qr_payload(std::string_view text) {
  std::string_view t = helpers::trim_white_space(text);
  // Input of white space alone comes back as it was; other plain text is returned trimmed.
  if (t.empty()) return QrText{std::string(text)};
  QrText plain{std::string(t)};
  if (scheme_rest(t, "http") || scheme_rest(t, "https")) {
    if (auto web = classify_web(t)) return *web;
    return plain;
  }
  if (auto rest = scheme_rest(t, "tel")) {
    if (auto tel = classify_tel(*rest)) return *tel;
    return plain;
  }
  if (auto rest = scheme_rest(t, "mailto")) {
    if (auto mail = classify_mail(*rest)) return *mail;
    return plain;
  }
  if (auto rest = scheme_rest(t, "WIFI")) {
    if (auto wifi = classify_wifi(*rest)) return *wifi;
    return plain;
  }
  if (helpers::ascii_istarts_with(t, "intent://")) {
    if (auto intent = classify_intent(t)) return *intent;
    return plain;
  }
  return plain;
}

std::string_view qr_payload_kind(const QrPayload& payload) {
  // Indexed by the variant's active alternative, so this order must match the type list of
  // QrPayload.
  static constexpr std::string_view kKinds[] = {"web", "tel", "mail", "wifi", "intent", "text"};
  return kKinds[payload.index()];
}

}  // namespace lorvex::chat
