// Readable text from a fetched page: decoding and article extraction of a generated 1 MB HTML
// page (navigation, an article of paragraphs with links and code, a comment section, scripts),
// the work the page fetcher does after the body has arrived; and the whole fetch of that page
// from a server on 127.0.0.1 (request, body, checks, decoding, extraction), its connection
// kept in the fetcher's pool from one call to the next. Target: both under 50 ms. The HTML
// parser's own time on the same page is the floor of both, timed beside them.
#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <string>

#include "infra/web_search/page_fetcher.h"
#include "infra/web_search/page_text.h"
#include "testing/http_server.h"
#include "testing/tls_front.h"

namespace {

std::string generated_page(std::size_t bytes) {
  std::string html =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Benchmark article - Site"
      "</title><script>var analytics = {};</script><style>body{margin:0}</style></head><body>"
      "<nav class=\"menu\"><a href=\"/\">Home</a><a href=\"/news\">News</a></nav>"
      "<div class=\"article-body\">";
  int i = 0;
  while (html.size() < bytes * 8 / 10) {
    html += "<h2>Section " + std::to_string(i) + "</h2><p>Paragraph " + std::to_string(i) +
            " of the article explains, in some detail, how the system keeps its index, its "
            "versions and its answers together; 中文段落也在这里，带有逗号、顿号和句号。 See <a "
            "href=\"/ref/" +
            std::to_string(i) + "\">reference " + std::to_string(i) +
            "</a> for more.</p><pre><code>int main() { return " + std::to_string(i) +
            "; }</code></pre>";
    ++i;
  }
  html += "</div><div class=\"comments\">";
  while (html.size() < bytes) {
    html += "<div class=\"comment\"><p>A reader's comment, short and beside the point.</p></div>";
  }
  html += "</div><footer class=\"footer\">Footer</footer></body></html>";
  return html;
}

void BM_ExtractOneMegabytePage(benchmark::State& state) {
  const std::string html = generated_page(1 << 20);
  for (auto _ : state) {
    const std::string decoded = lorvex::web_search::decode_page_body(
        html, std::string("utf-8"), lorvex::web_search::PageKind::html);
    auto page = lorvex::web_search::extract_html_page(decoded, "https://site.example/a");
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(html.size()));
}
BENCHMARK(BM_ExtractOneMegabytePage)->Unit(benchmark::kMillisecond);

// The parser alone, as a program using it plainly would: parse, then free the tree.
void BM_ParseOnlyOneMegabytePage(benchmark::State& state) {
  const std::string html = generated_page(1 << 20);
  for (auto _ : state) {
    GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    benchmark::DoNotOptimize(out);
    gumbo_destroy_output(&kGumboDefaultOptions, out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(html.size()));
}
BENCHMARK(BM_ParseOnlyOneMegabytePage)->Unit(benchmark::kMillisecond);

// The page is served by a loopback server under a test name (the fetcher is told that the name
// resolves to 127.0.0.1 and that this address is allowed), so the fetch runs its full path.
void BM_FetchAndExtractOneMegabytePage(benchmark::State& state) {
  const std::string html = generated_page(1 << 20);
  lorvex::testing::HttpServer server(lorvex::testing::HttpServer::fixed(
      200, html, {{"Content-Type", "text/html; charset=utf-8"}}));
  lorvex::testing::PlainHostRoute route({"bench-site.test"}, server.port());
  lorvex::web_search::FetchNetwork network;
  network.resolver =
      [](const std::string& host,
         std::uint16_t) -> std::expected<std::vector<lorvex::helpers::IpAddress>, std::string> {
    if (host != "bench-site.test") return std::unexpected(std::string("unknown host"));
    return std::vector{lorvex::helpers::IpAddress::from_v4(0x7F000001)};
  };
  network.address_allowed = [](const lorvex::helpers::IpAddress& ip) {
    return lorvex::helpers::address_scope(ip) == lorvex::helpers::AddressScope::loopback;
  };
  network.current_proxy = [] { return std::optional<std::string>(); };
  const lorvex::web_search::PageFetcher fetcher(lorvex::config::WebSearchConfig{}, network);
  for (auto _ : state) {
    auto page = fetcher.fetch_page("http://bench-site.test/article", nullptr);
    if (!page) {
      state.SkipWithError(std::string(lorvex::web_search::fetch_error_name(page.error())).c_str());
      break;
    }
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(html.size()));
}
BENCHMARK(BM_FetchAndExtractOneMegabytePage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
