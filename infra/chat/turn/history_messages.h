// Stored chat messages turned into the provider messages of a prompt's history: hidden markers
// removed, attached documents as text blocks, a placeholder for images that are not sent, and the
// images of one chosen message loaded through a loader. Also the split of a history into its older
// part and its last n messages, and the note that lists the documents a turn may edit.
//
// Pure functions except for the image loader the caller passes; nothing here touches the vault.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/chat/messages.h"
#include "infra/chat/model/chat_error.h"
#include "infra/chat/store/message_reads.h"

namespace lorvex::chat_turn {

using chat::ChatError;
using chat::ChatMessage;

// Every comment that begins "<!--lorvex:" is removed up to and including its "-->" (an unclosed
// one stays with what follows it), and the result trimmed; a text that was only a document
// operation marker becomes "【文档操作】".
std::string strip_hidden_markers(std::string_view text);

// The message text, a line feed and the placeholder of the role ("backend.chat.
// generated_image_placeholder" for an assistant, "backend.chat.image_placeholder" otherwise) with
// {count} filled in.
std::string image_placeholder_text(chat::ChatRole role, std::string_view text, std::size_t count);

using TurnImageLoader =
    std::function<std::expected<std::vector<chat::ChatImage>, ChatError>(std::string_view id)>;

using OrdinalMessage = std::pair<std::int64_t, ChatMessage>;

// In input order; the chosen message's images come through the loader (its error ends the build),
// every other message with images gets the placeholder instead.
std::expected<std::vector<OrdinalMessage>, ChatError> build_history_messages(
    std::span<const chat_store::ChatMessageRecord> messages,
    const std::optional<std::string>& chosen_id, const TurnImageLoader& load_images);

// (older part, last n); n at least the size puts everything in the second part.
template <class T>
std::pair<std::vector<T>, std::vector<T>> take_last_messages(std::vector<T> messages,
                                                             std::size_t n) {
  const std::size_t split = messages.size() > n ? messages.size() - n : 0;
  std::vector<T> older(std::make_move_iterator(messages.begin()),
                       std::make_move_iterator(messages.begin() + static_cast<long>(split)));
  messages.erase(messages.begin(), messages.begin() + static_cast<long>(split));
  return {std::move(older), std::move(messages)};
}

struct EditableDocument {
  std::string id;
  std::string title;
};

// "【可编辑文档】" then, per document, a line feed, its id, a blank and its title in 《》; empty
// for no documents; no line feed at the end.
std::string format_editable_documents_note(std::span<const EditableDocument> documents);

}  // namespace lorvex::chat_turn
