// The conclusion of a crawl: when a job reaches a final status, a short Markdown message for the
// chat session that planned it (what was collected, how much, how long it took, why it ended and
// the first pages written), stored as an assistant message in the interface language. It never
// changes the job and never fails its caller: a message that cannot be stored is one line on
// standard error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "infra/crawler/crawler_jobs.h"
#include "infra/vault/vault.h"

namespace lorvex::crawler {

// One line of text safe inside Markdown: control characters other than white space removed,
// white space runs made one space and trimmed, at most `max_chars` characters (then "…"), and
// each of \ ` * _ [ ] < > # | ! ~ preceded by a backslash (not counted).
std::string escape_markdown_inline(std::string_view text, std::size_t max_chars);

// The message text for a job in a final status (reads the job's written items under the lock).
std::string crawl_conclusion_text(vault::Vault& vault, const CrawlerJobRecord& job);

// Builds the text and appends it to the job's session.
void write_crawl_conclusion(vault::Vault& vault, const CrawlerJobRecord& job);

}  // namespace lorvex::crawler
