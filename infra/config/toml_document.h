// An edit-preserving TOML document: the text of a file cut into the spans a writer needs to
// change single keys while everything else stays byte for byte as the user wrote it.
//
// The text is held as a root block and one block per `[table]` or `[[array]]` header, in file
// order. A block holds its key/value entries; an entry keeps the comment and blank lines above
// it, its key exactly as written (dotted, quoted, indented) and the rest of its line (spacing and
// a same-line comment). Rendering concatenates the spans, so a document that was not changed
// renders to its original text.
//
// Tables are addressed by their full key path. A table may be held by a header block, by dotted
// keys inside an enclosing block (`ui.theme = "dark"` at the root), or only implicitly by the
// headers of its sub-tables; all three count as standard tables. An inline table, an array or a
// plain value under a name is a value, not a standard table.
//
// The document is parsed by a scanner that only cuts the text; `parse` is meant for text that a
// full TOML reader has accepted. Edits keep the document valid TOML for every input the scanner
// accepts; the caller re-reads the rendered text before it relies on it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::config {

// A new value to store: its TOML text as the writer renders it.
struct TomlValueText {
  std::string text;
};
TomlValueText toml_string(std::string_view s);
TomlValueText toml_integer(std::uint64_t v);  // clamped to the largest TOML integer
TomlValueText toml_bool(bool v);
TomlValueText toml_float(double v);

// The key/value lines of one new table (an element of an array of tables), in order.
using TomlTableEntries = std::vector<std::pair<std::string, TomlValueText>>;

struct TomlScanError {
  std::string message;
  std::uint32_t line = 0;    // 1-based
  std::uint32_t column = 0;  // 1-based, in bytes
};

// Deepest table/value nesting a TOML text (the configuration file, prompt and skill files) may
// have; deeper texts are refused before any TOML reader sees them.
inline constexpr std::size_t kMaxTomlNesting = 64;

// The largest table and value nesting the text can produce, as an upper bound: header path
// segments, dotted key segments and open brackets along any line, counted outside strings and
// comments. Reading a text above a small limit would recurse too deeply in any TOML reader.
std::size_t toml_nesting_bound(std::string_view text);

class TomlDocument {
 public:
  using Path = std::vector<std::string>;

  enum class ItemKind { None, Table, InlineTable, Array, ArrayOfTables, Value };

  static std::expected<TomlDocument, TomlScanError> parse(std::string_view text);
  TomlDocument();  // the empty document

  std::string render() const;

  // Whether the root holds anything under `name`: a table of any form, an array of tables or a
  // value (also through dotted keys or sub-table headers).
  bool has_root_entry(std::string_view name) const;
  // What is stored under a full path.
  ItemKind kind_of(const Path& path) const;
  bool is_standard_table(const Path& path) const { return kind_of(path) == ItemKind::Table; }

  // Makes `path` a standard table and returns nothing. A standard table is kept as it is. An
  // inline table becomes a header block holding the same entries. Anything else (absent, a
  // value, an array, an array of tables) is removed and a new empty header block takes its
  // place. The parent path must be a standard table (callers ensure parents first).
  void ensure_table(const Path& path);

  // Sets `key` in the standard table `path` (ensure_table first). An existing entry keeps its
  // place, the comment lines above it and its key text; its value and the rest of its line are
  // replaced. A new entry goes after the table's last entry. Anything else stored under the key
  // (a sub-table, an array of tables) is removed first.
  void set(const Path& path, std::string_view key, const TomlValueText& value);

  // Removes `key` (and the comment lines above it, and every sub-table under it) from `path`
  // when `path` is a standard table or an inline table (which then becomes a header block); a
  // missing key or table changes nothing.
  void remove(const Path& path, std::string_view key);

  // Replaces whatever `key` holds in the standard table `path` by an array of tables with one
  // new table per element. The new tables go where the old array of tables began, else after
  // the table's last sub-table.
  void set_array_of_tables(const Path& path, std::string_view key,
                           const std::vector<TomlTableEntries>& tables);

  // Deletes everything under the root name `name`: its header blocks, sub-table blocks and
  // root entries (dotted or not), with the comment lines above them.
  void remove_root_entry(std::string_view name);

  // An implicit table prints no header line of its own while it holds no key/value entries.
  // Applies to a table held by a header block or only by sub-table headers.
  void set_implicit(const Path& path, bool implicit);

 private:
  struct Entry {
    std::string decor;     // comment and blank lines above the entry
    std::string key_text;  // from the line start up to and including '='
    Path key;              // decoded key segments
    std::string space;     // white space between '=' and the value
    std::string value;     // the value's text
    std::string tail;      // spaces, a same-line comment and the line break
    ItemKind kind = ItemKind::Value;
  };
  enum class BlockKind { Root, Table, ArrayTable };
  struct Block {
    BlockKind kind = BlockKind::Root;
    Path path;
    std::string decor;
    std::string header;  // the header line as written, with its line break
    bool implicit = false;
    bool fresh = false;  // created by an edit: rendered after a blank line
    std::vector<Entry> entries;
  };
  // Where the entries of a table live: a block, and the key prefix they carry in it.
  struct Location {
    std::size_t block = 0;
    std::size_t prefix = 0;  // how many leading key segments name the table
    bool found = false;
  };

  Location locate_table(const Path& path) const;
  std::size_t find_header(const Path& path, BlockKind kind) const;
  std::size_t insert_header_block(const Path& path, BlockKind kind, bool implicit);
  std::size_t end_of_subtree(const Path& path) const;
  void remove_under(const Path& path, std::string_view key);
  void convert_inline_table(const Path& path);
  static std::string key_text_for(const Path& segments);

  std::string bom_;
  std::vector<Block> blocks_;  // blocks_[0] is the root
  std::string trailing_;       // comment and blank lines after the last entry or header
};

}  // namespace lorvex::config
