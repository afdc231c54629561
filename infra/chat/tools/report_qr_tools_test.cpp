// The report and QR tools end to end: generate_pdf renders with the machine's Noto CJK fonts
// (pdftotext reads the file back); qr_scan reads stored images of a real chat vault holding
// codes drawn with zxing's writer.
#include "infra/chat/tools/report_qr_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/text/normalize.h"
#include "infra/chat/tools/message_attachments.h"
#include "infra/chat/tools/tool_availability.h"
#include "infra/chat/tools/tool_catalogue.h"
#include "infra/testing/chat_store_fixture.h"
#include "infra/testing/chat_tools_fixture.h"
#include "infra/testing/qr_picture_fixture.h"
#include "testing/real_pdfs.h"

// cairo 1.16 keeps two small buffers of every finished PDF surface that embeds a CFF subset.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this hook by its exact C name and nothing here calls it, hence the C
  // linkage and the used attribute. The pattern covers only stacks that go through this library,
  // so leaks elsewhere still fail the run.
  return "leak:libcairo.so.2\n";
}

namespace lorvex::tools {
namespace {

// Each call builds its own turn, so nothing one call leaves in the turn state reaches the next. It
// also goes straight to execute without asking is_available, which lets a test generate several
// reports in a row.
ToolOutcome run_report_tool(const Tool& tool, ToolSettings settings,
                            const nlohmann::json& arguments) {
  test::ToolTurn turn({}, std::move(settings));
  // The context is filled by position and draws its settings, run context and cancel signal from
  // `turn`, so `turn` must be declared first and outlive the execute call.
  const ToolCallContext ctx{nullptr, turn.settings(), "zh-CN", turn.context(),
                            nullptr, turn.cancel(),   6000};
  return tool.execute(ctx, arguments);
}

// Gives an empty string when the content is another alternative, such as a file. A match against a
// non-empty expected text therefore also proves that the outcome carried text.
std::string report_outcome_text(const ToolOutcome& outcome) {
  if (const auto* t = std::get_if<content::Text>(&outcome.content)) return t->text;
  return {};
}

// Compared character for character with the tool's refusal, so a change of wording there has to be
// made here too.
constexpr std::string_view kReportUsage =
    "参数无效。用法：{\"title\": \"标题\", \"subtitle\": \"可选\", \"markdown\": \"# "
    "章节\\n\\n正文……\"}（markdown 为报告正文，最多 4 万字）";

// The cases sit on both sides of the title limit: 100 characters pass and 101 do not. Arguments
// may also come as an array of title, subtitle and markdown in that order, where null stands for
// no subtitle but the position itself may not be dropped.
TEST(GeneratePdfTool, ValidatesItsArgumentsByCharacters) {
  const GeneratePdfTool tool;
  const std::string body = "正文";
  struct Case {
    // Streamed into the expectations, because a failure inside the loop would otherwise not say
    // which row broke.
    const char* label;
    nlohmann::json arguments;
    // True expects status ok from a complete run of the tool; false expects the invalid_arguments
    // code together with the usage text.
    bool accepted;
  } cases[] = {
      {"title of 100", {{"title", std::string(100, 'a')}, {"markdown", body}}, true},
      {"title of 101", {{"title", std::string(101, 'a')}, {"markdown", body}}, false},
      {"ideographic spaces only", {{"title", "\u3000 \u3000"}, {"markdown", body}}, false},
      {"blank subtitle", {{"title", "t"}, {"subtitle", " \t"}, {"markdown", body}}, true},
      {"subtitle of 201",
       {{"title", "t"}, {"subtitle", std::string(201, 'x')}, {"markdown", body}},
       false},
      {"subtitle a number", {{"title", "t"}, {"subtitle", 3}, {"markdown", body}}, false},
      {"extra member ignored", {{"title", "t"}, {"markdown", body}, {"other", 1}}, true},
      {"missing markdown", {{"title", "t"}}, false},
      {"array of three", nlohmann::json::array({"t", nullptr, "正文"}), true},
      {"array of two", nlohmann::json::array({"t", "正文"}), false},
      {"a string", "t", false},
  };
  for (const Case& c : cases) {
    const ToolOutcome out = run_report_tool(tool, {}, c.arguments);
    if (c.accepted) {
      EXPECT_EQ(out.status, ToolStatus::ok) << c.label;
    } else {
      EXPECT_EQ(out.code, "invalid_arguments") << c.label;
      EXPECT_EQ(report_outcome_text(out), kReportUsage) << c.label;
    }
  }
  // 40,000 Chinese characters after trimming are accepted, 40,001 are not (counted as
  // characters, not bytes); checked without rendering so large a body.
  std::string at_limit;
  // The character takes three bytes in UTF-8, so the body is 120,003 bytes long. The expected code
  // is invalid_arguments and not pdf_too_long, so the length check has to win over the page count.
  for (int i = 0; i < 40001; ++i) at_limit += "字";
  EXPECT_EQ(run_report_tool(tool, {}, {{"title", "t"}, {"markdown", at_limit}}).code,
            "invalid_arguments");
}

TEST(GeneratePdfTool, AttachesTheReportNamedAfterItsTitle) {
  const GeneratePdfTool tool;
  // The title has 76 characters: six before the run of x and 70 in it. In the file name the slash
  // and the colon become underscores and the stem stops at 60 characters, which leaves 6 + 54.
  // Counted in bytes that stem would be 68, so the cut goes by characters.
  const std::string title = "季度/报告:" + std::string(70, 'x');
  const ToolOutcome out =
      run_report_tool(tool, {}, {{"title", title}, {"markdown", "# 概况\n\n收入增长。"}});
  ASSERT_EQ(out.status, ToolStatus::ok);
  // The pointer is null when the content is not a file, so the assertion below must stop the test
  // before the first dereference.
  const auto* file = std::get_if<content::File>(&out.content);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->file.mime, "application/pdf");
  EXPECT_EQ(file->file.file_name, "季度_报告_" + std::string(54, 'x') + ".pdf");
  // The attachment keeps the Markdown source beside the PDF bytes.
  EXPECT_EQ(file->file.text_content, "# 概况\n\n收入增长。");
  EXPECT_EQ(
      out.note,
      "已生成 PDF 报告，将作为附件随本条回答显示，请用一两句话概述其内容，不要再次调用，也不要"
      "贴出文件链接");
  lorvex::testing::TempDir dir;
  const auto path = dir.path() / file->file.file_name;
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before pdftotext opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file->file.data.data()),
             static_cast<std::streamsize>(file->file.data.size()));
  auto text = lorvex::testing::pdftotext_text(path);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_NE(text->find("收入增长"), std::string::npos);
  EXPECT_NE(text->find("季度/报告:"), std::string::npos);  // the PDF keeps the whole title
  EXPECT_EQ(run_report_tool(tool, {}, {{"title", "..."}, {"markdown", "a"}}).status,
            ToolStatus::ok);
  // A title made only of dots is a valid argument, but the file then gets the fixed fallback name.
  EXPECT_EQ(std::get<content::File>(
                run_report_tool(tool, {}, {{"title", "..."}, {"markdown", "a"}}).content)
                .file.file_name,
            "lorvex-report.pdf");
  // The label is trimmed and comes from the title of an object; the array form yields an empty
  // label.
  EXPECT_EQ(tool.summarize_arguments({{"title", "  报告  "}}), "报告");
  EXPECT_EQ(tool.summarize_arguments(nlohmann::json::array({"t"})), "");
}

// The table has nine columns, one over the limit, and the refusal quotes both numbers so that the
// model knows what to reduce.
TEST(GeneratePdfTool, SaysWhyAWideOrLongReportWasRefused) {
  const GeneratePdfTool tool;
  const std::string nine =
      "| 1 | 2 | 3 | 4 | 5 | 6 | 7 | 8 | 9 |\n|---|---|---|---|---|---|---|---|---|\n| a | b | c | "
      "d | e | f | g | h | i |";
  ToolOutcome wide = run_report_tool(tool, {}, {{"title", "t"}, {"markdown", nine}});
  EXPECT_EQ(wide.code, "pdf_too_wide");
  EXPECT_EQ(report_outcome_text(wide),
            "报告里有 9 列的表格，超过 8 列的上限，没有生成。请减少列数后重新调用。");
  std::string long_body;
  // Each round adds four characters, 6,000 in all and far below the 40,000 allowed, so it is the
  // page limit that refuses this body and not the argument check.
  for (int i = 0; i < 1500; ++i) long_body += "段落\n\n";
  ToolOutcome too_long = run_report_tool(tool, {}, {{"title", "t"}, {"markdown", long_body}});
  EXPECT_EQ(too_long.code, "pdf_too_long");
  // The page count depends on fonts and layout, so only the text around the number is compared.
  EXPECT_TRUE(report_outcome_text(too_long).starts_with("报告排版后有 "))
      << report_outcome_text(too_long);
  EXPECT_TRUE(report_outcome_text(too_long).ends_with(
      " 页，超过 40 页的上限，没有生成。请精简内容，或拆成多份后重新调用。"));
}

TEST(GeneratePdfTool, IsOfferedOncePerAnswer) {
  auto catalogue = build_tool_catalogue({});
  const Tool* tool = find_tool(catalogue, "generate_pdf");
  ASSERT_NE(tool, nullptr);
  // Checks that the catalogue entry is this class and not merely a tool registered under the same
  // name.
  ASSERT_NE(dynamic_cast<const GeneratePdfTool*>(tool), nullptr);
  test::ToolTurn turn(catalogue);
  EXPECT_TRUE(tool->is_available({turn.settings(), turn.context()}));
  // Any file already in the turn state withdraws the tool; this one was put there by hand and did
  // not come from generate_pdf.
  turn.state().files.push_back(chat_store::new_file_attachment("a.pdf", "application/pdf", {1}));
  EXPECT_FALSE(tool->is_available({turn.settings(), turn.context()}));
}

// Tests store a message first and scan afterwards. The scan passes a copy of `settings_`, so a
// test can change the member between two scans and only later ones see it.
class QrScan : public chat_store::test::ChatStoreTest {
 protected:
  // A user message holding the pictures, in order; the settings point at it.
  void store_message(const std::vector<std::vector<std::uint8_t>>& pictures,
                     const std::vector<std::pair<std::uint32_t, std::uint32_t>>& sizes) {
    std::vector<chat_store::ImageAttachmentRecord> records;
    // `sizes` is indexed alongside `pictures` without a check, so both lists need the same length.
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      chat_store::ImageAttachmentRecord r;
      r.id = common::new_uuid_v4();
      r.mime = "image/png";
      r.data = pictures[i];
      // Hash and size are computed from the very bytes stored in the record, so they agree with
      // the data even for a truncated picture.
      r.content_hash = text::blake3_hex(
          std::string_view(reinterpret_cast<const char*>(pictures[i].data()), pictures[i].size()));
      r.size = static_cast<std::int64_t>(pictures[i].size());
      // The dimensions are the caller's word and are not read from the picture, which is how an
      // undecodable image can still be stored as 400 by 300.
      r.width = sizes[i].first;
      r.height = sizes[i].second;
      records.push_back(std::move(r));
    }
    const std::string session = new_session();
    auto id = chat_store::append_chat_message(v(), session, chat_store::ChatRole::user,
                                              chat_store::ChatMessageStatus::complete, "扫码", {},
                                              records, {}, {}, std::nullopt);
    // An assertion in a helper leaves only the helper. After a failure here the settings stay
    // unset, and the test body still runs on.
    ASSERT_TRUE(id.has_value());
    settings_.vault = vault_;
    settings_.qr_images =
        std::make_shared<const MessageImages>(MessageImages{*id, pictures.size(), std::nullopt});
  }

  ToolOutcome scan(const nlohmann::json& arguments) {
    return run_report_tool(tool_, settings_, arguments);
  }

  ToolSettings settings_;
  const QrScanTool tool_;
};

// The canvas is fixed at 400 by 300, the size the tests pass to store_message. An empty list gives
// a picture without codes.
std::vector<std::uint8_t> codes_png(const std::vector<lorvex::testing::QrPlacement>& codes) {
  return lorvex::testing::encode_grey_png(lorvex::testing::qr_picture(400, 300, codes));
}

TEST_F(QrScan, CountsTheCodesOfEachImageWithoutRevealingThem) {
  using lorvex::testing::QrPlacement;
  // The readable codes come from qrencode where it is installed, an encoder independent of the
  // reader; the undecodable one needs Latin-1 bytes, which only the writer of zxing-cpp draws.
  const bool independent = lorvex::testing::qrencode_available();
  const auto none = codes_png({});
  const auto one =
      codes_png({QrPlacement{"https://example.com/secret", 20, 20, 4, false, independent}});
  // The third payload is not valid UTF-8. It must still be counted among the three codes and be
  // reported as the one that cannot be decoded.
  const auto three = codes_png({QrPlacement{"alpha", 10, 10, 3, false, independent},
                                QrPlacement{"beta", 150, 10, 3, false, independent},
                                QrPlacement{"\xff\xfe", 10, 160, 3, true}});
  const std::vector<std::uint8_t> text_file = chat_store::test::bytes_of("not a picture");
  store_message({none, one, three}, {{400, 300}, {400, 300}, {400, 300}});
  const ToolOutcome all = scan(nlohmann::json::object());
  ASSERT_EQ(all.status, ToolStatus::ok) << report_outcome_text(all);
  EXPECT_EQ(report_outcome_text(all),
            "【图片1】没有二维码\n【图片2】检出 1 个二维码\n【图片3】检出 3 个二维码，其中 1 个"
            "无法解码");
  EXPECT_EQ(report_outcome_text(all).find("example.com"), std::string::npos);
  ASSERT_TRUE(all.note.has_value());
  EXPECT_TRUE(all.note->starts_with("二维码内容在用户于回答下方的卡片中选择之前不可见"));
  // Repeats dropped, order kept; no code found means no note.
  const ToolOutcome picked = scan({{"images", {1, 1}}});
  EXPECT_EQ(report_outcome_text(picked), "【图片1】没有二维码");
  EXPECT_FALSE(picked.note.has_value());
  EXPECT_TRUE(report_outcome_text(scan({{"images", {3, 2, 3}}})).starts_with("【图片3】检出 3"));
  // The search starts at offset 1 to step past the heading at the start of the text, so finding
  // nothing proves that image 3 is listed once.
  EXPECT_EQ(report_outcome_text(scan({{"images", {3, 2, 3}}})).find("【图片3】", 1),
            std::string::npos);
}

TEST_F(QrScan, RefusesBadArgumentsAndUnreadableSets) {
  const auto none = codes_png({});
  store_message({none, none, none}, {{400, 300}, {400, 300}, {400, 300}});
  // Three images are stored, so 5 is out of range, and 0 is refused because numbering starts at 1.
  // The value 1.0 is a JSON float and does not count as an integer. An unknown member is refused
  // here, while generate_pdf ignores one.
  for (const nlohmann::json& bad :
       {nlohmann::json(nullptr), nlohmann::json("1"), nlohmann::json(3),
        nlohmann::json({{"images", {1, 5}}}), nlohmann::json({{"images", {0}}}),
        nlohmann::json({{"images", nlohmann::json::array()}}), nlohmann::json({{"images", {1.0}}}),
        nlohmann::json({{"images", "1"}}), nlohmann::json({{"images", {1}}, {"x", 1}})}) {
    const ToolOutcome out = scan(bad);
    EXPECT_EQ(out.code, "invalid_arguments") << bad.dump();
    EXPECT_EQ(report_outcome_text(out), "参数无效。用法：{\"images\": [1, 2]}") << bad.dump();
  }
  // An empty argument array and a null "images" both mean no selection and are accepted, unlike
  // the explicit empty list above.
  EXPECT_EQ(scan(nlohmann::json::array()).status, ToolStatus::ok);
  EXPECT_EQ(scan(nlohmann::json({{"images", nullptr}})).status, ToolStatus::ok);
  // Without a message to read from, the call is rejected with its own code even though the
  // arguments are valid.
  settings_.qr_images.reset();
  const ToolOutcome no_image = scan(nlohmann::json::object());
  EXPECT_EQ(no_image.code, "no_attachment");
  EXPECT_EQ(no_image.status, ToolStatus::rejected);
}

TEST_F(QrScan, FailsOnlyWhenEveryScannedImageIsUnreadable) {
  // Bytes the store accepts as an image attachment but no picture decoder reads.
  std::vector<std::uint8_t> broken = codes_png({});
  // Forty bytes hold the 8-byte PNG signature and the 25-byte header chunk, then break off inside
  // the next chunk. The data still looks like a PNG from its start.
  broken.resize(40);
  store_message({broken, broken, codes_png({})}, {{400, 300}, {400, 300}, {400, 300}});
  EXPECT_EQ(scan({{"images", {1, 2}}}).code, "qr_failed");
  // One readable image is enough for success; the broken one then gets its own line in place of a
  // count.
  const ToolOutcome mixed = scan({{"images", {1, 3}}});
  EXPECT_EQ(mixed.status, ToolStatus::ok);
  EXPECT_EQ(report_outcome_text(mixed), "【图片1】（无法读取）\n【图片3】没有二维码");
}

TEST_F(QrScan, ScansAtMostFourImages) {
  // Six images with no selection: the fourth must appear and the fifth must not, which pins the
  // cap at four.
  std::vector<std::vector<std::uint8_t>> six(6, codes_png({}));
  store_message(six, std::vector<std::pair<std::uint32_t, std::uint32_t>>(6, {400, 300}));
  const std::string text = report_outcome_text(scan(nlohmann::json::object()));
  EXPECT_NE(text.find("【图片4】"), std::string::npos);
  EXPECT_EQ(text.find("【图片5】"), std::string::npos);
}

// The label does not validate: -4 is printed as given and a non-integer becomes a question mark. A
// value that is not a list reads as "all", and an empty list leaves the bare word.
TEST(QrScanTool, LabelsItsCalls) {
  EXPECT_EQ(summarize_qr_images({{"images", {1, 3}}}), "images 1, 3");
  EXPECT_EQ(summarize_qr_images(nlohmann::json::object()), "images all");
  EXPECT_EQ(summarize_qr_images({{"images", {2, "x"}}}), "images 2, ?");
  EXPECT_EQ(summarize_qr_images({{"images", "x"}}), "images all");
  EXPECT_EQ(summarize_qr_images({{"images", nlohmann::json::array()}}), "images");
  EXPECT_EQ(summarize_qr_images({{"images", {-4}}}), "images -4");
}

}  // namespace
}  // namespace lorvex::tools
