// The PDF report tool and the QR scan tool.
//
// `generate_pdf` turns a title, an optional subtitle and a finished Markdown body into a PDF
// report (infra/pdf_report) attached to the answer; at most one per answer. `qr_scan` counts the
// QR codes in the images of the user's current message (infra/qr) and never reveals what a code
// says: the desktop shows the codes on a card under the answer and reveals one only once the user
// picks it there, and the tool tells the model exactly that.
#pragma once

#include "infra/chat/tools/catalogue_tool.h"

namespace lorvex::tools {

class GeneratePdfTool final : public CatalogueTool {
 public:
  GeneratePdfTool() : CatalogueTool(BuiltinToolId::generate_pdf) {}
  // The title, previewed; empty when the arguments hold no string title.
  std::string summarize_arguments(const nlohmann::json& arguments) const override;
  ToolOutcome execute(const ToolCallContext& context,
                      const nlohmann::json& arguments) const override;
};

class QrScanTool final : public CatalogueTool {
 public:
  QrScanTool() : CatalogueTool(BuiltinToolId::qr_scan) {}
  // "images 1, 3" or "images all"; shared with ocr_recognize.
  std::string summarize_arguments(const nlohmann::json& arguments) const override;
  ToolOutcome execute(const ToolCallContext& context,
                      const nlohmann::json& arguments) const override;
};

// The argument label of the image tools: the "images" numbers (anything but an integer as "?"),
// or "all".
std::string summarize_qr_images(const nlohmann::json& arguments);

}  // namespace lorvex::tools
