// The base of every built-in tool object: the schema, availability rule, category, external flag
// and provider of a built-in tool come from the built-in table (builtin_tools.h) and the
// availability rules; the subclass that owns the tool's body supplies the arguments summary and
// the execution.
#pragma once

#include <optional>
#include <string_view>

#include "infra/chat/tools/builtin_tools.h"
#include "infra/chat/tools/tool.h"

namespace lorvex::tools {

// The base of every built-in tool object.
class CatalogueTool : public Tool {
 public:
  explicit CatalogueTool(BuiltinToolId id) : id_(id) {}
  // A tool that holds its own spec (generate_pptx with the slide limit in its description).
  CatalogueTool(BuiltinToolId id, ToolSpec owned_spec);

  BuiltinToolId id() const { return id_; }
  const ToolSpec& spec() const override;
  bool is_available(const AvailabilityContext& context) const override;
  std::optional<std::string_view> unavailable_reason(
      const AvailabilityContext& context) const override;
  ToolCategory category() const override;
  std::optional<std::string_view> provider(std::string_view locale) const override;
  bool external() const override;

 private:
  BuiltinToolId id_;
  std::optional<ToolSpec> owned_spec_;
};

}  // namespace lorvex::tools
