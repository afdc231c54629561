// The compact text length of a JSON value; see json_text_length.h. Every kind but a floating-point
// number is counted from its parts; a float's shortest round-trip text is formatted into a stack
// buffer by the writer's own number serializer, so no text of the whole value is built.
#include "core/helpers/json_text_length.h"

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

namespace lorvex::helpers {
namespace {

std::size_t digits(std::uint64_t n) {
  std::size_t count = 1;
  while (n >= 10) {
    n /= 10;
    ++count;
  }
  return count;
}

std::size_t string_length(const std::string& s) {
  std::size_t n = 2;
  for (unsigned char c : s) {
    switch (c) {
      case '"':
      case '\\':
      case '\b':
      case '\f':
      case '\n':
      case '\r':
      case '\t':
        n += 2;
        break;
      default:
        n += c < 0x20 ? 6 : 1;
    }
  }
  return n;
}

// The writer's text of a finite double: its shortest round-trip digits, with ".0" added when they
// read as an integer.
std::size_t float_length(double value) {
  if (!std::isfinite(value)) return 4;
  std::array<char, 64> buffer{};
  char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return static_cast<std::size_t>(end - buffer.data());
}

}  // namespace

std::size_t json_text_length(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      return 4;
    case T::boolean:
      return value.get<bool>() ? 4 : 5;
    case T::number_unsigned:
      return digits(value.get<std::uint64_t>());
    case T::number_integer: {
      const std::int64_t n = value.get<std::int64_t>();
      const std::uint64_t magnitude =
          n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
      return digits(magnitude) + (n < 0 ? 1 : 0);
    }
    case T::number_float:
      return float_length(value.get<double>());
    case T::string:
      return string_length(value.get_ref<const std::string&>());
    case T::array: {
      std::size_t n = 2;
      for (std::size_t i = 0; i < value.size(); ++i)
        n += (i > 0 ? 1 : 0) + json_text_length(value[i]);
      return n;
    }
    case T::object: {
      std::size_t n = 2;
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        n += (first ? 0 : 1) + string_length(key) + 1 + json_text_length(member);
        first = false;
      }
      return n;
    }
    case T::binary:
      return value.dump().size();
  }
  return 0;
}

}  // namespace lorvex::helpers
