// Percent-encoding of UTF-8 bytes: the unreserved form of signed requests and object keys
// (letters, digits and "-._~" stay, optionally '/'), and the form encoding of
// application/x-www-form-urlencoded (letters, digits and "*-._" stay, a space is '+').
// Hex digits are upper case.
#pragma once

#include <string>
#include <string_view>

namespace lorvex::base {

std::string percent_encode_unreserved(std::string_view bytes, bool keep_slash = false);

std::string form_url_encode(std::string_view bytes);
// '+' to a space, then %XX (either case) to its byte; a '%' without two hex digits stays.
std::string form_url_decode(std::string_view text);

}  // namespace lorvex::base
