// Delivery item registration and the deck draft checks; see delivery_registration.h.
#include "infra/agent/delivery_registration.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/helpers/unicode_text.h"
#include "infra/common/ids.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::agent {
namespace {

using nlohmann::json;
using vault::VaultError;

// Registration passes ids and dependencies through this before comparing them, so " img_1 " and
// "img_1" are one id there. The deck draft checks do not use it and compare the raw text.
std::string trimmed(std::string_view s) { return std::string(helpers::trim_white_space(s)); }

VaultError refusal(std::string_view code, std::string message) {
  return VaultError::invalid_operation(std::string(code), std::move(message));
}

// State of an item during the depth-first search: not reached yet, on the path being followed, or
// finished with no cycle found below it. `none` must stay first, because looking up an unseen id
// in the marks map creates a zero value that has to mean "not reached".
enum class Mark { none, visiting, done };

// Depth-first search along the dependency edges, true once an edge leads back to an item still on
// the current path. With a -> b and b -> a, a and b are both marked visiting, then b's edge finds
// a visiting and the search stops. After true the marks on the path stay visiting, so the map is
// of no further use. Recursion goes as deep as the longest dependency chain.
bool find_dependency_cycle(const std::string& start,
                           const std::map<std::string, std::vector<std::string>>& graph,
                           std::map<std::string, Mark>& marks) {
  marks[start] = Mark::visiting;
  if (auto edges = graph.find(start); edges != graph.end()) {
    for (const std::string& target : edges->second) {
      const Mark m = marks[target];
      if (m == Mark::visiting) return true;
      // A target already done is skipped, so two items sharing a dependency are not taken for a
      // cycle and no item is searched twice.
      if (m == Mark::none && find_dependency_cycle(target, graph, marks)) return true;
    }
  }
  marks[start] = Mark::done;
  return false;
}

// Gives the text exactly as written, untrimmed. A value that is no object, or whose "ref" is
// missing or not a string, counts as no reference rather than as an error.
std::optional<std::string> ref_of(const json& object) {
  if (!object.is_object()) return std::nullopt;
  auto ref = object.find("ref");
  if (ref == object.end() || !ref->is_string()) return std::nullopt;
  return ref->get<std::string>();
}

// Keeps the order of first appearance. It also makes the deck checks repeatable: a second run over
// the same list adds no dependency twice.
void add_once(std::vector<std::string>& list, const std::string& text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

// The pointer refers into `outline`, so it is valid only while that value lives unchanged. Null
// covers both a missing and a non-array "slides".
const json* slides_of(const json& outline) {
  if (!outline.is_object()) return nullptr;
  auto slides = outline.find("slides");
  return slides != outline.end() && slides->is_array() ? &*slides : nullptr;
}

// Only `pptx` items receive the references; a `revise_pptx` item keeps its dependencies as they
// are. New references go behind those the item already has.
void add_to_decks(std::vector<AgentDeliverySpec>& specs, const std::vector<std::string>& refs) {
  for (AgentDeliverySpec& s : specs) {
    if (s.kind != DeliveryKind::pptx) continue;
    for (const std::string& r : refs) add_once(s.depends_on, r);
  }
}

}  // namespace

// Works in two passes: all ids are collected before any dependency is looked up, so an item may
// depend on one that stands later in the list. The result holds one id per spec at the same index,
// which registration relies on when it pairs the two lists.
std::expected<std::vector<std::string>, VaultError> validate_delivery_specs(
    const std::vector<AgentDeliverySpec>& specs) {
  std::vector<std::string> ids;
  std::set<std::string> known;
  for (const AgentDeliverySpec& s : specs) {
    std::string id = trimmed(s.id);
    if (id.empty() || trimmed(s.title).empty() || trimmed(s.instructions).empty()) {
      return std::unexpected(refusal(
          "INVALID_DELIVERY_ITEM", "delivery item id, title, and instructions must not be empty"));
    }
    if (!known.insert(id).second) {
      return std::unexpected(
          refusal("DUPLICATE_DELIVERY_ID", "delivery item id '" + id + "' is duplicated"));
    }
    ids.push_back(std::move(id));
  }
  std::map<std::string, std::vector<std::string>> graph;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    for (const std::string& d : specs[i].depends_on) {
      std::string dep = trimmed(d);
      if (!known.contains(dep)) {
        return std::unexpected(refusal(
            "MISSING_DELIVERY_DEPENDENCY",
            "delivery item '" + specs[i].id + "' depends on non-existent item '" + dep + "'"));
      }
      // Both ends of the edge are trimmed ids, so the search meets the same keys that `known`
      // holds.
      graph[ids[i]].push_back(std::move(dep));
    }
  }
  std::map<std::string, Mark> marks;
  for (const std::string& id : ids) {
    // A search that found nothing leaves everything it reached done, so at this point an id is
    // either done or not reached. Starting from each id in turn also covers items that no other
    // item is connected to.
    if (marks[id] == Mark::done) continue;
    if (find_dependency_cycle(id, graph, marks)) {
      return std::unexpected(
          refusal("DELIVERY_DEPENDENCY_CYCLE", "delivery item dependencies contain a cycle"));
    }
  }
  return ids;
}

// The list is validated before the transaction opens; what needs the database is checked inside
// it. Each refusal comes before the DELETE, so a refused list leaves the task's earlier items in
// place.
std::expected<std::vector<std::string>, VaultError> register_delivery_items(
    vault::Vault& vault, std::string_view task_id, std::string_view session_id,
    const std::vector<AgentDeliverySpec>& specs) {
  auto ids = validate_delivery_specs(specs);
  if (!ids) return std::unexpected(std::move(ids.error()));
  auto written = vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<void, VaultError> {
        // Two layers of result: the outer one fails on a database error, the inner one is empty
        // when no task has this id. Reading the status in the same transaction as the writes ties
        // the check to the state the rows are written under.
        auto status =
            conn.query_optional_text("SELECT status FROM agent_task WHERE id = ?1", task_id);
        if (!status) return std::unexpected(vault::db_error(std::move(status.error())));
        if (!*status) {
          return std::unexpected(refusal("TASK_NOT_FOUND", "agent task not found"));
        }
        if (**status != "planning" && **status != "running") {
          return std::unexpected(
              refusal("AGENT_INVALID_TRANSITION",
                      "delivery items may only be registered during active research"));
        }
        for (const AgentDeliverySpec& s : specs) {
          // For other kinds a `source_message_id` is not checked, yet it is still written to the
          // row.
          if (s.kind != DeliveryKind::revise_pptx) continue;
          if (!s.source_message_id) {
            return std::unexpected(refusal(
                "MISSING_REVISE_PPTX_SOURCE",
                "delivery item '" + s.id + "' is revise_pptx but missing source_message_id"));
          }
          // One matching attachment is enough, by MIME type or by file name. SQLite's LIKE ignores
          // ASCII case by default, so "DECK.PPTX" sent as application/octet-stream still counts.
          // The session condition rejects a message that exists but belongs to another
          // conversation.
          auto has_deck = conn.query_int64(
              "SELECT EXISTS( SELECT 1 FROM chat_message m JOIN chat_file_attachment a ON "
              "a.message_id = m.id WHERE m.id = ?1 AND m.session_id = ?2 AND (a.mime LIKE "
              "'%presentation%' OR a.file_name LIKE '%.pptx') )",
              *s.source_message_id, session_id);
          if (!has_deck) return std::unexpected(vault::db_error(std::move(has_deck.error())));
          if (*has_deck == 0) {
            return std::unexpected(refusal("INVALID_REVISE_PPTX_SOURCE",
                                           "source message '" + *s.source_message_id +
                                               "' for revise_pptx not found or has no PPTX in "
                                               "session '" +
                                               std::string(session_id) + "'"));
          }
        }
        if (auto r = conn.execute("DELETE FROM agent_delivery_item WHERE task_id = ?1", task_id);
            !r) {
          return std::unexpected(vault::db_error(std::move(r.error())));
        }
        // Taken once, so all rows of a list carry the same time, both as created and as updated.
        const std::string now = common::utc_now();
        // Maps each trimmed id to the id its row will have. It is filled completely before the
        // first INSERT, so a dependency on a later item resolves too, and the probe cannot mistake
        // a row of this list for another task's.
        std::map<std::string, std::string> stored;
        for (const std::string& id : *ids) {
          auto taken = conn.query_int64(
              "SELECT EXISTS(SELECT 1 FROM agent_delivery_item WHERE id = ?1)", id);
          if (!taken) return std::unexpected(vault::db_error(std::move(taken.error())));
          // The task's own rows are gone: a row of this id belongs to another task.
          stored[id] = *taken != 0 ? std::string(task_id) + ":" + id : id;
        }
        for (std::size_t i = 0; i < specs.size(); ++i) {
          const AgentDeliverySpec& s = specs[i];
          // Starts as an array so that an item without dependencies stores [] and not null.
          json deps = json::array();
          for (const std::string& d : s.depends_on) {
            // Validation has already matched each dependency to an id in the list, so the lookup
            // succeeds. The stored form is written: if img_1 became "t1:img_1", the deck's
            // dependency becomes that as well.
            if (auto it = stored.find(trimmed(d)); it != stored.end()) deps.push_back(it->second);
          }
          // The ordinal is the zero-based position in the list. Title and instructions are stored
          // as given; trimming served only to test them for being blank.
          auto r = conn.execute(
              "INSERT INTO agent_delivery_item (id, task_id, ordinal, kind, title, instructions, "
              "depends_on_json, source_message_id, state, created_at, updated_at) VALUES (?1, ?2, "
              "?3, ?4, ?5, ?6, ?7, ?8, 'pending', ?9, ?10)",
              stored[(*ids)[i]], task_id, static_cast<std::int64_t>(i), delivery_kind_text(s.kind),
              s.title, s.instructions, deps.dump(), s.source_message_id, now, now);
          if (!r) return std::unexpected(vault::db_error(std::move(r.error())));
        }
        return {};
      });
  if (!written) return std::unexpected(std::move(written.error()));
  // These are the trimmed ids without a task prefix, so for a prefixed item the returned id
  // differs from the id of its row.
  return std::move(*ids);
}

DeckOutlineSummary parse_deck_outline(const json& outline) {
  DeckOutlineSummary out;
  if (!outline.is_object()) return out;
  if (auto t = outline.find("title"); t != outline.end() && t->is_string()) out.title = *t;
  if (const json* slides = slides_of(outline)) {
    for (const json& slide : *slides) {
      std::string title;
      if (slide.is_object()) {
        if (auto t = slide.find("title"); t != slide.end() && t->is_string()) title = *t;
      }
      // Pushed for each element, even one that is not an object, so that index i of the titles
      // stays slide i of the draft.
      out.slide_titles.push_back(std::move(title));
    }
  }
  return out;
}

// The cover comes first, then the slides in order. Parts of the wrong shape are passed over, so a
// half-written draft yields the references it does have.
std::vector<std::string> deck_picture_refs(const json& outline) {
  std::vector<std::string> out;
  if (!outline.is_object()) return out;
  if (auto cover = outline.find("cover_image"); cover != outline.end()) {
    if (auto r = ref_of(*cover)) add_once(out, *r);
  }
  if (const json* slides = slides_of(outline)) {
    for (const json& slide : *slides) {
      if (!slide.is_object()) continue;
      if (auto image = slide.find("image"); image != slide.end()) {
        if (auto r = ref_of(*image)) add_once(out, *r);
      }
    }
  }
  return out;
}

std::vector<std::string> deck_video_refs(const json& outline) {
  std::vector<std::string> out;
  if (const json* slides = slides_of(outline)) {
    for (const json& slide : *slides) {
      if (!slide.is_object()) continue;
      if (auto video = slide.find("video"); video != slide.end()) {
        if (auto r = ref_of(*video)) add_once(out, *r);
      }
    }
  }
  return out;
}

// Compares ids and references as exact text. The specs change only after all references are known,
// so a failure leaves them untouched. An image item the draft does not use is accepted, unlike an
// unused clip.
std::expected<void, std::vector<std::string>> check_deck_picture_refs(
    std::vector<AgentDeliverySpec>& specs, const json& outline) {
  const std::vector<std::string> refs = deck_picture_refs(outline);
  std::vector<std::string> images;
  for (const AgentDeliverySpec& s : specs) {
    if (s.kind == DeliveryKind::image) images.push_back(s.id);
  }
  std::vector<std::string> unknown;
  for (const std::string& r : refs) {
    if (std::find(images.begin(), images.end(), r) == images.end()) unknown.push_back(r);
  }
  if (!unknown.empty()) return std::unexpected(std::move(unknown));
  add_to_decks(specs, refs);
  return {};
}

std::expected<void, DeckRefProblem> check_deck_video_refs(std::vector<AgentDeliverySpec>& specs,
                                                          std::string_view outline_text) {
  // With exceptions turned off, a parse failure comes back as a discarded value, which the next
  // line tests.
  const json outline = json::parse(outline_text, nullptr, false);
  if (outline.is_discarded()) return {};
  const std::vector<std::string> refs = deck_video_refs(outline);
  std::vector<std::string> videos;
  for (const AgentDeliverySpec& s : specs) {
    if (s.kind == DeliveryKind::video) videos.push_back(s.id);
  }
  // Unknown references are reported before unused clips, and the two are never mixed in one
  // result. Text that is valid JSON but holds no slides, such as [], has no references, so any
  // video item in the list is then reported as unused.
  DeckRefProblem unknown{"unknown_video_ref", {}};
  for (const std::string& r : refs) {
    if (std::find(videos.begin(), videos.end(), r) == videos.end()) unknown.refs.push_back(r);
  }
  if (!unknown.refs.empty()) return std::unexpected(std::move(unknown));
  DeckRefProblem unused{"unused_video", {}};
  for (const std::string& v : videos) {
    if (std::find(refs.begin(), refs.end(), v) == refs.end()) unused.refs.push_back(v);
  }
  if (!unused.refs.empty()) return std::unexpected(std::move(unused));
  add_to_decks(specs, refs);
  return {};
}

}  // namespace lorvex::agent
