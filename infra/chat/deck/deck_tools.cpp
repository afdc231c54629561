// generate_pptx and assemble_deck; see deck_tools.h. The two run the same steps: read and check
// the deck, ask for the design where the turn can ask, and deliver the file with the outline the
// design leaves (only "theme", "palette" and "look" of the model's JSON ever change).
#include "infra/chat/deck/deck_tools.h"

#include <nlohmann/json.hpp>

#include "core/deck/deck_prompt.h"
#include "core/deck/deck_schemas.h"
#include "infra/chat/deck/deck_context.h"
#include "infra/chat/deck/deck_delivery.h"
#include "infra/chat/deck/deck_tool_parts.h"
#include "infra/chat/store/deck_store.h"
#include "infra/chat/tools/catalogue_tool.h"
#include "infra/chat/tools/turn_tool_state.h"
#include "infra/parser/pptx/template_theme.h"

namespace lorvex::chat_deck {
namespace {

using json = nlohmann::json;
using namespace deck;
using tools::ToolOutcome;

// The outline text with its design keys changed by `edit`; any other JSON text stays as it was.
template <class Edit>
std::string rewrite_outline(const std::string& text, Edit&& edit) {
  json value = json::parse(text, nullptr, false);
  // Text that does not parse gives a discarded value, which is no object either, so both cases
  // return the text untouched.
  if (!value.is_object()) return text;
  edit(value);
  return tools::json_text(value);
}

// The theme of a stored template: the one asked for (activated first when it is to be the
// default), else the active one.
std::expected<TemplateTheme, std::string_view> chosen_template_theme(vault::Vault* vault,
                                                                     const DeckChoiceTemplate& t) {
  if (vault == nullptr) return std::unexpected(kTemplateInvalid);
  // Activation comes before the load, and its result is dropped: if it fails, the deck is still
  // made with the template asked for.
  if (t.set_as_default) (void)chat_store::activate_deck_template(*vault, t.template_id);
  auto data = chat_store::load_deck_template_data(*vault, t.template_id);
  std::optional<std::vector<std::uint8_t>> bytes;
  if (data && *data) bytes = std::move(**data);
  // A failed load and a template that is gone look the same here, and both fall back to the active
  // template. Only when that gives nothing either is the choice refused.
  if (!bytes) {
    auto active = chat_store::load_active_deck_template(*vault);
    if (active && *active) bytes = std::move(**active);
  }
  if (!bytes) return std::unexpected(kTemplateInvalid);
  auto theme = parser::pptx::parse_template_theme(*bytes);
  if (!theme) return std::unexpected(kTemplateInvalid);
  return std::move(*theme);
}

// The look is passed apart from the deck because generate_deck has already reset deck.look to the
// classic one, and the prompt must name the look the model asked for. The palette is filled only
// when the deck brings its own colours, which the free choice needs.
DeckTemplatePrompt prompt_of(const ResolvedDeck& deck, const json& arguments,
                             const DeckLook& look) {
  DeckTemplatePrompt p;
  p.title = deck.title;
  p.slide_count = deck.slides.size();
  if (arguments.is_object()) {
    auto theme = arguments.find("theme");
    if (theme != arguments.end() && theme->is_string())
      p.suggested_theme = theme->get<std::string>();
  }
  if (deck.custom_theme) {
    p.palette = DeckPromptPalette{deck.custom_theme->accent1, deck.custom_theme->accent2,
                                  deck.custom_theme->dk1};
  }
  p.look = std::string(look.name);
  return p;
}

class GeneratePptxTool final : public tools::CatalogueTool {
 public:
  explicit GeneratePptxTool(std::uint64_t slide_limit)
      : CatalogueTool(tools::BuiltinToolId::generate_pptx, spec_for(slide_limit)),
        slide_limit_(slide_limit) {}

  std::string summarize_arguments(const json& arguments) const override {
    return title_preview(arguments);
  }
  ToolOutcome execute(const tools::ToolCallContext& context, const json& arguments) const override {
    return generate_deck(context, arguments, slide_limit_);
  }

 private:
  // Static, because it runs while the base class is being constructed, before slide_limit_ is set.
  // The spec is built for each tool since both its description and its parameters depend on the
  // limit.
  static tools::ToolSpec spec_for(std::uint64_t limit) {
    tools::ToolSpec spec;
    spec.name = "generate_pptx";
    spec.description = generate_pptx_description(limit);
    spec.call_cap = 1;
    spec.owned_parameters = std::make_shared<const json>(deck_tool_parameters(limit));
    return spec;
  }
  std::uint64_t slide_limit_;
};

// Builds the deck from the draft held in the run state and ignores the call's own arguments. The
// draft has the same JSON form as generate_pptx's arguments, so it takes the same path through
// generate_deck.
class AssembleDeckTool final : public tools::CatalogueTool {
 public:
  explicit AssembleDeckTool(std::uint64_t slide_limit)
      : CatalogueTool(tools::BuiltinToolId::assemble_deck), slide_limit_(slide_limit) {}

  std::string summarize_arguments(const json&) const override { return {}; }
  ToolOutcome execute(const tools::ToolCallContext& context, const json&) const override {
    const auto& draft = context.run.state.deck_draft;
    if (!draft) return ToolOutcome::failure("deck_missing");
    // Parsing does not throw here; an unreadable draft is passed on as a discarded value.
    return generate_deck(context, json::parse(draft->outline, nullptr, false), slide_limit_);
  }

 private:
  std::uint64_t slide_limit_;
};

}  // namespace

std::string title_preview(const json& arguments) {
  if (!arguments.is_object()) return {};
  auto title = arguments.find("title");
  if (title == arguments.end() || !title->is_string()) return {};
  return tools::tool_text_preview(title->get<std::string>());
}

// Starts from a plain text outcome so the model reads the sentence, then marks it as failed and
// adds the code.
ToolOutcome failure_with(std::string_view code, std::string text) {
  ToolOutcome out = ToolOutcome::text(std::move(text));
  out.code = std::string(code);
  out.status = tools::ToolStatus::failed;
  return out;
}

// Reads and validates the deck before asking for a design, so no one is asked about a deck that
// would be refused. The answer then settles three things together: the palette, the theme laid
// over it, and the outline text that is kept. They must agree, because a later revise_pptx
// rebuilds the deck from that outline.
ToolOutcome generate_deck(const tools::ToolCallContext& context, const json& arguments,
                          std::uint64_t slide_limit) {
  const std::string arguments_text = tools::json_text(arguments);
  std::optional<Deck> parsed = parse_deck(arguments);
  if (!parsed) {
    return failure_with("invalid_arguments", deck_error_message(DeckError{}));
  }
  const std::vector<DeckPicture> pictures = turn_pictures(context);
  auto resolved = validate_deck(std::move(*parsed), pictures, turn_video(context), slide_limit);
  if (!resolved) return failure_with("invalid_arguments", deck_error_message(resolved.error()));
  ResolvedDeck& deck = *resolved;
  const HintContext hints = hint_context(context);
  const DeckLook* remembered_look = deck.look;
  // Every path but the free choice uses the classic look, so the model's own is set aside and put
  // back only there.
  deck.look = &classic_look();
  vault::Vault* vault = context.settings.vault.get();

  std::optional<DeckTemplateChoice> answer;
  if (context.settings.deck_prompt != nullptr) {
    answer = context.settings.deck_prompt->prompt_deck_template(
        prompt_of(deck, arguments, *remembered_look));
  }
  const BuiltinPalette* palette = deck.palette;
  std::optional<TemplateTheme> override_theme;
  std::string outline = arguments_text;
  if (answer) {
    if (const auto* b = std::get_if<DeckChoiceBuiltin>(&*answer)) {
      // An unknown theme name keeps the deck's own built-in palette. The outline then records the
      // palette really used, not the name that was answered.
      if (const BuiltinPalette* named = palette_by_name(b->theme)) palette = named;
      outline = rewrite_outline(arguments_text, [palette](json& v) {
        v["theme"] = palette->name;
        v.erase("palette");
        // The palette and look lost to the user's choice, so they leave the outline; a palette
        // left there would come back on the next revision.
        v.erase("look");
      });
    } else if (std::holds_alternative<DeckChoiceFree>(*answer)) {
      // The free choice means the colours the model wrote, so it cannot be met without them. Here
      // "theme" is the key that goes, while "palette" and "look" stay.
      if (!deck.custom_theme) return ToolOutcome::failure("palette_missing");
      override_theme = deck.custom_theme;
      deck.look = remembered_look;
      outline = rewrite_outline(arguments_text, [](json& v) { v.erase("theme"); });
    } else if (const auto* t = std::get_if<DeckChoiceTemplate>(&*answer)) {
      auto theme = chosen_template_theme(vault, *t);
      if (!theme) return ToolOutcome::failure(std::string(theme.error()));
      override_theme = std::move(*theme);
      outline = rewrite_outline(arguments_text, [](json& v) {
        v.erase("palette");
        v.erase("look");
      });
    } else {
      // The one kind of answer left is a cancel, which ends the call before a file is made. It
      // differs from no answer at all, which takes the default design below.
      return ToolOutcome::failure("user_cancelled");
    }
  } else {
    // No answer (or no one to ask): the active template, else the deck's own built-in palette.
    if (vault != nullptr) {
      auto theme = load_deck_theme(*vault);
      if (!theme) return ToolOutcome::failure(std::string(theme.error()));
      override_theme = std::move(*theme);
    }
    outline = rewrite_outline(arguments_text, [](json& v) {
      v.erase("palette");
      v.erase("look");
    });
  }
  // The built-in palette is passed even when a theme overrides it, along with the list of media
  // that validation found missing.
  return deliver_deck_file(deck, *palette, override_theme, std::move(outline), hints,
                           deck.missing_media);
}

std::vector<tools::ToolHandle> make_deck_tools(std::uint64_t slide_limit) {
  // The limit goes to the three tools that produce a deck; reading a page needs none.
  return {std::make_shared<GeneratePptxTool>(slide_limit), make_revise_pptx_tool(slide_limit),
          make_read_deck_slide_tool(), std::make_shared<AssembleDeckTool>(slide_limit)};
}

}  // namespace lorvex::chat_deck
