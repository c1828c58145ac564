// The sanitiser against hostile text: public XSS payloads, the texts that crashed the former
// HTML parser, random tag soup, and the output and time bounds. Every output is read again by
// html_checker, which shares no code with the renderer (its own allow-list, a strict reading of
// the output grammar with HTML's tree-builder rules, and libxml2's HTML parser).
#include "render/render.hpp"

#include "render/html_checker.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace orvanta {
namespace {

using html_checker::violations;
using namespace std::string_view_literals;

std::size_t output_bound(std::size_t text_size) { return 8 * text_size + 64 * 1024; }

// escaped is the test's own reading of "shown as escaped plain text" for ASCII text.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c; break;
    }
  }
  return out;
}

std::string repeat(std::string_view unit, std::size_t size) {
  std::string out;
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

std::size_t count(std::string_view s, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t i = s.find(what); i != std::string_view::npos; i = s.find(what, i + 1)) ++n;
  return n;
}

// expect_clean renders a text both ways (whole pipeline, and straight into the sanitiser where
// the link pre-pass cannot have changed the markup) and checks both outputs.
void expect_clean(const std::string& text, const std::string& label) {
  const std::string rendered = render_message_html(text);
  const std::string sanitized = sanitize_html(text);
  for (const std::string* html : {&rendered, &sanitized}) {
    auto bad = violations(*html);
    EXPECT_TRUE(bad.empty()) << label << ": " << (bad.empty() ? "" : bad.front())
                             << "\n  in:  " << text.substr(0, 400) << "\n  out: " << html->substr(0, 400);
    EXPECT_LE(html->size(), output_bound(text.size())) << label;
  }
}

TEST(Sanitizer, CheckerSeesViolations) {
  // Both readings must catch what they are there to catch.
  for (const char* html :
       {"<script>x</script>", "<img src=\"x\" onerror=\"alert(1)\">",
        "<a href=\" java\tscript:alert(1)\" rel=\"noopener noreferrer\">x</a>",
        "<a href=\"https://x\">x</a>", "<svg><a href=\"https://x\" rel=\"noopener noreferrer\"></a></svg>",
        "<!-- c -->", "<a href=\"/relative\" rel=\"noopener noreferrer\">x</a>"}) {
    EXPECT_FALSE(html_checker::strict_violations(html).empty()) << html;
    EXPECT_FALSE(html_checker::libxml2_violations(html).empty()) << html;
  }
  // The strict reading also holds the grammar and the tree the browser would build.
  for (const char* html :
       {"<b>x", "<b>x</i>", "a > b", "a &copy; b", "<b title='x'>y</b>", "<b  title=\"x\">y</b>",
        "<b title=\"x\" title=\"y\">z</b>", "bad \xff byte", "<p><div>x</div></p>",
        "<ul><li>a<li>b</li></li></ul>", "<h1><h2>x</h2></h1>",
        "<a href=\"ftp://x\" rel=\"noopener noreferrer\"><a href=\"ftp://y\" rel=\"noopener noreferrer\">y</a></a>",
        "<table><tr><td><tr></tr></td></tr></table>", "<table><b><tr></tr></b></table>",
        "<td>x</td>", "<table><table></table></table>", "<table><colgroup>x</colgroup></table>"}) {
    EXPECT_FALSE(html_checker::strict_violations(html).empty()) << html;
  }
  for (const char* html :
       {"<p><a href=\"https://x\" rel=\"noopener noreferrer\">x</a></p>\n",
        "<table><tr><td>a</td><td><table><tr><td>b</td></tr></table></td></tr></table>",
        "<table><b>foster</b><tbody><tr><td>x</td></tr></tbody></table>",
        "<div><p>a &amp; &lt;b&gt; \"q\"</p><ul><li><p>x</p></li></ul></div><hr><br>",
        "<ruby>a<rp>(</rp><rt>b</rt><rp>)</rp></ruby>"}) {
    EXPECT_TRUE(violations(html).empty()) << html << ": " << violations(html).front();
  }
}

nlohmann::json payloads() {
  std::ifstream in(std::string(ORVANTA_VECTORS_DIR) + "/xss-payloads.json");
  return nlohmann::json::parse(in);
}

TEST(Sanitizer, PublicXssPayloads) {
  auto all = payloads();
  ASSERT_EQ(all.size(), 728u);
  for (const auto& p : all) expect_clean(p.at("payload").get<std::string>(), p.at("id").get<std::string>());
}

TEST(Sanitizer, UrlForms) {
  struct Case {
    std::string_view in;
    const char* out;
  } cases[] = {
      {"<a href=\"JaVaScRiPt:alert(1)\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
      {"<a href=\" \x01javascript:alert(1)\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
      {"<a href=\"java&#9;script:alert(1)\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
      {"<a href=\"java&#10;script:alert(1)\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
      {"<a href=\"&#106;avascript:alert(1)\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
      {"<a href=\"javascript&colon;alert(1)\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
      // A NUL or a bad byte in front of the scheme reaches the page as U+FFFD, which the URL
      // parser keeps: the address would be relative. (Controls are stripped, like the page does.)
      {"<a href=\"\0http://x\">x</a>"sv, "<a rel=\"noopener noreferrer\">x</a>"},
      {"<a href=\"\xffhttp://x\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
      {"<a href=\"&#0;http://x\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
      {"<a href=\"\x0b http://x\">x</a>",
       "<a href=\"\x0b http://x\" rel=\"noopener noreferrer\">x</a>"},
      {"<a href=\"data:text/html,<b>\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
      {"<a href=\"//evil.example/\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
      {"<a href=\"#frag\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
      {"<a href=\"HTTPS://ok.example/?a=1&amp;b=&quot;2&quot;\">x</a>",
       "<a href=\"HTTPS://ok.example/?a=1&amp;b=&quot;2&quot;\" rel=\"noopener noreferrer\">x</a>"},
      {"<a href=\"tel:+100\">x</a>", "<a href=\"tel:+100\" rel=\"noopener noreferrer\">x</a>"},
      {"<img src=\"ftp://x/y\" alt=\"a&lt;b\">", "<img src=\"ftp://x/y\" alt=\"a&lt;b\">"},
      {"<blockquote cite=\"vbscript:x\">q</blockquote>", "<blockquote>q</blockquote>"},
      {"<table><tfoot><tr><td>f</td></tr></tfoot></table>", "<table><tr><td>f</td></tr></table>"},
      {"<div><template><b>t</b></template></div>", "<div><b>t</b></div>"},
      {"<math><mi>x</mi><style>y</style></math>", "x"},
      // Whatever the parser of the page would make of noscript, the attribute stays text.
      {"<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
       "<p title=\"&lt;/noscript&gt;&lt;img src=x onerror=alert(1)&gt;\"></p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_html(c.in), c.out) << c.in;
  // Markdown links and images go through the same scheme check.
  EXPECT_EQ(render_message_html("[x](java&#x09;script:alert(1))"),
            "<p><a rel=\"noopener noreferrer\">x</a></p>\n");
  EXPECT_EQ(render_message_html("![i](javascript:x \"t\")"), "<p><img alt=\"i\" title=\"t\"></p>\n");
  EXPECT_EQ(render_message_html("<javascript:alert(1)>"),
            "<p><a rel=\"noopener noreferrer\">javascript:alert(1)</a></p>\n");
}

// The texts that made gumbo 0.10.1 abort the process.
const char* const kCrashTexts[] = {
    "<table><svg><select><title><select><caption>",
    "<table><math><td><mi><select></table>",
    "<math><head><mtext h><table><table></body>",
    "<table><math><annotation-xml encoding=\"text/html\"><![CDATA[>]]>",
    "<math><head><mtext>\n><template></template></head>",
};

TEST(Sanitizer, CrashTexts) {
  for (const char* t : kCrashTexts) {
    const std::string text = t;
    expect_clean(text, "alone");
    expect_clean("before " + text + " after", "in a sentence");
    expect_clean("> " + text, "in a quote");
    expect_clean("- item\n\n  " + text + "\n- next", "in a list");
    expect_clean("| a |\n|---|\n| " + text + " |", "in a table cell");
    expect_clean(repeat(text, 64 * 1024), "repeated");
  }
}

// tag_soup builds a random text from pieces of HTML, Markdown and bad bytes.
std::string tag_soup(std::mt19937& rng) {
  static const char* const kPieces[] = {
      "<b>", "</b>", "<i>", "</i>", "<p>", "</p>", "<div>", "</div>", "<span title=t>", "</span>",
      "<table>", "</table>", "<tr>", "</tr>", "<td>", "</td>", "<th>", "<tbody>", "<thead>",
      "<caption>", "<colgroup>", "<col>", "<li>", "</li>", "<ul>", "</ul>", "<ol start=3>", "<dl>",
      "<dd>", "<dt>", "<h1>", "<h2>", "</h2>", "<pre>", "<hr>", "<br>", "<wbr>", "<div/>", "<b/>",
      "<a href=ftp://x>", "<a href=\"javascript:alert(1)\">", "</a>", "<img src=x onerror=alert(1)>",
      "<q cite=\"vbscript:x\">", "<ruby>", "<rt>", "<rp>", "<rtc>", "<details>", "<summary>",
      "<svg>", "</svg>", "<math>", "<mi>", "<mtext>", "<annotation-xml encoding=\"text/html\">",
      "<foreignObject>", "<select>", "<option>", "<title>", "<template>", "</template>",
      "<head>", "<body onload=alert(1)>", "</body>", "<html>", "<script>", "</script>", "<style>",
      "</style>", "<textarea>", "<noscript>", "<iframe>", "<form>", "<button>", "<plaintext>",
      "<xmp>", "</x>", "<x>", "<b title=\"a>b\">", "<b title='", "<![CDATA[", "]]>", "<!--",
      "-->", "--!>", "<?", "?>", "<!DOCTYPE html>", "<", ">", "</", "/>", "\"", "'", "=", "&amp;",
      "&", "&#0;", "&#x110000;", "&#xD800;", "&lt;", "&copy", "&notit;", "\xff", "" /* NUL */,
      "\xe2\x82", "\xc0\xaf", "é", "😀", "\n", "\n\n", " ", "  ", "\t", "x", "text", "*", "**",
      "_", "`", "~~", "[a](", "](ftp://l)", ")", "[", "]", "> ", "- ", "1. ", "|", "| a | b |\n|---|:-:|\n",
      "# ", "```\n", "    ", "https://x.example/p", "<https://y.example>", "\\", "![a](", "<a@b.c>"};
  std::string text;
  const int n = 1 + static_cast<int>(rng() % 40);
  for (int i = 0; i < n; ++i) {
    std::size_t k = rng() % std::size(kPieces);
    // The NUL piece is the empty C string; put the byte itself.
    if (std::string_view(kPieces[k]).empty()) {
      text.push_back('\0');
    } else {
      text += kPieces[k];
    }
  }
  return text;
}

// markdown_soup builds a random text mostly of Markdown, with raw tags in between: blocks that
// end inside raw elements, links in links, images with rich descriptions, crossed emphasis.
std::string markdown_soup(std::mt19937& rng) {
  static const char* const kPieces[] = {
      "*", "**", "_", "__", "~~", "~", "`", "``", "[", "]", "(", ")", "![", "](", "<", ">", "\n",
      "\n\n", "  \n", "\\\n", "- ", "* ", "1. ", "> ", "# ", "## ", "---\n", "| a | b |\n|---|---|\n",
      "|", " | ", "```\n", "~~~\n", "    ", "\t", "<b>", "</b>", "<i>", "</i>", "<a href=ftp://x>",
      "</a>", "<img src=ftp://i>", "<table>", "<tr>", "<td>", "</td>", "<colgroup>", "<col>", "<p>",
      "</p>", "<div>", "</div>", "<li>", "<ul>", "<h1>", "<pre>", "<ruby>", "<rt>", "<svg>",
      "<script>", "</script>", "<!--", "-->", "https://h.example/", "<https://a.example>",
      "<x@y.z>", "[r]", "[r]: ftp://r \"t\"\n", "&amp;", "&copy;", "&#0;", "\"", "'", "x", "word ",
      "é", "\xff"};
  std::string text;
  const int n = 1 + static_cast<int>(rng() % 60);
  for (int i = 0; i < n; ++i) text += kPieces[rng() % std::size(kPieces)];
  return text;
}

TEST(Sanitizer, RandomTagSoup) {
  std::mt19937 rng(16);
  for (int i = 0; i < 4000 && !HasFailure(); ++i) expect_clean(tag_soup(rng), "soup " + std::to_string(i));
  for (int i = 0; i < 2000 && !HasFailure(); ++i)
    expect_clean(markdown_soup(rng), "markdown soup " + std::to_string(i));
}

TEST(Sanitizer, InvalidUtf8AndNulNeverReachTheOutput) {
  const std::string bad = std::string("\xff\xfe\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82", 13) +
                          std::string(1, '\0');
  const std::string texts[] = {
      "text " + bad,
      "`code " + bad + "`",
      "```\n" + bad + "\n```",
      "    indented " + bad,
      "[link " + bad + "](ftp://x/" + bad + " \"title " + bad + "\")",
      "![alt " + bad + "](ftp://x \"t " + bad + "\")",
      "<b title=\"" + bad + "\">" + bad + "</b>",
      "<div title=" + bad + ">\n" + bad + "\n</div>",
      "<" + bad + ">",
      "| " + bad + " |\n|---|\n| " + bad + " |",
      "&#0; &#xD800; &#x110000; &#1114112;",
      "<b title=\"&#0;&#xD800;\">&#0;</b>",
      bad + repeat(">", 50000),  // past the nesting bound: the escaped fallback
  };
  for (const auto& t : texts) {
    for (const std::string& out : {render_message_html(t), sanitize_html(t)}) {
      EXPECT_TRUE(html_checker::utf8_ok(out)) << t;
      EXPECT_EQ(out.find('\0'), std::string::npos) << t;
    }
  }
  std::mt19937 rng(8);
  for (int i = 0; i < 2000; ++i) {
    std::string t(rng() % 64, '\0');
    for (char& c : t) c = static_cast<char>(rng() % 4 == 0 ? "<>&\"*`\n"[rng() % 7] : rng() % 256);
    for (const std::string& out : {render_message_html(t), sanitize_html(t)}) {
      ASSERT_TRUE(html_checker::utf8_ok(out)) << t;
      ASSERT_TRUE(violations(out).empty()) << t << "\n" << out;
    }
  }
}

TEST(Sanitizer, NestingBound) {
  // Past kMaxRawDepth open elements a raw tag is shown as the text it is; script stays dropped.
  std::string html;
  for (int i = 0; i < 200000; ++i) html += "<span>";
  html += "x<script>alert(1)</script>";
  const std::string out = sanitize_html(html);
  EXPECT_GE(count(out, "<span>"), 250u);
  EXPECT_LE(count(out, "<span>"), 256u);
  EXPECT_EQ(count(out, "<span>") + count(out, "&lt;span&gt;"), 200000u);
  EXPECT_EQ(out.find("script"), std::string::npos);
  EXPECT_NE(out.find('x'), std::string::npos);
  EXPECT_LE(out.size(), output_bound(html.size()));
  EXPECT_TRUE(violations(out).empty());

  // Markdown nested past the bound is shown as the escaped text, whole.
  const std::string text = std::string(40000, '>') + " hi";
  EXPECT_EQ(render_message_html(text), escaped(text));

  // Ordinary depth, void elements and self-closing tags stay markup.
  std::string normal;
  for (int i = 0; i < 100; ++i) normal += "<blockquote>";
  for (int i = 0; i < 2000; ++i) normal += "line<br>";
  for (int i = 0; i < 2000; ++i) normal += "<br />";
  for (int i = 0; i < 100; ++i) normal += "</blockquote>";
  const std::string normal_out = sanitize_html(normal);
  EXPECT_EQ(count(normal_out, "<blockquote>"), 100u);
  EXPECT_EQ(count(normal_out, "<br>"), 4000u);
  EXPECT_TRUE(violations(normal_out).empty());
}

TEST(Sanitizer, Bounds) {
  // A table whose header row has n/12 columns, then one-character rows: md4c pads every row to
  // the full width. Past 128 columns the text is shown escaped.
  {
    std::string head = "|", rule = "|";
    for (int i = 0; i < 16 * 1024 / 12; ++i) head += "a|", rule += "---|";
    const std::string text = head + "\n" + rule + "\n" + repeat("x\n", 16 * 1024 - 2 * head.size() - 2);
    const std::string out = render_message_html(text);
    EXPECT_EQ(out, escaped(text));
    EXPECT_LE(out.size(), output_bound(text.size()));
  }
  // At 128 columns the padding alone passes the output bound: shown escaped too.
  {
    std::string head = "|", rule = "|";
    for (int i = 0; i < 128; ++i) head += "a|", rule += "---|";
    const std::string text = head + "\n" + rule + "\n" + repeat("x\n", 64 * 1024);
    const std::string out = render_message_html(text);
    EXPECT_EQ(out, escaped(text));
  }
  // A table that fits renders as a table.
  {
    std::string head = "|", rule = "|";
    for (int i = 0; i < 128; ++i) head += "a|", rule += "---|";
    const std::string out = render_message_html(head + "\n" + rule + "\n" + repeat("x\n", 2 * 40));
    EXPECT_EQ(count(out, "<td>"), 128u * 40u);
    EXPECT_TRUE(violations(out).empty());
  }
  // Formatting elements reopened in every block: each b is closed where its div ends, so
  // neither the output nor the page the browser builds from it grows with the blocks.
  {
    std::string text = "<div>";
    for (int i = 0; i < 510; ++i) text += "<b title=" + std::to_string(i) + ">";
    text += "</div>";
    text += repeat("<div>x</div>", 16 * 1024 - text.size());
    const std::string out = render_message_html(text);
    EXPECT_LE(out.size(), output_bound(text.size()));
    EXPECT_LE(out.size(), text.size() + text.size() / 4);
    const std::size_t open = count(out, "<b title=");
    EXPECT_GE(open, 250u);
    EXPECT_LE(open, 256u);
    EXPECT_EQ(open + count(out, "&lt;b title="), 510u);  // the rest, past the nesting bound, as text
    EXPECT_EQ(count(out, "</b>"), open);
    EXPECT_LT(out.rfind("</b>"), out.find("<div>x</div>"));
    EXPECT_TRUE(violations(out).empty());
  }
  // The same inside a paragraph: the blocks cannot open there and their text stays.
  {
    std::string text = "a ";
    for (int i = 0; i < 300; ++i) text += "<b title=" + std::to_string(i) + ">";
    text += repeat("<div>x</div>", 16 * 1024 - text.size());
    const std::string out = render_message_html(text);
    EXPECT_EQ(count(out, "<div>"), 0u);
    EXPECT_TRUE(violations(out).empty());
  }
  // More raw tags than a chat message holds: shown escaped before md4c spends time on them.
  for (const std::string& text : {repeat("<b></x>", 512 * 1024), repeat("<div/>", 64 * 1024),
                                  repeat("<div>x</div>", 64 * 1024)}) {
    auto start = std::chrono::steady_clock::now();
    const std::string out = render_message_html(text);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(5));  // gumbo took 15 to 27 s; we take milliseconds
    EXPECT_EQ(out, escaped(text));
  }
  // A line with more pipes than any table within the column bound could use: escaped too.
  {
    const std::string text = repeat("|", 4 * 128 + 1) + "\n" + repeat("x\n", 1024);
    EXPECT_EQ(render_message_html(text), escaped(text));
  }
  // 8 KiB of <b></x>: within the bound, the b elements past the nesting bound as text.
  {
    const std::string text = repeat("<b></x>", 8 * 1024);
    const std::string out = render_message_html(text);
    EXPECT_LE(out.size(), output_bound(text.size()));
    EXPECT_GE(count(out, "<b>"), 250u);
    EXPECT_LE(count(out, "<b>"), 256u);
    EXPECT_EQ(count(out, "<b>") + count(out, "&lt;b&gt;"), count(text, "<b>"));
    EXPECT_EQ(out.find("x&gt;"), std::string::npos);  // stray end tags go
    EXPECT_TRUE(violations(out).empty());
  }
  // <div/> and <div></x> repeated: no nesting builds up.
  {
    const std::string out = render_message_html(repeat("<div/>", 16 * 1024));
    EXPECT_EQ(count(out, "<div></div>"), 16u * 1024 / 6);
    EXPECT_TRUE(violations(out).empty());
    const std::string text = repeat("<div></x>", 16 * 1024);
    const std::string nested = render_message_html(text);
    EXPECT_LE(nested.size(), output_bound(text.size()));
    EXPECT_TRUE(violations(nested).empty());
  }
  // Output past 8 x input + 64 KiB: the escaped text instead.
  {
    const std::string text = repeat("<a>", 300000);
    EXPECT_EQ(render_message_html(text), escaped(text));
    EXPECT_EQ(sanitize_html(text), escaped(text));
  }
}

}  // namespace
}  // namespace orvanta
