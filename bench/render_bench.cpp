// Chat-text rendering: the whole pipeline beside Markdown alone, and the sanitiser beside a bare
// gumbo parse of the same HTML (the HTML5 parse should dominate; our walk must stay small).
#include "render/render.hpp"

#include "ratio.hpp"

#include <gumbo.h>

#include <string>
#include <vector>

namespace {

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t = {
        "привет!",
        "ok",
        "как дела? вечером созвонимся",
        "see https://example.org/docs/page?id=42, it has the answer",
        "**важно**: завтра в 10:00",
        "я тут 😀",
        "~~old plan~~ new plan",
        "link in markdown: [the doc](https://example.org/a/b)",
        "two links http://a.example/x and https://b.example/y",
        "`code` and _emphasis_ and a list:\n- one\n- two",
        "| a | b |\n|---|---|\n| 1 | 2 |",
        "> quoted reply\n\nmy answer",
        "plain sentence without anything special, a little longer than the others in this set",
        "<b>bold</b> & <script>alert(1)</script> <img src=x onerror=alert(1)>",
    };
    return t;
  }();
  return texts;
}

std::string big_text() {
  std::string out;
  std::size_t i = 0;
  while (out.size() < 64 * 1024) out += corpus()[i++ % corpus().size()] + "\n\n";
  out.resize(64 * 1024);
  return out;
}

std::vector<std::string> corpus_html() {
  std::vector<std::string> out;
  for (const auto& t : corpus()) out.push_back(orvanta::markdown_to_html(orvanta::mark_links(t)));
  return out;
}

void bare_parse(const std::string& html) {
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  options.max_errors = 0;
  GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
  benchmark::DoNotOptimize(out->root);
  gumbo_destroy_output(&options, out);
}

void BM_RenderCorpus(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& t : corpus()) benchmark::DoNotOptimize(orvanta::render_message_html(t));
}

void BM_MarkdownCorpus(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& t : corpus()) benchmark::DoNotOptimize(orvanta::markdown_to_html(t));
}

void BM_SanitizeCorpus(benchmark::State& state) {
  const auto html = corpus_html();
  for (auto _ : state)
    for (const auto& h : html) benchmark::DoNotOptimize(orvanta::sanitize_html(h));
}

void BM_BareParseCorpus(benchmark::State& state) {
  const auto html = corpus_html();
  for (auto _ : state)
    for (const auto& h : html) bare_parse(h);
}

void BM_Render64k(benchmark::State& state) {
  const std::string text = big_text();
  for (auto _ : state) benchmark::DoNotOptimize(orvanta::render_message_html(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Markdown64k(benchmark::State& state) {
  const std::string text = big_text();
  for (auto _ : state) benchmark::DoNotOptimize(orvanta::markdown_to_html(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Sanitize64k(benchmark::State& state) {
  const std::string html = orvanta::markdown_to_html(orvanta::mark_links(big_text()));
  for (auto _ : state) benchmark::DoNotOptimize(orvanta::sanitize_html(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}

void BM_BareParse64k(benchmark::State& state) {
  const std::string html = orvanta::markdown_to_html(orvanta::mark_links(big_text()));
  for (auto _ : state) bare_parse(html);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}

}  // namespace

BENCHMARK(BM_RenderCorpus);
BENCHMARK(BM_MarkdownCorpus);
BENCHMARK(BM_SanitizeCorpus);
BENCHMARK(BM_BareParseCorpus);
BENCHMARK(BM_Render64k);
BENCHMARK(BM_Markdown64k);
BENCHMARK(BM_Sanitize64k);
BENCHMARK(BM_BareParse64k);

ORVANTA_RATIO("render_vs_markdown_corpus", "BM_RenderCorpus", "BM_MarkdownCorpus", 0);
ORVANTA_RATIO("render_vs_markdown_64k", "BM_Render64k", "BM_Markdown64k", 0);
ORVANTA_RATIO("sanitize_vs_bare_parse_corpus", "BM_SanitizeCorpus", "BM_BareParseCorpus", 1.5);
ORVANTA_RATIO("sanitize_vs_bare_parse_64k", "BM_Sanitize64k", "BM_BareParse64k", 1.5);

ORVANTA_BENCH_MAIN();
