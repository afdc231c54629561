// The attached-documents block; a pure concatenation.
#include "infra/prompts/attached_documents.h"

namespace lorvex::prompts {

std::string append_attached_documents(std::string_view message,
                                      std::vector<std::string> documents) {
  std::string out(message);
  if (documents.empty()) return out;
  out += "\n\n<attached_documents>\n";
  for (std::size_t i = 0; i < documents.size(); ++i) {
    // The separator precedes every text but the first, so two texts have one blank line between
    // them and none follows the last before the closing tag.
    if (i > 0) out += "\n\n";
    out += documents[i];
  }
  out += "\n</attached_documents>";
  return out;
}

}  // namespace lorvex::prompts
