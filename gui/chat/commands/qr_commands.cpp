// The chat's QR commands. `chat_qr_send` answers a message that only asks to read the QR codes
// of its one to four images without a model: it stores the question with its images, a short
// answer counting the codes and the answer's `qr_scan` step, and releases the staged images; a
// message it does not handle is answered with null, nothing stored and the images left staged.
// `chat_qr_card` lists the codes of an answer's images, `chat_qr_pick` records the code the user
// picked and reveals its classified content, `chat_qr_skip` dismisses the card.
//
// Nothing decoded is cached or stored except a picked code's text: the card and the pick decode
// the question's stored images again on every call, and address a code by its position in
// `decode_qr_codes`'s list, which the same bytes always give in the same order. Only
// `chat_qr_send` holds the vault access gate (shared); the others copy the open vault's handle.
// The three writes of a send are separate transactions: when a later one fails, what the earlier
// ones stored stays, and the images stay staged.
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/chat/qr_payload.h"
#include "core/chat/qr_question.h"
#include "core/helpers/unicode_text.h"
#include "gui/chat/chat_error_map.h"
#include "gui/chat/commands/qr_staging.h"
#include "gui/command_family.h"
#include "gui/vault_frame.h"
#include "infra/chat/store/attachments.h"
#include "infra/chat/store/message_reads.h"
#include "infra/chat/store/message_writing.h"
#include "infra/chat/store/qr_choices.h"
#include "infra/chat/store/tool_steps.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/message_keys.h"
#include "infra/qr/qr_decode.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxQrImages = 4;
constexpr std::string_view kQrNotFound = "CHAT_QR_NOT_FOUND";

CommandError qr_not_found() {
  return map_chat_store_error(vault::VaultError::invalid_operation(
      std::string(kQrNotFound), "the answer has no image with that code"));
}

json optional_text(const std::optional<std::string>& value) {
  return value ? json(*value) : json(nullptr);
}

json payload_json(const chat::QrPayload& payload) {
  json out{{"kind", std::string(chat::qr_payload_kind(payload))}};
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, chat::QrWeb>) {
          out["url"] = p.url;
          out["host"] = p.host;
          out["trusted"] = p.trusted;
        } else if constexpr (std::is_same_v<T, chat::QrTel>) {
          out["number"] = p.number;
        } else if constexpr (std::is_same_v<T, chat::QrMail>) {
          out["address"] = p.address;
          out["url"] = p.url;
        } else if constexpr (std::is_same_v<T, chat::QrWifi>) {
          out["ssid"] = p.ssid;
          out["auth"] = optional_text(p.auth);
          out["password"] = optional_text(p.password);
          out["hidden"] = p.hidden;
        } else if constexpr (std::is_same_v<T, chat::QrIntent>) {
          out["url"] = p.url;
          out["package"] = optional_text(p.package);
          out["action"] = optional_text(p.action);
          out["safe"] = p.safe;
        } else {
          out["text"] = p.text;
        }
      },
      payload);
  return out;
}

json coordinate(float v) { return std::isfinite(v) ? json(v) : json(nullptr); }

json bounds_json(const qr::QrCodeHit& hit) {
  json points = json::array();
  for (const auto& p : hit.corners)
    points.push_back(json::array({coordinate(p.x), coordinate(p.y)}));
  return points;
}

// The answer text in the interface language, every "{count}" replaced by the number.
std::string local_reply(std::uint64_t count) {
  std::string text(i18n::message_text("backend.chat.qr_local_reply"));
  const std::string digits = std::to_string(count);
  constexpr std::string_view kSlot = "{count}";
  for (std::size_t at = text.find(kSlot); at != std::string::npos;
       at = text.find(kSlot, at + digits.size())) {
    text.replace(at, kSlot.size(), digits);
  }
  return text;
}

CommandResult chat_qr_send(CommandContext& ctx, const args::chat_qr_send& args) {
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto session = chat_store::load_chat_session_with_messages(v, args.sessionId);
    if (!session) return std::unexpected(map_chat_store_error(session.error()));
    const QrStaging staging = qr_staging();
    auto images = staging.check_budget(ctx.state, args.attachmentIds);
    if (!images) return std::unexpected(std::move(images.error()));
    if (images->empty() || images->size() > kMaxQrImages) return json(nullptr);
    if (!chat::is_qr_question(args.text)) return json(nullptr);
    std::uint64_t total = 0;
    for (const auto& image : *images) {
      auto hits = qr::decode_qr_codes(image.data);
      if (!hits || hits->empty()) return json(nullptr);
      total += hits->size();
    }
    const std::string reply = local_reply(total);

    auto question = chat_store::append_chat_message(
        v, args.sessionId, chat::ChatRole::user, chat_store::ChatMessageStatus::complete,
        std::string(helpers::trim_white_space(args.text)), {}, *images, {}, {}, std::nullopt);
    if (!question) return std::unexpected(map_chat_store_error(question.error()));
    auto answer = chat_store::append_chat_message(v, args.sessionId, chat::ChatRole::assistant,
                                                  chat_store::ChatMessageStatus::complete, reply,
                                                  {}, {}, {}, {}, std::nullopt);
    if (!answer) return std::unexpected(map_chat_store_error(answer.error()));
    chat_store::ChatToolStep step;
    step.tool = "qr_scan";
    step.status = chat_store::ToolStepStatus::ok;
    step.label = "images all";
    step.item_count = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
    auto stored = chat_store::insert_chat_tool_steps(v, *answer, std::span(&step, 1));
    if (!stored) return std::unexpected(map_chat_store_error(stored.error()));
    staging.drop(ctx.state, args.attachmentIds);
    return json{{"userMessageId", *question}, {"assistantMessageId", *answer}};
  });
}

CommandResult chat_qr_card(CommandContext& ctx, const args::chat_qr_card& args) {
  return with_vault_handle(ctx.state, [&](vault::Vault& v) -> CommandResult {
    json card{{"images", json::array()}, {"skipped", false}};
    auto question = chat_store::find_qr_question_message(v, args.assistantMessageId);
    if (!question) return std::unexpected(map_chat_store_error(question.error()));
    if (!*question) return card;
    auto choices = chat_store::load_qr_choices(v, args.assistantMessageId);
    if (!choices) return std::unexpected(map_chat_store_error(choices.error()));
    for (std::uint32_t n = 1; n <= kMaxQrImages; ++n) {
      auto image = chat_store::load_message_image_at(v, **question, n - 1);
      if (!image) return std::unexpected(map_chat_store_error(image.error()));
      if (!*image) break;
      auto hits = qr::decode_qr_codes((*image)->bytes);
      if (!hits || hits->empty()) continue;
      json codes = json::array();
      for (std::uint32_t c = 1; c <= hits->size(); ++c) {
        const qr::QrCodeHit& hit = (*hits)[c - 1];
        json content = nullptr;
        for (const auto& pick : choices->picks) {
          if (pick.image == n && pick.code == c) {
            content = payload_json(chat::classify_qr_payload(pick.text));
          }
        }
        codes.push_back(json{{"code", c},
                             {"readable", hit.text.has_value()},
                             {"bounds", bounds_json(hit)},
                             {"content", std::move(content)}});
      }
      card["images"].push_back(
          json{{"image", n}, {"attachmentId", (*image)->id}, {"codes", std::move(codes)}});
    }
    card["skipped"] = choices->skipped;
    return card;
  });
}

// An `image` or `code` that is no unsigned 32-bit number is a wrong argument, as for any value
// of the wrong type.
std::optional<Rejection> unsigned_32_argument(std::string_view key, std::int64_t value) {
  if (value >= 0 && value <= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return Rejection::text(invalid_args_text(
      "chat_qr_pick", key, fmt::format("invalid value: integer `{}`, expected u32", value)));
}

CommandResult chat_qr_pick(CommandContext& ctx, const args::chat_qr_pick& args) {
  if (auto bad = unsigned_32_argument("image", args.image)) return std::unexpected(*bad);
  if (auto bad = unsigned_32_argument("code", args.code)) return std::unexpected(*bad);
  return with_vault_handle(ctx.state, [&](vault::Vault& v) -> CommandResult {
    const auto image_no = static_cast<std::uint32_t>(args.image);
    const auto code_no = static_cast<std::uint32_t>(args.code);
    if (image_no < 1 || image_no > kMaxQrImages) return std::unexpected(qr_not_found());
    auto choices = chat_store::load_qr_choices(v, args.assistantMessageId);
    if (!choices) return std::unexpected(map_chat_store_error(choices.error()));
    for (const auto& pick : choices->picks) {
      if (pick.image == image_no && pick.code == code_no) {
        return payload_json(chat::classify_qr_payload(pick.text));
      }
    }
    auto question = chat_store::find_qr_question_message(v, args.assistantMessageId);
    if (!question) return std::unexpected(map_chat_store_error(question.error()));
    if (!*question) return std::unexpected(qr_not_found());
    auto image = chat_store::load_message_image_at(v, **question, image_no - 1);
    if (!image) return std::unexpected(map_chat_store_error(image.error()));
    if (!*image) return std::unexpected(qr_not_found());
    auto hits = qr::decode_qr_codes((*image)->bytes);
    if (!hits) return std::unexpected(qr_not_found());
    if (code_no == 0 || code_no > hits->size() || !(*hits)[code_no - 1].text) {
      return std::unexpected(qr_not_found());
    }
    const std::string& text = *(*hits)[code_no - 1].text;
    auto stored = chat_store::insert_qr_pick(v, args.assistantMessageId, image_no, code_no, text);
    if (!stored) return std::unexpected(map_chat_store_error(stored.error()));
    return payload_json(chat::classify_qr_payload(text));
  });
}

CommandResult chat_qr_skip(CommandContext& ctx, const args::chat_qr_skip& args) {
  return with_vault_handle(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto stored = chat_store::insert_qr_skip(v, args.assistantMessageId);
    if (!stored) return std::unexpected(map_chat_store_error(stored.error()));
    return json(nullptr);
  });
}

constexpr std::string_view kQrWorkerKey = i18n::keys::backend::error::ipc_worker_failed_9a97bf8bbb;

}  // namespace

const CommandHandler chat_qr_send_handler = command_handler<chat_qr_send>(kQrWorkerKey);
const CommandHandler chat_qr_card_handler = command_handler<chat_qr_card>(kQrWorkerKey);
const CommandHandler chat_qr_pick_handler = command_handler<chat_qr_pick>(kQrWorkerKey);
const CommandHandler chat_qr_skip_handler = command_handler<chat_qr_skip>(kQrWorkerKey);

}  // namespace lorvex::gui
