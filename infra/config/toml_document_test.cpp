/*
 * Checks the edit-preserving TOML document by comparing whole rendered strings, so a lost comment,
 * blank line or line break fails a test just as a wrong value does. The editing tests apply their
 * calls in order to one document, and each call works on the state the earlier ones left. The
 * remaining tests check lookups, value texts, refused input and the nesting bound without
 * rendering.
 */
#include "infra/config/toml_document.h"

#include <gtest/gtest.h>

namespace lorvex::config {
namespace {

// A parse failure is recorded without stopping the test: the scanner's message is printed and an
// empty document is returned, so later expectations may fail as a consequence.
TomlDocument parse_ok(std::string_view text) {
  auto doc = TomlDocument::parse(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message);
  return doc ? std::move(*doc) : TomlDocument();
}

TEST(TomlDocument, UnchangedDocumentsRenderToTheirOriginalText) {
  // The texts stress where one span ends and the next begins: a missing last line break, a byte
  // order mark with CRLF, brackets and `#` inside strings, a date containing a space, and four
  // closing quotes, of which the first belongs to the string.
  std::string_view texts[] = {
      "",
      "\n\n",
      "# only a comment",
      "a = 1",
      "a = 1\n# trailing comment\n   \n",
      "\xEF\xBB\xBF[x]\r\nk = \"v\" # note\r\n",
      "  indented . \"quoted key\" =   'literal' # c\n",
      "s = \"\"\"\nmulti [ { # not a comment\nline\"\"\"\"\nafter = 1\n",
      "l = '''\nraw ' '' text'''\n",
      "arr = [\n  1, # one\n  2, [3, { x = \"]\" }],\n]\nnext = true\n",
      "dt = 1979-05-27 07:32:00Z # a date with a space\n",
      "[a]\n[[a.b]]\nc = 1\n\n[[a.b]]\n# between\nc = 2\n[\"q.d\".e]\nf = {g = 1}\n",
  };
  for (auto text : texts) EXPECT_EQ(parse_ok(text).render(), text) << text;
}

TEST(TomlDocument, SetKeepsPlaceAndCommentAboveButNotTheSameLineComment) {
  auto doc = parse_ok("[process]\n# workers\njobs = 3 # old\nother = 1\n");
  doc.set({"process"}, "jobs", toml_integer(8));
  EXPECT_EQ(doc.render(), "[process]\n# workers\njobs = 8\nother = 1\n");
}

TEST(TomlDocument, NewKeysAndTablesAreAppended) {
  auto doc = parse_ok("[a]\nx = 1\n\n[b]\ny = 2\n# end\n");
  doc.ensure_table({"a"});
  doc.set({"a"}, "z", toml_string("q\"\n"));
  doc.ensure_table({"c"});
  doc.set({"c"}, "w", toml_bool(true));
  // `z` lands before the blank line because that line belongs to `[b]`. `# end` follows the last
  // entry, so it stays at the end of the document, after the new `[c]`.
  EXPECT_EQ(doc.render(), "[a]\nx = 1\nz = \"q\\\"\\n\"\n\n[b]\ny = 2\n\n[c]\nw = true\n# end\n");
}

TEST(TomlDocument, RemoveTakesTheCommentsAboveAndSubTables) {
  auto doc = parse_ok(
      "[embedding]\n# old switch\nuse_external = true\nkeep = 1\n"
      "[embedding.external]\nendpoint = \"x\"\n[embedding.local]\nmodel = \"m\"\n");
  doc.remove({"embedding"}, "use_external");
  doc.remove({"embedding"}, "external");
  doc.remove({"embedding"}, "missing");
  doc.remove({"nowhere"}, "x");
  EXPECT_EQ(doc.render(), "[embedding]\nkeep = 1\n[embedding.local]\nmodel = \"m\"\n");
}

TEST(TomlDocument, KindsOfStoredItems) {
  auto doc =
      parse_ok("ui = \"plain\"\nv = { a = 1 }\narr = [1]\nd.e = 1\n[t]\n[s.sub]\n[[aot]]\nk = 1\n");
  EXPECT_EQ(doc.kind_of({"ui"}), TomlDocument::ItemKind::Value);
  EXPECT_EQ(doc.kind_of({"v"}), TomlDocument::ItemKind::InlineTable);
  EXPECT_EQ(doc.kind_of({"arr"}), TomlDocument::ItemKind::Array);
  EXPECT_EQ(doc.kind_of({"d"}), TomlDocument::ItemKind::Table);
  EXPECT_EQ(doc.kind_of({"t"}), TomlDocument::ItemKind::Table);
  EXPECT_EQ(doc.kind_of({"s"}), TomlDocument::ItemKind::Table);  // implicit
  EXPECT_EQ(doc.kind_of({"aot"}), TomlDocument::ItemKind::ArrayOfTables);
  EXPECT_EQ(doc.kind_of({"none"}), TomlDocument::ItemKind::None);
  EXPECT_TRUE(doc.has_root_entry("s"));
  EXPECT_TRUE(doc.has_root_entry("d"));
  EXPECT_FALSE(doc.has_root_entry("none"));
}

TEST(TomlDocument, EnsureTableReplacesValuesAndConvertsInlineTables) {
  auto doc = parse_ok("# the ui\nui = \"plain\"\n# inline\nvault = { a = 1, b.c = \"x\" }\n");
  doc.ensure_table({"ui"});
  doc.set({"ui"}, "theme", toml_string("dark"));
  doc.ensure_table({"vault"});
  doc.set({"vault"}, "a", toml_integer(2));
  // Replacing the plain value drops `# the ui` with it, while the converted inline table carries
  // `# inline` above its new header and keeps `b.c` dotted.
  EXPECT_EQ(doc.render(), "[ui]\ntheme = \"dark\"\n\n# inline\n[vault]\na = 2\nb.c = \"x\"\n");
}

TEST(TomlDocument, DottedTablesAreEditedInPlace) {
  auto doc = parse_ok("ui.theme = \"dark\"\nother = 1\n[x]\n");
  doc.ensure_table({"ui"});
  doc.set({"ui"}, "theme", toml_string("light"));
  doc.set({"ui"}, "language", toml_string("auto"));
  doc.remove({"ui"}, "missing");
  // `language` takes the `ui.` prefix and goes right after `ui.theme`, not at the end of the root.
  // A `[ui]` header would be invalid here, since dotted keys already define that table.
  EXPECT_EQ(doc.render(), "ui.theme = \"light\"\nui.language = \"auto\"\nother = 1\n[x]\n");
}

TEST(TomlDocument, ImplicitTablesGetAHeaderBeforeTheirSubTables) {
  auto doc = parse_ok("[embedding.local]\nmodel = \"m\"\n");
  doc.ensure_table({"embedding"});
  // The sub-table header already makes `embedding` a standard table, so nothing is printed until a
  // key needs a header to hold it.
  EXPECT_EQ(doc.render(), "[embedding.local]\nmodel = \"m\"\n");
  doc.set({"embedding"}, "flag", toml_bool(false));
  EXPECT_EQ(doc.render(), "[embedding]\nflag = false\n[embedding.local]\nmodel = \"m\"\n");
}

TEST(TomlDocument, ArraysOfTablesAreRebuiltInPlace) {
  auto doc = parse_ok(
      "[storage]\nmax = 1\n[[storage.profiles]]\n# dropped\nid = \"old\"\n"
      "[storage.profiles.extra]\nz = 1\n[after]\nk = 1\n");
  doc.set_array_of_tables({"storage"}, "profiles",
                          {{{"id", toml_string("a")}}, {{"id", toml_string("b")}}});
  // `[storage.profiles.extra]` belongs to the last old element, so it goes with the array. New
  // blocks get a blank line before them; the existing `[after]` keeps its original spacing.
  EXPECT_EQ(doc.render(),
            "[storage]\nmax = 1\n\n[[storage.profiles]]\nid = \"a\"\n\n[[storage.profiles]]\n"
            "id = \"b\"\n[after]\nk = 1\n");
  doc.set_array_of_tables({"storage"}, "profiles", {});
  EXPECT_EQ(doc.render(), "[storage]\nmax = 1\n[after]\nk = 1\n");
}

TEST(TomlDocument, ImplicitHeaderIsHiddenWhileTheTableHasNoKeys) {
  TomlDocument doc;
  doc.ensure_table({"storage"});
  doc.set_implicit({"storage"}, true);
  doc.set_array_of_tables({"storage"}, "profiles", {{{"id", toml_string("a")}}});
  // No blank line comes first, although the block is new, because the hidden header leaves nothing
  // above it.
  EXPECT_EQ(doc.render(), "[[storage.profiles]]\nid = \"a\"\n");
  doc.set_implicit({"storage"}, false);
  EXPECT_EQ(doc.render(), "[storage]\n\n[[storage.profiles]]\nid = \"a\"\n");
}

TEST(TomlDocument, RemoveRootEntryDeletesEveryForm) {
  // A full TOML reader refuses this text, as `storage` is defined both by a dotted key and by a
  // header; the scanner only cuts it, which lets one call meet all the forms.
  auto doc = parse_ok("storage.x = 1\nkeep = 2\n[storage]\ny = 1\n[[storage.p]]\n[z]\n");
  doc.remove_root_entry("storage");
  EXPECT_EQ(doc.render(), "keep = 2\n[z]\n");
}

TEST(TomlDocument, AppendingAfterALastLineWithoutLineBreak) {
  auto doc = parse_ok("[a]\nx = 1");
  doc.set({"a"}, "y", toml_integer(2));
  // The old last line gains a line break, otherwise `y` would join the line of `x`.
  EXPECT_EQ(doc.render(), "[a]\nx = 1\ny = 2\n");
}

TEST(TomlDocument, ValueTexts) {
  EXPECT_EQ(toml_float(0.30000001192092896).text, "0.30000001192092896");
  EXPECT_EQ(toml_float(0.6).text, "0.6");
  // The `.0` must stay, as a bare `1` would be read back as an integer.
  EXPECT_EQ(toml_float(1.0).text, "1.0");
  EXPECT_EQ(toml_float(1e300).text, "1e+300");
  EXPECT_EQ(toml_integer(18446744073709551615ull).text, "9223372036854775807");
  EXPECT_EQ(toml_string("tab\there\x01\\").text, "\"tab\\there\\u0001\\\\\"");
  EXPECT_EQ(toml_string("中文").text, "\"中文\"");
}

TEST(TomlDocument, ScannerRefusesWhatItCannotCut) {
  for (std::string_view bad : {"[a\n", "a = \"x\n", "= 1\n", "a = [1, 2\n", "a = \n", "a\n"}) {
    EXPECT_FALSE(TomlDocument::parse(bad).has_value()) << bad;
  }
}

TEST(TomlDocument, NestingBound) {
  EXPECT_EQ(toml_nesting_bound(""), 0u);
  EXPECT_EQ(toml_nesting_bound("a = 1\n"), 1u);
  // Header and key depths add up: three segments plus two give 5.
  EXPECT_EQ(toml_nesting_bound("[a.b.c]\nd.e = 1\n"), 5u);
  // An upper bound: the dot of a number inside brackets counts as one more level.
  EXPECT_EQ(toml_nesting_bound("x = [[1, 2.5], 3]\n"), 4u);
  EXPECT_EQ(toml_nesting_bound("x = \"[[[[.....\" # [[[[\n"), 1u);
  // Dots of sibling numbers must not add up: the key, the bracket and a single dot give at most 3.
  EXPECT_LT(toml_nesting_bound("x = [1.5, 2.5, 3.5, 4.5, 5.5]\n"), 4u);
}

}  // namespace
}  // namespace lorvex::config
