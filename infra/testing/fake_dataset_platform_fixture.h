// A fake of the platform's dataset tools behind a fake MCP server on 127.0.0.1: definitions and
// records kept in maps, the write tools recorded, and the key of the dataset profile in an
// in-memory secret store. Tests change its tables, refuse a tool, or replace a tool's answer.
// The list and query tools page through the maps (a keyword keeps the datasets whose name or
// code, and the records whose display value, contain it, ASCII case aside); with `store_writes` the
// write tools create records under increasing ids from 1001 and replace a record's values on
// update.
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

  // Writes change the records from now on (see the file comment).
  void store_writes(bool on = true) {
    std::lock_guard lock(mutex_);
    store_writes_ = on;
  }
  // The stored records of an object (as "dynamic_record_get" data), by record id.
  std::map<std::string, json> records_of(const std::string& object_id) const {
    std::lock_guard lock(mutex_);
    std::map<std::string, json> out;
    for (const auto& [key, data] : records_)
      if (key.first == object_id) out[key.second] = data;
    return out;
  }
  void remove_record(const std::string& object_id, const std::string& record_id) {
    std::lock_guard lock(mutex_);
    records_.erase({object_id, record_id});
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
    if (tool == "dynamic_object_list")
      return mcp_client::test::tool_text(request, list_objects(args));
    if (tool == "dynamic_record_query")
      return mcp_client::test::tool_text(request, query_records(args));
    if (store_writes_ && tool == "dynamic_record_create") {
      const std::string id = std::to_string(next_record_++);
      const json data = args.value("data", json::object());
      records_[{args.value("objectId", ""), id}] = {
          {"id", id}, {"displayValue", display_of(data)}, {"data", data}};
      return mcp_client::test::tool_text(request, {{"id", id}});
    }
    if (store_writes_ && tool == "dynamic_record_update") {
      auto it = records_.find({args.value("objectId", ""), args.value("recordId", "")});
      if (it == records_.end())
        return mcp_client::test::rpc_error(request, -32602, "upstream returned http 404");
      it->second["data"] = args.value("data", json::object());
      it->second["displayValue"] = display_of(it->second["data"]);
      return mcp_client::test::tool_text(request, {{"id", it->second["id"]}});
    }
    if (tool == "dynamic_record_create" || tool == "dynamic_record_update")
      return mcp_client::test::tool_text(request, {{"id", write_reply_}});
    return mcp_client::test::rpc_error(request, -32601, "unknown tool");
  }

  // ASCII letters compared without case.
  static bool has_text(const json& v, const std::string& needle) {
    if (!v.is_string()) return false;
    auto lower = [](std::string s) {
      for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return s;
    };
    return lower(v.get<std::string>()).find(lower(needle)) != std::string::npos;
  }
  // The first string value of a record's data, as its display value.
  static std::string display_of(const json& data) {
    for (const auto& [k, v] : data.items())
      if (v.is_string()) return v.get<std::string>();
    return "";
  }
  static json page_of(const json& args, const std::vector<json>& all) {
    const std::size_t index = args.value("pageIndex", 1);
    const std::size_t size = args.value("pageSize", 20);
    json rows = json::array();
    for (std::size_t i = (index - 1) * size; i < all.size() && i < index * size; ++i)
      rows.push_back(all[i]);
    return {{"rows", rows}, {"page", {{"total", all.size()}}}};
  }
  json list_objects(const json& args) const {
    const std::string keyword = args.value("keyword", "");
    std::vector<json> all;
    for (const auto& [id, data] : objects_) {
      if (!keyword.empty() && !has_text(data.value("name", json()), keyword) &&
          !has_text(data.value("code", json()), keyword))
        continue;
      all.push_back({{"id", data.value("id", json(id))},
                     {"code", data.value("code", "")},
                     {"name", data.value("name", "")}});
    }
    return page_of(args, all);
  }
  json query_records(const json& args) const {
    const std::string object = args.value("objectId", "");
    const std::string keyword = args.value("keyword", "");
    std::vector<json> all;
    for (const auto& [key, data] : records_) {
      if (key.first != object) continue;
      if (!keyword.empty() && !has_text(data.value("displayValue", json()), keyword)) continue;
      all.push_back({{"id", data.value("id", json(key.second))},
                     {"displayValue", data.value("displayValue", json())}});
    }
    return page_of(args, all);
  }

  std::shared_ptr<platform_client::test::MemorySecretStorage> secrets_ =
      std::make_shared<platform_client::test::MemorySecretStorage>();
  mutable std::mutex mutex_;
  std::map<std::string, json> objects_;
  std::map<std::pair<std::string, std::string>, json> records_;
  std::map<std::string, json> overrides_;
  std::map<std::string, json> raw_results_;
  json write_reply_ = "1001";
  bool store_writes_ = false;
  std::uint64_t next_record_ = 1001;
  mcp_client::test::FakeMcpServer server_;
};

}  // namespace lorvex::dataset::test
