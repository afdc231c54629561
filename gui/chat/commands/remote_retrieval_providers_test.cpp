// The remote retrieval providers of the open vault, with real provider rows, the driver's secret
// file and a rerank service on 127.0.0.1: which active provider counts as a remote embedding or
// rerank provider, what the retrieval status then reports, and the reranker built for a remote
// rerank provider (its key sent, its scores used; switched off with reranking).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gui/engine_loaders.h"
#include "gui/runtime_callbacks.h"
#include "gui/testing/chat_commands_fixture.h"
#include "infra/embedding/backend_selection.h"
#include "infra/embedding/rerank_remote.h"
#include "infra/providers/provider_store.h"
#include "infra/rag/sidecar.h"
#include "testing/http_server.h"

namespace lorvex::gui {
namespace {

using chat_test::ChatCommandTest;
using chat_test::json;

class RemoteRetrievalProviders : public ChatCommandTest {
 protected:
  void save_provider(const std::string& id, const std::string& model_type,
                     const std::string& provider_type, std::optional<std::string> endpoint,
                     std::optional<std::int64_t> dimensions, bool active) {
    providers::ProviderConfigInput input;
    input.id = id;
    input.name = id;
    input.provider_type = provider_type;
    input.endpoint = std::move(endpoint);
    input.model_name = "model-" + id.substr(0, 4);
    input.model_type = model_type;
    input.dimensions = dimensions;
    input.is_active = active;
    auto saved = providers::save_provider_config(*vault, input);
    ASSERT_TRUE(saved.has_value());
  }
  // Removes every provider row and leaves no index space active: the indexing runner activates the
  // space of whichever provider was active at its last pass, and a space left from an earlier case
  // would decide the dimensions the status reports.
  void clear_providers() {
    exec("DELETE FROM provider_config");
    auto db = rag::attach_rag_sidecar(*vault);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->conn().execute("UPDATE rag.rag_index_state SET is_active = 0").has_value());
  }
};

TEST_F(RemoteRetrievalProviders, WhichActiveProviderCountsAsRemote) {
  struct Case {
    std::string name;
    std::string provider_type;
    std::optional<std::string> endpoint;
    std::optional<std::int64_t> dimensions;
    bool active;
    bool remote;
    std::uint64_t dims;
    bool platform;
  };
  const std::vector<Case> cases = {
      {"no provider row", "", {}, {}, false, false, 0, false},
      {"openai-compatible without stored dimensions",
       "openai_compatible",
       "http://127.0.0.1:9/v1/embeddings",
       {},
       true,
       true,
       1024,
       false},
      {"openai-compatible with 768 dimensions", "openai_compatible",
       "http://127.0.0.1:9/v1/embeddings", 768, true, true, 768, false},
      {"endpoint of spaces only", "openai_compatible", "   \t ", 768, true, false, 0, false},
      {"no endpoint", "openai_compatible", {}, 768, true, false, 0, false},
      {"the maker's platform",
       "corvane_platform",
       "https://platform.example/v1",
       {},
       true,
       true,
       1024,
       true},
      {"a local provider type",
       "local",
       "http://127.0.0.1:9/v1/embeddings",
       {},
       true,
       false,
       0,
       false},
      {"not active",
       "openai_compatible",
       "http://127.0.0.1:9/v1/embeddings",
       {},
       false,
       false,
       0,
       false},
  };
  const ServiceHandles handles = service_handles(driver.state());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(clear_providers());
    const std::string id = "5555aaaa-5555-4555-8555-555555555555";
    if (!c.provider_type.empty()) {
      ASSERT_NO_FATAL_FAILURE(
          save_provider(id, "embedding", c.provider_type, c.endpoint, c.dimensions, c.active));
    }
    const auto found = remote_embedding_provider(*vault, "embedding");
    ASSERT_EQ(found.has_value(), c.remote);
    // The open vault's lookup agrees; the same row is no rerank provider.
    EXPECT_EQ(current_remote_embedding_provider(handles), found);
    EXPECT_FALSE(remote_embedding_provider(*vault, "rerank").has_value());
    auto status = call("rag_status");
    ASSERT_TRUE(status.ok) << status.value.dump();
    EXPECT_EQ(status.value["source"], c.remote ? "external" : "local");
    if (!c.remote) continue;
    EXPECT_EQ(found->provider_id, id);
    EXPECT_EQ(found->endpoint, *c.endpoint);
    EXPECT_EQ(found->model, "model-5555");
    EXPECT_EQ(found->dimensions, c.dims);
    EXPECT_EQ(found->timeout_secs, 30u);
    EXPECT_EQ(found->platform, c.platform);
    // Without an active index space the status reports the provider's dimensions.
    EXPECT_EQ(status.value["dimensions"], c.dims);
  }
}

TEST_F(RemoteRetrievalProviders, ARemoteRerankProviderGivesTheRerankerItsKeyAndScores) {
  lorvex::testing::HttpServer server([](const lorvex::testing::RecordedRequest&,
                                        lorvex::testing::HttpResponseWriter& w) {
    w.reply(200,
            R"({"results":[{"index":1,"relevance_score":0.9},{"index":0,"relevance_score":0.2}]})",
            {{"Content-Type", "application/json"}});
  });
  const std::string id = "6666bbbb-6666-4666-8666-666666666666";
  ASSERT_NO_FATAL_FAILURE(
      save_provider(id, "rerank", "openai_compatible", server.url("/v1/rerank"), {}, true));
  ASSERT_TRUE(driver.state()
                  .secrets->write_secret(embedding::kProviderCredentialService, id, "sk-rerank")
                  .has_value());
  const ServiceHandles handles = service_handles(driver.state());

  auto engine = get_rerank_engine(handles);
  ASSERT_NE(engine, nullptr) << "no reranker for the remote rerank provider";
  auto remote = std::dynamic_pointer_cast<embedding::RemoteRerankEngine>(engine);
  ASSERT_NE(remote, nullptr) << "the reranker is not the remote one";
  EXPECT_EQ(remote->config().endpoint, server.url("/v1/rerank"));
  EXPECT_EQ(remote->config().api_key, "sk-rerank");
  EXPECT_GE(remote->config().timeout.count(), 10);
  const std::vector<std::string> passages = {"tides", "harbour"};
  auto scores = engine->score_only("when does the tide rise", passages);
  ASSERT_TRUE(scores.has_value()) << scores.error().code;
  ASSERT_EQ(scores->size(), 2u);
  EXPECT_FLOAT_EQ((*scores)[1], 0.9f);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer sk-rerank");
  // The engine is kept: the second call reads nothing and builds nothing.
  EXPECT_EQ(get_rerank_engine(handles), engine);
  {
    std::lock_guard lock(handles.runtime->rerank_error_mutex);
    EXPECT_FALSE(handles.runtime->rerank_last_error.has_value());
  }

  // A rerank provider whose model name is blank cannot be used: the failure is recorded and the
  // status reports the reranker off the GPU with that reason.
  {
    std::lock_guard lock(handles.runtime->reranker.engine_mutex);
    handles.runtime->reranker.engine.reset();
  }
  exec("UPDATE provider_config SET model_name = ' ' WHERE id = ?1", id);
  EXPECT_EQ(get_rerank_engine(handles), nullptr);
  {
    std::lock_guard lock(handles.runtime->rerank_error_mutex);
    EXPECT_EQ(handles.runtime->rerank_last_error, std::string(embedding::kRagRerankConfigInvalid));
  }
  auto status = call("rag_status");
  ASSERT_TRUE(status.ok) << status.value.dump();
  EXPECT_EQ(status.value["rerankGpuState"], "disabled");
  EXPECT_EQ(status.value["rerankGpuReason"], embedding::kRagRerankConfigInvalid);

  // Reranking switched off: no reranker, and the stale failure goes.
  auto config = saved_config();
  config.rerank.enabled = false;
  save_config(config);
  EXPECT_EQ(get_rerank_engine(handles), nullptr);
  std::lock_guard lock(handles.runtime->rerank_error_mutex);
  EXPECT_FALSE(handles.runtime->rerank_last_error.has_value());
}

}  // namespace
}  // namespace lorvex::gui
