// A 40-page PDF report: Markdown read, laid out and written with the subset fonts (the machine's
// Noto CJK faces). The body mixes headings, Chinese and English paragraphs, lists and tables,
// repeated up to the most that still fits in 40 pages.
#include <benchmark/benchmark.h>

#include <string>

#include "infra/pdf_report/report_pdf.h"

namespace {

std::string section(int n) {
  return "## 第 " + std::to_string(n) +
         " 节 Quarterly review\n\n"
         "本节概述收入、成本与风险。Revenue grew **12%** while costs fell; the `ledger` shows "
         "every entry. 中文与 English 混排的段落会在合适的位置换行，标点不会出现在行首。\n\n"
         "- 收入增长来自新客户\n- 成本下降来自采购优化\n  - 二级要点\n\n"
         "| 指标 | 本期 | 上期 | 变化 |\n|:---|---:|---:|:-:|\n"
         "| 收入 | 1,200 | 1,070 | +12% |\n| 成本 | 800 | 850 | -6% |\n| 利润 | 400 | 220 | "
         "+82% |\n\n"
         "> 注：数据未经审计。\n\n";
}

std::string forty_page_body() {
  std::string body;
  std::string best;
  for (int n = 1;; ++n) {
    body += section(n);
    if (body.size() > 120000) break;
    auto pdf = lorvex::pdf_report::render_report_pdf("年度报告", body, "示例");
    if (!pdf) break;
    best = body;
  }
  return best;
}

void BM_PdfReport_FortyPages(benchmark::State& state) {
  static const std::string body = forty_page_body();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto pdf = lorvex::pdf_report::render_report_pdf("年度报告", body, "示例");
    if (!pdf) {
      state.SkipWithError("the report did not render");
      return;
    }
    bytes = pdf->size();
    benchmark::DoNotOptimize(pdf);
  }
  state.counters["pdf_bytes"] = static_cast<double>(bytes);
  state.counters["markdown_chars"] = static_cast<double>(body.size());
}
BENCHMARK(BM_PdfReport_FortyPages)->Unit(benchmark::kMillisecond);

}  // namespace
