// What a decoded QR text is: a web link, a phone number, an e-mail address, Wi-Fi credentials,
// an Android intent or plain text, with the fields a QR card shows.
//
// Classification never fails: whatever does not qualify for a kind is plain text. A text that
// starts with a kind's scheme but fails that kind's checks is plain text without trying later
// kinds, so a malformed link is never reinterpreted as something else.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lorvex::chat {

// Second-level label of the maker's service domain; links to it and its subdomains are trusted.
inline constexpr std::string_view TRUSTED_DOMAIN_LABEL = "corvane";

struct QrWeb {
  std::string url;
  std::string host;
  bool trusted = false;
};
struct QrTel {
  std::string number;
};
struct QrMail {
  std::string address;
  std::string url;
};
struct QrWifi {
  std::string ssid;
  std::optional<std::string> auth;
  std::optional<std::string> password;
  bool hidden = false;
};
struct QrIntent {
  std::string url;
  std::optional<std::string> package;
  std::optional<std::string> action;
  bool safe = true;
};
struct QrText {
  std::string text;
};

using QrPayload = std::variant<QrWeb, QrTel, QrMail, QrWifi, QrIntent, QrText>;

QrPayload classify_qr_payload(std::string_view text);
// "web", "tel", "mail", "wifi", "intent" or "text".
std::string_view qr_payload_kind(const QrPayload& payload);

}  // namespace lorvex::chat
