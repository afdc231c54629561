// Word body conversion. Invariants: every body paragraph outside table cells takes the next
// paragraph index, empty ones too (self-closing paragraphs are not paragraphs); a code block is
// closed only by a non-empty non-code body paragraph, an empty paragraph with pictures, a table
// end or the end of input; JSON objects are keyed in ascending byte order.
#include "infra/parser/docx/word_body.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "core/base/utf8.h"
#include "infra/parser/office/office_text.h"
#include "infra/parser/office/sheet_table.h"
#include "infra/parser/office/xml_events.h"

namespace lorvex::parser::docx {
namespace {

using office::XmlElement;
using office::XmlEvent;
using office::XmlEventKind;

// Walks the XML events of a Word body once and writes Markdown, while recording outline entries,
// locations and picture bindings. The event handler drops skipped branches first, then passes
// starts, self-closing elements and ends to handlers that only gather state for the current
// paragraph and table. Output is written when a paragraph or table ends, so nested content comes
// out before what encloses it; the interrupted outer state waits on a stack. Code lines are held
// back across paragraphs until something closes the block, which is why the walk must be followed
// by one final call that flushes them and hands over the result.
struct PictureRef {
  std::string rel_id;
  std::optional<std::string> alt;
};

// Everything a paragraph start resets, kept whole so that a paragraph nested inside another (a
// text box inside a run) can be set aside and the outer one resumed afterwards.
struct ParagraphState {
  bool in_paragraph = false;
  // Lets breaks and tabs through only inside a run.
  bool in_run = false;
  bool run_code = false;
  // Raw text with its tabs, line breaks and outer spaces, because a code line needs its
  // indentation. Ordinary paragraphs work on a trimmed copy.
  std::string buffer;
  std::optional<std::string> style;
  // Both counts grow only for text outside table cells. A paragraph without a style is code when
  // they are equal and above zero: 7 visible characters with 5 in code runs stay plain text.
  std::uint64_t visible_chars = 0;
  std::uint64_t code_chars = 0;
  std::vector<PictureRef> pictures;
  // Alternative text seen so far in the current drawing; it has to be read before the picture
  // reference that uses it.
  std::optional<std::string> pending_description;
  std::optional<std::string> pending_title;
};

// One table being read. While a cell is open, text goes to the cell instead of the paragraph
// buffer.
struct TableState {
  bool in_cell = false;
  std::string cell;
  office::TableRow row_cells;
  office::Table rows;
  // Counts from 1 in order of table starts. An outer table is 1 and the one nested in it 2,
  // although the nested one is written first.
  std::int32_t table_index = 0;
  // Tells a table that must be set aside from the idle default state.
  bool open = false;
};

// Matches the style exactly and knows levels 1 to 4 only, so "Heading5" gives nothing and its
// paragraph is written as plain text.
std::optional<int> heading_level(const std::optional<std::string>& style) {
  if (!style) return std::nullopt;
  const std::string& s = *style;
  if (s == "Title" || s == "title") return 1;
  for (int level = 1; level <= 4; ++level) {
    if (s == "Heading" + std::to_string(level) || s == "heading " + std::to_string(level)) {
      return level;
    }
  }
  return std::nullopt;
}

std::string snippet(std::string_view text) {
  return std::string(base::utf8_prefix_chars(text, 80));
}

// Keeps references to the caller's styles, targets, assets and title, so these must outlive the
// walk; assets and title are changed in place.
class BodyWalk {
 public:
  BodyWalk(const office::CodeStyleSet& code_styles,
           const std::map<std::string, std::string>& targets, std::vector<ParsedAsset>& assets,
           std::string& title, std::string_view stem)
      : code_styles_(code_styles), targets_(targets), assets_(assets), title_(title), stem_(stem) {}

  // Returning false ends the walk. Inside a skipped branch only starts and ends move the depth: a
  // "Fallback" holding one paragraph goes 1, 2, 1, 0, and reading resumes after its own end.
  bool on_event(const XmlEvent& ev) {
    // Past the structure limit the walk stops; the caller refuses the document.
    if (out_.over_structure_limit) return false;
    if (ev.kind == XmlEventKind::Text) {
      if (skip_depth_ == 0) on_text(ev.text);
      return true;
    }
    const std::string_view name = ev.element.local_name();
    // Of a markup-compatibility block only the preferred branch is read.
    if (ev.kind == XmlEventKind::Start && (skip_depth_ > 0 || name == "Fallback")) {
      ++skip_depth_;
      return true;
    }
    if (ev.kind == XmlEventKind::End && skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    // Self-closing elements in a skipped branch are dropped here; having no end event, they must
    // not change the depth.
    if (skip_depth_ > 0) return true;
    switch (ev.kind) {
      case XmlEventKind::Start:
        on_start(name, ev.element);
        // An element that carries needed attributes may also have children, so it is read the same
        // way in both forms.
        on_start_or_empty(name, ev.element);
        break;
      case XmlEventKind::Empty:
        on_start_or_empty(name, ev.element);
        on_empty(name, ev.element);
        break;
      case XmlEventKind::End:
        on_end(name);
        break;
      case XmlEventKind::Text:
        break;
    }
    return true;
  }

  // Writes a code block that runs to the end of the body. It moves the result out, so it is called
  // once, after the last event.
  WordBody finish() {
    office::flush_code_block(out_.markdown, code_lines_);
    return std::move(out_);
  }

 private:
  void on_start(std::string_view name, const XmlElement&) {
    if (name == "t") {
      in_text_ = true;
    } else if (name == "r") {
      p_.in_run = true;
      p_.run_code = false;
    } else if (name == "p") {
      // The outer paragraph is still inside its run here; saving the whole state lets its text,
      // style and counts continue after the inner end.
      if (p_.in_paragraph) outer_paragraphs_.push_back(std::move(p_));
      p_ = ParagraphState{};
      p_.in_paragraph = true;
    } else if (name == "tc") {
      t_.cell.clear();
      t_.in_cell = true;
    } else if (name == "tr") {
      t_.row_cells.clear();
    } else if (name == "tbl") {
      if (t_.open) outer_tables_.push_back(std::move(t_));
      t_ = TableState{};
      t_.open = true;
      ++out_.table_count;
      t_.table_index = out_.table_count;
    } else if (name == "drawing" || name == "pict") {
      // Without this reset a drawing that has no description would inherit the one of the drawing
      // before it.
      p_.pending_description.reset();
      p_.pending_title.reset();
    }
  }

  void on_start_or_empty(std::string_view name, const XmlElement& e) {
    if (name == "pStyle") {
      p_.style = utf8_value(e, "val");
    } else if (name == "docPr") {
      e.for_each_attribute([&](std::string_view attr, std::string_view raw) {
        if (attr != "descr" && attr != "title") return;
        auto value = office::resolve_xml_references(raw);
        if (!value) return;
        std::optional<std::string>& slot =
            attr == "descr" ? p_.pending_description : p_.pending_title;
        // A value that is not UTF-8 empties the slot, so the title or the target name can stand in
        // for it.
        slot = base::is_valid_utf8(*value) ? std::optional<std::string>(std::move(*value))
                                           : std::nullopt;
      });
    } else if (name == "blip" || name == "imagedata") {
      const bool blip = name == "blip";
      // An element with both "embed" and "link" yields two references; one whose id has no known
      // target is dropped later.
      e.for_each_attribute([&](std::string_view attr, std::string_view raw) {
        const bool wanted = blip ? (attr == "embed" || attr == "link" || attr == "id")
                                 : (attr == "relid" || attr == "id");
        if (!wanted) return;
        auto value = office::resolve_xml_references(raw);
        // The id ends up in a JSON object, and the JSON library by default throws when it
        // serialises invalid UTF-8.
        if (!value || !base::is_valid_utf8(*value)) return;
        std::optional<std::string> alt =
            p_.pending_description ? p_.pending_description : p_.pending_title;
        p_.pictures.push_back({std::move(*value), std::move(alt)});
      });
    } else if (name == "rStyle" || name == "rFonts") {
      // Text is counted with the flag as it stands when it arrives, so run properties must be read
      // before the run's text.
      office::mark_code_run_property(e, code_styles_, p_.in_run, p_.run_code);
    }
  }

  void on_empty(std::string_view name, const XmlElement& e) {
    // Paragraph properties use "tab" too, for tab stops; outside a run it is no character.
    if (!p_.in_run || !p_.in_paragraph) return;
    if (name == "br") {
      const auto type = e.attribute_value("type");
      if (type == "page" || type == "column") return;
      if (t_.in_cell) {
        // A table row has to stay on one Markdown line, so a break in a cell becomes a space.
        t_.cell.push_back(' ');
      } else {
        p_.buffer.push_back('\n');
      }
    } else if (name == "tab") {
      if (t_.in_cell) {
        t_.cell.push_back(' ');
      } else {
        p_.buffer.push_back('\t');
      }
    }
  }

  void on_text(std::string_view raw) {
    // The reader keeps white space, so indentation between elements arrives here too, as do field
    // instructions; only text inside "t" is content.
    if (!in_text_) return;
    auto text = office::resolve_xml_references(raw);
    if (!text) return;
    if (t_.in_cell) {
      t_.cell += *text;
    } else if (p_.in_paragraph) {
      p_.buffer += *text;
      const std::uint64_t visible = office::count_visible_chars(*text);
      p_.visible_chars += visible;
      if (p_.run_code) p_.code_chars += visible;
    }
  }

  void on_end(std::string_view name) {
    if (name == "t") {
      in_text_ = false;
    } else if (name == "r") {
      p_.in_run = false;
      p_.run_code = false;
    } else if (name == "p") {
      if (t_.in_cell) {
        cell_paragraph_end();
      } else {
        body_paragraph_end();
      }
      // With no outer paragraph the old state just stays, since the next paragraph start replaces
      // it.
      if (!outer_paragraphs_.empty()) {
        p_ = std::move(outer_paragraphs_.back());
        outer_paragraphs_.pop_back();
      }
    } else if (name == "tc") {
      t_.row_cells.push_back(std::string(office::trim_unicode(t_.cell)));
      t_.in_cell = false;
    } else if (name == "tr") {
      if (!t_.row_cells.empty()) t_.rows.push_back(std::move(t_.row_cells));
      t_.row_cells.clear();
    } else if (name == "tbl") {
      // Must run before the state is replaced, as it reads the rows. The restored outer table
      // still has its cell open, so later text continues there.
      table_end();
      if (!outer_tables_.empty()) {
        t_ = std::move(outer_tables_.back());
        outer_tables_.pop_back();
      } else {
        t_ = TableState{};
      }
    }
  }

  void body_paragraph_end() {
    // Taken before anything is examined, so empty paragraphs count. A nested paragraph ends first
    // and gets the lower number.
    const std::int32_t index = ++paragraph_counter_;
    std::string text = p_.buffer;
    for (char& c : text) {
      if (c == '\t') c = ' ';
    }
    text = std::string(office::trim_unicode(text));
    // A style decides alone: a paragraph with a non-code style is not code even if all its runs
    // are monospace.
    const bool is_code = p_.style ? office::paragraph_style_is_code(code_styles_, *p_.style)
                                  : (p_.visible_chars > 0 && p_.visible_chars == p_.code_chars);
    if (is_code) {
      // Only line breaks are removed at the front, which keeps the indentation of the first code
      // line.
      const std::string_view line =
          office::trim_leading_line_breaks(office::trim_unicode_end(p_.buffer));
      if (!office::trim_unicode(line).empty()) {
        code_lines_.emplace_back(line);
        add_location(Json{{"kind", "code"}, {"paragraph", index}, {"text_snippet", snippet(line)}});
        out_.has_content = true;
      } else if (!code_lines_.empty()) {
        // A blank code paragraph becomes a blank line inside an open block, but cannot start one.
        code_lines_.emplace_back();
      }
    } else if (!text.empty()) {
      // Pending code precedes this paragraph in the document, so it must be written first.
      office::flush_code_block(out_.markdown, code_lines_);
      if (const auto level = heading_level(p_.style)) {
        std::string heading = text;
        for (char& c : heading) {
          // A line feed would end the Markdown heading early.
          if (c == '\n') c = ' ';
        }
        // Only a "Title" style can replace the document title, and only while it still equals the
        // file stem; "Heading1" never does.
        if ((*p_.style == "Title" || *p_.style == "title") && title_ == stem_) title_ = heading;
        out_.markdown.append(static_cast<std::size_t>(*level), '#');
        out_.markdown += " " + heading + "\n\n";
        // A heading uses two entries of the structure limit, one here and one in the locations.
        add_outline(Json{{"level", *level}, {"paragraph", index}, {"title", heading}});
        add_location(
            Json{{"kind", "heading"}, {"level", *level}, {"paragraph", index}, {"title", heading}});
      } else {
        out_.markdown += text + "\n\n";
        add_location(
            Json{{"kind", "paragraph"}, {"paragraph", index}, {"text_snippet", snippet(text)}});
      }
      out_.has_content = true;
    } else if (!p_.pictures.empty()) {
      // Otherwise the picture would be written ahead of the code that comes before it.
      office::flush_code_block(out_.markdown, code_lines_);
    } else if (!code_lines_.empty()) {
      code_lines_.emplace_back();
    }
    // Pictures in later table cells are bound to this index.
    out_.last_body_paragraph = index;
    for (const PictureRef& ref : p_.pictures) {
      if (auto shown = resolve(ref, "in_body_paragraph", index)) {
        out_.markdown += "![" + shown->first + "](" + shown->second + ")\n\n";
        add_location(Json{{"asset", shown->second}, {"kind", "image"}, {"paragraph_index", index}});
      }
    }
    p_.pictures.clear();
    p_.in_paragraph = false;
  }

  // Takes no paragraph index; pictures are bound to the last body paragraph, or 0 when there was
  // none. The text is already in the cell, so they follow it, with spaces to keep them apart from
  // their neighbours.
  void cell_paragraph_end() {
    for (const PictureRef& ref : p_.pictures) {
      if (auto shown = resolve(ref, "in_body_table_cell", out_.last_body_paragraph)) {
        t_.cell += " ![" + shown->first + "](" + shown->second + ") ";
      }
    }
    p_.pictures.clear();
    p_.in_paragraph = false;
  }

  void table_end() {
    // Runs even for a table without rows, so such a table still splits two code blocks.
    office::flush_code_block(out_.markdown, code_lines_);
    if (t_.rows.empty()) return;
    out_.markdown += office::render_markdown_table(t_.rows) + "\n\n";
    add_location(
        Json{{"kind", "table"}, {"row_count", t_.rows.size()}, {"table_index", t_.table_index}});
    out_.has_content = true;
  }

  // (alternative text, target name) of a picture the package holds, after binding its asset.
  std::optional<std::pair<std::string, std::string>> resolve(const PictureRef& ref,
                                                             std::string_view binding,
                                                             std::int32_t paragraph_index) {
    const auto target = targets_.find(ref.rel_id);
    if (target == targets_.end()) return std::nullopt;
    for (ParsedAsset& asset : assets_) {
      if (asset.name != target->second) continue;
      out_.referenced_assets.insert(target->second);
      // Replaced at each showing, so the last place wins: a picture in paragraphs 3 and 9 ends up
      // with 9.
      asset.source_location = Json{{"binding", binding},
                                   {"paragraph_index", paragraph_index},
                                   {"rel_id", ref.rel_id},
                                   {"zip_entry", "word/media/" + target->second}};
      return std::pair{ref.alt ? *ref.alt : target->second, target->second};
    }
    return std::nullopt;
  }

  static std::optional<std::string> utf8_value(const XmlElement& e, std::string_view local) {
    auto value = e.attribute_value(local);
    if (!value || !base::is_valid_utf8(*value)) return std::nullopt;
    return value;
  }

  void add_location(Json location) {
    if (!count_entry()) return;
    out_.locations->push_back(std::move(location));
  }
  void add_outline(Json entry) {
    if (!count_entry()) return;
    out_.outline->push_back(std::move(entry));
  }
  // False once the outline and the locations together would pass kMaxStructureEntries.
  bool count_entry() {
    // Checked before the push, so exactly the limit is still accepted. The next entry is dropped
    // and sets the flag, and the walk stops at the following event.
    if (out_.outline->size() + out_.locations->size() >= kMaxStructureEntries) {
      out_.over_structure_limit = true;
      return false;
    }
    return true;
  }

  const office::CodeStyleSet& code_styles_;
  const std::map<std::string, std::string>& targets_;
  std::vector<ParsedAsset>& assets_;
  std::string& title_;
  std::string_view stem_;

  WordBody out_;
  bool in_text_ = false;
  ParagraphState p_;
  std::vector<ParagraphState> outer_paragraphs_;
  TableState t_;
  std::vector<TableState> outer_tables_;
  // Not part of the paragraph state, because one block spans many paragraphs.
  std::vector<std::string> code_lines_;
  std::int32_t paragraph_counter_ = 0;
  std::size_t skip_depth_ = 0;
};

}  // namespace

std::expected<WordBody, std::string> convert_word_body(
    std::string_view document_xml, const office::CodeStyleSet& code_styles,
    const std::map<std::string, std::string>& relationship_targets,
    std::vector<ParsedAsset>& assets, std::string& title, std::string_view file_stem) {
  // Trimming would join words split over runs, such as "Hello " and "world".
  office::XmlEventReader reader(document_xml, office::XmlReaderOptions{.trim_text = false});
  if (reader.error() && !reader.error()->open_at_end) {
    return std::unexpected(reader.error()->message);
  }
  BodyWalk walk(code_styles, relationship_targets, assets, title, file_stem);
  reader.walk([&](const XmlEvent& ev) { return walk.on_event(ev); });
  return walk.finish();
}

}  // namespace lorvex::parser::docx
