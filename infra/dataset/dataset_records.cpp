#include "infra/dataset/dataset_records.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/helpers/unicode_text.h"
#include "core/url/url.h"

namespace lorvex::dataset {

using nlohmann::json;

namespace {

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

std::string trimmed(std::string_view s) { return std::string(helpers::trim_white_space(s)); }

std::optional<std::uint64_t> non_negative_integer(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> page_total(const json& reply) {
  const json::json_pointer at("/page/total");
  if (!reply.is_object() || !reply.contains(at)) return std::nullopt;
  return non_negative_integer(reply.at(at));
}

bool digits(std::string_view s, std::size_t from, std::size_t count) {
  if (s.size() < from + count) return false;
  for (std::size_t i = from; i < from + count; ++i)
    if (!helpers::is_ascii_digit(s[i])) return false;
  return true;
}

std::string without_leading_zero(std::string_view two) {
  return two.size() == 2 && two[0] == '0' ? std::string(two.substr(1)) : std::string(two);
}

// "YYYY年M月D日" of the first ten characters when they are a date.
std::optional<std::string> chinese_date(std::string_view s) {
  if (!(digits(s, 0, 4) && s.size() >= 10 && s[4] == '-' && digits(s, 5, 2) && s[7] == '-' &&
        digits(s, 8, 2)))
    return std::nullopt;
  return std::string(s.substr(0, 4)) + "年" + without_leading_zero(s.substr(5, 2)) + "月" +
         without_leading_zero(s.substr(8, 2)) + "日";
}

// A date and time as "YYYY年M月D日 HH:MM" at the text's own offset: RFC 3339, or
// "YYYY-MM-DD HH:MM:SS", or "YYYY-MM-DDTHH:MM".
std::optional<std::string> chinese_date_time(std::string_view s) {
  auto date = chinese_date(s);
  if (!date || s.size() < 16) return std::nullopt;
  const char sep = s[10];
  if (!(digits(s, 11, 2) && s[13] == ':' && digits(s, 14, 2))) return std::nullopt;
  const std::string hm = std::string(s.substr(11, 5));
  const std::string_view rest = s.substr(16);
  if (sep == ' ') {
    if (rest.size() == 3 && rest[0] == ':' && digits(rest, 1, 2)) return *date + " " + hm;
    return std::nullopt;
  }
  if (sep != 'T' && sep != 't') return std::nullopt;
  if (rest.empty()) return *date + " " + hm;
  // RFC 3339: ":SS", optional fraction, then Z or ±hh:mm.
  if (!(rest.size() >= 3 && rest[0] == ':' && digits(rest, 1, 2))) return std::nullopt;
  std::size_t i = 3;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < rest.size() && helpers::is_ascii_digit(rest[i])) ++i;
    if (i == start) return std::nullopt;
  }
  const std::string_view zone = rest.substr(i);
  if (zone == "Z" || zone == "z") return *date + " " + hm;
  if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2) &&
      zone[3] == ':' && digits(zone, 4, 2))
    return *date + " " + hm;
  return std::nullopt;
}

std::string resolve_choice(std::string_view text, const DatasetField& field) {
  const auto t = helpers::trim_white_space(text);
  for (const auto& c : field.choices)
    if (c.value == t || c.label == t) return c.label;
  return std::string(t);
}

std::optional<std::string> select_text(const json& value, const DatasetField& field) {
  if (value.is_string()) return resolve_choice(value.get<std::string>(), field);
  if (value.is_object()) {
    if (auto l = value.find("label"); l != value.end() && l->is_string() &&
                                      !helpers::trim_white_space(l->get<std::string>()).empty())
      return l->get<std::string>();
    if (auto id = value.find("id"); id != value.end()) {
      if (auto text = json_value_text(*id)) return resolve_choice(*text, field);
    }
    return std::string();
  }
  return std::nullopt;
}

std::string join_parts(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += "、";
    out += p;
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto at = s.find(sep, start);
    out.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + sep.size();
  }
  return out;
}

std::string number_text(const json& v) {
  if (v.is_number_float()) {
    // Plain decimal text, no exponent.
    std::string text = json(v).dump();
    if (text.find_first_of("eE") == std::string::npos) return text;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17f", v.get<double>());
    std::string out(buffer);
    while (!out.empty() && out.back() == '0') out.pop_back();
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
  }
  return v.dump();
}

}  // namespace

json dataset_schema_json(const DatasetSchemaView& view) {
  json fields = json::array();
  for (const auto& f : view.fields) {
    json choices = json::array();
    for (const auto& c : f.choices) choices.push_back({{"value", c.value}, {"label", c.label}});
    json entry = json::object();
    entry["code"] = f.code;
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
  out["createBlocker"] = view.create_blocker ? json(*view.create_blocker) : json(nullptr);
  return out;
}

std::vector<DatasetField> fields_in_sort_order(std::span<const DatasetField> fields) {
  std::vector<DatasetField> out(fields.begin(), fields.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const DatasetField& a, const DatasetField& b) { return a.sort < b.sort; });
  return out;
}

std::optional<std::string> field_value_text(const json& value, const DatasetField& field) {
  const std::string& type = field.type;
  if (type == "text" || type == "long_text" || type == "email" || type == "phone") {
    if (value.is_number()) return value.dump();
    if (value.is_string()) return trimmed(value.get<std::string>());
    return std::nullopt;
  }
  if (type == "integer" || type == "decimal") {
    if (value.is_number()) return number_text(value);
    if (value.is_string()) return trimmed(value.get<std::string>());
    return std::nullopt;
  }
  if (type == "boolean") {
    if (value.is_boolean()) return std::string(value.get<bool>() ? "是" : "否");
    if (value.is_string()) {
      const std::string stored = value.get<std::string>();
      const auto t = helpers::trim_white_space(stored);
      if (t == "true") return std::string("是");
      if (t == "false") return std::string("否");
    }
    return std::nullopt;
  }
  if (type == "date") {
    if (!value.is_string()) return std::nullopt;
    const std::string t = trimmed(value.get<std::string>());
    if (auto d = chinese_date(t)) return d;
    return t;
  }
  if (type == "datetime") {
    if (!value.is_string()) return std::nullopt;
    const std::string t = trimmed(value.get<std::string>());
    if (auto d = chinese_date_time(t)) return d;
    return t;
  }
  if (type == "select") return select_text(value, field);
  if (type == "multi_select") {
    std::vector<std::string> parts;
    if (value.is_array()) {
      for (const auto& item : value) {
        if (!item.is_string() && !item.is_object()) return std::nullopt;
        parts.push_back(select_text(item, field).value_or(""));
      }
      return join_parts(parts);
    }
    if (value.is_string()) {
      const std::string s = value.get<std::string>();
      const bool comma = s.find(',') != std::string::npos;
      for (auto piece : split(s, comma ? std::string_view(",") : std::string_view("、"))) {
        const auto t = helpers::trim_white_space(piece);
        if (!t.empty()) parts.push_back(resolve_choice(t, field));
      }
      return join_parts(parts);
    }
    return std::nullopt;
  }
  if (type == "user" || type == "department") {
    if (value.is_string()) return trimmed(value.get<std::string>());
    if (value.is_object()) {
      if (auto l = value.find("label"); l != value.end() && l->is_string())
        return trimmed(l->get<std::string>());
      return std::string();
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<json> record_row_from_value(const json& element,
                                          std::span<const DatasetField> fields) {
  if (!element.is_object()) return std::nullopt;
  const auto id = element.find("id");
  if (id == element.end()) return std::nullopt;
  auto id_text = json_value_text(*id);
  if (!id_text) return std::nullopt;
  const json* data = nullptr;
  if (auto d = element.find("data"); d != element.end() && d->is_object()) data = &*d;
  json cells = json::object();
  for (const auto& field : fields) {
    std::string cell;
    if (data) {
      if (auto v = data->find(field.code); v != data->end() && !v->is_null()) {
        const bool blank_string =
            v->is_string() && helpers::trim_white_space(v->get<std::string>()).empty();
        if (!blank_string) {
          if (auto text = field_value_text(*v, field)) {
            cell = std::move(*text);
          } else if (v->is_object()) {
            if (auto n = v->find("name"); n != v->end() && n->is_string()) {
              cell = n->get<std::string>();
            } else if (auto o = v->find("original"); o != v->end() && o->is_string()) {
              cell = o->get<std::string>();
            }
          }
        }
      }
    }
    cells[field.code] = std::move(cell);
  }
  json row = json::object();
  row["id"] = *id_text;
  const auto dv = element.find("displayValue");
  row["displayValue"] = dv != element.end() && dv->is_string() ? *dv : json("");
  const auto up = element.find("updatedAt");
  row["updatedAt"] = up != element.end() && up->is_string() ? *up : json(nullptr);
  row["cells"] = std::move(cells);
  return row;
}

std::expected<json, DatasetCode> query_record_page(const DatasetEndpoint& endpoint,
                                                   std::string_view object_id,
                                                   std::optional<std::string_view> keyword,
                                                   std::optional<std::uint64_t> page) {
  auto id = checked_dataset_id(object_id);
  if (!id) return std::unexpected(id.error());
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
  const auto total = page_total(*reply);
  if (!total) return std::unexpected(std::string(kDatasetFailed));
  const auto ordered = fields_in_sort_order(object->fields);
  const auto rows = reply->find("rows");
  if (rows == reply->end() || !rows->is_array())
    return std::unexpected(std::string(kDatasetFailed));
  json out_rows = json::array();
  for (const auto& element : *rows) {
    auto row = record_row_from_value(element, ordered);
    if (!row) return std::unexpected(std::string(kDatasetFailed));
    out_rows.push_back(std::move(*row));
  }
  json columns = json::array();
  for (const auto& f : ordered) {
    const bool blank = helpers::trim_white_space(f.name).empty();
    columns.push_back({{"code", f.code}, {"name", blank ? f.code : f.name}});
  }
  json out = json::object();
  out["columns"] = std::move(columns);
  out["rows"] = std::move(out_rows);
  out["total"] = *total;
  out["pageIndex"] = page_index;
  out["pageSize"] = kRecordPageSize;
  return out;
}

json record_detail_json(const DatasetRecord& record) {
  json out = json::object();
  out["id"] = record.id;
  out["displayValue"] = record.display_value;
  out["data"] = record.data.is_object() ? record.data : json::object();
  return out;
}

std::expected<std::uint64_t, DatasetCode> probe_dataset_total(const DatasetEndpoint& endpoint) {
  auto reply =
      call_dataset_tool(endpoint, "dynamic_object_list", {{"pageIndex", 1}, {"pageSize", 1}});
  if (!reply) return std::unexpected(reply.error());
  const auto total = page_total(*reply);
  if (!total) return std::unexpected(std::string(kDatasetFailed));
  return *total;
}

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
  const json* fields = &parsed;
  if (parsed.is_object()) {
    if (auto d = parsed.find("data"); d != parsed.end() && d->is_object()) fields = &*d;
  }
  if (!fields->is_object()) return std::nullopt;
  auto first_string =
      [&](std::initializer_list<std::string_view> keys) -> std::optional<std::string> {
    for (auto key : keys)
      if (auto it = fields->find(key); it != fields->end() && it->is_string())
        return it->get<std::string>();
    return std::nullopt;
  };
  const auto name = first_string({"filename", "name"});
  if (!name || name->empty()) return std::nullopt;
  std::uint64_t size = 0;
  if (auto s = fields->find("size"); s != fields->end())
    size = non_negative_integer(*s).value_or(0);
  std::string original(trimmed_file_name);
  if (auto o = first_string({"original"}); o && !helpers::trim_white_space(*o).empty())
    original = *o;
  json out = json::object();
  out["name"] = *name;
  out["original"] = original;
  out["size"] = size;
  out["mime"] = first_string({"mimeType", "mime"}).value_or("");
  if (auto url = first_string({"url"}); url && !url->empty()) out["url"] = *url;
  if (auto thumb = first_string({"thumbnail"}); thumb && !thumb->empty()) out["thumbnail"] = *thumb;
  return out;
}

std::expected<json, DatasetCode> upload_dataset_file(const DatasetEndpoint& endpoint,
                                                     std::string_view file_name,
                                                     std::string_view mime,
                                                     std::string_view content_base64) {
  const auto name = helpers::trim_white_space(file_name);
  const auto content = helpers::trim_white_space(content_base64);
  if (name.empty() || content.empty()) return std::unexpected(std::string(kDatasetInvalid));
  auto key = mcp_profile_secret_account(*endpoint.secrets, endpoint.profile_id);
  if (!key) return std::unexpected(mcp_client::dataset_error_code(key.error()));
  const json args = {{"fileName", std::string(name)},
                     {"mime", std::string(mime)},
                     {"contentBase64", std::string(content)}};
  auto reply = mcp_client::mcp_call_tool(endpoint.endpoint,
                                         std::max<std::uint64_t>(endpoint.timeout_secs, 60), *key,
                                         "dynamic_file_upload", args);
  std::fill(key->begin(), key->end(), '\0');
  if (!reply) return std::unexpected(mcp_client::dataset_error_code(reply.error()));
  if (reply->is_error) return std::unexpected(std::string(kDatasetFailed));
  const auto content_list =
      reply->result.is_object() ? reply->result.find("content") : reply->result.end();
  if (!reply->result.is_object() || content_list == reply->result.end() ||
      !content_list->is_array() || content_list->empty())
    return std::unexpected(std::string(kDatasetFailed));
  const auto& first = content_list->front();
  const auto text = first.is_object() ? first.find("text") : first.end();
  if (!first.is_object() || text == first.end() || !text->is_string())
    return std::unexpected(std::string(kDatasetFailed));
  const json parsed = json::parse(text->get<std::string>(), nullptr, false);
  if (parsed.is_discarded()) return std::unexpected(std::string(kDatasetFailed));
  auto out = read_upload_reply(parsed, name);
  if (!out) return std::unexpected(std::string(kDatasetFailed));
  return std::move(*out);
}

std::optional<std::string> dataset_code_of_error_code(std::string_view code) {
  if (!code.starts_with("DATA_")) return std::nullopt;
  const auto rest = code.substr(5);
  for (auto known : kDatasetCodes)
    if (helpers::ascii_iequals(rest, known)) return std::string(known);
  return std::nullopt;
}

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
        ++i;
        continue;
      }
    }
    if (c < 0x20 || c == 0x7F ||
        std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos) {
      cleaned += '_';
    } else {
      cleaned += static_cast<char>(c);
    }
  }
  std::string_view v = helpers::trim_white_space(cleaned);
  while (!v.empty() && v.front() == '.') v.remove_prefix(1);
  while (!v.empty() && v.back() == '.') v.remove_suffix(1);
  v = helpers::trim_white_space(v);
  if (v.empty()) return "image." + std::string(extension);
  if (name_extension(v)) return std::string(v);
  return std::string(v) + "." + std::string(extension);
}

}  // namespace lorvex::dataset
