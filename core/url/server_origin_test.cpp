/*
 * Runs one table of server addresses through the origin check, the accepted ones with their
 * normalised text and the refused ones with a null pointer. The refused rows mostly break one rule
 * each, such as plain http to another machine, credentials, a path, a query or a fragment.
 */
#include "core/url/server_origin.h"

#include <gtest/gtest.h>

namespace lorvex::url {
namespace {

TEST(ServerOrigin, AcceptsHttpsAndLocalHttpOnly) {
  struct Case {
    const char* input;
    const char* origin;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://Wiki.Example.COM", "https://wiki.example.com"},
      {"https://wiki.example.com/", "https://wiki.example.com"},
      {"https://wiki.example.com:443", "https://wiki.example.com"},
      {"https://wiki.example.com:8443/", "https://wiki.example.com:8443"},
      {"http://LocalHost:8080", "http://localhost:8080"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"http://127.200.3.4", "http://127.200.3.4"},
      {"http://[::1]:7000/", "http://[::1]:7000"},
      {"http://wiki.example.com", nullptr},
      {"http://10.0.0.5", nullptr},
      {"http://[::2]", nullptr},
      {"http://localhost.example.com", nullptr},
      {"ftp://wiki.example.com", nullptr},
      {"https://user:pw@wiki.example.com", nullptr},
      {"https://user@wiki.example.com", nullptr},
      {"https://wiki.example.com/api", nullptr},
      {"https://wiki.example.com/?a=1", nullptr},
      {"https://wiki.example.com/#top", nullptr},
      {"wiki.example.com", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const auto got = validate_server_origin(c.input);
    // Must come first, because a null pointer cannot be compared as text below.
    if (c.origin == nullptr) {
      EXPECT_FALSE(got) << c.input << " -> " << got.value_or("");
    } else {
      // The placeholder matches no expected origin, so an unexpected refusal is reported as a
      // mismatch instead of reading an empty optional.
      EXPECT_EQ(got.value_or("<refused>"), c.origin) << c.input;
    }
  }
}

}  // namespace
}  // namespace lorvex::url
