// History messages of a prompt. Stored answers may carry hidden document-operation markers
// ("<!--lorvex:...-->") that the window reads; a model must never see them, so every history text
// passes through `strip_hidden_markers` before anything else is added to it.
#include "infra/chat/turn/history_messages.h"

#include <array>

#include "core/helpers/unicode_text.h"
#include "infra/i18n/format.h"
#include "infra/prompts/attached_documents.h"
#include "infra/rag/turn_context.h"

namespace lorvex::chat_turn {

// Turns stored message records into provider messages, one for each record and in the same order.
// build_history_messages first strips the markers from a record's content, then either loads its
// images or adds the placeholder line, and appends the attached documents last, so the message
// reads text, placeholder, documents. No state is kept between calls, and the one outside effect
// is the image loader the caller passes in. The note of editable documents is built separately
// from ids and titles alone.
std::string strip_hidden_markers(std::string_view text) {
  constexpr std::string_view open = "<!--lorvex:";
  constexpr std::string_view close = "-->";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = text.find(open, pos);
    if (start == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, start - pos));
    // The search for the end starts behind the opener. In "A<!--lorvex:x-->B" the opener is at 1,
    // the end at 13, and copying resumes at 16, giving "AB".
    const std::size_t end = text.find(close, start + open.size());
    if (end == std::string_view::npos) {
      out.append(text.substr(start));  // an unterminated start is kept as it stands
      break;
    }
    pos = end + close.size();
  }
  const std::string_view trimmed = helpers::trim_white_space(out);
  if (!trimmed.empty()) return std::string(trimmed);
  // A message that was only a document operation still shows that one happened.
  if (text.find("<!--lorvex:doc_op:") != std::string_view::npos) return "【文档操作】";
  // Reached only when nothing but blanks is left, so a text made up of other markers gives an
  // empty string.
  return {};
}

std::string image_placeholder_text(chat::ChatRole role, std::string_view text, std::size_t count) {
  const std::string number = std::to_string(count);
  const std::array<i18n::MessageArg, 1> args{i18n::MessageArg{"count", number}};
  const std::string_view key = role == chat::ChatRole::assistant
                                   ? "backend.chat.generated_image_placeholder"
                                   : "backend.chat.image_placeholder";
  // The line feed is added even to an empty text, so a message with images only begins with a
  // blank line.
  std::string out(text);
  out += '\n';
  out += i18n::format_message(key, std::span<const i18n::MessageArg>(args));
  return out;
}

std::expected<std::vector<OrdinalMessage>, ChatError> build_history_messages(
    std::span<const chat_store::ChatMessageRecord> messages,
    const std::optional<std::string>& chosen_id, const TurnImageLoader& load_images) {
  std::vector<OrdinalMessage> out;
  out.reserve(messages.size());
  for (const auto& stored : messages) {
    ChatMessage message;
    message.role = stored.role;
    std::string text = strip_hidden_markers(stored.content);
    if (!stored.attachments.empty()) {
      // The loader runs for the chosen message only, and only if it has attachments; its error
      // discards the messages built so far.
      if (chosen_id && *chosen_id == stored.id) {
        auto images = load_images(stored.id);
        if (!images) return std::unexpected(images.error());
        message.images = std::move(*images);
      } else {
        text = image_placeholder_text(stored.role, text, stored.attachments.size());
      }
    }
    std::vector<rag::AttachedDocument> documents;
    documents.reserve(stored.documents.size());
    for (const auto& d : stored.documents) documents.push_back({d.title, d.context, d.truncated});
    message.content =
        prompts::append_attached_documents(text, rag::render_attached_documents(documents));
    out.emplace_back(stored.ordinal, std::move(message));
  }
  return out;
}

std::string format_editable_documents_note(std::span<const EditableDocument> documents) {
  if (documents.empty()) return {};
  std::string out = "【可编辑文档】";
  // The line feed goes before each entry: id D1 with title Plan gives the heading, then "D1
  // 《Plan》" on a line of its own.
  for (const auto& d : documents) {
    out += '\n';
    out += d.id;
    out += " 《";
    out += d.title;
    out += "》";
  }
  return out;
}

}  // namespace lorvex::chat_turn
