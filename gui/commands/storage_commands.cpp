// The object storage commands: the profile list, save, delete and test, and the storage
// browser's list, read, folder, delete, download, upload, public address and put. The work is
// infra/storage's; these bodies read the arguments, call it and word its answers.
//
// None of them needs an open vault. The profile save and delete hold the shared side of the
// vault gate and then the configuration lock from before the load of config.toml to their
// answer; `storage_put_bytes` reads the vault only for a chat file or a stored chat image.
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "gui/chat/attachment_staging.h"
#include "gui/chat/chat_error_map.h"
#include "gui/command_family.h"
#include "gui/commands/storage_services.h"
#include "gui/vault_access.h"
#include "infra/chat/store/attachments.h"
#include "infra/config/config_save.h"
#include "infra/i18n/catalog.h"
#include "infra/storage/storage_browser.h"
#include "infra/storage/storage_profiles.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Turns a failed storage result of any value type into the command's rejection. `error()` is read
// without a test, so call it only after the result has tested false.
template <class T>
CommandResult failed(const storage::StorageResult<T>& result) {
  return std::unexpected(storage_failure_error(result.error()));
}

// Every kind other than `AwsS3` is worded `aliyun_oss`, so a third provider kind needs its own
// branch here before it can be listed correctly.
std::string_view provider_word(config::StorageProviderKind kind) {
  return kind == config::StorageProviderKind::AwsS3 ? "aws_s3" : "aliyun_oss";
}

// The secret itself is never put in the answer; `hasSecret` only tells whether there is one. An
// unset public base URL is written as null, while an unset root prefix leaves its key out, so a
// reader has to cope with both forms.
json profile_item_json(const storage::StorageProfileItem& item) {
  const config::StorageProfile& p = item.profile;
  json o = {{"id", p.id},
            {"name", p.name},
            {"provider", provider_word(p.provider)},
            {"endpoint", p.endpoint},
            {"region", p.region},
            {"bucket", p.bucket},
            {"accessKeyId", p.access_key_id},
            {"publicBaseUrl", p.public_base_url ? json(*p.public_base_url) : json(nullptr)},
            {"isDefault", p.is_default},
            {"hasSecret", item.has_secret}};
  if (p.root_prefix) o["rootPrefix"] = *p.root_prefix;
  return o;
}

// Starting from `json::array()` matters for an empty list: a default-constructed `json` would
// answer null where callers expect `[]`.
json profile_list_json(const std::vector<storage::StorageProfileItem>& items) {
  json list = json::array();
  for (const auto& item : items) list.push_back(profile_item_json(item));
  return list;
}

// The profile argument, or the command layer's refusal naming it.
std::expected<storage::StorageProfileInput, Rejection> profile_argument(std::string_view command,
                                                                        const json& value) {
  auto decoded = storage::decode_storage_profile_input(value);
  // The decoder's reason is wrapped with the command and argument name. A profile without a bucket
  // sent to the save command reads: invalid args `profile` for command `storage_profile_save`:
  // missing field `bucket`.
  if (!decoded)
    return std::unexpected(Rejection::text(invalid_args_text(command, "profile", decoded.error())));
  return std::move(*decoded);
}

// An absent secret stays distinct from an empty one: the first gives `nullopt`, the second an
// empty view. The view borrows the caller's string, so the optional passed in must outlive the
// storage call.
std::optional<std::string_view> secret_argument(const std::optional<std::string>& secret) {
  if (!secret) return std::nullopt;
  return std::string_view(*secret);
}

// Takes neither the gate nor the configuration lock, so it still answers while a vault is being
// opened or closed.
CommandResult storage_profiles_list(CommandContext& ctx, const args::storage_profiles_list&) {
  auto items = storage::list_storage_profiles(storage_services(ctx.state));
  if (!items) return failed(items);
  return profile_list_json(*items);
}

CommandResult storage_profile_save(CommandContext& ctx, const args::storage_profile_save& args) {
  // The parameter is also called `args`, but a name before `::` is looked up among namespaces and
  // types only, so this still reaches the command name in the `args` namespace. Decoding comes
  // before the gate, so a malformed profile is refused even when the vault is busy.
  auto input = profile_argument(args::storage_profile_save::command, args.profile);
  if (!input) return std::unexpected(std::move(input.error()));
  auto guard = ctx.state.gate->enter_shared();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // Taken after the gate, in the same order as in the delete command; keep that order in both. A
  // call the gate refuses never waits for this mutex. On return the lock is released first and the
  // gate second, after the answer has been built.
  std::lock_guard lock(config::config_lock());
  auto items = storage::save_storage_profile(storage_services(ctx.state), *input,
                                             secret_argument(args.secret));
  if (!items) return failed(items);
  return profile_list_json(*items);
}

CommandResult storage_profile_delete(CommandContext& ctx,
                                     const args::storage_profile_delete& args) {
  auto guard = ctx.state.gate->enter_shared();
  if (!guard) return std::unexpected(std::move(guard.error()));
  std::lock_guard lock(config::config_lock());
  // The id goes through as given, without trimming here; an id with a trailing space finds no
  // profile.
  auto items = storage::delete_storage_profile(storage_services(ctx.state), args.id);
  if (!items) return failed(items);
  return profile_list_json(*items);
}

// Two kinds of failure are kept apart. When the bucket turns the attempt down, for example over a
// wrong secret, the command succeeds with `ok` false and the text in `error`. When the test cannot
// be tried, as with an unconfirmed endpoint change, the command itself is rejected.
CommandResult storage_profile_test(CommandContext& ctx, const args::storage_profile_test& args) {
  auto input = profile_argument(args::storage_profile_test::command, args.profile);
  if (!input) return std::unexpected(std::move(input.error()));
  auto result = storage::test_storage_profile(storage_services(ctx.state), *input,
                                              secret_argument(args.secret));
  if (!result) return failed(result);
  return json{{"ok", result->ok}, {"error", result->error ? json(*result->error) : json(nullptr)}};
}

CommandResult storage_list(CommandContext& ctx, const args::storage_list& args) {
  // Without a token the view stays empty and the listing starts at its first page. With one, it
  // borrows from `args`, which lives through the call.
  std::optional<std::string_view> token;
  if (args.token) token = *args.token;
  auto page =
      storage::list_storage(storage_services(ctx.state), args.profileId, args.prefix, token);
  if (!page) return failed(page);
  json objects = json::array();
  for (const auto& o : page->objects) {
    objects.push_back(
        json{{"key", o.key},
             {"size", o.size},
             {"lastModified", o.last_modified ? json(*o.last_modified) : json(nullptr)},
             {"isDir", o.is_dir}});
  }
  // A null `nextToken` means there is no further page; otherwise the caller sends it back as
  // `token` to get the next one.
  return json{{"prefixes", page->prefixes},
              {"objects", std::move(objects)},
              {"nextToken", page->next_token ? json(*page->next_token) : json(nullptr)}};
}

CommandResult storage_object_read(CommandContext& ctx, const args::storage_object_read& args) {
  auto bytes = storage::read_storage_object(storage_services(ctx.state), args.profileId, args.key);
  if (!bytes) return failed(bytes);
  // Object bytes need not be valid UTF-8, and dumping a json string that is not would throw, so
  // they travel as a json binary value.
  return json::binary(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
}

CommandResult storage_create_folder(CommandContext& ctx, const args::storage_create_folder& args) {
  auto done = storage::create_storage_folder(storage_services(ctx.state), args.profileId,
                                             args.prefix, args.name);
  if (!done) return failed(done);
  return json(nullptr);
}

CommandResult storage_delete(CommandContext& ctx, const args::storage_delete& args) {
  // A key ending in a slash names a folder, and what lies under it goes too; a key that is blank
  // once its slashes and spaces are gone is refused.
  auto done = storage::delete_storage_entry(storage_services(ctx.state), args.profileId, args.key);
  if (!done) return failed(done);
  return json(nullptr);
}

CommandResult storage_download(CommandContext& ctx, const args::storage_download& args) {
  // Called back by the download with a suggested file name, for example `photo.png` for the key
  // `docs/photo.png`. It captures by reference, so it must not be kept beyond this function.
  const auto choose = [&](const std::string& name) -> std::optional<fs::path> {
    DialogRequest request;
    request.kind = DialogKind::save_file;
    request.title = i18n::text("backend.dialog.save_file");
    request.default_name = name;
    auto answer = ctx.shell.show_dialog(request);
    // Each test guards the dereference in the next, so their order matters. A failed dialog, a
    // cancelled one, an empty selection and an empty path all count as no choice.
    if (!answer || !*answer || (*answer)->empty() || (*answer)->front().empty()) {
      return std::nullopt;
    }
    return fs::path((*answer)->front());
  };
  auto saved = storage::download_storage_object(storage_services(ctx.state), args.profileId,
                                                args.key, choose);
  if (!saved) return failed(saved);
  // The outer result succeeded but no destination was chosen: cancelling is answered with an empty
  // object, not an error.
  if (!*saved) return json::object();
  // A native path may hold bytes that are not UTF-8, which json could not dump; the lossy
  // conversion replaces them.
  return json{{"path", base::utf8_lossy((*saved)->native())}};
}

CommandResult storage_upload(CommandContext& ctx, const args::storage_upload& args) {
  // One bad file does not fail the command. Its item carries an `error` with a null `key`, and the
  // other paths are still uploaded, so callers must look at each item.
  auto items = storage::upload_storage_files(storage_services(ctx.state), args.profileId,
                                             args.prefix, args.paths);
  if (!items) return failed(items);
  json list = json::array();
  const auto nullable = [](const std::optional<std::string>& v) {
    return v ? json(*v) : json(nullptr);
  };
  for (const auto& item : *items) {
    list.push_back(json{{"path", item.path},
                        {"key", nullable(item.key)},
                        {"url", nullable(item.url)},
                        {"error", nullable(item.error)}});
  }
  return list;
}

CommandResult storage_public_url(CommandContext& ctx, const args::storage_public_url& args) {
  auto url = storage::storage_public_url(storage_services(ctx.state), args.profileId, args.key);
  if (!url) return failed(url);
  return json(*url);
}

// The content of a put and its type, by the source's kind.
struct PutContent {
  std::string bytes;
  std::string mime;
};

// The source argument's kind and fields, or the command layer's refusal naming it.
struct PutSource {
  // Decides which of the other fields are filled: `inline` sets `base64` and `mime`, the two chat
  // kinds set `id`. The rest stay empty.
  std::string kind;
  std::string id;
  std::string base64;
  std::string mime;
};
std::expected<PutSource, Rejection> put_source_argument(const json& value) {
  const auto refuse = [](std::string reason) {
    return std::unexpected(Rejection::text(
        invalid_args_text(args::storage_put_bytes::command, "source", std::move(reason))));
  };
  // Without this test a non-object would be reported as lacking `kind`, since `find` on it simply
  // returns the end.
  if (!value.is_object()) return refuse("invalid type, expected a source object");
  // A field of the wrong type is treated as absent, so a numeric `kind` is refused as a missing
  // field. An empty string passes.
  const auto text_field = [&](const char* key) -> std::optional<std::string> {
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  PutSource source;
  auto kind = text_field("kind");
  if (!kind) return refuse("missing field `kind`");
  source.kind = *kind;
  if (source.kind == "inline") {
    auto base64 = text_field("base64");
    auto mime = text_field("mime");
    if (!base64) return refuse("missing field `base64`");
    if (!mime) return refuse("missing field `mime`");
    source.base64 = std::move(*base64);
    source.mime = std::move(*mime);
  } else if (source.kind == "chatFile" || source.kind == "chatAttachment") {
    auto id = text_field("id");
    if (!id) return refuse("missing field `id`");
    source.id = std::move(*id);
  } else {
    return refuse("unknown variant `" + source.kind +
                  "`, expected `inline`, `chatFile` or `chatAttachment`");
  }
  return source;
}

// Expects a source that `put_source_argument` accepted, and consumes it: the inline branch moves
// the mime type out, so the source must not be used again.
std::expected<PutContent, CommandError> put_content(const AppState& state, PutSource& source) {
  if (source.kind == "inline") {
    auto bytes = storage::decode_inline_content(source.base64);
    if (!bytes) return std::unexpected(storage_failure_error(bytes.error()));
    return PutContent{std::move(*bytes), std::move(source.mime)};
  }
  if (source.kind == "chatAttachment") {
    auto image = load_attachment_image(state, source.id);
    if (!image) return std::unexpected(std::move(image.error()));
    return PutContent{std::string(image->bytes.begin(), image->bytes.end()), image->mime};
  }
  // Only `chatFile` can get here, because other kinds were refused when the argument was read. A
  // new kind needs a branch above, or it would be looked up as a chat file.
  auto vault = require_open_vault(*state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto file = chat_store::load_chat_file_attachment(**vault, source.id);
  if (!file) return std::unexpected(map_chat_store_error(file.error()));
  return PutContent{std::string(file->data.begin(), file->data.end()), file->mime};
}

// The checks run from cheap to costly: the source's shape, the key, the profile's client, and only
// then the content. A bad key is therefore reported before any base64 is decoded or the vault is
// read, and nothing is sent until all four have passed.
CommandResult storage_put_bytes(CommandContext& ctx, const args::storage_put_bytes& args) {
  auto source = put_source_argument(args.source);
  if (!source) return std::unexpected(std::move(source.error()));
  const auto services = storage_services(ctx.state);
  auto target = storage::storage_put_target(services, args.profileId, args.key);
  if (!target) return failed(target);
  auto client = storage::open_storage_client(services, args.profileId);
  if (!client) return failed(client);
  auto content = put_content(ctx.state, *source);
  if (!content) return std::unexpected(std::move(content.error()));
  auto stored =
      storage::store_put_bytes(*client, *target, std::move(content->bytes), content->mime);
  if (!stored) return failed(stored);
  return json{{"key", stored->key}, {"url", stored->url}};
}

}  // namespace

// A const object at namespace scope has internal linkage unless an earlier declaration says
// `extern`, so a handler added here needs such a declaration to be reachable from other source
// files.
const CommandHandler storage_profiles_list_handler = command_handler<storage_profiles_list>();
const CommandHandler storage_profile_save_handler = command_handler<storage_profile_save>();
const CommandHandler storage_profile_delete_handler = command_handler<storage_profile_delete>();
const CommandHandler storage_profile_test_handler = command_handler<storage_profile_test>();
const CommandHandler storage_list_handler = command_handler<storage_list>();
const CommandHandler storage_object_read_handler = command_handler<storage_object_read>();
const CommandHandler storage_create_folder_handler = command_handler<storage_create_folder>();
const CommandHandler storage_delete_handler = command_handler<storage_delete>();
const CommandHandler storage_download_handler = command_handler<storage_download>();
const CommandHandler storage_upload_handler = command_handler<storage_upload>();
const CommandHandler storage_public_url_handler = command_handler<storage_public_url>();
const CommandHandler storage_put_bytes_handler = command_handler<storage_put_bytes>();

}  // namespace lorvex::gui
