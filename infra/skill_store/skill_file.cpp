// Skill file reading and writing. Invariants: a read opens the file with O_NOFOLLOW and accepts
// only a regular file; a write goes to a fixed temporary name created exclusively (so a planted
// link there is never written through) and is renamed over the final name; the id is checked to
// be a custom id before any path is formed from it.
#include "infra/skill_store/skill_file.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/utf8.h"
#include "infra/common/atomic_file.h"
#include "infra/common/file_io.h"
#include "infra/config/toml_document.h"
#include "infra/config/toml_parse.h"

namespace lorvex::skills {
namespace {

namespace fs = std::filesystem;

using Result = std::expected<void, std::string>;

// Ties a message to the node's place in the document, so that type and domain errors read like the
// parser's own.
std::string failure_at(const toml::node& node, std::string message) {
  return config::toml_failure_text(config::toml_failure_at(node, std::move(message)));
}

// Assigns `out` only when the node is a string; no other type is converted, so a bare number or
// date-time is an error.
Result read_string(const toml::node& node, std::string& out) {
  if (const auto* s = node.as_string()) {
    out = s->get();
    return {};
  }
  return std::unexpected(failure_at(node, config::toml_invalid_type(node, "a string")));
}

// Replaces the contents of `out`. If an element has the wrong type, the earlier ones remain in
// `out`, so a caller must drop the record on failure, as read_definition does.
Result read_list(const toml::node& node, std::vector<std::string>& out) {
  const auto* array = node.as_array();
  if (array == nullptr) {
    return std::unexpected(failure_at(node, config::toml_invalid_type(node, "a sequence")));
  }
  out.clear();
  for (const toml::node& element : *array) {
    std::string text;
    // The error points at the faulty element, not at the list: in `["a", 1]` it concerns the `1`.
    if (auto ok = read_string(element, text); !ok) return ok;
    out.push_back(std::move(text));
  }
  return {};
}

// Leaves `out` alone when the text names no domain, and lists the accepted texts in enum order.
// `Legal` is refused here because the lookup is exact.
Result read_domain(const toml::node& node, SkillDomain& out) {
  std::string text;
  if (auto ok = read_string(node, text); !ok) return ok;
  if (auto domain = skill_domain_from_text(text)) {
    out = *domain;
    return {};
  }
  std::string expected;
  for (std::size_t i = 0; i < kSkillDomainCount; ++i) {
    if (i > 0) expected += ", ";
    expected += fmt::format("`{}`", skill_domain_text(static_cast<SkillDomain>(i)));
  }
  return std::unexpected(
      failure_at(node, fmt::format("unknown variant `{}`, expected one of {}", text, expected)));
}

// Carries no position, since an absent key has no node to point at.
std::string missing(std::string_view key) { return fmt::format("missing field `{}`", key); }

// Required means present: an empty string passes here and is left for the definition check.
Result read_required(const toml::table& root, std::string_view key, std::string& out) {
  const toml::node* n = root.get(key);
  if (n == nullptr) return std::unexpected(missing(key));
  return read_string(*n, out);
}

// An absent key is success and leaves `out` as it was, which is empty for a fresh record. A key
// holding an empty string gives a present, empty value, so the two cases stay distinct.
Result read_optional(const toml::table& root, std::string_view key,
                     std::optional<std::string>& out) {
  const toml::node* n = root.get(key);
  if (n == nullptr) return {};
  // The string must exist before read_string can write into it. After a type error `out` therefore
  // holds an empty string, which is harmless only because the record is then discarded.
  out.emplace();
  return read_string(*n, *out);
}

// The definition's keys of a parsed root table, in declaration order; the first fault decides.
std::expected<SkillDefinition, std::string> read_definition(const toml::table& root) {
  SkillDefinition d;
  // `ok` carries the first error through the rest of the chain, as each later step runs only while
  // it holds success. A file lacking both `name` and `instruction` thus reports `name`; moving a
  // step changes which error users see.
  Result ok = read_required(root, "id", d.id);
  if (ok) {
    const toml::node* domain = root.get("domain");
    ok = domain == nullptr ? Result(std::unexpected(missing("domain")))
                           : read_domain(*domain, d.domain);
  }
  if (ok) ok = read_required(root, "name", d.name);
  if (ok) ok = read_required(root, "description", d.description);
  if (ok) ok = read_optional(root, "icon", d.icon);
  if (ok) ok = read_required(root, "instruction", d.instruction);
  if (ok) ok = read_optional(root, "disclaimer", d.disclaimer);
  if (ok) {
    // An absent list stays empty, so after reading it can't be told apart from `[]`.
    if (const toml::node* n = root.get("recommended_categories")) {
      ok = read_list(*n, d.recommended_categories);
    }
  }
  if (ok) {
    if (const toml::node* n = root.get("starter_prompts")) ok = read_list(*n, d.starter_prompts);
  }
  if (!ok) return std::unexpected(std::move(ok.error()));
  return d;
}

// Turns the parser's structured failure into plain text, the one error form used by the readers
// here.
std::expected<toml::table, std::string> parse_root(std::string_view text) {
  auto root = config::parse_toml_text(text);
  if (!root) return std::unexpected(config::toml_failure_text(root.error()));
  return std::move(*root);
}

// The guard for forming paths from an id. The eight characters after the prefix can be neither a
// slash nor a dot, so an accepted id is always a single path component.
bool valid_custom_id(std::string_view id) {
  // 7 characters of prefix plus 8 make 15. Testing this first also guarantees that substr(7) below
  // has exactly eight characters to look at.
  if (id.size() != 15 || !id.starts_with("custom.")) return false;
  for (char c : id.substr(7)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// Each element is encoded by itself, so a comma or quote inside a text doesn't split the list. An
// empty list gives `[]`.
std::string toml_list(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += config::toml_string(list[i]).text;
  }
  return out + "]";
}

// `access_denied` is derived from the error number alone; passing 0, for a refusal that came from
// no system call, leaves it false.
SkillFileWriteError io_failure(std::string message, int error_number) {
  SkillFileWriteError e;
  e.kind = SkillFileWriteError::Kind::Io;
  e.message = std::move(message);
  e.access_denied = error_number == EACCES || error_number == EPERM || error_number == EROFS;
  return e;
}

}  // namespace

std::expected<SkillDefinition, std::string> parse_skill_definition_file(std::string_view text) {
  auto root = parse_root(text);
  if (!root) return std::unexpected(std::move(root.error()));
  return read_definition(*root);
}

// `created_at` is read before the definition, so a file lacking both it and `id` reports
// `created_at`.
std::expected<CustomSkillFile, std::string> parse_custom_skill_file(std::string_view text) {
  auto root = parse_root(text);
  if (!root) return std::unexpected(std::move(root.error()));
  CustomSkillFile file;
  const toml::node* created = root->get("created_at");
  if (created == nullptr) return std::unexpected(missing("created_at"));
  if (auto ok = read_string(*created, file.created_at); !ok) return std::unexpected(ok.error());
  auto definition = read_definition(*root);
  if (!definition) return std::unexpected(std::move(definition.error()));
  file.definition = std::move(*definition);
  return file;
}

std::optional<std::string> custom_skill_file_text(const CustomSkillFile& record) {
  const SkillDefinition& d = record.definition;
  // Collects pointers into the record, without copying, so that every free text is checked before
  // any output is built. The domain is left out because its text comes from a fixed set. A new
  // text field must be added here as well as to the lines below.
  std::vector<const std::string*> texts = {&d.id, &d.name, &d.description, &d.instruction,
                                           &record.created_at};
  if (d.icon) texts.push_back(&*d.icon);
  if (d.disclaimer) texts.push_back(&*d.disclaimer);
  for (const auto& s : d.recommended_categories) texts.push_back(&s);
  for (const auto& s : d.starter_prompts) texts.push_back(&s);
  for (const std::string* s : texts) {
    if (!base::is_valid_utf8(*s)) return std::nullopt;
  }
  std::string out;
  // Writes `value` unquoted, so callers must pass text that is already encoded as TOML.
  auto line = [&](std::string_view key, const std::string& value) {
    out += fmt::format("{} = {}\n", key, value);
  };
  line("id", config::toml_string(d.id).text);
  line("domain", config::toml_string(skill_domain_text(d.domain)).text);
  line("name", config::toml_string(d.name).text);
  line("description", config::toml_string(d.description).text);
  if (d.icon) line("icon", config::toml_string(*d.icon).text);
  line("instruction", config::toml_string(d.instruction).text);
  if (d.disclaimer) line("disclaimer", config::toml_string(*d.disclaimer).text);
  line("recommended_categories", toml_list(d.recommended_categories));
  line("starter_prompts", toml_list(d.starter_prompts));
  line("created_at", config::toml_string(record.created_at).text);
  return out;
}

// The steps run from harmless to destructive: the id, the folder, the text, the old temporary
// file, then the write. A failure before the last step leaves an existing skill file as it was.
std::expected<void, SkillFileWriteError> write_custom_skill_file(const fs::path& folder,
                                                                 const CustomSkillFile& record) {
  const std::string& id = record.definition.id;
  if (!valid_custom_id(id)) {
    return std::unexpected(io_failure(fmt::format("refusing to write skill id `{}`", id), 0));
  }
  std::error_code ec;
  // A folder that already exists is not an error, so updates take the same path as first writes.
  fs::create_directories(folder, ec);
  if (ec) {
    return std::unexpected(
        io_failure(fmt::format("create {}: {}", folder.string(), ec.message()), ec.value()));
  }
  // Built in full before any file is touched, so a text that can't be encoded costs neither the
  // old file nor a stray temporary.
  auto text = custom_skill_file_text(record);
  if (!text) {
    SkillFileWriteError e;
    e.kind = SkillFileWriteError::Kind::Toml;
    e.message = "a skill text is not valid UTF-8";
    return std::unexpected(e);
  }
  // The name ends in `.tmp`, so is_skill_file_name refuses it and a leftover is not taken for a
  // skill.
  const std::string temp_name = "." + id + ".tmp";
  // A temporary file left by an earlier failed write is replaced; unlink removes a link itself,
  // never its target.
  const fs::path temp = folder / temp_name;
  // ENOENT is the usual case, with nothing left over. The removal has to come before the write,
  // whose exclusive creation would fail on an existing name.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    // Saved at once, because building the message may itself change errno.
    const int error_number = errno;
    return std::unexpected(io_failure(
        fmt::format("remove {}: {}", temp.string(), std::strerror(error_number)), error_number));
  }
  auto written = common::write_file_atomic(folder / (id + ".toml"), *text, temp_name);
  if (!written) {
    return std::unexpected(io_failure(written.error().message, written.error().error_number));
  }
  return {};
}

// Only the last dot counts: `custom.a1b2c3d4.toml` is cut at its second dot and passes,
// `a.toml.bak` yields `bak` and fails. The comparison is case-sensitive.
bool is_skill_file_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "toml";
}

std::expected<std::string, std::string> read_skill_file_text(const fs::path& path) {
  auto text = common::read_file(path, {.follow_links = false});
  if (!text) {
    // The reason alone: the caller names the file.
    const int err = text.error().error_number;
    // Both numbers are reported in the same words; other failures keep the system's own text.
    if (err == EISDIR || err == EINVAL) return std::unexpected(std::string("not a regular file"));
    return std::unexpected(std::string(std::strerror(err)));
  }
  if (!base::is_valid_utf8(*text))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

}  // namespace lorvex::skills
