// What the crawler tells the outside world while it works: a job's status, its progress, each
// page item, and its end (done, or an error with its code). The desktop program sends these as
// lorvex://crawler-... events; tests record them. Implementations are shared and thread-safe and
// are never called while a vault lock is held.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "infra/crawler/crawler_jobs.h"

namespace lorvex::crawler {

// One `crawler_item` row.
struct CrawlerItem {
  std::string id;
  std::string job_id;
  std::string url_key;
  std::string url;
  std::string title;
  std::optional<std::string> record_id;
  std::string status;  // "created", "updated", "skipped" or "failed"
  std::optional<std::string> error_code;
  std::string created_at;
};

class CrawlerEvents {
 public:
  virtual ~CrawlerEvents() = default;
  virtual void status(const CrawlerJobRecord& job) const = 0;
  virtual void progress(const CrawlerJobRecord& job) const = 0;
  virtual void item(const CrawlerItem& item) const = 0;
  virtual void done(const CrawlerJobRecord& job) const = 0;
  virtual void error(const CrawlerJobRecord& job, std::string_view code) const = 0;
};

// Sends nothing.
class NoCrawlerEvents final : public CrawlerEvents {
 public:
  void status(const CrawlerJobRecord&) const override {}
  void progress(const CrawlerJobRecord&) const override {}
  void item(const CrawlerItem&) const override {}
  void done(const CrawlerJobRecord&) const override {}
  void error(const CrawlerJobRecord&, std::string_view) const override {}
};

}  // namespace lorvex::crawler
