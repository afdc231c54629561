// The report Markdown reader; see the header. The parser is md4c with exactly the pipe-table and
// strike-through extensions, so everything else keeps its plain CommonMark reading.
#include "infra/pdf_report/report_markdown.h"

#include <md4c.h>

#include <charconv>
#include <optional>
#include <utility>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"

namespace lorvex::pdf_report {
namespace {

// Moves the nested block lists of a block out, leaving it without children.
void take_children(ReportBlock& block, std::vector<Blocks>& out) {
  // Only quotes and lists hold nested blocks, so the other kinds pass through untouched. The lists
  // are handed to `out` instead of being destroyed here, which is what lets the destructor below
  // work without recursion.
  if (auto* quote = std::get_if<QuoteBlock>(&block.value)) {
    if (!quote->blocks.empty()) out.push_back(std::move(quote->blocks));
    quote->blocks.clear();
  } else if (auto* list = std::get_if<ListBlock>(&block.value)) {
    for (Blocks& item : list->items) {
      if (!item.empty()) out.push_back(std::move(item));
    }
    list->items.clear();
  }
}

// The character an entity reference stands for; md4c hands entities over undecoded.
std::string decode_entity(std::string_view entity) {
  // Searched from front to back with the ampersand and semicolon included, so an entry must be
  // spelled exactly as it appears in the source, case included.
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"&amp;", "&"},         {"&lt;", "<"},          {"&gt;", ">"},          {"&quot;", "\""},
      {"&apos;", "'"},        {"&nbsp;", "\u00a0"},   {"&copy;", "\u00a9"},   {"&reg;", "\u00ae"},
      {"&trade;", "\u2122"},  {"&hellip;", "\u2026"}, {"&mdash;", "\u2014"},  {"&ndash;", "\u2013"},
      {"&middot;", "\u00b7"}, {"&times;", "\u00d7"},  {"&divide;", "\u00f7"}, {"&deg;", "\u00b0"},
      {"&plusmn;", "\u00b1"}, {"&laquo;", "\u00ab"},  {"&raquo;", "\u00bb"},  {"&ldquo;", "\u201c"},
      {"&rdquo;", "\u201d"},  {"&lsquo;", "\u2018"},  {"&rsquo;", "\u2019"},  {"&euro;", "\u20ac"},
      {"&yen;", "\u00a5"},    {"&pound;", "\u00a3"},  {"&sect;", "\u00a7"},   {"&bull;", "\u2022"},
      {"&rarr;", "\u2192"},   {"&larr;", "\u2190"},
  };
  for (const auto& [name, value] : kNamed) {
    if (entity == name) return std::string(value);
  }
  // The shortest numeric reference has four characters, such as "&#1;". For "&#x4E2D;" the prefix
  // of three and the final semicolon are cut, leaving "4E2D", which is read in base 16 and becomes
  // 中.
  if (entity.size() > 3 && entity[1] == '#' && entity.back() == ';') {
    const bool hex = entity[2] == 'x' || entity[2] == 'X';
    std::string_view digits = entity.substr(hex ? 3 : 2);
    digits.remove_suffix(1);
    std::uint32_t code = 0;
    auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
    // All digits must be consumed. An empty digit string, a stray character or a number too large
    // for 32 bits fails here, and the reference is returned as written.
    if (ec == std::errc() && end == digits.data() + digits.size()) {
      // CommonMark: zero and values outside Unicode become U+FFFD.
      if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
      return base::to_utf8(static_cast<char32_t>(code));
    }
  }
  // A name missing from the table stays visible as its source text: "&alpha;" comes out as
  // "&alpha;".
  return std::string(entity);
}

bool is_blank(std::string_view text) { return helpers::trim_white_space(text).empty(); }

// A list whose end has not been reached. Each item is moved in when it closes, and the frame
// becomes a ListBlock when the list does.
struct ListFrame {
  std::vector<Blocks> items;
  std::uint64_t start = 1;
  bool ordered = false;
};

// A table being read. Cells gather in `current`, which is then moved to `header` when the head
// closes or to `rows` when a body row closes.
struct TableFrame {
  std::vector<std::uint8_t> alignments;
  std::vector<Runs> header;
  std::vector<std::vector<Runs>> rows;
  std::vector<Runs> current;
};

// Turns the parser's enter, leave and text events into a tree. Inline text gathers in `pending_`
// until a block closes and takes it; finished blocks go to the innermost open container. Quotes
// and list items open a container of their own and hand it to their parent on leaving.
class ReportBuilder {
 public:
  // The bottom container is the report body. The `size() > 1` checks on leaving a quote or item
  // keep it from being popped.
  ReportBuilder() { containers_.emplace_back(); }

  // Moves the body out, so it gives the result once; a second call returns an empty list.
  Blocks finish() {
    flush_pending_runs();
    if (containers_.empty()) return {};
    Blocks body = std::move(containers_.back());
    containers_.pop_back();
    return body;
  }

  // Text in a tight list item arrives without a paragraph around it. Entering a block therefore
  // flushes that text first: in "- a\n  - b" the "a" becomes a paragraph before the inner list
  // opens, which keeps the source order. The returned 0 tells md4c to go on; any other value would
  // stop the parse.
  int enter_block(MD_BLOCKTYPE type, void* detail) {
    switch (type) {
      case MD_BLOCK_P:
        flush_pending_runs();
        break;
      case MD_BLOCK_H:
        // Text written straight into a list item before it keeps its place.
        flush_pending_runs();
        // Kept until the heading closes, because leave_block is not given the detail.
        heading_level_ = static_cast<std::uint8_t>(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level);
        break;
      case MD_BLOCK_QUOTE:
        flush_pending_runs();
        containers_.emplace_back();
        break;
      case MD_BLOCK_CODE:
        flush_pending_runs();
        code_.emplace();
        break;
      case MD_BLOCK_UL:
        flush_pending_runs();
        lists_.push_back(ListFrame{.start = 1, .ordered = false});
        break;
      case MD_BLOCK_OL:
        flush_pending_runs();
        lists_.push_back(
            ListFrame{.start = static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start, .ordered = true});
        break;
      case MD_BLOCK_LI:
        // Nothing to flush here: entering the list and leaving the previous item have already done
        // so.
        containers_.emplace_back();
        break;
      case MD_BLOCK_HR:
        flush_pending_runs();
        add_block(RuleBlock{});
        break;
      case MD_BLOCK_TABLE:
        flush_pending_runs();
        table_.emplace();
        break;
      case MD_BLOCK_THEAD:
      case MD_BLOCK_TR:
        if (table_) table_->current.clear();
        break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD: {
        pending_.clear();
        if (table_ && in_head_) {
          // Alignments are taken from head cells only, which gives one entry per column however
          // many body rows follow.
          std::uint8_t align = 0;
          switch (static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align) {
            case MD_ALIGN_CENTER:
              align = 1;
              break;
            case MD_ALIGN_RIGHT:
              align = 2;
              break;
            default:
              break;
          }
          table_->alignments.push_back(align);
        }
        break;
      }
      default:
        break;
    }
    if (type == MD_BLOCK_THEAD) in_head_ = true;
    return 0;
  }

  int leave_block(MD_BLOCKTYPE type) {
    switch (type) {
      case MD_BLOCK_P:
        // The exchange leaves `pending_` empty, so the next block cannot inherit this one's text.
        add_block(ParagraphBlock{std::exchange(pending_, {})});
        break;
      case MD_BLOCK_H:
        add_block(HeadingBlock{std::exchange(pending_, {}), heading_level_});
        break;
      case MD_BLOCK_QUOTE: {
        flush_pending_runs();
        if (containers_.size() > 1) {
          Blocks inner = std::move(containers_.back());
          containers_.pop_back();
          add_block(QuoteBlock{std::move(inner)});
        }
        break;
      }
      case MD_BLOCK_CODE: {
        // Only trailing line feeds are dropped below; leading blank lines belong to the code. "\n
        // x = 1\n\n\n" becomes "\n  x = 1".
        std::string text = code_ ? std::move(*code_) : std::string();
        code_.reset();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        add_block(CodeBlock{std::move(text)});
        break;
      }
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
        if (!lists_.empty()) {
          // Every item has popped its own container by now, so add_block reaches the container
          // around the list.
          ListFrame frame = std::move(lists_.back());
          lists_.pop_back();
          add_block(ListBlock{std::move(frame.items), frame.start, frame.ordered});
        }
        break;
      case MD_BLOCK_LI: {
        flush_pending_runs();
        if (containers_.size() > 1) {
          // An empty item is pushed too, so that it keeps its place and the numbers of an ordered
          // list stay right.
          Blocks item = std::move(containers_.back());
          containers_.pop_back();
          if (!lists_.empty()) lists_.back().items.push_back(std::move(item));
        }
        break;
      }
      case MD_BLOCK_TH:
      case MD_BLOCK_TD:
        // An empty cell is stored as empty runs, so later cells do not shift to the left.
        if (table_) table_->current.push_back(std::exchange(pending_, {}));
        pending_.clear();
        break;
      case MD_BLOCK_THEAD:
        in_head_ = false;
        if (table_) table_->header = std::move(table_->current);
        if (table_) table_->current.clear();
        break;
      case MD_BLOCK_TR:
        // The head's row ends before the head itself; it becomes the header there.
        if (table_ && !in_head_) table_->rows.push_back(std::move(table_->current));
        if (table_ && !in_head_) table_->current.clear();
        break;
      case MD_BLOCK_TABLE:
        if (table_) {
          TableFrame frame = std::move(*table_);
          table_.reset();
          add_block(TableBlock{std::move(frame.alignments), std::move(frame.header),
                               std::move(frame.rows)});
        }
        break;
      default:
        break;
    }
    return 0;
  }

  int enter_span(MD_SPANTYPE type) {
    // A count rather than a flag: when strong spans nest, closing the inner one must not end the
    // bold of the outer one.
    if (type == MD_SPAN_STRONG) ++strong_;
    if (type == MD_SPAN_CODE) ++code_span_;
    if (type == MD_SPAN_IMG) alt_.emplace();
    return 0;
  }

  int leave_span(MD_SPANTYPE type) {
    if (type == MD_SPAN_STRONG && strong_ > 0) --strong_;
    if (type == MD_SPAN_CODE && code_span_ > 0) --code_span_;
    if (type == MD_SPAN_IMG) {
      // A blank description counts as none. The placeholder is muted only, even inside bold text.
      std::string description = alt_ ? std::string(helpers::trim_white_space(*alt_)) : "";
      alt_.reset();
      std::string placeholder = description.empty() ? "［图片］" : "［图片：" + description + "］";
      push_run(pending_, placeholder, RunStyle{.muted = true});
    }
    return 0;
  }

  int text(MD_TEXTTYPE type, std::string_view text) {
    switch (type) {
      case MD_TEXT_HTML:
        return 0;
      case MD_TEXT_BR:
        if (code_) {
          code_->append("\n");
        } else {
          // A hard break carries no style, so inside bold text it forms a run of its own and
          // splits the bold run in two.
          push_run(pending_, "\n", RunStyle{});
        }
        return 0;
      case MD_TEXT_SOFTBR:
        if (code_) {
          code_->append("\n");
        } else {
          // The space takes the current style, so it joins the text on both sides: "one\ntwo" ends
          // up as the single run "one two".
          push_run(pending_, " ", RunStyle{.bold = strong_ > 0, .code = code_span_ > 0});
        }
        return 0;
      // md4c uses this type for code blocks and inline code alike; an engaged `code_` tells them
      // apart.
      case MD_TEXT_CODE:
        if (code_) {
          code_->append(text);
        } else {
          push_run(pending_, text, RunStyle{.bold = strong_ > 0, .code = true});
        }
        return 0;
      default:
        break;
    }
    std::string decoded;
    if (type == MD_TEXT_ENTITY) {
      decoded = decode_entity(text);
    } else if (type == MD_TEXT_NULLCHAR) {
      // U+FFFD is what CommonMark prescribes for a null character.
      decoded = "\uFFFD";
    } else {
      decoded.assign(text);
    }
    // Code blocks come first, then an open image, whose text becomes its description and not body
    // text.
    if (code_) {
      code_->append(decoded);
    } else if (alt_) {
      alt_->append(decoded);
    } else {
      push_run(pending_, decoded, RunStyle{.bold = strong_ > 0});
    }
    return 0;
  }

  // Neighbours of equal style are merged. The parser delivers text in pieces, for example around
  // entities and emphasis, and "a *b* c" still gives one run.
  static void push_run(Runs& runs, std::string_view text, RunStyle style) {
    if (!runs.empty() && runs.back().style == style) {
      runs.back().text.append(text);
    } else {
      runs.push_back(StyledRun{std::string(text), style});
    }
  }

 private:
  void add_block(ReportBlock block) {
    if (!containers_.empty()) containers_.back().push_back(std::move(block));
  }

  // Makes a paragraph of text that no block has claimed. If every run is blank the text is
  // dropped, so white space between blocks does not create empty paragraphs.
  void flush_pending_runs() {
    bool any = false;
    for (const StyledRun& run : pending_) any = any || !is_blank(run.text);
    if (any) add_block(ParagraphBlock{std::move(pending_)});
    pending_.clear();
  }

  // Open containers, innermost last; the first is the body.
  std::vector<Blocks> containers_;
  Runs pending_;
  // Open lists, innermost last; a closing item goes to the last one.
  std::vector<ListFrame> lists_;
  // One slot is enough, since a table cell holds inline text only and tables cannot nest.
  std::optional<TableFrame> table_;
  bool in_head_ = false;
  unsigned strong_ = 0;
  unsigned code_span_ = 0;
  std::uint8_t heading_level_ = 1;
  // Engaged only between entering and leaving a code block.
  std::optional<std::string> code_;
  std::optional<std::string> alt_;
};

// `user` is the builder address that read_report_markdown passes to md_parse.
ReportBuilder& builder_of(void* user) { return *static_cast<ReportBuilder*>(user); }

}  // namespace

// A default destructor would recurse once per nesting level and could exhaust the stack. Here the
// nested lists are moved to `pending` level by level, so each block destroyed in the loop has no
// children left and its own destructor returns at once.
ReportBlock::~ReportBlock() {
  std::vector<Blocks> pending;
  take_children(*this, pending);
  while (!pending.empty()) {
    // Taken out before the loop below, which pushes to `pending` and may reallocate it.
    Blocks blocks = std::move(pending.back());
    pending.pop_back();
    for (ReportBlock& block : blocks) take_children(block, pending);
    // `blocks` now holds only childless blocks and is released here.
  }
}

Blocks read_report_markdown(std::string_view markdown) {
  ReportBuilder builder;
  MD_PARSER parser{};
  parser.abi_version = 0;
  parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH;
  // The lambdas capture nothing, so they convert to the plain function pointers md4c expects;
  // state reaches them through `user`.
  parser.enter_block = [](MD_BLOCKTYPE type, void* detail, void* user) {
    return builder_of(user).enter_block(type, detail);
  };
  parser.leave_block = [](MD_BLOCKTYPE type, void*, void* user) {
    return builder_of(user).leave_block(type);
  };
  parser.enter_span = [](MD_SPANTYPE type, void*, void* user) {
    return builder_of(user).enter_span(type);
  };
  parser.leave_span = [](MD_SPANTYPE type, void*, void* user) {
    return builder_of(user).leave_span(type);
  };
  parser.text = [](MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* user) {
    // The text is not null-terminated, so its size must go with it.
    return builder_of(user).text(type, std::string_view(text, size));
  };
  md_parse(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &parser, &builder);
  return builder.finish();
}

std::string joined_text(const Runs& runs) {
  std::string out;
  for (const StyledRun& run : runs) out += run.text;
  return out;
}

void strip_title_heading(Blocks& blocks, std::string_view title) {
  if (blocks.empty()) return;
  const auto* heading = std::get_if<HeadingBlock>(&blocks.front().value);
  if (heading == nullptr || heading->level != 1) return;
  // Only the heading is trimmed, so a title with white space at either end matches nothing.
  // Joining the runs ignores their styles: a bold heading matches as well.
  if (helpers::trim_white_space(joined_text(heading->runs)) != title) return;
  blocks.erase(blocks.begin());
}

std::size_t max_table_columns(const Blocks& blocks) {
  std::size_t widest = 0;
  // The stack holds pointers into the tree, which stay valid because nothing is changed during the
  // walk. Visiting order does not matter for a maximum.
  std::vector<const Blocks*> stack{&blocks};
  while (!stack.empty()) {
    const Blocks* current = stack.back();
    stack.pop_back();
    for (const ReportBlock& block : *current) {
      if (const auto* table = std::get_if<TableBlock>(&block.value)) {
        widest = std::max(widest, table->header.size());
        for (const auto& row : table->rows) widest = std::max(widest, row.size());
      } else if (const auto* list = std::get_if<ListBlock>(&block.value)) {
        for (const Blocks& item : list->items) stack.push_back(&item);
      } else if (const auto* quote = std::get_if<QuoteBlock>(&block.value)) {
        stack.push_back(&quote->blocks);
      }
    }
  }
  return widest;
}

}  // namespace lorvex::pdf_report
