// The frozen records: see boundary_records.h.
#include "infra/collaboration/boundary_records.h"

#include <nlohmann/json.hpp>

#include "infra/common/json_text.h"

namespace lorvex::collaboration {
namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

// The member values of a record read from its object or array form, in the table's order
// (null for an absent optional member).
std::expected<std::vector<json>, std::string> members(std::string_view text, const char* record,
                                                      std::initializer_list<const char*> keys,
                                                      std::initializer_list<bool> required) {
  auto doc = common::parse_json_no_repeats(text);
  if (!doc) {
    const std::string& why = doc.error();
    // Every message about a repeated key is reduced to one fixed wording; other parse errors are
    // passed on as they are.
    if (why.find("duplicate") != std::string::npos) {
      return std::unexpected(std::string("struct ") + record + ": duplicate field");
    }
    return std::unexpected(std::string("struct ") + record + ": " + why);
  }
  std::vector<json> out;
  const std::vector<const char*> names(keys);
  const std::vector<bool> needed(required);
  if (doc->is_array()) {
    std::size_t count = 0;
    // Only required members count towards the shortest accepted array. With {true, true, false}
    // the minimum is 2, so [0, "a"] is read and the third value becomes null, while [0] fails.
    // This relies on optional members standing last in the table.
    for (bool r : needed) count += r ? 1 : 0;
    if (doc->size() < count) {
      return std::unexpected(std::string("struct ") + record + ": invalid length " +
                             std::to_string(doc->size()) + ", expected " +
                             std::to_string(names.size()) + " elements");
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Elements beyond the table are ignored, as unknown keys are in the object form.
      out.push_back(i < doc->size() ? (*doc)[i] : json());
    }
    return out;
  }
  if (!doc->is_object()) return std::unexpected(std::string("struct ") + record + ": not a record");
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto it = doc->find(names[i]);
    if (it == doc->end()) {
      // Only presence is checked here. A required member that is present but null gets through and
      // is refused by the type checks of the calling reader.
      if (needed[i]) {
        return std::unexpected(std::string("struct ") + record + ": missing field `" + names[i] +
                               "`");
      }
      out.emplace_back();
    } else {
      out.push_back(*it);
    }
  }
  return out;
}

std::unexpected<std::string> bad(const char* record, const char* field) {
  return std::unexpected(std::string("struct ") + record + ": invalid type of `" + field + "`");
}

// An empty array gives an empty list, which is a valid value; no result means that the value is
// not an array or that one element is not a text.
std::optional<std::vector<std::string>> string_list(const json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Ordered JSON keeps members in the order of assignment, whereas plain json sorts them by key, so
// moving these lines changes the written text. The sub-user is written as null when absent, so the
// member is there either way.
ordered principal_value(const Principal& p) {
  ordered o = ordered::object();
  o["tenant"] = p.tenant;
  o["sys_user"] = p.sys_user;
  o["sub_user"] = p.sub_user ? ordered(*p.sub_user) : ordered(nullptr);
  return o;
}

}  // namespace

// The assignment order here must match the key table in read_boundary_confirmation, which is also
// the order of the array form. The names are camel case, unlike the snake case of the principal
// and the frozen identity.
std::string boundary_confirmation_json(const BoundaryConfirmation& c) {
  ordered o = ordered::object();
  o["provider"] = c.provider;
  o["dataBoundary"] = c.data_boundary;
  o["subject"] = c.subject;
  o["sentContent"] = c.sent_content;
  o["omittedContent"] = c.omitted_content;
  o["confirmationId"] = c.confirmation_id;
  o["confirmedAt"] = c.confirmed_at;
  return o.dump();
}

std::string index_chunk_json(const IndexChunk& c) {
  ordered o = ordered::object();
  o["ordinal"] = c.ordinal;
  o["content"] = c.content;
  // The location is already JSON text, so it is parsed and embedded as a value; assigned directly,
  // it would be written as a quoted string. Ordered parsing keeps the order of its members.
  o["sourceLocation"] =
      c.source_location ? ordered::parse(*c.source_location, nullptr, false) : ordered(nullptr);
  return o.dump();
}

std::string principal_json(const Principal& p) { return principal_value(p).dump(); }

std::string frozen_identity_json(const FrozenIdentity& f) {
  ordered o = ordered::object();
  o["endpoint"] = f.endpoint;
  // The principal is nested as an object and built by the same helper as principal_json, so both
  // forms stay alike.
  o["principal"] = principal_value(f.principal);
  o["identity_binding"] = f.identity_binding;
  return o.dump();
}

std::expected<BoundaryConfirmation, std::string> read_boundary_confirmation(std::string_view text) {
  constexpr const char* kName = "BoundaryConfirmation";
  auto m = members(text, kName,
                   {"provider", "dataBoundary", "subject", "sentContent", "omittedContent",
                    "confirmationId", "confirmedAt"},
                   {true, true, true, true, true, true, true});
  if (!m) return std::unexpected(m.error());
  const auto& v = *m;
  // These positions are the five plain texts of the table above; 3 and 4 are the lists and are
  // checked separately. If the table changes, the positions here and in the result must change
  // with it.
  for (int i : {0, 1, 2, 5, 6}) {
    if (!v[i].is_string()) return bad(kName, "text");
  }
  auto sent = string_list(v[3]);
  auto omitted = string_list(v[4]);
  if (!sent) return bad(kName, "sentContent");
  if (!omitted) return bad(kName, "omittedContent");
  return BoundaryConfirmation{
      v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<std::string>(), *sent, *omitted,
      v[5].get<std::string>(), v[6].get<std::string>()};
}

std::expected<IndexChunk, std::string> read_index_chunk(std::string_view text) {
  constexpr const char* kName = "IndexChunk";
  auto m = members(text, kName, {"ordinal", "content", "sourceLocation"}, {true, true, false});
  if (!m) return std::unexpected(m.error());
  const auto& v = *m;
  // The ordinal must be a whole number from 0 up: 3 is accepted, while -1, 3.0 and "3" are
  // refused. The second half admits a non-negative number that is held as a signed integer.
  if (!v[0].is_number_unsigned() && !(v[0].is_number_integer() && v[0].get<std::int64_t>() >= 0)) {
    return bad(kName, "ordinal");
  }
  if (!v[1].is_string()) return bad(kName, "content");
  IndexChunk c{v[0].get<std::uint64_t>(), v[1].get<std::string>(), std::nullopt};
  // The location may be any JSON value and is kept as compact text. Because it passes through
  // plain json, object keys come out sorted: {"b":1,"a":2} is held as {"a":2,"b":1}. An explicit
  // null reads the same as an absent member.
  if (!v[2].is_null()) c.source_location = v[2].dump();
  return c;
}

std::expected<Principal, std::string> read_principal(std::string_view text) {
  constexpr const char* kName = "Principal";
  auto m = members(text, kName, {"tenant", "sys_user", "sub_user"}, {true, true, false});
  if (!m) return std::unexpected(m.error());
  const auto& v = *m;
  if (!v[0].is_string()) return bad(kName, "tenant");
  if (!v[1].is_string()) return bad(kName, "sys_user");
  // The sub-user may be absent or null, which both arrive here as null, but a value of another
  // type is refused and not dropped.
  if (!v[2].is_null() && !v[2].is_string()) return bad(kName, "sub_user");
  return Principal{v[0].get<std::string>(), v[1].get<std::string>(),
                   v[2].is_null() ? std::nullopt : std::optional(v[2].get<std::string>())};
}

std::expected<FrozenIdentity, std::string> read_frozen_identity(std::string_view text) {
  constexpr const char* kName = "FrozenIdentity";
  auto m = members(text, kName, {"endpoint", "principal", "identity_binding"}, {true, true, true});
  if (!m) return std::unexpected(m.error());
  const auto& v = *m;
  if (!v[0].is_string()) return bad(kName, "endpoint");
  if (!v[2].is_string()) return bad(kName, "identity_binding");
  // The nested value is turned back into text so that read_principal applies its own rules. The
  // principal may therefore be an object or an array here too, and its failures name Principal
  // instead of FrozenIdentity.
  auto p = read_principal(v[1].dump());
  if (!p) return std::unexpected(p.error());
  return FrozenIdentity{v[0].get<std::string>(), *p, v[2].get<std::string>()};
}

}  // namespace lorvex::collaboration
