// The Office and image parsers behind the parse dispatch: choice by extension and by content,
// the large-table marker on workbooks, and clear rejections for files that are not what their
// name says.
#include "infra/library/office_parsers.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "infra/library/parse_dispatch.h"
#include "testing/temp_dir.h"

namespace lorvex::library {
namespace {

// Sends fixture files, some of them altered, through parse_document and checks which parser took
// them or why they were refused. The test class registers the parsers before each test and clears
// them afterwards, because the registry outlives a test. For the document type test, an edit is
// applied to one XML part and the package is zipped again, so the parser gets a complete package
// that differs from the fixture only in that part's content.
std::string fixture(std::string_view name) {
  return testing::read_file(testing::source_dir() / "testdata" / "office" / std::string(name));
}

class OfficeDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { install_office_parsers(); }
  void TearDown() override {
    // Registering a null pointer takes a parser out again. The list has to match the formats that
    // install_office_parsers registers, or a parser would stay behind for later tests.
    for (auto f : {DocumentFormat::Docx, DocumentFormat::Pptx, DocumentFormat::Xlsx,
                   DocumentFormat::Image}) {
      register_format_parser(f, nullptr);
    }
  }
};

TEST_F(OfficeDispatchTest, ChoosesByExtensionAndByContent) {
  struct Case {
    std::string_view fixture;
    std::string_view name;
    std::string_view format;
  };
  // Each fixture comes twice. The first name has the right extension, in capitals for deck.PPTX;
  // the second has none or an unknown one, so the content decides: roadmap.pptx passed as deck.bin
  // is still pptx.
  const Case cases[] = {
      {"notes.docx", "notes.docx", "docx"},  {"notes.docx", "notes", "docx"},
      {"roadmap.pptx", "deck.PPTX", "pptx"}, {"roadmap.pptx", "deck.bin", "pptx"},
      {"sales.xlsx", "sales.xlsx", "xlsx"},  {"sales.xlsx", "sales", "xlsx"},
      {"square.png", "square.png", "image"}, {"square.png", "scan", "image"},
  };
  for (const Case& c : cases) {
    const std::string bytes = fixture(c.fixture);
    auto doc = parse_document(c.name, parser::as_bytes(bytes));
    ASSERT_TRUE(doc.has_value()) << c.name << ": " << parser::fmt_parse_rejection(doc.error());
    EXPECT_EQ((*doc->structure)["format"], c.format) << c.name;
    EXPECT_EQ((*doc->structure)["factSpanParser"], "markdown-exact-spans-v1");
  }
}

// The package with one part's text edited, written through libzip into `dir`.
std::string with_part_edited(const testing::TempDir& dir, const std::string& package,
                             const std::string& part,
                             const std::function<std::string(std::string)>& edit) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, so the package string must stay alive until the
  // archive is discarded.
  zip_source_t* source = zip_source_buffer_create(package.data(), package.size(), 0, &error);
  zip_t* in = zip_open_from_source(source, ZIP_RDONLY, &error);
  EXPECT_NE(in, nullptr);
  if (in == nullptr) return {};
  const auto out_path = dir / "edited.zip";
  int code = 0;
  // Calls with the same folder write to the same edited.zip; truncating drops the entries of the
  // call before.
  zip_t* out = zip_open(out_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  // libzip keeps pointers into these strings until zip_close writes the archive. The vector
  // therefore gets its full size at once and lives outside the loop: growing it, or a string local
  // to the loop, would leave the pointers dangling.
  std::vector<std::string> bodies(static_cast<std::size_t>(zip_get_num_entries(in, 0)));
  bool edited = false;
  for (zip_int64_t i = 0; i < zip_get_num_entries(in, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(in, static_cast<zip_uint64_t>(i), 0, &st);
    std::string& body = bodies[static_cast<std::size_t>(i)];
    body.resize(st.size);
    zip_file_t* f = zip_fopen_index(in, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, body.data(), st.size);
    zip_fclose(f);
    if (part == st.name) {
      // The edit may move the text to other memory, so it has to come before the address is handed
      // to libzip below.
      body = edit(body);
      edited = true;
    }
    zip_source_t* entry = zip_source_buffer(out, body.data(), body.size(), 0);
    zip_file_add(out, st.name, entry, ZIP_FL_OVERWRITE);
  }
  // A part name that is not in the package would otherwise leave the file unedited without a word.
  EXPECT_TRUE(edited) << part;
  // The output file is written by this call, so it can be read only afterwards. The input was just
  // read and is discarded.
  zip_close(out);
  zip_discard(in);
  return testing::read_file(out_path);
}

// An XML prolog followed by `doctype`, in place of the part's own declaration.
std::string with_doctype(std::string xml, const std::string& doctype) {
  // An XML declaration must stay at the very start, so the document type goes right behind it: in
  // <?xml version="1.0"?> the end mark is found at 19, and the text is inserted at 21. Without a
  // declaration it goes to the front.
  const std::size_t decl = xml.starts_with("<?xml") ? xml.find("?>") + 2 : 0;
  xml.insert(decl, doctype);
  return xml;
}

// The text is changed in place because a fatal assertion needs a function that returns void. It
// leaves this function only; the caller carries on with the text unchanged.
void replace_once(std::string& text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// A document type in any Office part, with or without entities, internal or external, is one
// refusal in all three formats: the file is never imported with the entities' text missing.
TEST_F(OfficeDispatchTest, DocumentTypesAreRefusedAlikeInEveryOfficeFormat) {
  struct Format {
    std::string_view fixture;
    std::string part;
    std::string_view anchor;  // a text in the part where an entity is used
  };
  const Format formats[] = {
      {"notes.docx", "word/document.xml", "The end."},
      {"sales.xlsx", "xl/worksheets/sheet1.xml", "Region"},
      {"roadmap.pptx", "ppt/slides/slide1.xml", "Grounded answers"},
  };
  struct Doctype {
    std::string_view what;
    std::string declaration;
    std::string use;  // put before the anchor text
  };
  // The cases with an empty use never refer to an entity, so the declaration alone has to cause
  // the refusal. The bomb is tiny, 4 times 4 or 16 letters once expanded, so a size limit cannot
  // be what stops it.
  const Doctype doctypes[] = {
      {"internal entity", "<!DOCTYPE x [<!ENTITY e \"hidden words\">]>", "&e; "},
      {"external entity", "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>", "&e; "},
      {"parameter entity", "<!DOCTYPE x [<!ENTITY % p SYSTEM \"http://127.0.0.1:9/x\"> %p;]>", ""},
      {"entity bomb", "<!DOCTYPE x [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>", "&b;"},
      {"document type only", "<!DOCTYPE x>", ""},
      {"after a comment", "<!-- a note --><!DOCTYPE x [<!ENTITY e \"w\">]>", "&e;"},
  };
  testing::TempDir dir;
  for (const Format& f : formats) {
    const std::string original = fixture(f.fixture);
    for (const Doctype& d : doctypes) {
      SCOPED_TRACE(std::string(f.fixture) + ", " + std::string(d.what));
      const std::string edited = with_part_edited(dir, original, f.part, [&](std::string xml) {
        replace_once(xml, f.anchor, d.use + std::string(f.anchor));
        return with_doctype(std::move(xml), d.declaration);
      });
      auto doc = parse_document(f.fixture, parser::as_bytes(edited));
      ASSERT_FALSE(doc.has_value()) << doc->markdown;
      EXPECT_EQ(doc.error().kind, parser::ParseRejectionKind::Corrupt);
      // The last four characters of the fixture's name are the format in the message, as in "docx"
      // from notes.docx. This works because all three extensions have four letters.
      EXPECT_EQ(parser::fmt_parse_rejection(doc.error()),
                "corrupt or invalid " + std::string(f.fixture.substr(f.fixture.size() - 4)) +
                    " document: XML part " + f.part +
                    " declares a document type, which Office files never use");
    }
    // The same edit without a document type, using only the predefined entities, is imported
    // with every word.
    const std::string plain = with_part_edited(dir, original, f.part, [&](std::string xml) {
      replace_once(xml, f.anchor, "Tom &amp; Jerry " + std::string(f.anchor));
      return xml;
    });
    // This also shows that the repacking does not damage a package, so the refusals above are due
    // to the document type.
    auto doc = parse_document(f.fixture, parser::as_bytes(plain));
    ASSERT_TRUE(doc.has_value()) << parser::fmt_parse_rejection(doc.error());
    EXPECT_NE(doc->markdown.find("Tom & Jerry"), std::string::npos) << doc->markdown;
  }
}

TEST_F(OfficeDispatchTest, WorkbooksCarryTheLargeTableMarker) {
  const std::string bytes = fixture("sales.xlsx");
  auto doc = parse_document("sales.xlsx", parser::as_bytes(bytes));
  ASSERT_TRUE(doc.has_value());
  // The marker has to be the very first text, ahead of the heading of the first sheet.
  EXPECT_TRUE(doc->markdown.starts_with("<!--wlt:large-->\n\n## Sheet: Data\n\n"));
  const std::string docx = fixture("notes.docx");
  auto word = parse_document("notes.docx", parser::as_bytes(docx));
  ASSERT_TRUE(word.has_value());
  EXPECT_FALSE(word->markdown.starts_with("<!--wlt:large-->"));
}

TEST_F(OfficeDispatchTest, MisnamedAndEmptyFilesAreRejectedClearly) {
  // The extension decides here although the content is a PDF, so the error speaks of a docx
  // archive that cannot be opened.
  const std::string pdf = "%PDF-1.7\n1 0 obj << >> endobj\n";
  auto fake = parse_document("report.docx", parser::as_bytes(pdf));
  ASSERT_FALSE(fake.has_value());
  EXPECT_TRUE(parser::fmt_parse_rejection(fake.error())
                  .starts_with("archive error for docx: failed to read ZIP archive: "));

  auto empty = parse_document("empty.xlsx", {});
  ASSERT_FALSE(empty.has_value());
  // An empty file gets a kind of its own and is not reported as a broken archive.
  EXPECT_EQ(empty.error().kind, parser::ParseRejectionKind::Empty);

  const std::string text = "not an image";
  auto image = parse_document("photo.jpg", parser::as_bytes(text));
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error().kind, parser::ParseRejectionKind::Corrupt);
  EXPECT_EQ(image.error().format, "image");
}

}  // namespace
}  // namespace lorvex::library
