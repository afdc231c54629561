// The crawl conclusion; see crawl_conclusion.h.
#include "infra/crawler/crawl_conclusion.h"

#include <cstdio>
#include <vector>

#include "core/base/utf8.h"
#include "core/helpers/rfc3339.h"
#include "core/helpers/unicode_text.h"
#include "infra/chat/store/message_writing.h"
#include "infra/crawler/crawler_store.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"

namespace lorvex::crawler {
namespace {

// Turns a finished crawl job into a Markdown message and stores it in the job's chat session.
// `write_crawl_conclusion` gets the text from `crawl_conclusion_text`, which reads a few written
// items under the database lock, collects the message as a list of lines and joins them at the
// end. The dataset name, goal, titles and hosts pass through `escape_markdown_inline`, so that
// they cannot act as markup. A duration, reason or item list that cannot be had is left blank or
// out, and the rest of the message still goes through.
constexpr std::size_t kListedItems = 10;
// The backslash belongs to the set itself; otherwise one in the input could cancel the escape
// added after it.
constexpr std::string_view kEscaped = "\\`*_[]<>#|!~";

// Line breaks and tabs are control characters too, but must survive this test to become a space
// later. Dropping them would turn "a\nb" into "ab".
bool is_dropped_control(char32_t c) {
  const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  return control && !helpers::is_white_space(c);
}

// The reason text of an outcome code from the interface language's page catalogue.
std::optional<std::string> reason_text(std::string_view code) {
  const i18n::Catalog& gui = i18n::catalog_part(i18n::current_language(), i18n::CatalogPart::Gui);
  // The keys are tried in this order, so an unknown code still gets the general internal error
  // text. There is no reason at all only if that entry is missing too.
  for (const std::string& key :
       {"gui.crawler.finish." + std::string(code), "gui.crawler.error." + std::string(code),
        std::string("gui.crawler.error.internal")}) {
    if (auto it = gui.find(key); it != gui.end()) return it->second;
  }
  return std::nullopt;
}

std::string duration_text(const CrawlerJobRecord& job) {
  if (!job.started_at || !job.finished_at) return {};
  auto started = helpers::rfc3339_unix_millis(*job.started_at);
  auto finished = helpers::rfc3339_unix_millis(*job.finished_at);
  if (!started || !finished) return {};
  // Clamped at zero because the clock may have been set back between the two times. The rest of a
  // second is cut off: 125999 ms give 125 seconds, shown as 2 minutes and 5 seconds.
  const std::int64_t seconds = std::max<std::int64_t>(0, (*finished - *started) / 1000);
  const std::string minutes_text = std::to_string(seconds / 60);
  const std::string seconds_text = std::to_string(seconds % 60);
  return i18n::format_message("backend.crawler.conclusion.duration",
                              {{"minutes", minutes_text}, {"seconds", seconds_text}});
}

std::string item_label(const CrawlerItem& item) {
  if (!helpers::trim_white_space(item.title).empty()) return escape_markdown_inline(item.title, 80);
  // The host of an absolute URL is its third piece between slashes.
  std::string_view url = item.url;
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = url.find('/', start);
    pieces.push_back(url.substr(start, at == std::string_view::npos ? url.npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return escape_markdown_inline(pieces.size() >= 3 ? pieces[2] : url, 80);
}

}  // namespace

std::string escape_markdown_inline(std::string_view text, std::size_t max_chars) {
  // Controls out, then white space runs collapsed and trimmed.
  std::vector<char32_t> chars;
  bool pending_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    // The loop header does not advance `pos`, so it relies on `utf8_next` to move on, also where
    // malformed bytes are replaced by U+FFFD.
    auto c = base::utf8_next(text, pos);
    const char32_t cp = c.value_or(0xFFFD);
    if (is_dropped_control(cp)) continue;
    if (helpers::is_white_space(cp)) {
      // A space is only noted here and written before the next kept character. Leading white space
      // is therefore never noted, and trailing white space never written.
      pending_space = !chars.empty();
      continue;
    }
    if (pending_space) chars.push_back(U' ');
    pending_space = false;
    chars.push_back(cp);
  }
  std::string out;
  std::size_t copied = 0;
  for (char32_t cp : chars) {
    // Tested before a character is added, so text of exactly the maximum length gets no ellipsis:
    // with a limit of 3, "abc" stays and "abcd" becomes "abc…".
    if (copied == max_chars) {
      out += "…";
      break;
    }
    // The range test must come first, since the cast keeps only the low byte: U+012A would be
    // taken for "*" (0x2A).
    if (cp < 0x80 && kEscaped.find(static_cast<char>(cp)) != std::string_view::npos) out += '\\';
    base::append_utf8(out, cp);
    ++copied;
  }
  return out;
}

std::string crawl_conclusion_text(vault::Vault& vault, const CrawlerJobRecord& job) {
  const std::uint64_t written = job.records_created + job.records_updated;
  std::vector<CrawlerItem> items;
  if (written > 0) {
    // The lock ends with this block, before the text is formatted and before the caller stores the
    // message through the same vault. A failed listing leaves `items` empty.
    auto db = vault.lock_db();
    if (auto listed = list_written_crawler_items(db.conn(), job.id, kListedItems)) {
      items = std::move(*listed);
    }
  }
  std::vector<std::string> lines;
  const std::string dataset = escape_markdown_inline(job.dataset_name, 80);
  // The status text is part of the key, so a new status needs a title message of its own.
  lines.push_back(i18n::format_message(
      "backend.crawler.conclusion.title." + std::string(crawler_job_status_text(job.status)),
      {{"dataset", dataset}}));
  lines.emplace_back();
  const std::string goal = escape_markdown_inline(job.goal, 200);
  lines.push_back(i18n::format_message("backend.crawler.conclusion.goal", {{"goal", goal}}));
  const std::string created = std::to_string(job.records_created);
  const std::string updated = std::to_string(job.records_updated);
  const std::string skipped = std::to_string(job.records_skipped);
  const std::string pages = std::to_string(job.pages_fetched);
  const std::string duration = duration_text(job);
  lines.push_back(
      i18n::format_message("backend.crawler.conclusion.counts", {{"created", created},
                                                                 {"updated", updated},
                                                                 {"skipped", skipped},
                                                                 {"pages", pages},
                                                                 {"duration", duration}}));
  if (job.error_code) {
    if (auto reason = reason_text(*job.error_code)) {
      lines.push_back(
          i18n::format_message("backend.crawler.conclusion.reason", {{"reason", *reason}}));
    }
  }
  if (!items.empty()) {
    lines.emplace_back();
    lines.push_back(std::string(i18n::message_text("backend.crawler.conclusion.written")));
    for (std::size_t i = 0; i < items.size(); ++i) {
      lines.push_back(std::to_string(i + 1) + ". " + item_label(items[i]));
    }
    // With 25 records written and 10 listed, this line counts 15 more.
    if (written > items.size()) {
      const std::string more = std::to_string(written - items.size());
      lines.push_back(i18n::format_message("backend.crawler.conclusion.more", {{"count", more}}));
    }
  }
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

// The job passed in must already hold its final status, counts and finish time, because the text
// is built from this record and the job is not read again.
void write_crawl_conclusion(vault::Vault& vault, const CrawlerJobRecord& job) {
  const std::string text = crawl_conclusion_text(vault, job);
  auto stored = chat_store::append_chat_message(vault, job.session_id, chat::ChatRole::assistant,
                                                chat_store::ChatMessageStatus::complete, text, {},
                                                {}, {}, {}, std::nullopt);
  if (!stored) {
    const std::string code = vault::vault_error_code_text(stored.error());
    std::fprintf(stderr, "lorvex: crawl job %s left no conclusion (%s)\n", job.id.c_str(),
                 code.c_str());
  }
}

}  // namespace lorvex::crawler
