// Character classes of the subword tokenizer. They follow the definitions the reference tokenizer
// library uses (Rust's `char` predicates and the Unicode general categories), answered by ICU so
// that both sides agree on one Unicode version as far as possible. ASCII is answered from tables
// without calling ICU, which keeps the common case fast. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lorvex::tokenizer::uni {

// White_Space property (Rust `char::is_whitespace`).
bool is_whitespace(char32_t c);
// General category L*.
bool is_letter(char32_t c);
// General category N* (Rust `char::is_numeric`).
bool is_numeric(char32_t c);
// General category M*.
bool is_mark(char32_t c);
// General category Mn.
bool is_nonspacing_mark(char32_t c);
// General category P*.
bool is_punctuation(char32_t c);
// ASCII punctuation or P* (the BERT and punctuation pre-tokenizers' notion).
bool is_bert_punctuation(char32_t c);
// General categories Cc, Cf, Cn, Co, Cs (Rust "other").
bool is_other(char32_t c);
// Alphabetic property or N* (Rust `char::is_alphanumeric`).
bool is_alphanumeric(char32_t c);
// `\w` of the reference regex engine: alphabetic, marks, decimal digits, connector punctuation
// and the two joiners.
bool is_word_char(char32_t c);
// The CJK ideograph blocks that BERT surrounds with spaces.
bool is_chinese_char(char32_t c);

// Appends the full lower-case mapping of `c` (one or more scalars).
void append_lowercase(std::string& out, char32_t c);

// Decodes one scalar of valid UTF-8 at `pos` and advances `pos`. The input must be valid UTF-8.
char32_t next_scalar(std::string_view s, std::size_t& pos);
// Byte length of the scalar starting with lead byte `lead`.
std::size_t scalar_length(unsigned char lead);

}  // namespace lorvex::tokenizer::uni
