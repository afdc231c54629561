// What a turn hands its tools about the conversation itself: the slide deck generated earlier in
// the session (its outline, the JSON the deck was built from), which the deck tools revise and
// read. The tool layer only tests whether it is present.
#pragma once

#include <string>

namespace lorvex::tools {

struct ConversationDeck {
  std::string outline;  // of the session's newest message that has one
};

}  // namespace lorvex::tools
