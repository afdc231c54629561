// Remote settings checks, reply parsing and the batch scheme. Invariants of the scheme: a chunk
// number is taken exactly once (atomic fetch-and-add); the result slots and the first-error slot
// each have their own mutex, held only to store one value; the workers are joined before the
// call returns, so nothing outlives the caller's texts.
#include "infra/embedding/remote_embedding.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/helpers/unicode_text.h"
#include "core/provider/url_policy.h"
#include "infra/http/provider_agent.h"

namespace lorvex::embedding {
namespace {

EngineError error(std::string_view code) { return catalog::engine_error(code); }

// Zero and 4097 are refused, 4096 passes. Callers check this bound before `identity_of`, so its
// narrowing to std::size_t loses nothing.
bool dimensions_ok(std::uint64_t d) { return d >= 1 && d <= kRemoteMaxDimensions; }

// The space id comes from all four values, so callers must pass the endpoint already trimmed. The
// model goes in as configured, with any surrounding blanks kept in both the id input and
// `model_id`.
EmbeddingIdentity identity_of(std::string_view provider, std::string_view endpoint,
                              const std::string& model, std::uint64_t dimensions) {
  const rag::SpaceRecord space =
      rag::external_space_id(provider, endpoint, model, static_cast<std::size_t>(dimensions));
  return EmbeddingIdentity{space.id, model, dimensions, rag::SpaceSourceKind::external};
}

// Positions by "index" when every element carries a distinct usable one, else array order.
std::vector<std::size_t> order_by_index(const nlohmann::json& data, std::size_t count) {
  // The caller has checked that data.size() equals `count`. A usable result is therefore a
  // permutation: `count` distinct numbers below `count` fill each output slot once.
  std::vector<std::size_t> positions(data.size());
  std::vector<bool> taken(count, false);
  bool usable = true;
  // One bad element voids the indices of all. With indices 1 and 1, the first claims slot 1, the
  // second finds it taken, and the result falls back to 0, 1.
  for (std::size_t k = 0; k < data.size() && usable; ++k) {
    const auto& element = data[k];
    if (!element.is_object()) {
      usable = false;
      break;
    }
    auto it = element.find("index");
    if (it == element.end() || !it->is_number_integer()) {
      usable = false;
      break;
    }
    // is_number_integer covers signed and unsigned; a negative value is refused here.
    if (it->is_number_unsigned()) {
      const auto index = it->get<std::uint64_t>();
      // The range test comes first because operator[] on the vector does no bounds check of its
      // own.
      if (index >= count || taken[index]) {
        usable = false;
        break;
      }
      taken[index] = true;
      positions[k] = static_cast<std::size_t>(index);
    } else {
      const auto index = it->get<std::int64_t>();
      if (index < 0 || static_cast<std::uint64_t>(index) >= count || taken[index]) {
        usable = false;
        break;
      }
      taken[index] = true;
      positions[k] = static_cast<std::size_t>(index);
    }
  }
  if (!usable) {
    // Overwrites the positions already stored before the bad element was met, so the two orders
    // never mix.
    for (std::size_t k = 0; k < positions.size(); ++k) positions[k] = k;
  }
  return positions;
}

}  // namespace

std::expected<EmbeddingIdentity, EngineError> validate_embedding_endpoint(
    const RemoteEmbeddingSettings& settings) {
  // Platform settings skip the endpoint, provider and timeout. Fixed constants stand in for
  // provider and endpoint, so the space depends on model and dimensions alone.
  if (settings.platform) {
    if (helpers::trim_white_space(settings.model).empty() || !dimensions_ok(settings.dimensions)) {
      return std::unexpected(error(kRagEmbeddingConfigInvalid));
    }
    return identity_of(rag::kPlatformSpaceProvider, rag::kPlatformSpaceEndpoint, settings.model,
                       settings.dimensions);
  }
  // The endpoint is judged before the other settings, so a blank endpoint together with zero
  // dimensions reports the endpoint error.
  const std::string_view endpoint = helpers::trim_white_space(settings.endpoint);
  if (http::is_private_host(endpoint)) {
    if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://")) {
      return std::unexpected(error(kRagEmbeddingEndpointInvalid));
    }
  } else if (!provider::validate_provider_url(endpoint)) {
    return std::unexpected(error(kRagEmbeddingEndpointInvalid));
  }
  if (helpers::trim_white_space(settings.model).empty() || !dimensions_ok(settings.dimensions) ||
      settings.timeout_secs == 0) {
    return std::unexpected(error(kRagEmbeddingConfigInvalid));
  }
  return identity_of(settings.provider_id, endpoint, settings.model, settings.dimensions);
}

std::expected<void, EngineError> normalize_vector(Vector& v) {
  // The sum is kept in 32 bits, so a vector of finite but huge numbers can fail too: 1e20 squared
  // overflows to infinity. For [3, 4] the sum is 25, the norm 5 and the result [0.6, 0.8]. A
  // refused vector is left unchanged.
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  const float norm = std::sqrt(sum);
  if (!std::isfinite(norm) || !(norm > std::numeric_limits<float>::epsilon())) {
    return std::unexpected(error(kRagEmbeddingFailed));
  }
  for (float& x : v) x /= norm;
  return {};
}

std::expected<std::vector<Vector>, EngineError> parse_embedding_response(
    std::string_view body, std::size_t expected_count, std::size_t expected_dimensions) {
  // With exceptions switched off, malformed JSON yields a discarded value, which the next test
  // turns into an error.
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return std::unexpected(error(kRagEmbeddingResponseInvalid));
  auto data = doc.find("data");
  if (data == doc.end() || !data->is_array() || data->size() != expected_count) {
    return std::unexpected(error(kRagEmbeddingResponseInvalid));
  }
  const std::vector<std::size_t> positions = order_by_index(*data, expected_count);
  std::vector<Vector> out(expected_count);
  for (std::size_t k = 0; k < data->size(); ++k) {
    const auto& element = (*data)[k];
    // Needed although `order_by_index` looked at the elements as well: that function answers a
    // non-object with array order, not with an error.
    if (!element.is_object()) return std::unexpected(error(kRagEmbeddingResponseInvalid));
    auto embedding = element.find("embedding");
    if (embedding == element.end() || !embedding->is_array()) {
      return std::unexpected(error(kRagEmbeddingResponseInvalid));
    }
    Vector v;
    v.reserve(embedding->size());
    for (const auto& x : *embedding) {
      // JSON booleans and strings do not count as numbers, so [1, true] is refused, not read as
      // [1, 1].
      if (!x.is_number()) return std::unexpected(error(kRagEmbeddingResponseInvalid));
      v.push_back(static_cast<float>(x.get<double>()));
    }
    // Length is tested before scaling, so an all-zero vector of the wrong length reports the
    // mismatch.
    if (v.size() != expected_dimensions) return std::unexpected(error(kRagEmbeddingDimMismatch));
    if (auto ok = normalize_vector(v); !ok) return std::unexpected(ok.error());
    out[positions[k]] = std::move(v);
  }
  return out;
}

// The chunks are views into the caller's strings, which must outlive them. `size` must be above
// zero because it is the loop's step. For 40 texts and size 16 the chunks hold 16, 16 and 8.
std::vector<std::span<const std::string>> split_into_chunks(std::span<const std::string> texts,
                                                            std::size_t size) {
  std::vector<std::span<const std::string>> chunks;
  for (std::size_t at = 0; at < texts.size(); at += size) {
    chunks.push_back(texts.subspan(at, std::min(size, texts.size() - at)));
  }
  return chunks;
}

void embed_batch_worker(EmbedJobState& state) {
  // Keeps the first error stored and drops later ones. The stop flag is raised after the error is
  // in place.
  auto fail = [&](EngineError e) {
    {
      std::lock_guard lock(state.error_mutex);
      if (!state.first_error) state.first_error = std::move(e);
    }
    state.stop = true;
  };
  for (;;) {
    if (state.stop.load()) return;
    // fetch_add returns the old value, so no two workers get the same number. The counter runs
    // past the end: two workers on two batches leave it at 4 after a clean run.
    const std::size_t batch = state.next_batch.fetch_add(1);
    if (batch >= state.batches.size()) return;
    if (state.cancel != nullptr && state.cancel->load()) {
      fail(error(kRagEmbeddingCancelled));
      return;
    }
    // Up to three threads call the same sender at once, so it must bear concurrent calls. It has
    // to report failure through its return value, since an exception escaping a thread ends the
    // program.
    auto vectors = (*state.send)(batch, state.batches[batch]);
    if (!vectors) {
      fail(std::move(vectors.error()));
      return;
    }
    std::lock_guard lock(state.results_mutex);
    state.results[batch] = std::move(*vectors);
  }
}

std::expected<std::vector<Vector>, EngineError> embed_in_chunks(std::span<const std::string> texts,
                                                                const std::atomic<bool>& cancel,
                                                                const ChunkSender& send) {
  EmbedJobState state;
  state.batches = split_into_chunks(texts);
  if (state.batches.empty()) return std::vector<Vector>{};
  state.send = &send;
  state.cancel = &cancel;
  // Sized before any worker starts. Growing the vector later would move slots that other threads
  // write to.
  state.results.resize(state.batches.size());
  {
    // The inner scope matters: destroying the jthreads at its end joins them, so the reads of
    // `first_error` and `results` below need no lock.
    std::vector<std::jthread> workers;
    const std::size_t count = std::min(state.batches.size(), kRemoteWorkers);
    for (std::size_t i = 0; i < count; ++i)
      workers.emplace_back([&state] { embed_batch_worker(state); });
  }
  if (state.first_error) return std::unexpected(std::move(*state.first_error));
  std::vector<Vector> out;
  out.reserve(texts.size());
  // Walking the slots by chunk number restores text order: slot 0 holds texts 0 to 15, slot 1
  // starts at text 16.
  for (auto& batch : state.results) {
    for (auto& v : batch) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace lorvex::embedding
