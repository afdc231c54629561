// Records of retrieved knowledge on its way from retrieval to the prompt.
//
// ContextPassage is what the retriever assembles from neighbouring chunks and what the budget
// cutter shortens; KnowledgeReference is a passage as the prompt shows it, numbered for citation.
// Both own their texts. Byte offsets refer to the version's text after newline normalisation and
// fall on character boundaries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lorvex::rag {

struct ContextPassage {
  std::string document_id;
  std::string version_id;
  std::string title;
  std::string heading_path;
  std::string content;                 // the passage text
  std::vector<std::string> chunk_ids;  // chunks the passage covers
  std::uint64_t start_byte = 0;        // start_byte <= end_byte
  std::uint64_t end_byte = 0;          // exclusive
  float score = 0.0f;                  // higher is better
};

struct KnowledgeReference {
  std::string title;         // may be empty
  std::string heading_path;  // may be empty
  std::string content;
  std::uint64_t number = 0;  // the reference number shown to the model
  bool is_table = false;     // the passage carries table data
};

}  // namespace lorvex::rag
