// The utility tools: calculator, unit conversion, date and time, JSON query and text codec. All
// are inline (not external) and available whenever tools are enabled. Both read their arguments
// strictly (a key they do not define, a missing one or one of the wrong JSON type makes the call
// invalid) and answer in Chinese texts the model reads; numbers are written by
// `chat::format_number`.
#pragma once

#include <chrono>
#include <functional>

#include "infra/chat/tools/catalogue_tool.h"

namespace lorvex::tools {

class CalculatorTool final : public CatalogueTool {
 public:
  CalculatorTool() : CatalogueTool(BuiltinToolId::calculator) {}
  // The expression, previewed; empty when the arguments do not read.
  std::string summarize_arguments(const nlohmann::json& arguments) const override;
  ToolOutcome execute(const ToolCallContext& context,
                      const nlohmann::json& arguments) const override;
};

class UnitConvertTool final : public CatalogueTool {
 public:
  UnitConvertTool() : CatalogueTool(BuiltinToolId::unit_convert) {}
  // "<value> <from> → <to>", previewed; empty when the arguments do not read.
  std::string summarize_arguments(const nlohmann::json& arguments) const override;
  ToolOutcome execute(const ToolCallContext& context,
                      const nlohmann::json& arguments) const override;
};

// The current instant in UTC and the local time zone's offset from UTC at that instant.
struct ClockReading {
  std::chrono::system_clock::time_point utc;
  int offset_seconds = 0;
};
using ToolClock = std::function<ClockReading()>;
// The system clock and time zone.
ClockReading system_clock_reading();

class DatetimeTool final : public CatalogueTool {
 public:
  explicit DatetimeTool(ToolClock clock = system_clock_reading)
      : CatalogueTool(BuiltinToolId::current_datetime), clock_(std::move(clock)) {}
  // "utc" or "local".
  std::string summarize_arguments(const nlohmann::json& arguments) const override;
  ToolOutcome execute(const ToolCallContext& context,
                      const nlohmann::json& arguments) const override;

 private:
  ToolClock clock_;
};

class JsonQueryTool final : public CatalogueTool {
 public:
  JsonQueryTool() : CatalogueTool(BuiltinToolId::json_query) {}
  // The path, previewed; empty when the arguments do not read.
  std::string summarize_arguments(const nlohmann::json& arguments) const override;
  ToolOutcome execute(const ToolCallContext& context,
                      const nlohmann::json& arguments) const override;
};

// The dot path "a.b[0].c" as a JSON Pointer ("/a/b/0/c"; empty for the whole document).
std::string json_query_pointer(std::string_view path);

class TextCodecTool final : public CatalogueTool {
 public:
  TextCodecTool() : CatalogueTool(BuiltinToolId::text_codec) {}
  // "<action> <input>", previewed; empty when the arguments do not read.
  std::string summarize_arguments(const nlohmann::json& arguments) const override;
  ToolOutcome execute(const ToolCallContext& context,
                      const nlohmann::json& arguments) const override;
};

}  // namespace lorvex::tools
