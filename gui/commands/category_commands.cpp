// The local category commands of the library screen: categories_list, categories_create,
// categories_rename, categories_merge, categories_delete, categories_assign_uncategorized,
// docs_assign_category and docs_assign_category_by_name.
//
// Every command runs on the gate's shared side of an open vault and delegates to the category
// store, which validates names, runs each write in one transaction and drops the document
// caches. Ids are trimmed of white space and a blank id is refused before the vault is touched;
// refusals of the store (empty, long or reserved names, unknown ids, merging into itself) come
// back as INVALID_OPERATION with their own texts.
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "gui/commands/docs_commands.h"
#include "gui/vault_frame.h"
#include "infra/library/category_names.h"
#include "infra/library/category_store.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;

constexpr std::string_view kCategoryIdRequired = "backend.operation.category_not_found";
constexpr std::string_view kDocumentIdsRequired = "backend.error.invalid_input.6b1fb07eff";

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
  for (const auto& r : raw) {
    std::string id = trimmed_category_arg(r);
    if (id.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    ids.push_back(std::move(id));
  }
  if (ids.empty()) return std::unexpected(invalid_input_error(kDocumentIdsRequired));
  return ids;
}

CommandResult categories_list(CommandContext& ctx, const CommandArgs&) {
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

CommandResult categories_create(CommandContext& ctx, const CommandArgs& args) {
  auto name = args.string("name");
  if (!name) return std::unexpected(std::move(name.error()));
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto created = library::create_category(v, *name);
    if (!created) return std::unexpected(map_vault_error(created.error()));
    return category_json(*created);
  });
}

CommandResult categories_rename(CommandContext& ctx, const CommandArgs& args) {
  auto raw_id = args.string("id");
  if (!raw_id) return std::unexpected(std::move(raw_id.error()));
  auto name = args.string("name");
  if (!name) return std::unexpected(std::move(name.error()));
  const std::string id = trimmed_category_arg(*raw_id);
  if (id.empty()) return std::unexpected(invalid_input_error(kCategoryIdRequired));
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    // The category that already carries the new name, which a rename merges into.
    auto other = library::find_category(v, *name);
    if (!other) return std::unexpected(map_vault_error(other.error()));
    auto outcome = library::rename_category(v, id, *name);
    if (!outcome) return std::unexpected(map_vault_error(outcome.error()));
    json out{{"merged", outcome->merged}, {"moved", outcome->moved}, {"into_id", nullptr}};
    if (outcome->merged && *other) out["into_id"] = (*other)->id;
    return out;
  });
}

CommandResult categories_merge(CommandContext& ctx, const CommandArgs& args) {
  auto from = args.string("fromId");
  if (!from) return std::unexpected(std::move(from.error()));
  auto into = args.string("intoId");
  if (!into) return std::unexpected(std::move(into.error()));
  const std::string from_id = trimmed_category_arg(*from);
  const std::string into_id = trimmed_category_arg(*into);
  if (from_id.empty() || into_id.empty()) {
    return std::unexpected(invalid_input_error(kCategoryIdRequired));
  }
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto moved = library::merge_categories(v, from_id, into_id);
    if (!moved) return std::unexpected(map_vault_error(moved.error()));
    return json(*moved);
  });
}

CommandResult categories_delete(CommandContext& ctx, const CommandArgs& args) {
  auto raw_id = args.string("id");
  if (!raw_id) return std::unexpected(std::move(raw_id.error()));
  const std::string id = trimmed_category_arg(*raw_id);
  if (id.empty()) return std::unexpected(invalid_input_error(kCategoryIdRequired));
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto affected = library::remove_category(v, id);
    if (!affected) return std::unexpected(map_vault_error(affected.error()));
    return json(*affected);
  });
}

CommandResult categories_assign_uncategorized(CommandContext& ctx, const CommandArgs& args) {
  auto raw_id = args.optional_string("categoryId");
  if (!raw_id) return std::unexpected(std::move(raw_id.error()));
  auto raw_name = args.optional_string("newName");
  if (!raw_name) return std::unexpected(std::move(raw_name.error()));
  const std::string new_name = *raw_name ? trimmed_category_arg(**raw_name) : std::string();
  const std::string id = *raw_id ? trimmed_category_arg(**raw_id) : std::string();
  if (new_name.empty() && id.empty()) {
    return std::unexpected(invalid_input_error(kCategoryIdRequired));
  }
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    std::string target_name;
    if (!new_name.empty()) {
      // A typed name wins over a chosen category.
      auto valid = library::validate_category_name(new_name);
      if (!valid) return std::unexpected(map_vault_error(valid.error()));
      target_name = *valid;
    } else {
      auto all = library::list_categories_with_counts(v);
      if (!all) return std::unexpected(map_vault_error(all.error()));
      auto it = std::find_if(all->begin(), all->end(), [&](const auto& c) { return c.id == id; });
      if (it == all->end()) {
        return std::unexpected(map_vault_error(
            vault::VaultError::invalid_operation("CATEGORY_NOT_FOUND", "category does not exist")));
      }
      target_name = it->name;
    }
    auto moved = library::assign_uncategorized_documents(v, target_name);
    if (!moved) return std::unexpected(map_vault_error(moved.error()));
    auto target = library::find_category(v, target_name);
    if (!target) return std::unexpected(map_vault_error(target.error()));
    json out{{"moved", *moved}, {"target_id", nullptr}, {"target_name", target_name}};
    if (*target) {
      out["target_id"] = (*target)->id;
      out["target_name"] = (*target)->name;
    }
    return out;
  });
}

CommandResult docs_assign_category(CommandContext& ctx, const CommandArgs& args) {
  auto raw_ids = args.string_list("documentIds");
  if (!raw_ids) return std::unexpected(std::move(raw_ids.error()));
  auto raw_category = args.optional_string("categoryId");
  if (!raw_category) return std::unexpected(std::move(raw_category.error()));
  auto ids = category_document_ids(*raw_ids);
  if (!ids) return std::unexpected(std::move(ids.error()));
  std::optional<std::string> category;
  if (*raw_category) {
    std::string id = trimmed_category_arg(**raw_category);
    if (!id.empty()) category = std::move(id);
  }
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto changed = library::assign_category(v, category, *ids);
    if (!changed) return std::unexpected(map_vault_error(changed.error()));
    return json(*changed);
  });
}

CommandResult docs_assign_category_by_name(CommandContext& ctx, const CommandArgs& args) {
  auto raw_ids = args.string_list("documentIds");
  if (!raw_ids) return std::unexpected(std::move(raw_ids.error()));
  auto name = args.string("name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto ids = category_document_ids(*raw_ids);
  if (!ids) return std::unexpected(std::move(ids.error()));
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto valid = library::validate_category_name(*name);
    if (!valid) return std::unexpected(map_vault_error(valid.error()));
    auto found = library::find_category(v, *valid);
    if (!found) return std::unexpected(map_vault_error(found.error()));
    std::string category_id;
    if (*found) {
      category_id = (*found)->id;
    } else {
      auto created = library::create_category(v, *valid);
      if (!created) return std::unexpected(map_vault_error(created.error()));
      category_id = created->id;
    }
    auto changed = library::assign_category(v, category_id, *ids);
    if (!changed) return std::unexpected(map_vault_error(changed.error()));
    return json(*changed);
  });
}

WorkerFailure category_worker() {
  return [] { return worker_failed_error("backend.error.ipc_worker_failed.38aaa94a56"); };
}

}  // namespace

void register_category_commands(Dispatcher& d) {
  d.register_command("categories_list", categories_list, category_worker());
  d.register_command("categories_create", categories_create, category_worker());
  d.register_command("categories_rename", categories_rename, category_worker());
  d.register_command("categories_merge", categories_merge, category_worker());
  d.register_command("categories_delete", categories_delete, category_worker());
  d.register_command("categories_assign_uncategorized", categories_assign_uncategorized,
                     category_worker());
  d.register_command("docs_assign_category", docs_assign_category, category_worker());
  d.register_command("docs_assign_category_by_name", docs_assign_category_by_name,
                     category_worker());
}

}  // namespace lorvex::gui
