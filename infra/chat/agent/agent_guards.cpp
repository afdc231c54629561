// The run's loop guards; see agent_guards.h.
#include "infra/chat/agent/agent_guards.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "core/helpers/unicode_text.h"

namespace lorvex::chat_agent {
namespace {

using nlohmann::json;

// FNV-1a over the canonical bytes; the hash never leaves the run.
class Hasher {
 public:
  void bytes(std::string_view s) {
    for (unsigned char c : s) byte(c);
  }
  void byte(unsigned char c) {
    h_ ^= c;
    h_ *= 0x100000001b3ULL;
  }
  // Writes the character as four bytes, lowest first. A structural '[' thus feeds 5B 00 00 00,
  // unlike the single byte 5B of a bracket inside a string.
  void mark(char32_t c) {
    for (int i = 0; i < 4; ++i) byte(static_cast<unsigned char>((c >> (8 * i)) & 0xFF));
  }
  std::uint64_t value() const { return h_; }

 private:
  std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

// The byte 0xFF ends each scalar and key. It cannot occur in valid UTF-8, so ["ab","c"] and
// ["a","bc"] feed different bytes although their letters are the same.
void write_canonical(const json& v, Hasher& h) {
  if (v.is_string()) {
    // A leading quote mark keeps the string "1" apart from the number 1.
    h.byte('"');
    h.bytes(helpers::trim_white_space(v.get_ref<const std::string&>()));
    h.byte(0xFF);
  } else if (v.is_array()) {
    h.mark(U'[');
    for (const auto& e : v) write_canonical(e, h);
    h.mark(U']');
  } else if (v.is_object()) {
    h.mark(U'{');
    // nlohmann's objects iterate their keys in ascending byte order.
    for (const auto& [key, value] : v.items()) {
      h.bytes(key);
      h.byte(0xFF);
      write_canonical(value, h);
    }
    h.mark(U'}');
  } else {
    // Numbers, booleans and null are hashed as their JSON text, so 1 and 1.0 count as different
    // arguments.
    h.bytes(v.dump());
    h.byte(0xFF);
  }
}

bool same(const RecentCall& c, std::string_view tool, std::uint64_t hash) {
  return c.tool == tool && c.arguments_hash == hash;
}

}  // namespace

std::uint64_t canonical_arguments_hash(const json& arguments) {
  Hasher h;
  write_canonical(arguments, h);
  return h.value();
}

std::optional<std::string_view> check_guards(const std::deque<RecentCall>& recent,
                                             std::string_view tool, std::uint64_t hash) {
  const std::size_t n = recent.size();
  if (n == 0) return std::nullopt;
  if (same(recent.back(), tool, hash)) return "guard_identical_call";
  // Both remaining rules need three matching entries, so a shorter list cannot trip them.
  if (n <= 2) return std::nullopt;
  std::size_t repeats = 0;
  // Looks at the last ten calls at most: with 16 entries it starts at index 6, with 5 at index 0.
  // The call being checked is not in the list yet, so three earlier copies block the fourth.
  for (std::size_t i = n - std::min<std::size_t>(n, 10); i < n; ++i) {
    if (same(recent[i], tool, hash)) ++repeats;
  }
  if (repeats >= 3) return "guard_repeated_call";
  std::size_t failures = 0;
  // Failures count whatever the tool or arguments were, so three in the last four block a
  // different call as well.
  for (std::size_t i = n - std::min<std::size_t>(n, 4); i < n; ++i) {
    if (recent[i].failed) ++failures;
  }
  if (failures >= 3) return "guard_repeated_failures";
  return std::nullopt;
}

void record_call(std::deque<RecentCall>& recent, std::string_view tool, std::uint64_t hash,
                 bool failed) {
  recent.push_back(RecentCall{std::string(tool), hash, failed});
  while (recent.size() > kRecentCallLimit) recent.pop_front();
}

json parse_tool_arguments(std::string_view text) {
  const std::string_view trimmed = helpers::trim_white_space(text);
  if (trimmed.empty()) return json::object();
  json value = json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
  // Text that is not JSON still becomes a value, so it can be hashed and compared like other
  // arguments.
  if (value.is_discarded()) return json(std::string(trimmed));
  return value;
}

}  // namespace lorvex::chat_agent
