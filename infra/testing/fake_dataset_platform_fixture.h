// A fake of the platform's dataset tools behind a fake MCP server on 127.0.0.1: definitions and
// records kept in maps, the write tools recorded, and the key of the dataset profile in an
// in-memory secret store. Tests change its tables, refuse a tool, or replace a tool's answer.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "infra/common/secret_reader.h"
#include "infra/config/knowledge_profile.h"
#include "infra/dataset/dataset_client.h"
#include "infra/testing/fake_mcp_server_fixture.h"
#include "infra/testing/platform_client_fixture.h"

namespace lorvex::dataset::test {

using nlohmann::json;

class FakeDatasetPlatform {
 public:
  FakeDatasetPlatform() {
    secrets_->put(common::kProviderSecretService, config::mcp_rag_account(kDefaultDatasetProfileId),
                  " dataset-key ");
    server_.respond([this](const json& request) { return answer(request); });
  }

  DatasetEndpoint endpoint(std::uint64_t timeout = 10) const {
    return DatasetEndpoint{std::string(kDefaultDatasetProfileId), server_.endpoint(), secrets_,
                           timeout};
  }
  platform_client::test::MemorySecretStorage& secrets() { return *secrets_; }
  mcp_client::test::FakeMcpServer& server() { return server_; }

  // The "data" of "dynamic_object_get" for an object id (as sent).
  void put_object(std::string id, json data) {
    std::lock_guard lock(mutex_);
    objects_[std::move(id)] = std::move(data);
  }
  // The "data" of "dynamic_record_get" for an object and record id (as sent).
  void put_record(std::string object_id, std::string record_id, json data) {
    std::lock_guard lock(mutex_);
    records_[{std::move(object_id), std::move(record_id)}] = std::move(data);
  }
  // The payload (parsed JSON text) a tool answers with from now on, whatever its arguments.
  void override_tool(std::string tool, json payload) {
    std::lock_guard lock(mutex_);
    overrides_[std::move(tool)] = std::move(payload);
  }
  // The raw JSON-RPC "result" a tool answers with from now on.
  void override_result(std::string tool, json result) {
    std::lock_guard lock(mutex_);
    raw_results_[std::move(tool)] = std::move(result);
  }
  // The id the write tools answer with (a JSON value, null for none).
  void set_write_reply(json reply) {
    std::lock_guard lock(mutex_);
    write_reply_ = std::move(reply);
  }

  // The tool calls received: {"name": ..., "arguments": ...} in order.
  std::vector<json> tool_calls() const {
    std::vector<json> out;
    for (const auto& call : server_.calls())
      if (call.is_object() && call.value("method", "") == "tools/call")
        out.push_back(call["params"]);
    return out;
  }
  std::vector<std::string> tool_names() const {
    std::vector<std::string> out;
    for (const auto& c : tool_calls()) out.push_back(c.value("name", ""));
    return out;
  }

 private:
  mcp_client::test::FakeMcpReply answer(const json& request) {
    const json params = request.value("params", json::object());
    const std::string tool = params.value("name", "");
    const json args = params.value("arguments", json::object());
    std::lock_guard lock(mutex_);
    if (auto raw = raw_results_.find(tool); raw != raw_results_.end())
      return mcp_client::test::rpc_result(request, raw->second);
    if (auto fixed = overrides_.find(tool); fixed != overrides_.end())
      return mcp_client::test::tool_text(request, fixed->second);
    if (tool == "dynamic_object_get") {
      auto it = objects_.find(args.value("objectId", ""));
      if (it == objects_.end())
        return mcp_client::test::rpc_error(request, -32602, "upstream returned http 404");
      return mcp_client::test::tool_text(request, {{"data", it->second}});
    }
    if (tool == "dynamic_record_get") {
      auto it = records_.find({args.value("objectId", ""), args.value("recordId", "")});
      if (it == records_.end())
        return mcp_client::test::rpc_error(request, -32602, "upstream returned http 404");
      return mcp_client::test::tool_text(request, {{"data", it->second}});
    }
    if (tool == "dynamic_record_create" || tool == "dynamic_record_update")
      return mcp_client::test::tool_text(request, {{"id", write_reply_}});
    return mcp_client::test::rpc_error(request, -32601, "unknown tool");
  }

  std::shared_ptr<platform_client::test::MemorySecretStorage> secrets_ =
      std::make_shared<platform_client::test::MemorySecretStorage>();
  mutable std::mutex mutex_;
  std::map<std::string, json> objects_;
  std::map<std::pair<std::string, std::string>, json> records_;
  std::map<std::string, json> overrides_;
  std::map<std::string, json> raw_results_;
  json write_reply_ = "1001";
  mcp_client::test::FakeMcpServer server_;
};

}  // namespace lorvex::dataset::test
