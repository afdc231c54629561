// The prompt set: every text the system hands to language models (system prompts, notes,
// headings, instructions), in five sections, and its built-in Chinese copy.
//
// A loaded set is immutable and shared by reference count (`SharedPrompts`); holders keep their
// copy for as long as they like, whatever the prompt cache does meanwhile. Every text is used
// verbatim by its consumer: no placeholders, no trimming; a text that must begin on a new line
// carries its own line feed.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/rag/prompt.h"

namespace lorvex::prompts {

using rag::ChatPrompts;
using rag::KnowledgePrompts;

// Instructions of the two document processing tasks.
struct PipelinePrompts {
  std::string cleaner_prompt;
  std::string ocr_prompt;
};

// System texts of the document classifier: while fewer than 10 new categories were created in
// a run, and from then on.
struct ClassifierPrompts {
  std::string classify_allow_new;
  std::string classify_fixed_only;
};

// Texts with which the local engine is checked and timed.
struct DiagnosticPrompts {
  std::string validation_prompt;
  std::string bench_text;
};

struct AppPrompts {
  ChatPrompts chat;
  KnowledgePrompts knowledge;
  PipelinePrompts pipeline;
  ClassifierPrompts classifier;
  DiagnosticPrompts diagnostics;
};

using SharedPrompts = std::shared_ptr<const AppPrompts>;

// A fresh copy of the built-in set (Chinese). Touches no file.
AppPrompts builtin_prompts();

// Why a prompt file's text could not be read as a prompt set: the TOML reader's message (a
// syntax error, a duplicate key, a missing section or key, a value of the wrong type, an array
// section of the wrong length) and its position when known.
struct PromptParseError {
  std::string message;
  std::uint32_t line = 0;  // 0: unknown
  std::uint32_t column = 0;
};

// The message, followed by " at line L, column C" when the position is known.
std::string prompt_parse_error_text(const PromptParseError& error);

// Reads the text of a prompt file (UTF-8, a leading byte-order mark removed by the caller).
// Every section and key is required; unknown keys are ignored; a section may be a table or an
// array of its texts in field order.
std::expected<AppPrompts, PromptParseError> parse_prompts_text(std::string_view text);

}  // namespace lorvex::prompts
