// A web search result that a turn showed to the model and that an answer may cite as [W<ref>].
//
// Shared by the prompt layout, the tool runner and the chat store; fields are held in the order
// of the stored JSON form (ref, title, url, snippet, sourceName, publishedDate).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lorvex::chat {

struct WebSnippet {
  std::uint64_t ref = 0;  // the number shown to the model after "W"
  std::string title;
  std::string url;
  std::string snippet;
  std::optional<std::string> source_name;     // the source site's name, as the provider gave it
  std::optional<std::string> published_date;  // free text, as the provider gave it
  bool operator==(const WebSnippet&) const = default;
};

}  // namespace lorvex::chat
