// A small knowledge base for the tests of the chat's knowledge tools: a real vault with two
// categories, documents in and out of the retrieval scope, a document with a Markdown table and
// one with a stored outline, indexed by the real runner for keyword retrieval (no embedding model),
// and the tool settings of a turn over it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "infra/chat/tools/knowledge_scope_data.h"
#include "infra/chat/tools/tool.h"
#include "infra/rag/retrieval_state.h"
#include "infra/rag/runner.h"
#include "infra/testing/chat_tools_fixture.h"
#include "infra/testing/rag_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::tools::test {

// A long document: `sections` sections of about 600 characters, so that it is cut into several
// chunks.
inline std::string long_handbook(int sections) {
  std::string out = "# Travel handbook\n";
  for (int i = 1; i <= sections; ++i) {
    out += "\n## Section " + std::to_string(i) + "\n\n";
    for (int s = 0; s < 12; ++s) {
      out += "Rule " + std::to_string(i) + "." + std::to_string(s) +
             " applies to journeys booked through the travel desk. ";
    }
    out += "\n";
  }
  return out;
}

class KnowledgeVault {
  // Declared first: made before the vault, removed after it.
  lorvex::testing::TempDir dir_;
  rag::test::ScopedHome home_;
  int added_ = 0;

 public:
  KnowledgeVault() : home_(dir_.path() / "home") {
    vault = rag::test::new_vault(dir_.path() / "knowledge.vault");
    for (const auto& [id, name] :
         {std::pair{"cat-hr", "Human Resources"}, std::pair{"cat-fin", "财务"}}) {
      rag::test::exec_sql(*vault, std::string("INSERT INTO document_category(id,name,name_digest,"
                                              "created_at,updated_at) VALUES ('") +
                                      id + "','" + name + "','" + id + "','t','t')");
    }
    add("Password policy",
        "# Password policy\n\nEmployees must reset their password every ninety days.\n\n"
        "## Exceptions\n\nService accounts rotate their keys once a year.\n",
        "cat-hr",
        R"([{"level":1,"title":"Password policy","line":1},)"
        R"({"level":2,"title":"Exceptions","line":5}])");
    add("季度销售",
        "# 季度销售\n\n| 地区 | 金额 |\n|---|---|\n| 华北 | 120 |\n| 华南 | 80 |\n"
        "| 华北 | 30 |\n",
        "cat-fin");
    add("Travel handbook", long_handbook(8), std::nullopt);
    add("Retired password memo", "Old password rules: reset every thirty days.\n", "cat-hr", "[]",
        "failed");
    state = rag::retrieval_state_for(vault);
    rag::RunnerConfig config;
    config.vault = vault;
    config.state = state;
    for (int pass = 0; pass < 10; ++pass) {
      auto r = rag::run_index_pass(config);
      if (!r) {
        ADD_FAILURE() << r.error().code;
        break;
      }
      if (r->documents_indexed == 0) break;
    }
  }
  ~KnowledgeVault() {
    if (vault) rag::forget_retrieval_state(*vault);
  }

  void add(const std::string& title, const std::string& markdown,
           const std::optional<std::string>& category, const std::string& outline = "[]",
           const std::string& status = "parsed") {
    const std::string id = rag::test::add_document(*vault, title, status, category);
    // One second apart, so the library lists the documents in the order they were added (two
    // made in the same millisecond would be ordered by their random ids).
    rag::test::exec_sql(*vault, "UPDATE local_document SET created_at = '2026-01-01T00:00:" +
                                    std::string(added_ < 10 ? "0" : "") + std::to_string(added_) +
                                    ".000Z' WHERE id = '" + id + "'");
    ++added_;
    documents[title] = id;
    versions[title] = rag::test::add_version(*vault, id, markdown, outline);
  }

  // A local scope over the vault, limited to `categories` (none: the whole vault).
  ToolSettings settings(std::vector<std::string> categories = {},
                        std::string session_id = "session-1") const {
    ToolSettings s;
    s.vault = vault;
    s.knowledge_scope = 0;
    // The table tool is offered when the turn found tables in the scope; it lists them itself.
    s.tables = present_handle<const ScopeTables>();
    s.category_ids = std::move(categories);
    s.session_id = std::move(session_id);
    auto data = std::make_shared<KnowledgeScopeData>();
    data->retrieval = state;
    s.scope_data = std::move(data);
    return s;
  }

  std::shared_ptr<vault::Vault> vault;
  std::shared_ptr<rag::RetrievalState> state;
  std::map<std::string, std::string> documents;  // title -> id
  std::map<std::string, std::string> versions;   // title -> latest version id
};

}  // namespace lorvex::tools::test
