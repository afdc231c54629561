// The remote wiki clients: see remote_wiki.h.
#include "infra/collaboration/remote_wiki.h"

#include <nlohmann/json.hpp>

#include "infra/common/json_text.h"

namespace lorvex::collaboration {
namespace {

using nlohmann::json;

// Builds the requests for document classification, its quote and the category listing, sends them
// through remote_call and turns the JSON answers into typed values. Sending and reading are
// separate functions, so the readers work on plain text without a session. Classification and
// quote answers may be objects or positional arrays and are checked strictly: one wrong type
// rejects the whole answer. The category listing is lenient and yields whatever names it can find.
const auto kRemoteFailure = std::unexpected(RemoteErrorCode::RemoteFailure);

std::optional<std::uint64_t> non_negative(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

// Accepts {"results": [...], "model": "m"} or the positional form [[...], "m"]. The model may be
// left out and is only checked for its type. An empty results array is a valid answer with no
// entries.
std::expected<std::vector<processing::ClassifyEntry>, RemoteErrorCode> read_classify_response(
    std::string_view body) {
  auto doc = common::parse_json_no_repeats(body);
  if (!doc) return kRemoteFailure;
  // Points into doc in both forms, so doc must outlive the loop below.
  const json* results = nullptr;
  if (doc->is_object()) {
    auto r = doc->find("results");
    if (r == doc->end()) return kRemoteFailure;
    results = &*r;
    if (auto m = doc->find("model"); m != doc->end() && !m->is_string()) return kRemoteFailure;
  } else if (doc->is_array() && !doc->empty()) {
    results = &(*doc)[0];
    if (doc->size() > 1 && !(*doc)[1].is_string()) return kRemoteFailure;
  } else {
    return kRemoteFailure;
  }
  if (!results->is_array()) return kRemoteFailure;
  std::vector<processing::ClassifyEntry> out;
  for (const auto& item : *results) {
    if (!item.is_object()) return kRemoteFailure;
    auto ref = item.find("ref");
    auto label = item.find("label");
    if (ref == item.end() || !ref->is_string() || label == item.end() || !label->is_string()) {
      return kRemoteFailure;
    }
    // The flag is optional and is not passed on, but a value of the wrong type still rejects the
    // answer.
    if (auto n = item.find("isNew"); n != item.end() && !n->is_boolean()) return kRemoteFailure;
    out.push_back({ref->get<std::string>(), label->get<std::string>()});
  }
  return out;
}

// Sends one request for the whole batch. Each entry of the answer carries a ref, which is how the
// caller matches labels to documents; this method does not check that every document got one.
std::expected<std::vector<processing::ClassifyEntry>, RemoteErrorCode>
PlatformClassifier::classify_batch(std::span<const processing::DocumentDigest> batch,
                                   std::span<const std::string> candidates, bool allow_new) {
  json documents = json::array();
  for (const auto& d : batch) {
    documents.push_back(
        {{"ref", d.ref}, {"title", d.title}, {"outline", d.outline}, {"snippet", d.excerpt}});
  }
  json names = json::array();
  // Only the first 100 candidates are sent, so their order decides which ones are offered.
  for (std::size_t i = 0; i < candidates.size() && i < 100; ++i) names.push_back(candidates[i]);
  std::string body;
  // dump() throws when a string is not valid UTF-8. Catching it here reports bad document text as
  // an input error before anything is sent.
  try {
    body = json{{"documents", documents}, {"candidates", names}, {"allowNew", allow_new}}.dump();
  } catch (...) {
    return std::unexpected(RemoteErrorCode::InvalidInput);
  }
  auto answer = remote_call(ctx_, "POST", kClassifyPath, body);
  if (!answer) return std::unexpected(answer.error());
  return read_classify_response(*answer);
}

std::expected<ClassifyQuote, RemoteErrorCode> read_classify_quote(std::string_view body) {
  auto doc = common::parse_json_no_repeats(body);
  if (!doc) return kRemoteFailure;
  // These start as JSON null, so an optional member that is absent looks the same as an explicit
  // null. Both answer forms fill the same six values and share the type checks below.
  json available, reason, billing, estimated, remaining, max_documents;
  if (doc->is_object()) {
    auto get = [&](const char* key, json& out, bool required) {
      auto it = doc->find(key);
      if (it == doc->end()) return !required;
      out = *it;
      return true;
    };
    if (!get("available", available, true) || !get("reasonCode", reason, false) ||
        !get("billingEnabled", billing, true) || !get("estimatedCredits", estimated, true) ||
        !get("remainingCredits", remaining, false) || !get("maxDocuments", max_documents, true)) {
      return kRemoteFailure;
    }
  } else if (doc->is_array() && doc->size() >= 6) {
    available = (*doc)[0];
    reason = (*doc)[1];
    billing = (*doc)[2];
    estimated = (*doc)[3];
    remaining = (*doc)[4];
    max_documents = (*doc)[5];
  } else {
    return kRemoteFailure;
  }
  ClassifyQuote q;
  if (!available.is_boolean() || !billing.is_boolean()) return kRemoteFailure;
  q.available = available.get<bool>();
  q.billing_enabled = billing.get<bool>();
  if (!reason.is_null()) {
    if (!reason.is_string()) return kRemoteFailure;
    q.reason_code = reason.get<std::string>();
  }
  auto e = non_negative(estimated);
  auto m = non_negative(max_documents);
  if (!e || !m) return kRemoteFailure;
  q.estimated_credits = *e;
  q.max_documents = *m;
  // Null leaves the remaining credits unset, which differs from a balance of 0. A negative number
  // or a fraction rejects the quote.
  if (!remaining.is_null()) {
    auto r = non_negative(remaining);
    if (!r) return kRemoteFailure;
    q.remaining_credits = *r;
  }
  return q;
}

std::expected<ClassifyQuote, RemoteErrorCode> fetch_classify_quote(const RemoteContext& ctx,
                                                                   std::uint64_t documents,
                                                                   std::uint64_t candidates) {
  // Only the two counts go into the query, so nothing needs URL escaping and no document content
  // is sent for a quote.
  const std::string path = std::string(kClassifyQuotePath) +
                           "?documents=" + std::to_string(documents) +
                           "&candidates=" + std::to_string(candidates);
  auto answer = remote_call(ctx, "GET", path, "");
  if (!answer) return std::unexpected(answer.error());
  return read_classify_quote(*answer);
}

// Reads a bare array or the first array member of an object, where first means ascending name
// order and not the order in the text. From {"count": 2, "list": [{"name": "A"}, {"id": 5}]} it
// returns just "A". Text that is not JSON gives an empty list.
std::vector<std::string> category_names_of_listing(std::string_view body) {
  const json doc = json::parse(body, nullptr, false);
  const json* list = nullptr;
  if (doc.is_array()) {
    list = &doc;
  } else if (doc.is_object()) {
    for (const auto& [key, value] : doc.items()) {
      if (value.is_array()) {
        list = &value;
        break;
      }
    }
  }
  std::vector<std::string> out;
  if (list == nullptr) return out;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    auto n = item.find("name");
    if (n != item.end() && n->is_string()) out.push_back(n->get<std::string>());
  }
  return out;
}

// Asks for a single page of 100 categories, so further ones are not seen. A failed call also
// returns an empty list, which callers cannot tell from an account without categories.
std::vector<std::string> remote_category_names(const RemoteContext& ctx) {
  auto answer =
      remote_call(ctx, "GET", std::string(kCategoriesPath) + "?pageIndex=1&pageSize=100", "");
  if (!answer) return {};
  return category_names_of_listing(*answer);
}

}  // namespace lorvex::collaboration
