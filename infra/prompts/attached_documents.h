// The block in which the texts of documents attached to a user message travel with it: two line
// feeds, "<attached_documents>" and a line feed, the texts separated by blank lines, a line feed
// and "</attached_documents>". Nothing is escaped; the caller formats each text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lorvex::prompts {

// The message unchanged when there are no documents, else the message followed by the block.
std::string append_attached_documents(std::string_view message, std::vector<std::string> documents);

}  // namespace lorvex::prompts
