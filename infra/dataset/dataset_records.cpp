/*
 * Turns platform dataset calls into the JSON shapes a data page shows, and works out file names
 * for saved images. The record calls check their ids first, send a tool call through
 * `call_dataset_tool`, then test the reply's shape before using it. A failure travels back as a
 * dataset code in `std::expected`, so callers get either a complete result or one code. Uploading
 * fetches the key and unwraps the tool answer itself, then leaves the parsed text to
 * `read_upload_reply`. The functions keep no state between calls, and the name helpers at the end
 * work on their arguments alone.
 */
#include "infra/dataset/dataset_records.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/helpers/unicode_text.h"
#include "core/url/url.h"
#include "infra/dataset/field_values.h"

namespace lorvex::dataset {

using nlohmann::json;

namespace {

// Spellings that `dataset_code_of_error_code` can return. Keep the array size equal to the number
// of entries: a larger size would leave empty entries, which the bare prefix "DATA_" could then
// match.
constexpr std::array<std::string_view, 12> kDatasetCodes = {"dataset_unavailable",
                                                            "dataset_key_missing",
                                                            "dataset_key_invalid",
                                                            "dataset_forbidden",
                                                            "dataset_not_allowed",
                                                            "dataset_invalid",
                                                            "dataset_not_found",
                                                            "dataset_rejected",
                                                            "rate_limited",
                                                            "timeout",
                                                            "network",
                                                            "dataset_failed"};

std::optional<std::uint64_t> non_negative_integer(const json& v) {
  // The unsigned test comes first because values above the signed 64-bit maximum are held as
  // unsigned and would not survive the signed read below.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  // Negative numbers, fractions such as 3.0 and numeric strings such as "42" all end here.
  return std::nullopt;
}

// Reads the total from {"page": {"total": 42}} as 42. A missing step on the path or an unfit value
// gives none, which callers report as a failed call rather than as an empty dataset.
std::optional<std::uint64_t> page_total(const json& reply) {
  const json::json_pointer at("/page/total");
  // `at` throws on a path that does not exist, so `contains` has to pass first.
  if (!reply.is_object() || !reply.contains(at)) return std::nullopt;
  return non_negative_integer(reply.at(at));
}

}  // namespace

json dataset_schema_json(const DatasetSchemaView& view) {
  json fields = json::array();
  for (const auto& f : view.fields) {
    // Starts as an array so that a field without choices is written as [] and not as null.
    json choices = json::array();
    for (const auto& c : f.choices) choices.push_back({{"value", c.value}, {"label", c.label}});
    json entry = json::object();
    entry["code"] = f.code;
    // The label goes out under the key "name"; the field's identifier is in "code".
    entry["name"] = f.label;
    entry["type"] = f.type;
    entry["required"] = f.required;
    entry["isDisplay"] = f.is_display;
    entry["editable"] = f.editable;
    entry["choices"] = std::move(choices);
    fields.push_back(std::move(entry));
  }
  json out = json::object();
  out["id"] = view.id;
  out["code"] = view.code;
  out["name"] = view.name;
  out["fields"] = std::move(fields);
  // The key is present in either case, with null meaning that nothing blocks creation.
  out["createBlocker"] = view.create_blocker ? json(*view.create_blocker) : json(nullptr);
  return out;
}

std::vector<DatasetField> fields_in_sort_order(std::span<const DatasetField> fields) {
  std::vector<DatasetField> out(fields.begin(), fields.end());
  // Stability keeps fields with equal `sort` in definition order: sorts 2, 1, 2 for a, b, c give
  // b, a, c.
  std::stable_sort(out.begin(), out.end(),
                   [](const DatasetField& a, const DatasetField& b) { return a.sort < b.sort; });
  return out;
}

std::optional<json> record_row_from_value(const json& element,
                                          std::span<const DatasetField> fields) {
  // `record` is a local of this call, so its strings can be moved out below instead of copied.
  auto record = dataset_record_from_row(element, fields);
  if (!record) return std::nullopt;
  json cells = json::object();
  for (auto& [code, text] : record->cells) cells[code] = std::move(text);
  json row = json::object();
  row["id"] = std::move(record->id);
  row["displayValue"] = std::move(record->display_value);
  row["updatedAt"] = record->updated_at ? json(std::move(*record->updated_at)) : json(nullptr);
  row["cells"] = std::move(cells);
  return row;
}

std::expected<json, DatasetCode> query_record_page(const DatasetEndpoint& endpoint,
                                                   std::string_view object_id,
                                                   std::optional<std::string_view> keyword,
                                                   std::optional<std::uint64_t> page) {
  // The id is checked before anything is sent, and the checked value, not the raw argument, is
  // used in both calls that follow.
  auto id = checked_dataset_id(object_id);
  if (!id) return std::unexpected(id.error());
  // The object is fetched first because its field definitions are needed to build both the cells
  // and the columns.
  auto object = get_dataset_object(endpoint, *id);
  if (!object) return std::unexpected(object.error());
  const std::uint64_t page_index = page && *page > 0 ? *page : 1;
  json args = {{"objectId", *id}, {"pageIndex", page_index}, {"pageSize", kRecordPageSize}};
  if (keyword) {
    const auto k = helpers::trim_white_space(*keyword);
    if (!k.empty()) args["keyword"] = std::string(k);
  }
  auto reply = call_dataset_tool(endpoint, "dynamic_record_query", args);
  if (!reply) return std::unexpected(reply.error());
  // A total is found only when the reply is an object, so this check must stay ahead of the search
  // for "rows".
  const auto total = page_total(*reply);
  if (!total) return std::unexpected(std::string(kDatasetFailed));
  // One ordered list serves rows and columns. Cells are keyed by field code, and a JSON object
  // here does not keep insertion order, so the "columns" array is what carries the display order.
  const auto ordered = fields_in_sort_order(object->fields);
  const auto rows = reply->find("rows");
  if (rows == reply->end() || !rows->is_array())
    return std::unexpected(std::string(kDatasetFailed));
  json out_rows = json::array();
  for (const auto& element : *rows) {
    auto row = record_row_from_value(element, ordered);
    // One unreadable row fails the whole page, so the caller does not get a page that is silently
    // short of records. An empty "rows" array is fine and gives an empty table.
    if (!row) return std::unexpected(std::string(kDatasetFailed));
    out_rows.push_back(std::move(*row));
  }
  json columns = json::array();
  for (const auto& f : ordered) {
    // A name of nothing but white space would leave a column without a heading, so the code stands
    // in for it.
    const bool blank = helpers::trim_white_space(f.name).empty();
    columns.push_back({{"code", f.code}, {"name", blank ? f.code : f.name}});
  }
  json out = json::object();
  out["columns"] = std::move(columns);
  out["rows"] = std::move(out_rows);
  out["total"] = *total;
  // Reports the index that was asked for after defaulting, so a request for page 0 comes back as
  // 1.
  out["pageIndex"] = page_index;
  out["pageSize"] = kRecordPageSize;
  return out;
}

json record_detail_json(const DatasetRecord& record) {
  json out = json::object();
  out["id"] = record.id;
  out["displayValue"] = record.display_value;
  // Guarantees an object to the reader: null, an array or a plain value becomes {}.
  out["data"] = record.data.is_object() ? record.data : json::object();
  return out;
}

// Takes the total from the reply's page information and ignores the listed rows, so a page size of
// 1 is enough. A reply without a readable total counts as a failure, while a total of 0 is a
// success.
std::expected<std::uint64_t, DatasetCode> probe_dataset_total(const DatasetEndpoint& endpoint) {
  auto reply =
      call_dataset_tool(endpoint, "dynamic_object_list", {{"pageIndex", 1}, {"pageSize", 1}});
  if (!reply) return std::unexpected(reply.error());
  const auto total = page_total(*reply);
  if (!total) return std::unexpected(std::string(kDatasetFailed));
  return *total;
}

// Both ids must pass before the call is made, and the object id's error wins if both are bad.
// Success means the call returned no error; the reply's content is not looked at.
std::expected<void, DatasetCode> delete_dataset_record(const DatasetEndpoint& endpoint,
                                                       std::string_view object_id,
                                                       std::string_view record_id) {
  auto object = checked_dataset_id(object_id);
  if (!object) return std::unexpected(object.error());
  auto record = checked_dataset_id(record_id);
  if (!record) return std::unexpected(record.error());
  auto reply = call_dataset_tool(endpoint, "dynamic_record_delete",
                                 {{"objectId", *object}, {"recordId", *record}});
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::optional<json> read_upload_reply(const json& parsed, std::string_view trimmed_file_name) {
  // Points into `parsed` without copying. Both {"filename": "a.png"} and {"data": {"filename":
  // "a.png"}} are accepted, and a "data" that is not an object is ignored in favour of the outer
  // level.
  const json* fields = &parsed;
  if (parsed.is_object()) {
    if (auto d = parsed.find("data"); d != parsed.end() && d->is_object()) fields = &*d;
  }
  if (!fields->is_object()) return std::nullopt;
  // Returns the first listed key that holds a string, passing over missing keys and other types.
  // An empty string counts as found and ends the search, so callers test for emptiness themselves.
  auto first_string =
      [&](std::initializer_list<std::string_view> keys) -> std::optional<std::string> {
    for (auto key : keys)
      if (auto it = fields->find(key); it != fields->end() && it->is_string())
        return it->get<std::string>();
    return std::nullopt;
  };
  const auto name = first_string({"filename", "name"});
  if (!name || name->empty()) return std::nullopt;
  // The size is optional information: a missing, negative or non-integer value becomes 0 and does
  // not fail the upload.
  std::uint64_t size = 0;
  if (auto s = fields->find("size"); s != fields->end())
    size = non_negative_integer(*s).value_or(0);
  // The name the caller uploaded under stands unless the reply gives one that is not blank.
  std::string original(trimmed_file_name);
  if (auto o = first_string({"original"}); o && !helpers::trim_white_space(*o).empty())
    original = *o;
  json out = json::object();
  out["name"] = *name;
  out["original"] = original;
  out["size"] = size;
  out["mime"] = first_string({"mimeType", "mime"}).value_or("");
  // The two links are left out when missing or empty, unlike "mime", which is written as an empty
  // string.
  if (auto url = first_string({"url"}); url && !url->empty()) out["url"] = *url;
  if (auto thumb = first_string({"thumbnail"}); thumb && !thumb->empty()) out["thumbnail"] = *thumb;
  return out;
}

std::expected<json, DatasetCode> upload_dataset_file(const DatasetEndpoint& endpoint,
                                                     std::string_view file_name,
                                                     std::string_view mime,
                                                     std::string_view content_base64) {
  // Blank input is refused here, before the key is read or anything is sent. The Base64 text
  // itself is not decoded or checked.
  const auto name = helpers::trim_white_space(file_name);
  const auto content = helpers::trim_white_space(content_base64);
  if (name.empty() || content.empty()) return std::unexpected(std::string(kDatasetInvalid));
  // `endpoint.secrets` is dereferenced without a test, so it must not be null.
  auto key = mcp_profile_secret_account(*endpoint.secrets, endpoint.profile_id);
  if (!key) return std::unexpected(mcp_client::dataset_error_code(key.error()));
  const json args = {{"fileName", std::string(name)},
                     {"mime", std::string(mime)},
                     {"contentBase64", std::string(content)}};
  // Uploads get at least 60 seconds: a configured 15 becomes 60, while 120 stays 120.
  auto reply = mcp_client::mcp_call_tool(endpoint.endpoint,
                                         std::max<std::uint64_t>(endpoint.timeout_secs, 60), *key,
                                         "dynamic_file_upload", args);
  // Overwrites this copy of the key as soon as the call is over, ahead of the error returns below
  // so that they pass through it too.
  std::fill(key->begin(), key->end(), '\0');
  if (!reply) return std::unexpected(mcp_client::dataset_error_code(reply.error()));
  // A call can succeed as a transport and still carry a tool error, so this flag is tested apart
  // from `reply` itself.
  if (reply->is_error) return std::unexpected(std::string(kDatasetFailed));
  // The expected shape is {"content": [{"text": "..."}]}. Only the first item is read, and any
  // departure from the shape gives the general failure code.
  const auto content_list =
      reply->result.is_object() ? reply->result.find("content") : reply->result.end();
  if (!reply->result.is_object() || content_list == reply->result.end() ||
      !content_list->is_array() || content_list->empty())
    return std::unexpected(std::string(kDatasetFailed));
  const auto& first = content_list->front();
  const auto text = first.is_object() ? first.find("text") : first.end();
  if (!first.is_object() || text == first.end() || !text->is_string())
    return std::unexpected(std::string(kDatasetFailed));
  // The text is itself a JSON document. With exceptions turned off, bad input yields a discarded
  // value, which the next line turns into an error code.
  const json parsed = json::parse(text->get<std::string>(), nullptr, false);
  if (parsed.is_discarded()) return std::unexpected(std::string(kDatasetFailed));
  auto out = read_upload_reply(parsed, name);
  if (!out) return std::unexpected(std::string(kDatasetFailed));
  return std::move(*out);
}

// "DATA_RATE_LIMITED" leaves "RATE_LIMITED" after the 5-character prefix and returns
// "rate_limited", the table's spelling. "data_timeout" fails at the prefix, which is compared
// exactly.
std::optional<std::string> dataset_code_of_error_code(std::string_view code) {
  if (!code.starts_with("DATA_")) return std::nullopt;
  const auto rest = code.substr(5);
  for (auto known : kDatasetCodes)
    if (helpers::ascii_iequals(rest, known)) return std::string(known);
  return std::nullopt;
}

// "photo.PNG" gives "png". "photo." has nothing after the dot, and "notes.backup" has six letters,
// so both give none.
std::optional<std::string> name_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > 5) return std::nullopt;
  for (char c : ext)
    if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
  return helpers::ascii_lower(ext);
}

std::string image_extension_for(std::string_view file_name, std::string_view media_type,
                                std::string_view url_path) {
  // A short extension in the file name wins even when the media type disagrees: "a.gif" with
  // "image/png" gives "gif".
  if (auto ext = name_extension(file_name)) return *ext;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kTypes = {{
      {"image/png", "png"},
      {"image/jpeg", "jpg"},
      {"image/gif", "gif"},
      {"image/webp", "webp"},
      {"image/bmp", "bmp"},
      {"image/avif", "avif"},
      {"image/svg+xml", "svg"},
  }};
  for (const auto& [type, ext] : kTypes)
    if (type == media_type) return std::string(ext);
  const auto slash = url_path.rfind('/');
  // "/files/pic.webp" is cut to "pic.webp"; a path without a slash is used whole.
  const auto last = slash == std::string_view::npos ? url_path : url_path.substr(slash + 1);
  if (auto ext = name_extension(last)) return *ext;
  return "png";
}

std::string default_image_file_name(std::string_view file_name, std::string_view extension) {
  std::string cleaned;
  for (std::size_t i = 0; i < file_name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(file_name[i]);
    // U+0080..U+009F are the two bytes C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < file_name.size()) {
      const unsigned char next = static_cast<unsigned char>(file_name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        cleaned += '_';
        // Skips the second byte, so the pair becomes a single underscore and no stray half of a
        // character is left.
        ++i;
        continue;
      }
    }
    // Control characters and characters that file systems such as Windows' reserve are replaced
    // one for one, so "a/b:c" becomes "a_b_c". Bytes of 0x80 and above otherwise pass, which keeps
    // non-English names intact.
    if (c < 0x20 || c == 0x7F ||
        std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos) {
      cleaned += '_';
    } else {
      cleaned += static_cast<char>(c);
    }
  }
  // `v` is a view into `cleaned`, so `cleaned` must stay unchanged from here on.
  std::string_view v = helpers::trim_white_space(cleaned);
  while (!v.empty() && v.front() == '.') v.remove_prefix(1);
  while (!v.empty() && v.back() == '.') v.remove_suffix(1);
  // Removing dots can expose new white space: ". cat ." becomes " cat " and then "cat".
  v = helpers::trim_white_space(v);
  // Reached by names made only of dots and white space, such as "...".
  if (v.empty()) return "image." + std::string(extension);
  // An existing extension is kept even if it differs from `extension`. "v1.holiday" has none by
  // the five-character rule, so with "png" it becomes "v1.holiday.png".
  if (name_extension(v)) return std::string(v);
  return std::string(v) + "." + std::string(extension);
}

}  // namespace lorvex::dataset
