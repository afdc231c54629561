// Test helper: a deck document that uses every slide kind (bullets, table, two columns, cards,
// key figures, quote, pictures inset and split, charts of every type, a divider, speaker notes),
// the pictures it names, and its resolved form. Header-only; not used by the product code.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/deck/deck_validation.h"
#include "infra/image_decode/png_encode.h"

namespace lorvex::deck::testkit {

// A w x h PNG in two colours: a band of `a` over the rest in `b`.
inline std::vector<std::uint8_t> two_tone_png(std::uint32_t w, std::uint32_t h,
                                              std::array<std::uint8_t, 3> a,
                                              std::array<std::uint8_t, 3> b) {
  std::vector<std::uint8_t> pixels;
  pixels.reserve(static_cast<std::size_t>(w) * h * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto& c = y < h / 3 ? a : b;
      pixels.insert(pixels.end(), c.begin(), c.end());
    }
  }
  return image_decode::encode_png(w, h, image_decode::PngColor::Rgb, pixels).value();
}

inline DeckPicture png_picture(std::string id, std::uint32_t w, std::uint32_t h) {
  return {std::move(id), "image/png",
          std::make_shared<const std::vector<std::uint8_t>>(
              two_tone_png(w, h, {0x1F, 0x3A, 0x5F}, {0xF2, 0x8C, 0x28})),
          w, h};
}

// The pictures the sample deck names: "img_0" (landscape) and "img_1" (portrait).
inline std::vector<DeckPicture> sample_pictures() {
  return {png_picture("img_0", 320, 180), png_picture("img_1", 180, 320)};
}

inline nlohmann::json sample_chart(const char* type, int series) {
  nlohmann::json chart{{"type", type},
                       {"unit", "万元"},
                       {"categories", {"Q1", "Q2", "Q3", "Q4"}},
                       {"series", nlohmann::json::array()}};
  for (int s = 0; s < series; ++s) {
    chart["series"].push_back(
        {{"name", "系列" + std::to_string(s + 1)}, {"values", {12 + s, 18.5, 9, 24 - s}}});
  }
  return chart;
}

// Twelve slides (pages 2 to 13) of every kind, with a cover picture and notes on two pages.
inline nlohmann::json sample_deck_json() {
  using nlohmann::json;
  json slides = json::array({
      {{"title", "议程"}, {"bullets", {"市场回顾", "产品进展", "下一步"}}, {"notes", "先讲整体。"}},
      {{"title", "季度收入"}, {"chart", sample_chart("bar", 2)}, {"source", "财务报表 第2节"}},
      {{"title", "区域对比"},
       {"table",
        {{"header", {"区域", "收入", "增长"}},
         {"rows", {{"华东", "1,200", "12%"}, {"华南", "980", "8%"}, {"华北", "760", "-3%"}}}}}},
      {{"title", "新旧方案"},
       {"two_column",
        {{"left", {{"heading", "旧方案"}, {"bullets", {"成本高", "周期长"}}}},
         {"right", {{"heading", "新方案"}, {"bullets", {"成本低", "上线快"}}}}}}},
      {{"title", "三项重点"},
       {"cards",
        {{{"title", "渠道"}, {"text", "拓展线上渠道。"}},
         {{"title", "产品"}, {"text", "推出两款新品。"}},
         {{"title", "服务"}, {"text", "缩短响应时间。"}}}}},
      {{"title", "关键数字"},
       {"stats",
        {{{"value", "98%"}, {"label", "客户满意度"}}, {{"value", "3.5M"}, {"label", "活跃用户"}}}}},
      {{"title", "引言"}, {"quote", {{"text", "简单是可靠的前提。"}, {"source", "Dijkstra"}}}},
      {{"title", "现场照片"},
       {"image", {{"ref", "img_0"}, {"caption", "发布会现场"}}},
       {"bullets", {"到场 300 人"}}},
      {{"title", "产品外观"},
       {"image", {{"ref", "img_1"}, {"layout", "split"}}},
       {"bullets", {"更轻", "更薄"}}},
      {{"title", "趋势"}, {"chart", sample_chart("line", 2)}, {"notes", "强调第四季度。"}},
      {{"title", "构成"}, {"chart", sample_chart("pie", 1)}},
      {{"title", "下一步"}},
  });
  return json{{"title", "2024 年度经营回顾"},
              {"subtitle", "管理层汇报"},
              {"cover_image", {{"ref", "img_0"}}},
              {"slides", std::move(slides)}};
}

inline ResolvedDeck resolve_sample(const nlohmann::json& deck,
                                   const std::vector<DeckPicture>& pictures) {
  auto parsed = parse_deck(deck);
  EXPECT_TRUE(parsed.has_value());
  auto resolved = validate_deck(std::move(*parsed), pictures, nullptr, 200);
  EXPECT_TRUE(resolved.has_value()) << (resolved ? "" : deck_error_message(resolved.error()));
  return std::move(*resolved);
}

}  // namespace lorvex::deck::testkit
