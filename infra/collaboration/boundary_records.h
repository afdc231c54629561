// Records frozen into platform-bound work: the data-boundary confirmation the user gave (also
// the confirmation of platform OCR tasks), one index chunk of a pushed text, the account
// principal and the frozen identity of a push. Written as compact JSON with the members in
// their fixed order; read from an object (any key order, unknown keys skipped, a repeated or
// missing required key refused) or from an array of the member values in order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::collaboration {

struct BoundaryConfirmation {
  std::string provider;
  std::string data_boundary;
  std::string subject;
  std::vector<std::string> sent_content;
  std::vector<std::string> omitted_content;
  std::string confirmation_id;
  std::string confirmed_at;
  bool operator==(const BoundaryConfirmation&) const = default;
};

struct IndexChunk {
  std::uint64_t ordinal = 0;
  std::string content;
  std::optional<std::string> source_location;  // JSON text; none: null
  bool operator==(const IndexChunk&) const = default;
};

struct Principal {
  std::string tenant;
  std::string sys_user;
  std::optional<std::string> sub_user;
  bool operator==(const Principal&) const = default;
};

struct FrozenIdentity {
  std::string endpoint;
  Principal principal;
  std::string identity_binding;
  bool operator==(const FrozenIdentity&) const = default;
};

std::string boundary_confirmation_json(const BoundaryConfirmation& c);
std::string index_chunk_json(const IndexChunk& c);
std::string principal_json(const Principal& p);
std::string frozen_identity_json(const FrozenIdentity& f);

// The reading failure names the record ("struct BoundaryConfirmation: missing field
// `omittedContent`", "... duplicate field ...", "... invalid length ...").
std::expected<BoundaryConfirmation, std::string> read_boundary_confirmation(std::string_view text);
std::expected<IndexChunk, std::string> read_index_chunk(std::string_view text);
std::expected<Principal, std::string> read_principal(std::string_view text);
std::expected<FrozenIdentity, std::string> read_frozen_identity(std::string_view text);

}  // namespace lorvex::collaboration
