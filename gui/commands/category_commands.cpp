// The local category commands of the library screen: categories_list, categories_create,
// categories_rename, categories_merge, categories_delete, categories_assign_uncategorized,
// docs_assign_category and docs_assign_category_by_name.
//
// Every command runs on the gate's shared side of an open vault and delegates to the category
// store, which validates names, runs each write in one transaction and drops the document
// caches. Ids are trimmed of white space and a blank id is refused before the vault is touched
// (the rows' rules, or the body where two keys together decide);
// refusals of the store (empty, long or reserved names, unknown ids, merging into itself) come
// back as INVALID_OPERATION with their own texts.
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "gui/command_family.h"
#include "gui/vault_frame.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/category_names.h"
#include "infra/library/category_store.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;

// Sent when no usable document id is left after trimming, by both commands that file chosen
// documents.
constexpr std::string_view kDocumentIdsRequired =
    i18n::keys::backend::error::invalid_input_6b1fb07eff;

std::string trimmed_category_arg(std::string_view text) {
  return std::string(helpers::trim_white_space(text));
}

json category_json(const library::CategoryRecord& c) {
  return json{{"id", c.id}, {"name", c.name}, {"document_count", c.document_count}};
}

// The trimmed, non-blank document ids of the list, without repeats, in their order.
std::expected<std::vector<std::string>, CommandError> category_document_ids(
    const std::vector<std::string>& raw) {
  std::vector<std::string> ids;
  // The ids b, " b " and a blank one leave just b. The first occurrence fixes the position, and
  // searching the result itself keeps the order without a second container.
  for (const auto& r : raw) {
    std::string id = trimmed_category_arg(r);
    if (id.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    ids.push_back(std::move(id));
  }
  // An empty list and a list of blanks end here alike. Ids of unknown documents pass, since
  // nothing is looked up yet.
  if (ids.empty()) return std::unexpected(invalid_input_error(kDocumentIdsRequired));
  return ids;
}

CommandResult categories_list(CommandContext& ctx, const args::categories_list&) {
  // Both reads happen in one call of with_open_vault, and a failure of either gives an error and
  // no partial list.
  return with_open_vault(ctx.state, [](vault::Vault& v) -> CommandResult {
    auto all = library::list_categories_with_counts(v);
    if (!all) return std::unexpected(map_vault_error(all.error()));
    auto uncategorized = library::count_uncategorized_documents(v);
    if (!uncategorized) return std::unexpected(map_vault_error(uncategorized.error()));
    json list = json::array();
    for (const auto& c : *all) list.push_back(category_json(c));
    return json{{"categories", std::move(list)}, {"uncategorized_count", *uncategorized}};
  });
}

CommandResult categories_create(CommandContext& ctx, const args::categories_create& args) {
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    // The answer is built from the created record, not from the typed name: " Notes " comes back
    // as Notes.
    auto created = library::create_category(v, args.name);
    if (!created) return std::unexpected(map_vault_error(created.error()));
    return category_json(*created);
  });
}

CommandResult categories_rename(CommandContext& ctx, const args::categories_rename& args) {
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    // The category that already carries the new name, which a rename merges into.
    auto other = library::find_category(v, args.name);
    if (!other) return std::unexpected(map_vault_error(other.error()));
    // The lookup has to come before this call, because after a plain rename the new name would
    // find the renamed category itself.
    auto outcome = library::rename_category(v, args.id, args.name);
    if (!outcome) return std::unexpected(map_vault_error(outcome.error()));
    json out{{"merged", outcome->merged}, {"moved", outcome->moved}, {"into_id", nullptr}};
    // into_id is set only for a merge, even if the lookup found something. Renaming Work with 2
    // documents to " TRAVEL" while Travel exists gives merged true, moved 2 and Travel's id; a
    // plain rename leaves null.
    if (outcome->merged && *other) out["into_id"] = (*other)->id;
    return out;
  });
}

CommandResult categories_merge(CommandContext& ctx, const args::categories_merge& args) {
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    // Direction matters: the documents of fromId go to intoId, and the answer is how many moved.
    auto moved = library::merge_categories(v, args.fromId, args.intoId);
    if (!moved) return std::unexpected(map_vault_error(moved.error()));
    return json(*moved);
  });
}

CommandResult categories_delete(CommandContext& ctx, const args::categories_delete& args) {
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    // The documents are kept and become uncategorised; the number returned counts them.
    auto affected = library::remove_category(v, args.id);
    if (!affected) return std::unexpected(map_vault_error(affected.error()));
    return json(*affected);
  });
}

CommandResult categories_assign_uncategorized(CommandContext& ctx,
                                              const args::categories_assign_uncategorized& args) {
  // Both trimmed; one of them is needed.
  const std::string new_name = args.newName.value_or(std::string());
  const std::string id = args.categoryId.value_or(std::string());
  // An absent key, null and a blank text have all become the empty string by now. The refusal
  // comes before the vault is asked for, so it is given even when no vault is open.
  if (new_name.empty() && id.empty()) return std::unexpected(arg_error(kCategoryIdRequired));
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    // Both branches end in a name, because the filing call below takes a name and not an id.
    std::string target_name;
    if (!new_name.empty()) {
      // A typed name wins over a chosen category.
      auto valid = library::validate_category_name(new_name);
      if (!valid) return std::unexpected(map_vault_error(valid.error()));
      target_name = *valid;
    } else {
      auto all = library::list_categories_with_counts(v);
      if (!all) return std::unexpected(map_vault_error(all.error()));
      // The id is turned into its name through the full list; an id that isn't there is refused in
      // the same form as the store's own refusals.
      auto it = std::find_if(all->begin(), all->end(), [&](const auto& c) { return c.id == id; });
      if (it == all->end()) {
        return std::unexpected(map_vault_error(
            vault::VaultError::invalid_operation("CATEGORY_NOT_FOUND", "category does not exist")));
      }
      target_name = it->name;
    }
    auto moved = library::assign_uncategorized_documents(v, target_name);
    if (!moved) return std::unexpected(map_vault_error(moved.error()));
    // Looked up after the filing, since a typed name such as Inbox may have no category until
    // then.
    auto target = library::find_category(v, target_name);
    if (!target) return std::unexpected(map_vault_error(target.error()));
    // Starts with a null id and the requested name; when the category is found, its id and its
    // stored spelling replace them.
    json out{{"moved", *moved}, {"target_id", nullptr}, {"target_name", target_name}};
    if (*target) {
      out["target_id"] = (*target)->id;
      out["target_name"] = (*target)->name;
    }
    return out;
  });
}

CommandResult docs_assign_category(CommandContext& ctx, const args::docs_assign_category& args) {
  // The ids are checked before the vault is entered, so a list of blanks is refused first whatever
  // the state of the vault.
  auto ids = category_document_ids(args.documentIds);
  if (!ids) return std::unexpected(std::move(ids.error()));
  // Trimmed; a blank one is no category.
  std::optional<std::string> category;
  if (args.categoryId && !args.categoryId->empty()) category = *args.categoryId;
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    // An unset category makes the documents uncategorised; an id that names no category is an
    // error.
    auto changed = library::assign_category(v, category, *ids);
    if (!changed) return std::unexpected(map_vault_error(changed.error()));
    return json(*changed);
  });
}

CommandResult docs_assign_category_by_name(CommandContext& ctx,
                                           const args::docs_assign_category_by_name& args) {
  auto ids = category_document_ids(args.documentIds);
  if (!ids) return std::unexpected(std::move(ids.error()));
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    // The validated name is used for both the search and the creation, so both work on the same
    // text.
    auto valid = library::validate_category_name(args.name);
    if (!valid) return std::unexpected(map_vault_error(valid.error()));
    auto found = library::find_category(v, *valid);
    if (!found) return std::unexpected(map_vault_error(found.error()));
    std::string category_id;
    // With Travel present, " travel " reuses its id, as names are not compared byte for byte; with
    // no match a category is created first.
    if (*found) {
      category_id = (*found)->id;
    } else {
      auto created = library::create_category(v, *valid);
      if (!created) return std::unexpected(map_vault_error(created.error()));
      category_id = created->id;
    }
    auto changed = library::assign_category(v, category_id, *ids);
    if (!changed) return std::unexpected(map_vault_error(changed.error()));
    // The count covers documents really changed: the ids b and missing give 1 when only b exists.
    return json(*changed);
  });
}

constexpr std::string_view kCategoryWorkerKey =
    i18n::keys::backend::error::ipc_worker_failed_38aaa94a56;

}  // namespace

// The handlers stand outside the unnamed namespace while the bodies they wrap stay private to this
// unit.
const CommandHandler categories_list_handler = command_handler<categories_list>(kCategoryWorkerKey);
const CommandHandler categories_create_handler =
    command_handler<categories_create>(kCategoryWorkerKey);
const CommandHandler categories_rename_handler =
    command_handler<categories_rename>(kCategoryWorkerKey);
const CommandHandler categories_merge_handler =
    command_handler<categories_merge>(kCategoryWorkerKey);
const CommandHandler categories_delete_handler =
    command_handler<categories_delete>(kCategoryWorkerKey);
const CommandHandler categories_assign_uncategorized_handler =
    command_handler<categories_assign_uncategorized>(kCategoryWorkerKey);
const CommandHandler docs_assign_category_handler =
    command_handler<docs_assign_category>(kCategoryWorkerKey);
const CommandHandler docs_assign_category_by_name_handler =
    command_handler<docs_assign_category_by_name>(kCategoryWorkerKey);

}  // namespace lorvex::gui
