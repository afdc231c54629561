// Test support for the remote embedding clients: a loopback embeddings service whose vectors
// tell which text they belong to, and an in-memory request journal.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "infra/embedding/engine.h"
#include "infra/embedding/remote_platform_session.h"
#include "infra/testing/platform_client_fixture.h"
#include "testing/http_server.h"

namespace lorvex::embedding {

// The vector of a text "t<n>": first component n + 1, second 1, the rest 0 (before
// normalisation), so the ratio of the first two components names the text.
inline std::vector<float> vector_for(const std::string& text, std::size_t dims) {
  std::vector<float> v(dims, 0.0f);
  v[0] = static_cast<float>(std::stoi(text.substr(1)) + 1);
  if (dims > 1) v[1] = 1.0f;
  return v;
}

inline int text_number(const Vector& v) { return static_cast<int>(v[0] / v[1] + 0.5f) - 1; }

inline std::vector<std::string> numbered_texts(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("t" + std::to_string(i));
  return out;
}

// The reply to an embeddings request whose texts are under `field`; elements in reverse order
// with their "index", as some services send them.
inline std::string embeddings_reply(const nlohmann::json& request, const char* field,
                                    std::size_t dims) {
  nlohmann::json data = nlohmann::json::array();
  const auto& inputs = request.at(field);
  for (std::size_t i = inputs.size(); i-- > 0;) {
    data.push_back({{"index", i}, {"embedding", vector_for(inputs[i].get<std::string>(), dims)}});
  }
  return nlohmann::json{{"data", data}, {"object", "list"}}.dump();
}

// A catalogue entry with the fields the engines read.
inline AccountCatalogItem catalog_entry(std::string id, std::string operation, std::string model,
                                        std::uint64_t dimensions) {
  AccountCatalogItem item;
  item.catalog_id = std::move(id);
  item.operation = std::move(operation);
  item.model_name = std::move(model);
  item.dimensions = dimensions;
  return item;
}

class MemoryJournal final : public PlatformRequestJournal {
 public:
  std::expected<std::string, PlatformCallError> find_or_create_platform_request(
      std::string_view kind, std::string_view key) override {
    std::lock_guard lock(mutex_);
    calls.push_back("find " + std::string(kind) + " " + std::string(key));
    if (fail) {
      return std::unexpected(PlatformCallError{"PLATFORM_REQUEST_LOG_FAILED", std::nullopt, false});
    }
    auto& id = ids_[std::string(kind) + "|" + std::string(key)];
    if (id.empty()) id = "req-" + std::to_string(++counter_);
    states[id] = "pending";
    return id;
  }
  std::expected<std::string, PlatformCallError> reset_platform_request(
      std::string_view kind, std::string_view key) override {
    std::lock_guard lock(mutex_);
    calls.push_back("reset " + std::string(kind) + " " + std::string(key));
    auto& id = ids_[std::string(kind) + "|" + std::string(key)];
    id = "req-" + std::to_string(++counter_);
    states[id] = "pending";
    return id;
  }
  std::expected<void, PlatformCallError> set_platform_request_state(
      std::string_view id, PlatformRequestState state) override {
    std::lock_guard lock(mutex_);
    calls.push_back("state " + std::string(id) + " " +
                    std::string(platform_request_state_name(state)));
    states[std::string(id)] = std::string(platform_request_state_name(state));
    return {};
  }

  std::vector<std::string> calls;
  std::map<std::string, std::string> states;
  bool fail = false;

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> ids_;
  int counter_ = 0;
};

}  // namespace lorvex::embedding
