// Text bodies of slide shapes and table cells; see shape_walk.h. A value a paragraph or run does
// not set itself comes from the first element along its chain that sets it; all run text of one
// preview shares one character budget.
#include <algorithm>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "infra/slide_preview/shape_walk.h"

namespace lorvex::slide_preview {
namespace {

// Turns the XML of a text body into paragraph records with fully resolved runs. For each
// paragraph, read_text_body builds a chain of property elements, nearest first, and the helpers
// search it for alignment and bullets. The run defaults found along that chain, preceded by the
// run's own properties, form a second chain for size, weight, colour and fonts. The text budget is
// passed by reference and shrinks across calls, so the order in which bodies are read decides
// which text is cut.
std::string paragraph_align(const std::vector<const XmlNode*>& chain) {
  for (const XmlNode* p : chain) {
    const std::string* algn = p->attribute("algn");
    if (algn == nullptr) continue;
    if (*algn == "r") return "r";
    if (*algn == "ctr") return "ctr";
    if (*algn == "just" || *algn == "dist") return "just";
    // An alignment that is set but not listed above still ends the search as left, so it hides
    // whatever farther styles say.
    return "l";
  }
  return "l";
}

// The nearest element with any bullet child decides, so a paragraph's own buNone switches off a
// bullet inherited from a list style.
bool paragraph_bullet(const std::vector<const XmlNode*>& chain) {
  for (const XmlNode* p : chain) {
    for (const XmlNode& c : p->children) {
      if (c.name == "buNone") return false;
      if (c.name == "buChar" || c.name == "buAutoNum" || c.name == "buBlip") return true;
    }
  }
  return false;
}

// The first typeface of that child along the chain, theme references ("+mn-lt") passed over.
std::optional<std::string> typeface(const std::vector<const XmlNode*>& chain,
                                    std::string_view child) {
  for (const XmlNode* e : chain) {
    const XmlNode* font = e->child(child);
    if (font == nullptr) continue;
    const std::string* face = font->attribute("typeface");
    // A theme reference does not end the search: "+mn-lt" on the run and "Arial" in the list style
    // give "Arial".
    if (face != nullptr && !face->empty() && !face->starts_with("+")) return *face;
  }
  return std::nullopt;
}

// Every property is searched separately, so a run may take its size from its own element and its
// colour from a list style.
PreviewRun run_properties(std::string text, const std::vector<const XmlNode*>& chain,
                          const ColourContext& colours) {
  PreviewRun run;
  run.text = std::move(text);
  for (const XmlNode* e : chain) {
    if (auto sz = attr_i64(*e, "sz")) {
      // Sizes are in hundredths of a point: 1800 becomes 18.
      run.size_pt = static_cast<float>(static_cast<double>(*sz) / 100.0);
      break;
    }
  }
  for (const XmlNode* e : chain) {
    if (const std::string* b = e->attribute("b")) {
      // An explicit "0" also ends the search, which lets a run undo inherited bold.
      run.bold = *b == "true" || *b == "1";
      break;
    }
  }
  for (const XmlNode* e : chain) {
    if (const std::string* i = e->attribute("i")) {
      run.italic = *i == "true" || *i == "1";
      break;
    }
  }
  for (const XmlNode* e : chain) {
    const XmlNode* fill = e->child("solidFill");
    if (fill == nullptr) continue;
    // A fill that does not resolve is passed over, so a farther style can still supply the colour.
    if (auto c = resolve_colour(colours, fill->children)) {
      run.color = std::move(c);
      break;
    }
  }
  run.font = typeface(chain, "latin");
  run.font_ea = typeface(chain, "ea");
  return run;
}

}  // namespace

std::vector<PreviewParagraph> read_text_body(const std::vector<XmlNode>& body,
                                             const std::vector<const XmlNode*>& style_chain,
                                             const ColourContext& colours, TextBudget& budget) {
  std::vector<PreviewParagraph> out;
  for (const XmlNode& p : body) {
    if (p.name != "p") continue;
    PreviewParagraph para;
    const XmlNode* ppr = p.child("pPr");
    std::int64_t level = ppr ? attr_i64(*ppr, "lvl").value_or(0) : 0;
    // Levels count from 0 here but from 1 in the element names, so lvl="2" looks up "lvl3pPr"; the
    // clamp keeps names within lvl1pPr to lvl9pPr.
    level = std::clamp<std::int64_t>(level, 0, 8);
    para.level = static_cast<std::uint8_t>(level);
    std::vector<const XmlNode*> levels;
    if (ppr) levels.push_back(ppr);
    const std::string level_name = "lvl" + std::to_string(level + 1) + "pPr";
    for (const XmlNode* style : style_chain) {
      if (const XmlNode* l = style->child(level_name)) levels.push_back(l);
    }
    std::vector<const XmlNode*> defaults;
    for (const XmlNode* l : levels) {
      if (const XmlNode* d = l->child("defRPr")) defaults.push_back(d);
    }
    para.align = paragraph_align(levels);
    para.bullet = paragraph_bullet(levels);
    for (const XmlNode& c : p.children) {
      std::string text;
      const XmlNode* rpr = nullptr;
      if (c.name == "r" || c.name == "fld") {
        const XmlNode* t = c.child("t");
        if (t == nullptr || t->text.empty()) continue;
        text = t->text;
        rpr = c.child("rPr");
      } else if (c.name == "br") {
        // A line break costs one character of the budget and is styled from the defaults alone.
        text = "\n";
      } else {
        continue;
      }
      // Tested only once there is text to add, so a text that fits the budget exactly is not
      // marked truncated. The break leaves this paragraph only; later ones are still recorded,
      // without runs.
      if (budget.remaining == 0) {
        budget.truncated = true;
        break;
      }
      const std::uint64_t n = base::utf8_char_count(text);
      if (n <= budget.remaining) {
        budget.remaining -= n;
      } else {
        // Cut by characters, not bytes: with 3 remaining, "héllo" becomes "hél" and no multi-byte
        // character is split.
        text = std::string(base::utf8_prefix_chars(text, budget.remaining));
        budget.remaining = 0;
        budget.truncated = true;
      }
      std::vector<const XmlNode*> chain;
      if (rpr) chain.push_back(rpr);
      chain.insert(chain.end(), defaults.begin(), defaults.end());
      para.runs.push_back(run_properties(std::move(text), chain, colours));
    }
    out.push_back(std::move(para));
  }
  return out;
}

}  // namespace lorvex::slide_preview
