// The template tools: template_lookup lists the server knowledge-base templates of the user's
// platform account, or the dataset records one template renders with; template_apply has the
// server render a template with one record and drafts the result as a new document of the chat
// session. The server side sits behind `TemplateService`; without a connected account every call
// answers ACCOUNT_NOT_CONNECTED, which the model is told as a sign-in request.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infra/chat/tools/catalogue_tool.h"

namespace lorvex::tools {

struct TemplateSummary {
  std::string template_id;
  std::string title;
  std::string dataset_name;
  std::vector<std::string> placeholders;
};
struct TemplatePage {
  std::uint64_t total = 0;
  std::vector<TemplateSummary> items;
};
struct TemplateDetail {
  std::string template_id;
  std::string title;
  std::string dataset_name;
};
struct TemplateRecord {
  std::string record_id;
  std::string title;
};
struct TemplateRecordPage {
  std::uint64_t total = 0;
  std::vector<TemplateRecord> items;
};
struct RenderedTemplate {
  std::string record_id;
  std::string title;
  std::string markdown;
  std::vector<std::string> errors;
};

// The remote template calls; failures are the platform's upper-case codes
// (ACCOUNT_NOT_CONNECTED, CREDENTIAL_EXPIRED, PERMISSION_DENIED, RESOURCE_NOT_FOUND_OR_FORBIDDEN,
// ...). Implementations are thread-safe.
class TemplateService {
 public:
  virtual ~TemplateService() = default;
  virtual std::expected<TemplatePage, std::string> list_templates(
      const std::optional<std::string>& keyword, std::uint32_t page, std::uint32_t size) const = 0;
  virtual std::expected<TemplateDetail, std::string> get_template(
      const std::string& template_id) const = 0;
  virtual std::expected<TemplateRecordPage, std::string> list_records(
      const std::string& template_id, const std::optional<std::string>& keyword, std::uint32_t page,
      std::uint32_t size) const = 0;
  virtual std::expected<std::vector<RenderedTemplate>, std::string> render(
      const std::string& template_id, const std::vector<std::string>& record_ids) const = 0;
};

// The service of a build without the remote template client: no account is ever connected.
std::shared_ptr<const TemplateService> unconnected_template_service();

class TemplateLookupTool final : public CatalogueTool {
 public:
  explicit TemplateLookupTool(std::shared_ptr<const TemplateService> service)
      : CatalogueTool(BuiltinToolId::template_lookup), service_(std::move(service)) {}
  std::string summarize_arguments(const nlohmann::json& arguments) const override;
  ToolOutcome execute(const ToolCallContext& context,
                      const nlohmann::json& arguments) const override;

 private:
  std::shared_ptr<const TemplateService> service_;
};

class TemplateApplyTool final : public CatalogueTool {
 public:
  explicit TemplateApplyTool(std::shared_ptr<const TemplateService> service)
      : CatalogueTool(BuiltinToolId::template_apply), service_(std::move(service)) {}
  std::string summarize_arguments(const nlohmann::json& arguments) const override;
  ToolOutcome execute(const ToolCallContext& context,
                      const nlohmann::json& arguments) const override;

 private:
  std::shared_ptr<const TemplateService> service_;
};

}  // namespace lorvex::tools
