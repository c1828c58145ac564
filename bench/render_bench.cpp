// Chat-text rendering beside md4c-html's own rendering of the same texts (md4c's parse is the
// floor: our serializer and sanitiser ride on its events), and the pathological texts of issue
// 16 beside md4c-html on plain paragraphs of the same size.
#include "render/render.hpp"

#include "ratio.hpp"

#include <md4c-html.h>
#include <md4c.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

constexpr std::size_t k64k = 64 * 1024;

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> texts = {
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
  return texts;
}

// repeat fills size bytes with unit over and over (cut at the end).
std::string repeat(const std::string& unit, std::size_t size = k64k) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

std::string mixed_64k() {
  std::string out;
  std::size_t i = 0;
  while (out.size() < k64k) out += corpus()[i++ % corpus().size()] + "\n\n";
  out.resize(k64k);
  return out;
}

std::string plain_64k() {
  return repeat("plain sentence without anything special, a little longer than the others in "
                "this set\n\n");
}

// The pathological families of hostile chat text, each at 64 KiB.
const std::vector<std::string>& worst_texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t;
    t.push_back(repeat("<div/>"));
    t.push_back(repeat("<div></x>"));
    t.push_back(repeat("<b></x>"));
    // A table whose header row has n/12 columns, then one-character rows (md4c pads each row).
    {
      std::string head = "|", rule = "|";
      for (std::size_t i = 0; i < k64k / 12; ++i) head += "a|", rule += "---|";
      t.push_back(head + "\n" + rule + "\n" + repeat("x\n", k64k - 2 * head.size() - 2));
    }
    // Formatting elements reopened in every block.
    {
      std::string open = "<div>";
      for (int i = 0; i < 510; ++i) open += "<b title=" + std::to_string(i) + ">";
      open += "</div>";
      t.push_back(open + repeat("<div>x</div>", k64k - open.size()));
    }
    // The five texts that crashed gumbo, over and over.
    t.push_back(repeat("<table><svg><select><title><select><caption>"
                       "<table><math><td><mi><select></table>"
                       "<math><head><mtext h><table><table></body>"
                       "<table><math><annotation-xml encoding=\"text/html\"><![CDATA[>]]>"
                       "<math><head><mtext>\n><template></template></head>"));
    return t;
  }();
  return texts;
}

void append_output(const MD_CHAR* data, MD_SIZE size, void* userdata) {
  static_cast<std::string*>(userdata)->append(data, size);
}

// md4c_html is the reference: md4c's own HTML renderer with the same parser flags.
std::string md4c_html(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4 + 16);
  md_html(text.data(), static_cast<MD_SIZE>(text.size()), append_output, &out,
          MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH, 0);
  return out;
}

void BM_RenderCorpus(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& t : corpus()) benchmark::DoNotOptimize(orvanta::render_message_html(t));
}

void BM_MarkdownCorpus(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& t : corpus()) benchmark::DoNotOptimize(md4c_html(t));
}

void BM_Render64k(benchmark::State& state) {
  const std::string text = mixed_64k();
  for (auto _ : state) benchmark::DoNotOptimize(orvanta::render_message_html(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Markdown64k(benchmark::State& state) {
  const std::string text = mixed_64k();
  for (auto _ : state) benchmark::DoNotOptimize(md4c_html(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// One family at a time, so that the console shows which one is slowest.
void BM_RenderFamily64k(benchmark::State& state) {
  const std::string& text = worst_texts()[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) benchmark::DoNotOptimize(orvanta::render_message_html(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The slowest family: every iteration renders each family once and counts the slowest one.
void BM_RenderWorst64k(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    double slowest = 0;
    for (const auto& text : worst_texts()) {
      auto start = Clock::now();
      benchmark::DoNotOptimize(orvanta::render_message_html(text));
      slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.SetIterationTime(slowest);
  }
}

// md4c's parse alone, with callbacks that do nothing but stop a table row past 128 cells as the
// renderer does: the floor under render_worst_64k (informative).
struct ParseOnly {
  unsigned cells = 0;
  bool stopped = false;
  static int block(MD_BLOCKTYPE type, void*, void* p) {
    auto& self = *static_cast<ParseOnly*>(p);
    if (type == MD_BLOCK_TR) self.cells = 0;
    if ((type == MD_BLOCK_TD || type == MD_BLOCK_TH) && ++self.cells > 128) self.stopped = true;
    return self.stopped ? 1 : 0;
  }
  static int leave(MD_BLOCKTYPE, void*, void* p) { return static_cast<ParseOnly*>(p)->stopped ? 1 : 0; }
  static int span(MD_SPANTYPE, void*, void* p) { return static_cast<ParseOnly*>(p)->stopped ? 1 : 0; }
  static int text(MD_TEXTTYPE, const MD_CHAR*, MD_SIZE, void* p) {
    return static_cast<ParseOnly*>(p)->stopped ? 1 : 0;
  }
};

int parse_only(const std::string& text) {
  ParseOnly state;
  MD_PARSER parser{};
  parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH;
  parser.enter_block = &ParseOnly::block;
  parser.leave_block = &ParseOnly::leave;
  parser.enter_span = &ParseOnly::span;
  parser.leave_span = &ParseOnly::span;
  parser.text = &ParseOnly::text;
  return md_parse(text.data(), static_cast<MD_SIZE>(text.size()), &parser, &state);
}

void BM_ParseWorst64k(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    double slowest = 0;
    for (const auto& text : worst_texts()) {
      auto start = Clock::now();
      benchmark::DoNotOptimize(parse_only(text));
      slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.SetIterationTime(slowest);
  }
}

void BM_MarkdownPlain64k(benchmark::State& state) {
  const std::string text = plain_64k();
  for (auto _ : state) benchmark::DoNotOptimize(md4c_html(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_RenderCorpus);
BENCHMARK(BM_MarkdownCorpus);
BENCHMARK(BM_Render64k);
BENCHMARK(BM_Markdown64k);
BENCHMARK(BM_RenderFamily64k)->DenseRange(0, 5);
BENCHMARK(BM_RenderWorst64k)->UseManualTime();
BENCHMARK(BM_ParseWorst64k)->UseManualTime();
BENCHMARK(BM_MarkdownPlain64k);

ORVANTA_RATIO("render_vs_markdown_corpus", "BM_RenderCorpus", "BM_MarkdownCorpus", 1.50);
ORVANTA_RATIO("render_vs_markdown_64k", "BM_Render64k", "BM_Markdown64k", 1.50);
ORVANTA_RATIO("render_worst_64k", "BM_RenderWorst64k", "BM_MarkdownPlain64k", 4.00);
// md4c's own parse of the same texts, with no output at all: what render_worst_64k cannot go under.
ORVANTA_RATIO("md4c_parse_worst_64k", "BM_ParseWorst64k", "BM_MarkdownPlain64k", 0);

ORVANTA_BENCH_MAIN();
