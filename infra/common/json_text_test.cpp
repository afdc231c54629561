#include "infra/common/json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace lorvex::common {
namespace {

using nlohmann::json;

TEST(JsonText, OptionalTextIsAStringOrNull) {
  EXPECT_EQ(json_text_or_null(std::nullopt), json(nullptr));
  EXPECT_EQ(json_text_or_null(std::string()), json(""));
  EXPECT_EQ(json_text_or_null(std::string("a \"b\"")), json("a \"b\""));
  EXPECT_EQ(json_text_or_null(std::string("a")).dump(), R"("a")");
  EXPECT_EQ(json_text_or_null(std::nullopt).dump(), "null");
}

}  // namespace
}  // namespace lorvex::common
