// The document classifier: see classifier.h.
#include "infra/processing/classifier.h"

#include <map>
#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "core/helpers/lines.h"
#include "core/helpers/unicode_text.h"
#include "infra/library/categories.h"
#include "infra/library/category_store.h"
#include "infra/library/document_reads.h"
#include "infra/prompts/prompt_file.h"
#include "infra/prompts/thinking_dialect.h"
#include "infra/prompts/thinking_effort.h"

namespace lorvex::processing {
namespace {

using nlohmann::json;

// Sorts documents into categories by asking a model. classify_documents reduces each document to a
// short digest, sends the digests in batches to a ClassifierBackend, matches the returned entries
// to documents by ref, and files each label in the vault. ProviderClassifier is the backend that
// builds the prompt, posts it and parses the reply. The candidate names and the count of new
// labels carry over from batch to batch, so later batches see categories created by earlier ones.
// Every outcome passes through record_classify_item, which keeps the counters and the item list in
// step.
std::string prefix_chars(std::string_view s, std::size_t n) {
  return std::string(base::utf8_prefix_chars(s, n));
}

std::string trimmed(std::string_view s) { return std::string(helpers::trim_white_space(s)); }

// The label with its white-space runs collapsed; empty when it has none or more than 60
// characters.
std::string normalised_label(std::string_view label) {
  // Collapsing comes before counting, so the limit applies to the text that would be stored. The
  // empty result is what classify_documents reports as undecided.
  std::string out = library::collapse_name_white_space(label);
  const std::size_t n = base::utf8_char_count(out);
  if (n == 0 || n > kMaxLabelChars) return {};
  return out;
}

// The JSON text inside a model's reply content (fenced, braced, or the whole of it).
std::string json_text_of(std::string_view content) {
  // A fence is tried first, since prose around it may contain braces of its own.
  if (const auto open = content.find("```"); open != std::string_view::npos) {
    std::string_view rest = content.substr(open + 3);
    if (rest.starts_with("json")) rest.remove_prefix(4);
    while (!rest.empty() && (rest.front() == '\n' || rest.front() == '\r')) rest.remove_prefix(1);
    // Searching from the end keeps backticks inside the JSON text from cutting it short. Without a
    // closing fence, control falls through to the brace search over the whole content.
    if (const auto close = rest.rfind("```"); close != std::string_view::npos) {
      return trimmed(rest.substr(0, close));
    }
  }
  // Takes the widest span of braces: 'Sure: {"results":[]} done' becomes '{"results":[]}'.
  const auto first = content.find('{');
  const auto last = content.rfind('}');
  if (first != std::string_view::npos && last != std::string_view::npos && last > first) {
    return std::string(content.substr(first, last - first + 1));
  }
  return std::string(content);
}

}  // namespace

// Builds the digest in one pass. For "# A", "## B" and "text" on separate lines, the title is A,
// the outline holds B and the excerpt is "text". The loop goes on after the excerpt is full
// because later headings can still enter the outline.
DocumentDigest digest_markdown(std::string_view ref, std::string_view markdown,
                               std::string_view stored_title) {
  DocumentDigest d;
  d.ref = std::string(ref);
  std::optional<std::string> title;
  bool in_code = false;
  std::string excerpt;
  std::size_t excerpt_chars = 0;
  for (std::string_view raw : helpers::split_lines(markdown, helpers::LineEnds::Strip)) {
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string_view line = helpers::trim_white_space(raw);
    // Fence lines only flip the flag and are themselves dropped, so a '#' comment inside a code
    // block is not taken for a heading.
    if (line.starts_with("```") || line.starts_with("~~~")) {
      in_code = !in_code;
      continue;
    }
    if (in_code || line.empty()) continue;
    if (line.front() == '#') {
      std::string_view rest = line;
      while (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
      const std::string text = trimmed(rest);
      if (text.empty()) continue;
      // Only the first level-one heading becomes the title; later ones join the outline like
      // deeper headings, until it is full.
      if (!title && !line.starts_with("##")) {
        title = text;
      } else if (d.outline.size() < kDigestOutlineEntries) {
        d.outline.push_back(prefix_chars(text, kDigestOutlineChars));
      }
    } else if (excerpt_chars < kDigestExcerptChars) {
      if (!excerpt.empty()) {
        excerpt += ' ';
        // The joining space is counted too, so excerpt_chars stays equal to the character count of
        // the excerpt.
        ++excerpt_chars;
      }
      excerpt += line;
      excerpt_chars += base::utf8_char_count(line);
    }
  }
  // The stored title is used only when the text has no level-one heading.
  d.title = prefix_chars(title ? *title : trimmed(stored_title), kDigestTitleChars);
  d.excerpt = prefix_chars(excerpt, kDigestExcerptChars);
  return d;
}

std::string classify_user_message(std::span<const DocumentDigest> batch,
                                  std::span<const std::string> candidates) {
  std::string out = "【现有分类候选列表】：";
  if (candidates.empty()) {
    out += "暂无已有分类";
  } else {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (i > 0) out += "、";
      out += candidates[i];
    }
  }
  out += "\n\n【待分类文档列表】：\n";
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto& d = batch[i];
    // The ref is the key the model must echo, because results are matched by it; the running
    // number is not read back.
    out += "\n--- 文档 " + std::to_string(i + 1) + " (ref: \"" + d.ref + "\") ---\n";
    out += "标题: " + d.title + "\n";
    out += "大纲: ";
    if (d.outline.empty()) {
      out += "无";
    } else {
      for (std::size_t k = 0; k < d.outline.size(); ++k) {
        if (k > 0) out += " > ";
        out += d.outline[k];
      }
    }
    out += "\n正文节选: " + d.excerpt + "\n";
  }
  return out;
}

// Unwraps two layers of JSON: the provider's envelope, then the JSON text held as a string in the
// first choice's message. A reply that yields no usable entry is AiOutputInvalid.
std::expected<std::vector<ClassifyEntry>, RemoteErrorCode> read_provider_classification(
    std::string_view body) {
  const auto invalid = std::unexpected(RemoteErrorCode::AiOutputInvalid);
  // With exceptions switched off, a syntax error shows up as a discarded value.
  const json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return invalid;
  const json* content = nullptr;
  try {
    // at() throws on a missing key, an empty array or a wrong type, so one handler covers every
    // malformed envelope. The pointer refers into doc, which must outlive it.
    content = &doc.at("choices").at(0).at("message").at("content");
  } catch (...) {
    return invalid;
  }
  if (!content->is_string()) return invalid;
  const std::string text = trimmed(content->get_ref<const std::string&>());
  const json value = json::parse(json_text_of(text), nullptr, false);
  if (value.is_discarded()) return invalid;
  const json* list = nullptr;
  if (value.is_object()) {
    if (auto r = value.find("results"); r != value.end() && r->is_array()) list = &*r;
  } else if (value.is_array()) {
    list = &value;
  }
  if (list == nullptr) return invalid;
  std::vector<ClassifyEntry> out;
  for (const auto& e : *list) {
    // A malformed element is passed over without rejecting the rest; its document then finds no
    // entry and ends as undecided.
    if (!e.is_object()) continue;
    ClassifyEntry entry;
    if (auto r = e.find("ref"); r != e.end() && r->is_string()) entry.ref = r->get<std::string>();
    // "label" is consulted only when "category" is absent. A category that is present but not a
    // string leaves the entry without a label, so it is dropped.
    if (auto c = e.find("category"); c != e.end()) {
      if (c->is_string()) entry.label = c->get<std::string>();
    } else if (auto l = e.find("label"); l != e.end() && l->is_string()) {
      entry.label = l->get<std::string>();
    }
    if (!entry.ref.empty() && !entry.label.empty()) out.push_back(std::move(entry));
  }
  if (out.empty()) return invalid;
  return out;
}

// The transport is borrowed, not owned, and must outlive this object; null selects the default
// path in classify_batch.
ProviderClassifier::ProviderClassifier(std::string endpoint, std::string api_key, std::string model,
                                       config::ThinkingEffort effort,
                                       const http::ProviderTransport* transport)
    : endpoint_(std::move(endpoint)),
      api_key_(std::move(api_key)),
      model_(std::move(model)),
      effort_(effort),
      transport_(transport) {}

ProviderClassifier::~ProviderClassifier() { std::fill(api_key_.begin(), api_key_.end(), '\0'); }

std::expected<std::vector<ClassifyEntry>, RemoteErrorCode> ProviderClassifier::classify_batch(
    std::span<const DocumentDigest> batch, std::span<const std::string> candidates,
    bool allow_new) {
  auto prompts = prompts::prompts_for_ui_language();
  // InvalidInput is not one of the errors confined to a batch, so missing prompts end the whole
  // run in classify_documents.
  if (!prompts) return std::unexpected(RemoteErrorCode::InvalidInput);
  const auto& section = (*prompts)->classifier;
  json body = {
      {"model", model_},
      {"temperature", 0.1},
      {"messages",
       json::array(
           {{{"role", "system"},
             {"content", allow_new ? section.classify_allow_new : section.classify_fixed_only}},
            {{"role", "user"}, {"content", classify_user_message(batch, candidates)}}})}};
  // Works on the finished body and has to precede dump(), or its changes would not reach the
  // request.
  prompts::apply_thinking_effort(endpoint_, model_, effort_, body,
                                 prompts::thinking_levels_for_model);
  http::ProviderHttpRequest req;
  req.method = "POST";
  req.url = endpoint_;
  req.credential = api_key_;
  req.body = body.dump();
  req.timeout = std::chrono::seconds(300);
  req.max_response_bytes = 16777216;
  // For a private endpoint host, the filter accepts only peer addresses that are private or local.
  // Other hosts get no filter.
  if (http::is_private_host(endpoint_)) {
    req.local_peer_filter = [](const helpers::IpAddress& a) {
      return helpers::is_private_or_local_address(a);
    };
  }
  auto answer = transport_ != nullptr ? http::provider_request(req, *transport_)
                                      : http::provider_request(req);
  // Transport failures and every status outside 200-299 collapse into RemoteFailure, which fails
  // this batch but lets the run go on.
  if (!answer || answer->status < 200 || answer->status > 299) {
    return std::unexpected(RemoteErrorCode::RemoteFailure);
  }
  return read_provider_classification(answer->body);
}

void record_classify_item(ClassifyRunResult& result, std::string document_id, std::string status,
                          std::optional<std::string> label, bool is_new,
                          std::optional<std::string> reason) {
  // Any status other than the two named ones counts as failed, so each call raises exactly one
  // counter and adds one item. The comparison must stay ahead of the push, which moves the string
  // away.
  if (status == "classified") {
    ++result.classified;
  } else if (status == "skipped") {
    ++result.skipped;
  } else {
    ++result.failed;
  }
  result.items.push_back(
      {std::move(document_id), std::move(status), std::move(label), is_new, std::move(reason)});
}

// Works in two phases: first it digests the documents and records those it skips, then it
// classifies the rest batch by batch. Labels are filed as each batch is answered, so an abort
// leaves earlier results in place.
ClassifyRunResult classify_documents(vault::Vault& vault, ClassifierBackend& backend,
                                     std::span<const std::string> document_ids, bool overwrite,
                                     std::span<const std::string> extra_candidates) {
  ClassifyRunResult result;
  std::vector<DocumentDigest> pending;
  for (const auto& id : document_ids) {
    auto skip = [&](const char* reason) {
      record_classify_item(result, id, "skipped", std::nullopt, false, std::string(reason));
    };
    if (!overwrite) {
      // A failed lookup does not skip the document here; it goes on to the checks below.
      auto brief = library::get_document_brief(vault, id);
      if (brief && !helpers::trim_white_space(brief->category_name).empty()) {
        skip("already_classified");
        continue;
      }
    }
    auto versions = library::list_document_versions(vault, id);
    if (!versions || versions->empty()) {
      skip("empty_content");
      continue;
    }
    // The newest version is found by number, not by list position: 3, 5, 4 selects 5. On equal
    // numbers the later one wins.
    const library::VersionSummary* newest = &versions->front();
    for (const auto& v : *versions) {
      if (v.version_no >= newest->version_no) newest = &v;
    }
    auto markdown = library::read_version_markdown(vault, newest->id);
    if (!markdown) {
      skip("empty_content");
      continue;
    }
    auto brief = library::get_document_brief(vault, id);
    if (!brief) {
      skip("empty_content");
      continue;
    }
    DocumentDigest d = digest_markdown(id, *markdown, brief->title);
    // A title alone is not enough to classify by; there must be body text or an outline entry.
    if (helpers::trim_white_space(d.excerpt).empty() && d.outline.empty()) {
      skip("empty_content");
      continue;
    }
    pending.push_back(std::move(d));
  }
  if (pending.empty()) return result;

  std::vector<std::string> candidates = library::candidate_category_names(vault, extra_candidates);
  // Maps a name's comparison key to its spelling. emplace keeps the first spelling when two
  // candidates share a key.
  std::map<std::string, std::string, std::less<>> by_key;
  for (const auto& name : candidates) by_key.emplace(library::category_name_key(name), name);

  for (std::size_t at = 0; at < pending.size(); at += kClassifyBatchSize) {
    // The last batch may be shorter: with a batch size of 10, 23 documents would go out as 10, 10
    // and 3.
    const std::size_t n = std::min(kClassifyBatchSize, pending.size() - at);
    std::span<const DocumentDigest> batch(pending.data() + at, n);
    // Decided once per batch, so the budget can still run out partway through one; it is checked
    // again for each label below.
    const bool allow_new = result.new_labels < kNewLabelBudget;
    auto answer = backend.classify_batch(batch, candidates, allow_new);
    if (!answer) {
      const std::string code(chat::remote_error_code_word(answer.error()));
      // These two errors concern a single answer, so only this batch fails. Any other error stops
      // the run.
      if (answer.error() == RemoteErrorCode::RemoteFailure ||
          answer.error() == RemoteErrorCode::AiOutputInvalid) {
        for (const auto& d : batch)
          record_classify_item(result, d.ref, "failed", std::nullopt, false, code);
        continue;
      }
      result.aborted = code;
      // Starts at the current batch, whose documents have not been recorded yet, so every pending
      // document still gets exactly one item.
      for (std::size_t k = at; k < pending.size(); ++k) {
        record_classify_item(result, pending[k].ref, "skipped", std::nullopt, false,
                             std::string("aborted"));
      }
      return result;
    }
    for (const auto& d : batch) {
      const ClassifyEntry* entry = nullptr;
      // The first entry with a matching ref wins; duplicates and refs outside the batch are
      // ignored.
      for (const auto& e : *answer) {
        if (e.ref == d.ref) {
          entry = &e;
          break;
        }
      }
      const std::string label = entry != nullptr ? normalised_label(entry->label) : std::string();
      if (label.empty()) {
        record_classify_item(result, d.ref, "failed", std::nullopt, false,
                             std::string("undecided"));
        continue;
      }
      const std::string key = library::category_name_key(label);
      std::string name;
      bool is_new = false;
      if (auto hit = by_key.find(key); hit != by_key.end()) {
        // The known spelling replaces the model's, so variants with the same key end up in one
        // category.
        name = hit->second;
      } else if (result.new_labels >= kNewLabelBudget) {
        record_classify_item(result, d.ref, "skipped", std::nullopt, false,
                             std::string("new_label_budget"));
        continue;
      } else {
        name = label;
        is_new = true;
      }
      auto filed = library::set_document_category_by_name(vault, d.ref, name);
      if (!filed || !*filed) {
        record_classify_item(result, d.ref, "failed", std::nullopt, false,
                             std::string("save_failed"));
        continue;
      }
      record_classify_item(result, d.ref, "classified", name, is_new, std::nullopt);
      // Counted only after the save succeeded, so a failed save uses up no budget. The next
      // document with the same label finds it in by_key and is not marked new.
      if (is_new) {
        ++result.new_labels;
        by_key.emplace(key, name);
        // The cap limits only the list shown to the model; a name left out of it is still matched
        // through by_key.
        if (candidates.size() < library::kMaxCandidateNames) candidates.push_back(name);
      }
    }
  }
  return result;
}

}  // namespace lorvex::processing
