// The provider configuration store; see provider_store.h.
#include "infra/providers/provider_store.h"

#include <fmt/format.h>

#include "core/helpers/unicode_text.h"
#include "infra/config/config_enums.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::providers {
namespace {

VaultError db_error(sqlite::Error e) { return VaultError::database(std::move(e)); }

// Names the type of the row that holds the name, not of the one being saved, for example "provider
// name 'main' is already used by a chat provider". The code kProviderNameTaken lets callers tell
// this refusal from other invalid operations.
VaultError name_taken(std::string_view name, std::string_view holder_type) {
  return VaultError::invalid_operation(
      std::string(kProviderNameTaken),
      fmt::format("provider name '{}' is already used by a {} provider", name, holder_type));
}

struct NameHolder {
  std::string id;
  std::string model_type;
};

// Finds the row that has this name, for the two save functions. No row is a normal result (an
// empty optional); only a real database error fails. A row without a model type is reported as
// "chat", so a chat provider saved under its name counts as the same type.
std::expected<std::optional<NameHolder>, VaultError> name_holder(sqlite::Connection& conn,
                                                                 std::string_view name) {
  auto row = conn.query_row(
      "SELECT id, COALESCE(model_type, 'chat') FROM provider_config WHERE name = ?1", name);
  if (!row) {
    if (row.error().kind == sqlite::ErrorKind::NoRows) return std::optional<NameHolder>{};
    return std::unexpected(db_error(std::move(row.error())));
  }
  auto id = row->get_text(0);
  if (!id) return std::unexpected(db_error(std::move(id.error())));
  auto type = row->get_text(1);
  if (!type) return std::unexpected(db_error(std::move(type.error())));
  return std::optional<NameHolder>(NameHolder{std::move(*id), std::move(*type)});
}

// Runs on the caller's connection, inside its transaction, and must come before the row that is to
// be active is written: the other way round it would clear that row as well. It leaves updated_at
// alone, so rows that merely lose their place keep their time stamp. No active row is not an
// error.
std::expected<void, VaultError> clear_active(sqlite::Connection& conn,
                                             std::string_view model_type) {
  auto r = conn.execute(
      "UPDATE provider_config SET is_active = 0 WHERE is_active = 1 AND model_type = ?1",
      model_type);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  return {};
}

// One statement that must change a row of the key.
template <class... Args>
std::expected<void, VaultError> update_by_key(Vault& vault, std::string_view sql,
                                              std::string_view key, const Args&... args) {
  // The guard is held until the return, so changes() still refers to this statement and not to a
  // write by another user of the vault. The key is bound as ?1, so the SQL of each caller numbers
  // its own values from ?2.
  auto db = vault.lock_db();
  auto r = db->execute(sql, key, args...);
  if (!r) return std::unexpected(db_error(std::move(r.error())));
  // SQLite counts the rows that the WHERE clause matched, even if the new values equal the old
  // ones. Zero therefore means an unknown key, and saving the same setting twice succeeds.
  if (db->changes() == 0) return std::unexpected(VaultError::not_found(std::string(key)));
  return {};
}

// Keeps "not set" apart from every effort word: nullopt stays nullopt, so the stored effort is
// replaced by no value and provider_thinking_effort then uses its fallback.
std::optional<std::string_view> effort_word(std::optional<ThinkingEffort> effort) {
  if (!effort) return std::nullopt;
  return config::thinking_effort_word(*effort);
}

}  // namespace

// An unknown key is not an error: the result then holds an empty optional, and callers must test
// both levels. The function takes the database lock itself, so the functions here call it outside
// their own transactions.
std::expected<std::optional<ProviderRecord>, VaultError> get_provider_config(Vault& vault,
                                                                             std::string_view key) {
  auto db = vault.lock_db();
  auto rows = select_providers(db.conn(), " WHERE id = ?1 OR name = ?1 LIMIT 1", key);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<ProviderRecord>{};
  return std::optional<ProviderRecord>(std::move(rows->front()));
}

std::expected<std::vector<ProviderRecord>, VaultError> list_provider_configs(Vault& vault) {
  auto db = vault.lock_db();
  return select_providers(db.conn(), " ORDER BY created_at, name");
}

// The result follows the order of the given types, and within a type the creation time and then
// the name. For {"image", "chat"} all image rows come before the first chat row, even if they are
// newer. A type given twice yields its rows twice.
std::expected<std::vector<ProviderRecord>, VaultError> list_provider_configs_of_types(
    Vault& vault, std::span<const std::string> model_types) {
  std::vector<ProviderRecord> out;
  if (model_types.empty()) return out;
  // One lock spans all the queries, so no other user of the vault can change a row between two
  // types.
  auto db = vault.lock_db();
  for (const std::string& type : model_types) {
    auto rows =
        select_providers(db.conn(), " WHERE model_type = ?1 ORDER BY created_at, name", type);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (auto& r : *rows) out.push_back(std::move(r));
  }
  return out;
}

// Creates or updates one provider and returns the id of the row written, which can differ from
// input.id. Lookup, clearing and writing share one transaction, so the name check still holds when
// the row is written.
std::expected<std::string, VaultError> save_provider_config(Vault& vault,
                                                            const ProviderConfigInput& input) {
  return vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<std::string, VaultError> {
        auto holder = name_holder(conn, input.name);
        if (!holder) return std::unexpected(std::move(holder.error()));
        std::string id = input.id;
        if (*holder) {
          // The name decides within a type: if "main" is the chat row "a" and the input is "main",
          // chat, id "b", row "a" is updated and "a" is returned. With another type the name is
          // refused, unless the holder is the input's own row, which may change its type.
          if ((*holder)->model_type == input.model_type) {
            id = (*holder)->id;
          } else if ((*holder)->id != input.id) {
            return std::unexpected(name_taken(input.name, (*holder)->model_type));
          }
        }
        // Saving an inactive provider leaves the active one of its type as it is. For an active
        // one the old row is cleared first, because the statement below then sets the flag on the
        // new row.
        if (input.is_active) {
          if (auto c = clear_active(conn, input.model_type); !c) {
            return std::unexpected(std::move(c.error()));
          }
        }
        // On an existing id only the listed columns change. created_at, the thinking settings and
        // the image and video options are not in the update list, so an edit of the basic fields
        // keeps them.
        auto r = conn.execute(
            "INSERT INTO provider_config (id, name, provider_type, endpoint, model_name, "
            "is_active, supports_vision, model_type, dimensions, created_at, updated_at) VALUES "
            "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, strftime('%Y-%m-%dT%H:%M:%fZ','now'), "
            "strftime('%Y-%m-%dT%H:%M:%fZ','now')) ON CONFLICT(id) DO UPDATE SET name = "
            "excluded.name, provider_type = excluded.provider_type, endpoint = excluded.endpoint, "
            "model_name = excluded.model_name, is_active = excluded.is_active, supports_vision = "
            "excluded.supports_vision, model_type = excluded.model_type, dimensions = "
            "excluded.dimensions, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now')",
            id, input.name, input.provider_type, input.endpoint, input.model_name,
            input.is_active ? 1 : 0, input.supports_vision ? 1 : 0, input.model_type,
            input.dimensions);
        if (!r) return std::unexpected(db_error(std::move(r.error())));
        // Callers should go on with this id, for instance for the key in the secret store, since
        // it may be the holder's id and not the one they passed.
        return id;
      });
}

// Writes all records as active in one transaction and returns their ids in the given order. Unlike
// save_provider_config it does not take over the id of a row with the same name: p.id is used as
// given.
std::expected<std::vector<std::string>, VaultError> save_active_provider_configs(
    Vault& vault, std::span<const ProviderActivation> records) {
  return vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<std::vector<std::string>, VaultError> {
        std::vector<std::string> ids;
        for (const ProviderActivation& p : records) {
          auto holder = name_holder(conn, p.name);
          if (!holder) return std::unexpected(std::move(holder.error()));
          // Refuses a name held by another row of another type. The lookup runs for each record
          // after the earlier ones were written, so two records of different types and ids that
          // share a name also collide.
          if (*holder && (*holder)->id != p.id && (*holder)->model_type != p.model_type) {
            return std::unexpected(name_taken(p.name, (*holder)->model_type));
          }
          // Runs for each record, so of two records of the same type the later one stays active:
          // with chat rows "a" and then "b", writing "b" clears "a" again. Both are stored, and
          // both ids are returned.
          if (auto c = clear_active(conn, p.model_type); !c) {
            return std::unexpected(std::move(c.error()));
          }
          // Also writes image_size and the video ratio, resolution and duration, which
          // save_provider_config leaves alone. An absent value among them replaces the stored one.
          // Columns not listed, such as the thinking settings and image_workflow, survive on an
          // existing row.
          auto r = conn.execute(
              "INSERT INTO provider_config (id, name, provider_type, endpoint, model_name, "
              "is_active, supports_vision, model_type, dimensions, image_size, "
              "video_aspect_ratio, video_resolution, video_duration, created_at, updated_at) "
              "VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
              "strftime('%Y-%m-%dT%H:%M:%fZ','now'), strftime('%Y-%m-%dT%H:%M:%fZ','now')) ON "
              "CONFLICT(id) DO UPDATE SET name = excluded.name, provider_type = "
              "excluded.provider_type, endpoint = excluded.endpoint, model_name = "
              "excluded.model_name, is_active = 1, supports_vision = excluded.supports_vision, "
              "model_type = excluded.model_type, dimensions = excluded.dimensions, image_size = "
              "excluded.image_size, video_aspect_ratio = excluded.video_aspect_ratio, "
              "video_resolution = excluded.video_resolution, video_duration = "
              "excluded.video_duration, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now')",
              p.id, p.name, p.provider_type, p.endpoint, p.model_name, p.supports_vision ? 1 : 0,
              p.model_type, p.dimensions, p.image_size, p.video_aspect_ratio, p.video_resolution,
              p.video_duration);
          if (!r) return std::unexpected(db_error(std::move(r.error())));
          ids.push_back(p.id);
        }
        return ids;
      });
}

// Accepts an id or a name and returns the id. The key in the secret store is not touched here, but
// it is filed under that id, so a caller that had only the name can pass the result to
// delete_provider_key.
std::expected<std::string, VaultError> delete_provider_config(Vault& vault, std::string_view key) {
  return vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<std::string, VaultError> {
        auto id = conn.query_optional_text(
            "SELECT id FROM provider_config WHERE id = ?1 OR name = ?1", key);
        if (!id) return std::unexpected(db_error(std::move(id.error())));
        if (!*id) return std::unexpected(VaultError::not_found(std::string(key)));
        // Deletes by the id just found, not by the caller's key, so the row removed is the one
        // whose id is returned.
        auto r = conn.execute("DELETE FROM provider_config WHERE id = ?1", **id);
        if (!r) return std::unexpected(db_error(std::move(r.error())));
        return std::move(**id);
      });
}

// Makes one provider the active one of its type and returns the row as stored afterwards.
// Providers of other types keep their state, so a chat and an image provider can be active
// together.
std::expected<ProviderRecord, VaultError> activate_provider_config(Vault& vault,
                                                                   std::string_view key) {
  auto found = vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<std::string, VaultError> {
        std::string id;
        std::optional<std::string> type;
        {
          // The braces end the life of the row before the updates below run on the same
          // connection, so id and type are moved out to variables that outlive it.
          auto row = conn.query_row(
              "SELECT id, model_type FROM provider_config WHERE id = ?1 OR name = ?1", key);
          if (!row) {
            if (row.error().kind == sqlite::ErrorKind::NoRows) {
              return std::unexpected(VaultError::not_found(std::string(key)));
            }
            return std::unexpected(db_error(std::move(row.error())));
          }
          auto found_id = row->get_text(0);
          if (!found_id) return std::unexpected(db_error(std::move(found_id.error())));
          // Read as optional because the column may hold no type. Such a row counts as "chat" when
          // the active rows are cleared, as in name_holder.
          auto found_type = row->get_optional_text(1);
          if (!found_type) return std::unexpected(db_error(std::move(found_type.error())));
          id = std::move(*found_id);
          type = std::move(*found_type);
        }
        // Also clears the target if it was active already; the next statement sets it again, so
        // activating twice ends in the same state with a newer updated_at.
        if (auto c = clear_active(conn, type.value_or("chat")); !c) {
          return std::unexpected(std::move(c.error()));
        }
        auto r = conn.execute(
            "UPDATE provider_config SET is_active = 1, updated_at = "
            "strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id = ?1",
            id);
        if (!r) return std::unexpected(db_error(std::move(r.error())));
        return id;
      });
  if (!found) return std::unexpected(std::move(found.error()));
  // Read back only after the transaction, because get_provider_config takes the database lock
  // itself. The row could be deleted in between, which is why the missing case is handled once
  // more.
  auto record = get_provider_config(vault, *found);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::unexpected(VaultError::not_found(std::string(key)));
  return std::move(**record);
}

// Leaves the type without an active provider. Unlike clear_active it opens its own transaction and
// renews updated_at on the rows it changes. If none was active, nothing changes and the call
// succeeds.
std::expected<void, VaultError> deactivate_provider_type(Vault& vault,
                                                         std::string_view model_type) {
  return vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<void, VaultError> {
        auto r = conn.execute(
            "UPDATE provider_config SET is_active = 0, updated_at = "
            "strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE is_active = 1 AND model_type = ?1",
            model_type);
        if (!r) return std::unexpected(db_error(std::move(r.error())));
        return {};
      });
}

// Looks at all types together: if an image provider was created before the active chat provider
// and both are active, the image provider's name is returned. With none active the result is an
// empty optional.
std::expected<std::optional<std::string>, VaultError> first_active_provider_name(Vault& vault) {
  auto db = vault.lock_db();
  auto name = db->query_optional_text(
      "SELECT name FROM provider_config WHERE is_active = 1 ORDER BY created_at, name LIMIT 1");
  if (!name) return std::unexpected(db_error(std::move(name.error())));
  return std::move(*name);
}

// Brings the active flags in line with the configuration, first for the chat default and then for
// the decision model. Each step takes its own lock or transaction, so a failure in the second half
// leaves the first half in place.
std::expected<void, VaultError> follow_configured_providers(
    Vault& vault, const std::optional<std::string>& chat_default, std::string_view decision_model) {
  if (!chat_default) {
    if (auto r = deactivate_provider_type(vault, "chat"); !r) return r;
  } else {
    auto found = get_provider_config(vault, *chat_default);
    if (!found) return std::unexpected(std::move(found.error()));
    // A default that names no row is treated like no default: chat ends without an active
    // provider, so an older choice does not stay in force.
    if (!*found) {
      if (auto r = deactivate_provider_type(vault, "chat"); !r) return r;
    } else if (!(*found)->is_active) {
      if (auto r = activate_provider_config(vault, (*found)->id); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
  }
  // The model may be given as an id or a name. Trimming makes a blank text such as "  " mean that
  // no decision model is chosen.
  const std::string decision(helpers::trim_white_space(decision_model));
  if (decision.empty()) {
    (void)deactivate_provider_type(vault, "decision");
    return {};
  }
  auto found = get_provider_config(vault, decision);
  // Only a failed lookup is reported in this half. The results of switching the decision provider
  // on or off are dropped, so the call can succeed although that switch did not happen.
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) {
    (void)deactivate_provider_type(vault, "decision");
  } else {
    (void)activate_provider_config(vault, (*found)->id);
  }
  return {};
}

// Only ever activates: without a default, or with one that matches no row, the flags stay as they
// are, whereas follow_configured_providers would switch chat off.
std::expected<void, VaultError> align_default_provider(
    Vault& vault, const std::optional<std::string>& provider_default) {
  if (!provider_default) return {};
  const std::string& wanted = *provider_default;
  auto rows = list_provider_configs(vault);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const ProviderRecord& row : *rows) {
    // Compares names only, so a default that holds a row's id finds nothing here.
    if (row.name != wanted) continue;
    if (row.is_active) return {};
    auto activated = activate_provider_config(vault, wanted);
    if (!activated) return std::unexpected(std::move(activated.error()));
    return {};
  }
  return {};
}

// Undoes a change of the providers: rows added since are removed and the earlier ones get back the
// values of their snapshots, in one transaction. An added id that is already gone is not an error.
std::expected<void, VaultError> restore_provider_configs(
    Vault& vault, std::span<const std::string> added_ids,
    std::span<const ProviderRecord> snapshots) {
  return vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<void, VaultError> {
        // The deletions come first, so a name that an added row had taken is free again before a
        // snapshot claims it back.
        for (const std::string& id : added_ids) {
          auto r = conn.execute("DELETE FROM provider_config WHERE id = ?1", id);
          if (!r) return std::unexpected(db_error(std::move(r.error())));
        }
        for (const ProviderRecord& p : snapshots) {
          std::optional<std::int64_t> audio;
          // Keeps three states apart: no value stays unset, false becomes 0 and true becomes 1.
          // Without the optional, an unset option would come back as "no audio".
          if (p.video_audio) audio = *p.video_audio ? 1 : 0;
          // An update only, so a snapshot whose row no longer exists is passed over without an
          // error and is not created again. is_active is taken as recorded, without clear_active,
          // and updated_at is the recorded time and not the present one, so the row looks as it
          // did before the change.
          auto r = conn.execute(
              "UPDATE provider_config SET name = ?2, provider_type = ?3, endpoint = ?4, "
              "model_name = ?5, is_active = ?6, supports_vision = ?7, thinking_effort = ?8, "
              "thinking_protocol = ?9, model_type = ?10, dimensions = ?11, image_aspect_ratio = "
              "?12, image_size = ?13, image_provider = ?14, image_workflow = ?15, video_provider "
              "= ?16, video_aspect_ratio = ?17, video_resolution = ?18, video_duration = ?19, "
              "video_audio = ?20, video_template = ?21, updated_at = ?22 WHERE id = ?1",
              p.id, p.name, p.provider_type, p.endpoint, p.model_name, p.is_active ? 1 : 0,
              p.supports_vision ? 1 : 0, effort_word(p.thinking_effort), p.thinking_protocol,
              p.model_type, p.dimensions, p.image_aspect_ratio, p.image_size, p.image_provider,
              p.image_workflow, p.video_provider, p.video_aspect_ratio, p.video_resolution,
              p.video_duration, audio, p.video_template, p.updated_at);
          if (!r) return std::unexpected(db_error(std::move(r.error())));
        }
        return {};
      });
}

// Finds the effort by endpoint and model, for callers that have no provider id. It cannot fail: an
// unreadable list gives the fallback, as does no match.
ThinkingEffort provider_thinking_effort(Vault& vault, std::string_view endpoint,
                                        std::string_view model_name, ThinkingEffort fallback) {
  auto rows = list_provider_configs(vault);
  if (!rows) return fallback;
  for (const ProviderRecord& r : *rows) {
    if (r.endpoint && *r.endpoint == endpoint && r.model_name == model_name) {
      // The oldest match decides. If it has no effort set, the fallback is returned and later rows
      // with the same endpoint and model are not asked.
      return r.thinking_effort.value_or(fallback);
    }
  }
  return fallback;
}

// Replaces all four options together: an absent argument overwrites the stored value, so a caller
// that changes one option must pass the other three as they are.
std::expected<void, VaultError> save_provider_image_options(
    Vault& vault, std::string_view key, const std::optional<std::string>& aspect_ratio,
    const std::optional<std::string>& size, const std::optional<std::string>& image_provider,
    const std::optional<std::string>& workflow) {
  return update_by_key(vault,
                       "UPDATE provider_config SET image_aspect_ratio = ?2, image_size = ?3, "
                       "image_provider = ?4, image_workflow = ?5, updated_at = "
                       "strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id = ?1 OR name = ?1",
                       key, aspect_ratio, size, image_provider, workflow);
}

// Like the image options, all six values are replaced. Audio is a plain bool here, so after this
// call the column holds 0 or 1 and is no longer unset.
std::expected<void, VaultError> save_provider_video_options(
    Vault& vault, std::string_view key, const std::optional<std::string>& video_provider,
    const std::optional<std::string>& aspect_ratio, const std::optional<std::string>& resolution,
    std::optional<std::uint32_t> duration, bool audio,
    const std::optional<std::string>& video_template) {
  return update_by_key(vault,
                       "UPDATE provider_config SET video_provider = ?2, video_aspect_ratio = ?3, "
                       "video_resolution = ?4, video_duration = ?5, video_audio = ?6, "
                       "video_template = ?7, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') "
                       "WHERE id = ?1 OR name = ?1",
                       key, video_provider, aspect_ratio, resolution, duration, audio ? 1 : 0,
                       video_template);
}

// Passing no effort removes the provider's own setting instead of choosing a level.
std::expected<void, VaultError> set_provider_thinking_effort(Vault& vault, std::string_view key,
                                                             std::optional<ThinkingEffort> effort) {
  return update_by_key(vault,
                       "UPDATE provider_config SET thinking_effort = ?2, updated_at = "
                       "strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id = ?1 OR name = ?1",
                       key, effort_word(effort));
}

// The protocol text is stored as given, without a check against known values.
std::expected<void, VaultError> set_provider_thinking_protocol(Vault& vault, std::string_view key,
                                                               std::string_view protocol) {
  return update_by_key(vault,
                       "UPDATE provider_config SET thinking_protocol = ?2, updated_at = "
                       "strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id = ?1 OR name = ?1",
                       key, protocol);
}

// Changes only this flag and the time stamp. A later save_provider_config for the same row writes
// supports_vision again from its input.
std::expected<void, VaultError> set_provider_vision(Vault& vault, std::string_view key,
                                                    bool enabled) {
  return update_by_key(vault,
                       "UPDATE provider_config SET supports_vision = ?2, updated_at = "
                       "strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id = ?1 OR name = ?1",
                       key, enabled ? 1 : 0);
}

}  // namespace lorvex::providers
