/*
 * Holds the counted length against fixed numbers and against the size of the text dump() writes.
 */
#include "core/helpers/json_text_length.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace lorvex::helpers {
namespace {

TEST(JsonTextLength, CountsWhatTheWriterWrites) {
  using nlohmann::json;
  // The braces take 2, "a": 4, the array 19, the comma 1 and "b":{} 6, which makes 32.
  EXPECT_EQ(json_text_length(json::parse(R"({"a":[1,true,null,"x\n"],"b":{}})")), 32u);
  // The control byte is escaped to 6 characters, while the two UTF-8 bytes count as they are.
  EXPECT_EQ(json_text_length(json{{"k", "\x01\xc3\xa9"}}), 16u);
  const json cases[] = {
      json(nullptr),
      json(false),
      json(0),
      json(-1),
      json(std::numeric_limits<std::int64_t>::min()),
      json(std::numeric_limits<std::uint64_t>::max()),
      json(1.0),
      json(-0.0),
      json(0.1),
      json(1e300),
      json(123456.789),
      json(5e-324),
      json(std::nan("")),
      json(std::numeric_limits<double>::infinity()),
      json("quote\" back\\ tab\t \x1f \x7f 中"),
      json::array(),
      json::object(),
      json::parse(R"([[],{"":[{}]},"",-7.25e-8])"),
  };
  for (const json& value : cases) {
    EXPECT_EQ(json_text_length(value), value.dump().size()) << value.dump();
  }
}

}  // namespace
}  // namespace lorvex::helpers
