#include "core/chat/route_refinement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lorvex::chat {
namespace {

using TI = ToolIntent;

TEST(RouteRefinement, ShortEditCommands) {
  // Four characters: the verb 改成 and two that are neither nouns nor question words.
  EXPECT_TRUE(is_short_edit_command("改成红色", true));
  EXPECT_FALSE(is_short_edit_command("改成红色", false));
  EXPECT_EQ(refine_route_for_edits(TI::knowledge, "改成红色", false, true), TI::edit);
  EXPECT_EQ(refine_route_for_edits(TI::knowledge, "改成红色", false, false), TI::knowledge);
  // A question word makes it a question.
  EXPECT_FALSE(is_short_edit_command("怎么改写", true));
  EXPECT_FALSE(is_short_edit_command("把标题改成红色", true));  // a document noun
  EXPECT_FALSE(is_short_edit_command("改成一种更加鲜艳而且更加醒目的红颜色可以吗好的", true));
}

TEST(RouteRefinement, EditRoutesByLength) {
  // The edit words take 7 characters; padding makes exactly 200 and 201.
  std::string text200 = "请修改这个文档";
  for (int i = 0; i < 193; ++i) text200 += "啊";
  const std::string text201 = text200 + "啊";
  EXPECT_EQ(refine_route_for_edits(TI::direct, text200, false, false), TI::edit);
  EXPECT_EQ(refine_route_for_edits(TI::direct, text201, false, false), TI::direct);
  // knowledge, compute and open take the edit route at any length.
  EXPECT_EQ(refine_route_for_edits(TI::knowledge, text201, false, false), TI::edit);
  EXPECT_EQ(refine_route_for_edits(TI::compute, "删除这篇文档", false, false), TI::edit);
  EXPECT_EQ(refine_route_for_edits(TI::open, "please update the document", false, false), TI::edit);
  // Other routes never change.
  EXPECT_EQ(refine_route_for_edits(TI::web, "please update the document", true, true), TI::web);
  EXPECT_EQ(refine_route_for_edits(TI::image, "删除这篇文档", true, false), TI::image);
}

TEST(RouteRefinement, PendingDrafts) {
  // An autofill request without edit words goes to the document route.
  EXPECT_EQ(refine_route_for_edits(TI::knowledge, "导出为PDF", true, false), TI::document);
  EXPECT_EQ(refine_route_for_edits(TI::knowledge, "好的，就这样", true, false), TI::edit);
  EXPECT_EQ(refine_route_for_edits(TI::direct, "导出为PDF", true, false), TI::document);
  // Compute and open ignore pending drafts.
  EXPECT_EQ(refine_route_for_edits(TI::compute, "1+1", true, false), TI::compute);
}

TEST(RouteRefinement, DocumentRoute) {
  EXPECT_EQ(refine_document_route(TI::document, "新建一个笔记", true), TI::edit);
  EXPECT_EQ(refine_document_route(TI::document, "新建一个笔记", false), TI::document);
  // Create and edit words together keep the document route.
  EXPECT_EQ(refine_document_route(TI::document, "新建并修改这个文档", true), TI::document);
  EXPECT_EQ(refine_document_route(TI::document, "做一个PPT", true), TI::document);
  EXPECT_EQ(refine_document_route(TI::knowledge, "新建一个笔记", true), TI::knowledge);
}

TEST(RouteRefinement, FillRequests) {
  EXPECT_TRUE(is_fill_request("帮我填写这份合同"));
  EXPECT_FALSE(is_fill_request("帮我填写这份合同并导出PDF"));  // autofill words
  EXPECT_TRUE(is_fill_request("Please FILL IN the template"));
  EXPECT_FALSE(is_fill_request("合同是什么"));
  EXPECT_EQ(refine_route_for_fill(TI::knowledge, "帮我填写这份合同", true), TI::edit);
  EXPECT_EQ(refine_route_for_fill(TI::knowledge, "帮我填写这份合同", false), TI::knowledge);
  EXPECT_EQ(refine_route_for_fill(TI::direct, "帮我填写这份合同", true), TI::edit);
  EXPECT_EQ(refine_route_for_fill(TI::web, "帮我填写这份合同", true), TI::web);
}

TEST(RouteRefinement, SolveRoute) {
  EXPECT_EQ(refine_route_for_solve(TI::compute, "这道题怎么做", true, false, false), TI::solve);
  EXPECT_EQ(refine_route_for_solve(TI::edit, "这道题怎么做", true, false, false), TI::edit);
  // Without material only option lines open the rule.
  EXPECT_EQ(refine_route_for_solve(TI::open, "这道题怎么做", false, false, false), TI::open);
  EXPECT_EQ(refine_route_for_solve(TI::open, "选哪个\nA. 1\nB. 2", false, false, false), TI::solve);
  EXPECT_EQ(refine_route_for_solve(TI::direct, "", false, true, true), TI::solve);
  EXPECT_TRUE(is_exam_request("the EXAM answer"));
  EXPECT_TRUE(is_exam_request("解析一下"));
  EXPECT_FALSE(is_exam_request("你好"));
}

TEST(RouteRefinement, SolveNeedsAgent) {
  const std::vector<SolveDocumentSummary> truncated = {{true, std::nullopt}};
  EXPECT_TRUE(solve_needs_agent(truncated, 3));
  EXPECT_TRUE(solve_needs_agent({}, 5));
  EXPECT_FALSE(solve_needs_agent({}, 4));
  const std::vector<SolveDocumentSummary> two_pdfs = {{false, 4}, {false, 4}};
  EXPECT_FALSE(solve_needs_agent(two_pdfs, 0));  // 8 is not more than 8
  const std::vector<SolveDocumentSummary> more = {{false, 4}, {false, 5}, {false, std::nullopt}};
  EXPECT_TRUE(solve_needs_agent(more, 0));
}

TEST(RouteRefinement, ToolNames) {
  const std::vector<std::string> names = {"pdf_read", "dataset_lookup"};
  EXPECT_TRUE(offers_pdf_read(names));
  EXPECT_TRUE(offers_dataset_lookup(names));
  EXPECT_EQ(add_default_chat_tools(names),
            (std::vector<std::string>{"pdf_read", "dataset_lookup", "generate_pptx"}));
  EXPECT_EQ(add_default_chat_tools({}),
            (std::vector<std::string>{"generate_pptx", "dataset_lookup"}));
}

}  // namespace
}  // namespace lorvex::chat
