// The desktop commands that start, cancel, retry and regenerate chat turns and act on agent
// deliveries: chat_send, chat_cancel, chat_retry, chat_regenerate, agent_delivery_cancel and
// agent_delivery_retry.
//
// chat_send, chat_retry and chat_regenerate hold the session's reservation from the moment they
// reserve until their job is queued; every way out before that releases it (the guard). They
// answer with the new turn's request id at once; the turn's events follow.
#pragma once

#include "gui/dispatcher.h"

namespace lorvex::gui {

void register_chat_turn_commands(Dispatcher& dispatcher);

}  // namespace lorvex::gui
