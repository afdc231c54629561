// Signed storage requests and their answers: see storage_requests.h.
#include "infra/object_store/storage_requests.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <pugixml.hpp>

#include "core/base/sha256.h"
#include "core/base/utf8.h"
#include "core/helpers/shared_helpers.h"
#include "core/helpers/unicode_text.h"

namespace lorvex::object_store {
namespace {

using Kind = StorageError::Kind;

// Only reason is filled, as there is no status to report. It covers a request refused before
// sending, such as one with a bad header value, as well as one that broke on the wire.
StorageError transport(std::string reason) {
  StorageError e{Kind::Transport};
  e.reason = std::move(reason);
  return e;
}

StorageError malformed(std::string reason) {
  StorageError e{Kind::ResponseMalformed};
  e.reason = std::move(reason);
  return e;
}

// For an answer that did arrive with a status outside 2xx; the code and message are the service's
// own words, or the fallbacks its callers choose.
StorageError remote(std::uint16_t status, std::string code, std::string message) {
  StorageError e{Kind::Response};
  e.status = status;
  e.code = std::move(code);
  e.message = std::move(message);
  return e;
}

// An HTTP method token: visible ASCII letters, digits and the token punctuation.
bool is_method_token(std::string_view method) {
  if (method.empty()) return false;
  for (char ch : method) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Tab is the one control character let through. CR and LF must be refused, since either would end
// the header line and let the rest of the value start another. Bytes from 0x80 up pass, and so
// does an empty value.
bool is_sendable_header_value(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Uploads get one second for each whole MiB of body, but never less than 300 s: a 100 MiB PUT
// keeps 300 s, a 600 MiB one gets 600 s. Other methods keep 300 s whatever the body.
std::chrono::milliseconds request_time_limit(std::string_view method, std::size_t body_bytes) {
  constexpr std::chrono::seconds kBase{300};
  if (method != "POST" && method != "PUT") return kBase;
  return std::max<std::chrono::milliseconds>(kBase, std::chrono::seconds(body_bytes >> 20));
}

// Drops an XML namespace prefix, so "s3:Code" and "Code" compare equal; pugixml keeps the prefix
// as part of the element name.
std::string_view local_name(std::string_view name) {
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Escapes are decoded, so a key written as a&amp;b reads as a&b. Whitespace-only text is kept,
// because a key or prefix made of blanks is still a name; the walkers therefore also meet the line
// breaks between elements.
constexpr unsigned kXmlOptions = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_ws_pcdata;

// The element texts of the error document: the last text directly inside a Code or a Message
// element, before any child element that has content of its own.
void collect_error_texts(const pugi::xml_node& node, std::optional<std::string>& code,
                         std::optional<std::string>& message) {
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = local_name(child.name());
    for (const pugi::xml_node& inner : child.children()) {
      // An empty element does not end the scan. A Code holding "A", an empty element and "B" gives
      // "B"; if the inner element has content, the scan stops and "A" stays.
      if (inner.type() == pugi::node_element && inner.first_child()) break;
      if (inner.type() != pugi::node_pcdata) continue;
      if (name == "Code") code = inner.value();
      if (name == "Message") message = inner.value();
    }
    // Descending after the element's own texts makes a later Code or Message, at whatever depth,
    // replace an earlier one.
    collect_error_texts(child, code, message);
  }
}

// A Size text: trimmed, an optional '+', then an unsigned 64-bit decimal; anything else is 0.
std::uint64_t parse_size(std::string_view text) {
  text = helpers::trim_white_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint64_t value = 0;
  if (text.empty()) return 0;
  // from_chars stops at the first non-digit without an error, so the end position is compared as
  // well: "12x" gives 0, not 12. A number past 64 bits sets the error code and also gives 0.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// What the walk carries between calls. The entry is the Contents element being read and moves into
// the page when that element ends. The token is held apart because it may come before or after
// IsTruncated. The prefix is a view, so the caller's text must outlive the walk.
struct ListingState {
  std::string_view prefix;
  StorageListPage page;
  StorageObjectEntry entry;
  bool truncated = false;
  std::optional<std::string> token;
};

// Walks depth first with the root at depth 1 and matches a text by the names of its element and
// that element's parent. "docs/sub/" in a Prefix inside CommonPrefixes becomes a folder, while a
// Prefix directly under the root has another parent and is passed over.
void walk_listing(const pugi::xml_node& element, int depth, std::string_view parent,
                  ListingState& state) {
  const std::string_view name = local_name(element.name());
  // An entry left out below for equalling the prefix keeps its fields in the state; without this
  // reset its size or date could show up in the next entry.
  if (name == "Contents") state.entry = StorageObjectEntry{};
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() == pugi::node_element) {
      walk_listing(child, depth + 1, name, state);
      continue;
    }
    if (child.type() != pugi::node_pcdata || depth < 2) continue;
    const std::string_view text = child.value();
    if (parent == "CommonPrefixes" && name == "Prefix") {
      state.page.prefixes.emplace_back(text);
    } else if (parent == "Contents" && name == "Key") {
      state.entry.key = text;
    } else if (parent == "Contents" && name == "Size") {
      state.entry.size = parse_size(text);
    } else if (parent == "Contents" && name == "LastModified") {
      // Kept as the service wrote it; no date is parsed here.
      state.entry.last_modified = std::string(text);
    } else if (depth == 2 && name == "IsTruncated") {
      // The flag and the token count only directly under the root, so elements of the same name
      // deeper down cannot change the paging.
      state.truncated = helpers::trim_white_space(text) == "true";
    } else if (depth == 2 && name == "NextContinuationToken") {
      state.token = std::string(text);
    }
  }
  // A folder marker is an object whose key is the folder's own name. Listing "docs/" can return
  // the key "docs/", which is the folder being listed and not something inside it.
  if (name == "Contents" && state.entry.key != state.prefix) {
    state.entry.is_dir = !state.entry.key.empty() && state.entry.key.back() == '/';
    state.page.objects.push_back(std::move(state.entry));
    state.entry = StorageObjectEntry{};
  }
}

}  // namespace

std::expected<std::string, StorageError> validate_object_key(std::string_view key) {
  while (!key.empty() && key.front() == '/') key.remove_prefix(1);
  if (key.empty()) return std::unexpected(StorageError{Kind::KeyInvalid});
  std::size_t start = 0;
  // Segments are compared whole: "a/../b" is refused, while "a..b" and "..." pass. Empty segments
  // pass too, so "empty//x/" keeps its doubled and trailing slashes. After a trailing slash start
  // equals the size, which gives one last empty segment and ends the loop.
  while (start <= key.size()) {
    const std::size_t slash = key.find('/', start);
    const std::string_view segment =
        key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == "." || segment == "..") return std::unexpected(StorageError{Kind::KeyInvalid});
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(key);
}

// The key is checked and encoded before signing, and the same path text goes into the signature
// and the URL. The signer gets the query as pairs and the URL gets its canonical form. Changing
// one side alone makes the service refuse the signature. A body past its limit is not an error
// here; it is flagged for read_storage_body to refuse.
std::expected<StorageResponse, StorageError> send_storage_request(
    const ObjectStoreClient& client, std::string_view method, std::optional<std::string_view> key,
    const QueryPairs& query, std::string body, std::optional<std::string> content_type,
    std::uint64_t body_limit) {
  std::string path = "/";
  if (key) {
    auto checked = validate_object_key(*key);
    if (!checked) return std::unexpected(std::move(checked.error()));
    path += helpers::encode_object_key(*checked);
  }
  SigningRequest signing;
  signing.method = std::string(method);
  signing.host = client.host;
  signing.path = path;
  signing.query = query;
  signing.payload_hash = base::sha256_hex(body);
  signing.content_type = content_type;
  signing.time = std::chrono::system_clock::now();
  const SigningCredentials credentials{client.profile.access_key_id, client.secret.view(),
                                       client.region, client.profile.bucket};
  client.signer->sign(credentials, signing);

  http::HttpRequest request;
  request.url = "https://" + client.host + path;
  if (std::string q = canonical_query_string(query); !q.empty()) request.url += "?" + q;
  if (!is_method_token(method)) return std::unexpected(transport("method is invalid"));
  request.method = std::string(method);
  request.headers.emplace_back("User-Agent", "Lorvex");
  for (auto& [name, value] : signing.headers) {
    if (!is_sendable_header_value(value)) {
      helpers::wipe_string_capacity(value);
      return std::unexpected(transport("header is invalid"));
    }
    request.headers.emplace_back(std::move(name), std::move(value));
  }
  // The signer was given this same value above, so it must go out unchanged.
  if (content_type) {
    if (!is_sendable_header_value(*content_type)) {
      return std::unexpected(transport("header is invalid"));
    }
    request.headers.emplace_back("content-type", *content_type);
  }
  request.proxy = client.proxy;
  request.connect_timeout = std::chrono::seconds(10);
  request.total_timeout = request_time_limit(method, body.size());
  // The last use of body: the hash and the time limit above have to read it before the move. POST
  // and PUT set a body even when it is empty, so an empty upload still states a length of 0.
  if (method == "POST" || method == "PUT" || !body.empty()) request.body = std::move(body);

  StorageResponse response;
  std::uint64_t limit = body_limit;
  http::StreamCallbacks callbacks;
  callbacks.on_head = [&](const http::ResponseHead& head) {
    response.status = head.status;
    response.headers = head.headers;
    // Both callbacks share this limit. It rises from 0 to 64 KiB for a failed PUT, whose error
    // document would otherwise be lost, and falls from 200 MiB for a failed GET.
    if (head.status < 200 || head.status > 299) limit = kStorageErrorBodyLimit;
    // An answer to HEAD has no body even when its Content-Length names a size.
    return method != "HEAD";
  };
  callbacks.on_body = [&](std::string_view piece) {
    // Room reaches one byte past the limit, and that byte tells a body of exactly the limit from a
    // longer one. With a limit of 10 and 8 bytes held, room is 3: a piece of 5 is cut to 3, the
    // body reaches 11 and reading stops. The inner min keeps the subtraction from wrapping.
    const std::uint64_t room = limit + 1 - std::min<std::uint64_t>(limit + 1, response.body.size());
    response.body.append(
        piece.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(room, piece.size()))));
    if (response.body.size() > limit) {
      response.body_over_limit = true;
      return false;  // enough is known: the rest is never read
    }
    return true;
  };
  auto sent = http::send_streaming(request, callbacks);
  // The authorization header's copy in the request is wiped with the rest of the headers.
  for (auto& [name, value] : request.headers) helpers::wipe_string_capacity(value);
  if (!sent) {
    // The stop asked for by on_body comes back as an error. With the flag set it is still an
    // answer, with the status and headers that on_head stored.
    if (sent.error().kind == http::HttpErrorKind::stopped && response.body_over_limit)
      return response;
    return std::unexpected(transport(sent.error().message));
  }
  response.status = sent->status;
  return response;
}

std::expected<StorageResponse, StorageError> parse_storage_error_xml(StorageResponse response) {
  if (response.status >= 200 && response.status <= 299) return response;
  std::string_view raw = response.body;
  raw = raw.substr(0, kStorageErrorBodyLimit);
  // The cut at the limit can fall inside a multi-byte character, so bad bytes are tolerated here
  // instead of costing the whole error document.
  const std::string text = base::utf8_lossy(raw);
  // The parse result is ignored on purpose: pugixml keeps the nodes it read before an error, so a
  // cut-off document can still give its Code.
  pugi::xml_document doc;
  (void)doc.load_buffer(text.data(), text.size(), kXmlOptions, pugi::encoding_utf8);
  std::optional<std::string> code, message;
  collect_error_texts(doc, code, message);
  return std::unexpected(remote(static_cast<std::uint16_t>(response.status),
                                code.value_or("Unknown"), message.value_or("")));
}

std::expected<std::string, StorageError> read_storage_body(StorageResponse response,
                                                           std::uint64_t limit) {
  // The flag covers a body cut while it was received; the size check covers a response collected
  // under a larger limit than this one.
  if (response.body_over_limit || response.body.size() > limit) {
    return std::unexpected(malformed("response is too large"));
  }
  return std::move(response.body);
}

std::expected<std::string, StorageError> storage_get(const ObjectStoreClient& client,
                                                     std::string_view key) {
  auto sent = send_storage_request(client, "GET", key, {}, {}, std::nullopt, kStorageGetLimit);
  if (!sent) return std::unexpected(std::move(sent.error()));
  // The status is judged before the size, so a failed answer with a huge body is reported by its
  // status and code and not as too large.
  auto ok = parse_storage_error_xml(std::move(*sent));
  if (!ok) return std::unexpected(std::move(ok.error()));
  return read_storage_body(std::move(*ok), kStorageGetLimit);
}

// The limit of 0 means the body of a successful answer is not wanted. The over-limit flag is not
// looked at, so any 2xx counts as stored.
std::expected<void, StorageError> storage_put(const ObjectStoreClient& client, std::string_view key,
                                              std::string body,
                                              std::optional<std::string> content_type) {
  auto sent =
      send_storage_request(client, "PUT", key, {}, std::move(body), std::move(content_type), 0);
  if (!sent) return std::unexpected(std::move(sent.error()));
  auto ok = parse_storage_error_xml(std::move(*sent));
  if (!ok) return std::unexpected(std::move(ok.error()));
  return {};
}

std::expected<bool, StorageError> storage_head(const ObjectStoreClient& client,
                                               std::string_view key) {
  auto sent = send_storage_request(client, "HEAD", key, {}, {}, std::nullopt, 0);
  if (!sent) return std::unexpected(std::move(sent.error()));
  // A missing object is an answer to this question and not a failure, so 404 is taken out before
  // the error path.
  if (sent->status == 404) return false;
  if (sent->status >= 200 && sent->status <= 299) return true;
  http::ResponseHead head{sent->status, sent->headers};
  // With no body there is no XML document to read, so the code comes from a header; the second
  // name is tried only when the first is absent.
  std::optional<std::string> header = head.header("x-amz-error-code");
  if (!header) header = head.header("x-oss-err");
  std::string code = "Unknown";
  if (header) {
    // One byte outside printable ASCII and tab drops the whole code in favour of "Unknown", since
    // the code ends up in error texts.
    bool visible = true;
    for (char ch : *header) {
      const auto c = static_cast<unsigned char>(ch);
      if (!((c >= 0x20 && c < 0x7F) || c == '\t')) visible = false;
    }
    if (visible) code = *header;
  }
  return std::unexpected(remote(static_cast<std::uint16_t>(sent->status), std::move(code), ""));
}

std::expected<StorageListPage, StorageError> parse_storage_listing(std::string_view xml,
                                                                   std::string_view prefix) {
  // Unlike the error document, a listing with bad bytes is refused: a replaced byte in a key would
  // name a different object.
  if (!base::is_valid_utf8(xml)) return std::unexpected(malformed("response is not UTF-8"));
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), kXmlOptions, pugi::encoding_utf8);
  if (!parsed) return std::unexpected(malformed(parsed.description()));
  ListingState state;
  state.prefix = prefix;
  for (const pugi::xml_node& root : doc.children()) {
    if (root.type() == pugi::node_element) walk_listing(root, 1, "", state);
  }
  // A token without the truncated flag is dropped, so a caller can page on for as long as
  // next_token is set.
  if (state.truncated) state.page.next_token = std::move(state.token);
  return std::move(state.page);
}

std::expected<StorageListPage, StorageError> storage_list_objects(
    const ObjectStoreClient& client, std::string_view prefix,
    std::optional<std::string_view> continuation_token, std::uint8_t max_keys) {
  // The delimiter keeps the listing to one level: for the prefix "docs/", a key "docs/sub/x" comes
  // back folded into the common prefix "docs/sub/". The 8-bit max_keys caps a page at 255.
  QueryPairs query = {
      {"list-type", "2"}, {"delimiter", "/"}, {"max-keys", std::to_string(max_keys)}};
  if (!prefix.empty()) query.emplace_back("prefix", std::string(prefix));
  // An empty token is treated like none, so it asks for the first page.
  if (continuation_token && !continuation_token->empty()) {
    query.emplace_back("continuation-token", std::string(*continuation_token));
  }
  auto sent =
      send_storage_request(client, "GET", std::nullopt, query, {}, std::nullopt, kStorageListLimit);
  if (!sent) return std::unexpected(std::move(sent.error()));
  auto ok = parse_storage_error_xml(std::move(*sent));
  if (!ok) return std::unexpected(std::move(ok.error()));
  auto body = read_storage_body(std::move(*ok), kStorageListLimit);
  if (!body) return std::unexpected(std::move(body.error()));
  return parse_storage_listing(*body, prefix);
}

}  // namespace lorvex::object_store
