// Test support for the retrieval tests: a small bilingual corpus with tables, a tiny ONNX
// embedding model whose vocabulary is the corpus's (built by a script the test runs with
// Debian's python3-onnx; mean pooling of per-token rows, so texts that share words are close and
// a few synonym pairs share their rows), and the runner plumbing that indexes the corpus.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/utf8.h"
#include "infra/embedding/engine.h"
#include "infra/rag/runner.h"
#include "testing/temp_dir.h"

namespace lorvex::rag::test {

// Gives retrieval tests a fixed set of documents, the words in them, an embedding model over those
// words, and stubs that hand the result to the code under test. A test takes the texts of
// bilingual_corpus, passes them through corpus_vocabulary, and gives the set with its synonym
// pairs to build_corpus_model, which hands them to Python as files in the output folder. The
// script leaves the model in the subfolder corpus-embed. FixedSpace and FixedEngine then answer
// with whatever index state and engine the test gave them.
struct CorpusDocument {
  std::string title;
  std::string markdown;
  std::string category;  // "" for none
};

// Sixteen hand-written documents come first, then 24 generated ones, 40 in all, in the same order
// on each call.
inline std::vector<CorpusDocument> bilingual_corpus() {
  std::vector<CorpusDocument> docs = {
      {"Car maintenance",
       "# Car maintenance\n\nRegular car maintenance means oil changes and tire rotation. "
       "Car maintenance keeps brakes safe.\n",
       "garage"},
      {"Password policy",
       "# Password policy\n\nEmployees must reset their password every ninety days through the "
       "security portal.\n",
       "it"},
      {"Coffee brewing",
       "# Coffee brewing\n\nPour hot water over ground coffee beans slowly for a balanced cup.\n",
       ""},
      {"Garden irrigation",
       "# Garden irrigation\n\nDrip irrigation saves water for tomatoes and peppers in summer.\n",
       ""},
      {"Invoice approval",
       "# Invoice approval\n\nFinance approves each invoice after the purchase order and the "
       "receipt match.\n",
       "finance"},
      {"Server backup",
       "# Server backup\n\nThe database server is backed up every Sunday night by the operations "
       "team.\n",
       "it"},
      {"Travel booking",
       "# Travel booking\n\nBook flights and hotels through the travel desk at least two weeks "
       "ahead.\n",
       ""},
      {"Office hours",
       "# Office hours\n\nThe office opens at eight and closes at six on weekdays.\n", ""},
      {"年假制度", "# 年假制度\n\n员工每年享有十五天带薪年假，需要提前一周在系统中提交申请。\n",
       "hr"},
      {"报销流程", "# 报销流程\n\n差旅费用报销需要附上发票原件，并由部门经理审批。\n", "finance"},
      {"数据库运维", "# 数据库运维\n\n数据库服务器每周日凌晨进行备份，故障时联系值班工程师。\n",
       "it"},
      {"食堂菜单", "# 食堂菜单\n\n食堂每周一供应红烧肉和清蒸鱼，周五供应饺子。\n", ""},
      {"停车规定", "# 停车规定\n\n访客车辆须在门卫处登记后停放在地下二层。\n", ""},
      {"培训计划", "# 培训计划\n\n新员工入职第一个月参加安全培训和产品培训。\n", "hr"},
      {"销售统计",
       "# 销售统计\n\n**表格标题: 季度区域销售**\n\n| 区域 | 金额 | 月份 |\n|---|---|---|\n"
       "| 华东 | 120 | 1月 |\n| 华北 | 80 | 1月 |\n| 华东 | 30 | 2月 |\n| 华南 | 50 | 2月 |\n"
       "| 华北 | 45 | 3月 |\n",
       "finance"},
      {"Inventory",
       "# Inventory\n\n| Item | Quantity | Warehouse |\n|---|---|---|\n| Widget | 12 | North |\n"
       "| Gadget | 7 | South |\n| Sprocket | 30 | North |\n",
       ""},
  };
  const char* topics[] = {"marketing", "planning", "hiring", "budget", "review", "roadmap"};
  // Near-identical fillers that a search has to tell apart from the documents above. Topics repeat
  // after six, so i = 0 and i = 6 are both about marketing and differ only in their numbers, 1 and
  // 7.
  for (int i = 0; i < 12; ++i) {
    const std::string topic = topics[i % 6];
    docs.push_back({"Meeting notes " + std::to_string(i + 1),
                    "# Meeting notes " + std::to_string(i + 1) + "\n\nThe team discussed " + topic +
                        " item " + std::to_string(i + 1) + " and agreed on follow up steps.\n",
                    ""});
    docs.push_back({"会议纪要" + std::to_string(i + 1),
                    "# 会议纪要" + std::to_string(i + 1) + "\n\n小组讨论了第" +
                        std::to_string(i + 1) + "项议题并确定了后续安排。\n",
                    ""});
  }
  return docs;
}

// Lower-cased ASCII words and single CJK characters, as the model's tokenizer splits them.
inline std::set<std::string> corpus_vocabulary(const std::vector<std::string>& texts) {
  // A sorted set without duplicates: vocab.txt, and with it the row each word gets in the model,
  // depends on which words occur and not on the order of the texts.
  std::set<std::string> vocab;
  for (const std::string& t : texts) {
    std::string word;
    auto flush = [&] {
      if (!word.empty()) vocab.insert(word);
      word.clear();
    };
    for (std::size_t pos = 0; pos < t.size();) {
      const std::size_t start = pos;
      auto c = base::utf8_next(t, pos);
      // Undecodable input ends this text only; the word collected so far is still stored by the
      // flush after the loop.
      if (!c) break;
      // The range check must come first, since isalnum and tolower are undefined for values that
      // do not fit an unsigned char.
      if (*c < 0x80 && std::isalnum(static_cast<int>(*c))) {
        word.push_back(static_cast<char>(std::tolower(static_cast<int>(*c))));
      } else {
        flush();
        // utf8_next has already moved pos past the character, so the substring is its whole UTF-8
        // sequence. In "1月" the flush stores "1", then "月" is stored by itself; a full-width comma
        // lies outside the range and merely separates.
        if (*c >= 0x4E00 && *c <= 0x9FFF) vocab.insert(t.substr(start, pos - start));
      }
    }
    // A word at the very end has no separator behind it to flush it.
    flush();
  }
  return vocab;
}

// Takes the output folder and the fixture folder as arguments, in that order. The fixed seed gives
// the same table for the same vocabulary. Rows of the special tokens are zeroed, so they add no
// direction to a pooled vector. Synonym pairs are applied in file order, the second word taking
// the first one's row: "a b" then "b c" gives all three the row of a, while the reverse order
// leaves c with the old row of b.
inline constexpr const char* kCorpusModelScript = R"PY(
import os, sys
import numpy as np
from onnx import TensorProto, helper, numpy_helper
sys.path.insert(0, sys.argv[2])
import make_onnx_models as m

out = sys.argv[1]
words = [w for w in open(os.path.join(out, "vocab.txt"), encoding="utf-8").read().split("\n") if w]
synonyms = [l.split(" ") for l in open(os.path.join(out, "synonyms.txt"), encoding="utf-8").read().split("\n") if l]
m.VOCAB = m.SPECIALS + words
WIDTH = 64
rng = np.random.default_rng(5)
table = rng.standard_normal((len(m.VOCAB), WIDTH)).astype(np.float32)
table[:len(m.SPECIALS)] = 0.0
index = {t: i for i, t in enumerate(m.VOCAB)}
for a, b in synonyms:
    table[index[b]] = table[index[a]]
nodes = [helper.make_node("Gather", ["table", "input_ids"], ["last_hidden_state"], axis=0)]
inputs = [m.int64_input("input_ids"), m.int64_input("attention_mask")]
o = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "seq", WIDTH])
g = helper.make_graph(nodes, "corpus", inputs, [o], [numpy_helper.from_array(table, "table")])
d = os.path.join(out, "corpus-embed")
os.makedirs(d, exist_ok=True)
m.save(g, os.path.join(d, "corpus-embed.onnx"))
m.write_folder(d, "corpus-embed", None, "", "mean", WIDTH, "", max_seq=256)
)PY";

// Builds the corpus model into `out`; false when python3-onnx is missing or the script fails.
inline bool build_corpus_model(const std::filesystem::path& out, const std::set<std::string>& vocab,
                               const std::vector<std::pair<std::string, std::string>>& synonyms) {
  {
    // The folder must exist already, as ofstream does not create it. The enclosing block closes
    // all three streams, so the files are complete before Python reads them.
    std::ofstream v(out / "vocab.txt");
    for (const auto& w : vocab) v << w << "\n";
    for (const auto& [a, b] : synonyms) {
      // The script looks both words of a pair up in its index and fails on an unknown one, so
      // synonyms that the corpus lacks are added here.
      if (!vocab.contains(a)) v << a << "\n";
      if (!vocab.contains(b)) v << b << "\n";
    }
    std::ofstream s(out / "synonyms.txt");
    // The script splits each line at spaces and expects exactly two parts, so a synonym cannot be
    // a phrase.
    for (const auto& [a, b] : synonyms) s << a << " " << b << "\n";
    std::ofstream p(out / "build.py");
    p << kCorpusModelScript;
  }
  const std::filesystem::path fixtures = lorvex::testing::source_dir() / "testdata/models";
  const std::string cmd = "/usr/bin/python3 '" + (out / "build.py").string() + "' '" +
                          out.string() + "' '" + fixtures.string() + "' > '" +
                          (out / "build.log").string() + "' 2>&1";
  // A missing interpreter, a failed import and an error in the script all end in a non-zero
  // status; build.log in the output folder then holds the message.
  return std::system(cmd.c_str()) == 0;
}

// Resolves to a copy of the stored state and never to an error. The member is public, so a test
// can change it between calls.
class FixedSpace : public IndexSpaceResolver {
 public:
  explicit FixedSpace(IndexState s) : space(std::move(s)) {}
  std::expected<IndexState, std::string> resolve() override { return space; }
  IndexState space;
};

// Same idea for the engine: get_engine never fails, and an engine assigned to the public member is
// returned from the next call on.
class FixedEngine : public EmbeddingEngineProvider {
 public:
  explicit FixedEngine(embedding::SharedEmbeddingEngine e) : engine(std::move(e)) {}
  std::expected<embedding::SharedEmbeddingEngine, std::string> get_engine() override {
    return engine;
  }
  embedding::SharedEmbeddingEngine engine;
};

}  // namespace lorvex::rag::test
