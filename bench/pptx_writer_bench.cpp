// Writing a generated deck: a 20-slide deck with 3 native charts (each with its embedded
// workbook), two pictures, a table, cards, figures and notes, from the model's JSON to the
// package bytes. Goal: under 200 ms for the whole step (read, check, write).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "core/deck/deck_validation.h"
#include "infra/chat/pptx/pptx_writer.h"
#include "infra/image_decode/png_encode.h"

namespace {

using nlohmann::json;
using namespace lorvex;

// Fills an RGB buffer with a repeating byte pattern and encodes it as PNG: 0, 31, 62 and so on,
// wrapping at 256, so 248 is followed by 23. A 1280 by 720 picture starts from 2,764,800 raw
// bytes. The w and h in the result must be the ones the pixels were encoded with.
deck::DeckPicture picture(std::string id, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 31);
  auto png = image_decode::encode_png(w, h, image_decode::PngColor::Rgb, pixels).value();
  return {std::move(id), "image/png",
          std::make_shared<const std::vector<std::uint8_t>>(std::move(png)), w, h};
}

// Both series carry six values, one for each category, so a change to the month list has to reach
// both value lists too.
json chart(const char* type) {
  return {{"type", type},
          {"unit", "万元"},
          {"categories", {"一月", "二月", "三月", "四月", "五月", "六月"}},
          {"series",
           {{{"name", "收入"}, {"values", {12, 18.5, 9, 24, 30, 27}}},
            {{"name", "成本"}, {"values", {8, 9, 7.25, 12, 14, 13}}}}}};
}

json deck_json() {
  json slides = json::array();
  const char* charts[] = {"bar", "line", "stackedBar"};
  for (int i = 0; i < 20; ++i) {
    const std::string title = "第 " + std::to_string(i + 1) + " 页：要点与数据";
    json s{{"title", title}, {"notes", "这一页讲清楚结论与依据。"}};
    // The remainder picks the slide's content. Charts land on slides 0, 7 and 14, where i / 7 is
    // 0, 1 and 2, so each chart type appears once. Remainders 5 and 6 fall to the plain bullet
    // list.
    switch (i % 7) {
      case 0:
        s["chart"] = chart(charts[(i / 7) % 3]);
        break;
      case 1:
        s["table"] = {{"header", {"区域", "收入", "增长", "备注"}},
                      {"rows",
                       {{"华东", "1,200", "12%", "稳定"},
                        {"华南", "980", "8%", "新渠道"},
                        {"华北", "760", "-3%", "调整中"}}}};
        break;
      case 2:
        s["cards"] = {{{"title", "渠道"}, {"text", "拓展线上渠道。"}},
                      {{"title", "产品"}, {"text", "推出两款新品。"}},
                      {{"title", "服务"}, {"text", "缩短响应时间。"}}};
        break;
      case 3:
        s["stats"] = {{{"value", "98%"}, {"label", "满意度"}}, {{"value", "3.5M"}, {"label", "用户"}}};
        break;
      case 4:
        // This case is reached for i = 4, 11 and 18, which take img_0, img_1 and img_0, so both
        // pictures end up in the package.
        s["image"] = {{"ref", i % 2 ? "img_1" : "img_0"}, {"caption", "现场"}};
        s["bullets"] = {"要点一", "要点二"};
        break;
      default:
        s["bullets"] = {"第一条要点", "第二条要点", "第三条要点", "第四条要点"};
    }
    slides.push_back(std::move(s));
  }
  return {{"title", "年度经营回顾"}, {"subtitle", "管理层汇报"}, {"slides", std::move(slides)}};
}

void BM_GenerateTwentySlideDeck(benchmark::State& state) {
  // The JSON and the encoded pictures are built before the loop, so their cost stays out of the
  // timing.
  const json arguments = deck_json();
  const std::vector<deck::DeckPicture> pictures = {picture("img_0", 1280, 720),
                                                   picture("img_1", 720, 1280)};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto parsed = deck::parse_deck(arguments);
    // Validation consumes the parsed deck by move, so each iteration has to parse the arguments
    // again.
    auto resolved = deck::validate_deck(std::move(*parsed), pictures, nullptr, 30);
    auto package = chat_pptx::write_pptx(*resolved, *resolved->palette, resolved->custom_theme);
    bytes = package->size();
    benchmark::DoNotOptimize(package->data());
  }
  state.counters["package_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GenerateTwentySlideDeck)->Unit(benchmark::kMillisecond);

}  // namespace
