// Chat-text rendering of ordinary texts: the link pre-pass, Markdown, and the documented cases.
// The expected outputs of the Markdown corpus are what the landed pipeline (md4c-html and a
// gumbo-based sanitiser) produced for the same texts: the rebuild renders them as before.
#include "render/render.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace orvanta {
namespace {

TEST(LinkPrePass, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"see https://a.example/x, ok", "see <https://a.example/x>, ok"},
      {"https://a.example", "<https://a.example>"},
      {"[t](https://a.example)", "[t](https://a.example)"},
      {"<https://a.example>", "<https://a.example>"},
      {"(https://a.example)", "(https://a.example)"},
      {"x (see https://a.example) y", "x (see <https://a.example>) y"},
      {"[https://a.example]", "[<https://a.example>]"},
      {"ahttps://a.example 1https://b.example", "ahttps://a.example 1https://b.example"},
      {".https://a /https://b _https://c -https://d", ".https://a /https://b _https://c -https://d"},
      {"яhttps://a.example", "яhttps://a.example"},            // Cyrillic letter before
      {"٣https://a.example", "٣https://a.example"},            // Arabic-Indic digit (Nd)
      {"²https://a.example", "²https://a.example"},            // superscript two (No)
      {"Ⅻhttps://a.example", "Ⅻhttps://a.example"},            // Roman numeral (Nl)
      {"😀https://a.example", "😀<https://a.example>"},       // emoji is not alphanumeric
      {"xhttps://a.example then https://b.example",
       "xhttps://a.example then <https://b.example>"},
      {"http://a.example and https://b.example", "<http://a.example> and <https://b.example>"},
      {"http://", "http://"},
      {"https://", "<https://>"},
      {"HTTPS://a.example", "HTTPS://a.example"},
      {"a\thttps://x.y\tb", "a\t<https://x.y>\tb"},
      {"'https://x.y' \"https://z.w\"", "'<https://x.y>' \"<https://z.w>\""},
      {"https://x.y>z", "<https://x.y>>z"},
      {"https://a.example/https://b", "<https://a.example/https://b>"},
      {"no links here", "no links here"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mark_links(c.in), c.out) << c.in;
}

// literal_mark_links is the link pre-pass rule written out literally (ASCII texts only): the test's
// own reading, to hold the pre-pass to it over random texts.
std::string literal_mark_links(std::string_view text) {
  auto blocks = [](char c) {
    return c == '(' || c == '<' || c == '_' || c == '-' || c == '.' || c == '/' ||
           (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // Characters that end an address. No scheme contains one, so a link always covers at least its
  // own scheme.
  auto ends = [](char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '"' || c == '\'' || c == ')' ||
           c == ',' || c == '<' || c == '>' || c == ']';
  };
  std::string out;
  std::size_t p = 0;
  while (true) {
    std::size_t a = text.find("http://", p);
    std::size_t b = text.find("https://", p);
    // npos is the largest size_t, so min picks the scheme that was found, and gives npos only when
    // both are absent. The two never meet at one position, since the fifth character is either ':'
    // or 's'.
    std::size_t s = std::min(a, b);
    if (s == std::string_view::npos) return out + std::string(text.substr(p));
    std::size_t scheme = s == b ? 8 : 7;
    if (s > 0 && blocks(text[s - 1])) {
      // Only the scheme is copied, not the rest of the address, so a later scheme in the same word
      // is still examined.
      out += text.substr(p, s + scheme - p);
      p = s + scheme;
      continue;
    }
    out += text.substr(p, s - p);
    std::size_t e = s;
    while (e < text.size() && !ends(text[e])) ++e;
    std::string_view link = text.substr(s, e - s);
    if (link.size() >= 8) out += '<';
    out += link;
    if (link.size() >= 8) out += '>';
    // The stop character is not consumed; it is copied with the next stretch, and may be the '<'
    // or '(' that blocks a following scheme.
    p = e;
  }
}

TEST(LinkPrePass, FollowsTheSpecOverRandomTexts) {
  // Besides whole schemes the pieces include halves such as "http" and "://", so schemes also form
  // across joins, next to blocking and stop characters.
  const char* pieces[] = {"http://", "https://", "http", "https", "://", ":", "/", "//", "s", "x",
                          "h", "t", "p", " ", "(", ")", "<", ">", ",", "]", "_", "-", ".", "\n",
                          "a.example", "'", "\""};
  // The fixed seed makes every run build the same 20,000 texts, so a failure can be repeated.
  std::mt19937 rng(20240516);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    int len = static_cast<int>(rng() % 12);
    for (int i = 0; i < len; ++i) text += pieces[rng() % std::size(pieces)];
    // ASSERT stops at the first mismatch, and the text printed with it is enough to reproduce the
    // case.
    ASSERT_EQ(mark_links(text), literal_mark_links(text)) << text;
  }
}

TEST(Render, MarkdownAndLinks) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"**bold**", "<p><strong>bold</strong></p>\n"},
      {"~~gone~~", "<p><del>gone</del></p>\n"},
      {"see https://a.example/x, ok",
       "<p>see <a href=\"https://a.example/x\" rel=\"noopener noreferrer\">https://a.example/x</a>, ok</p>\n"},
      {"[t](https://a.example)",
       "<p><a href=\"https://a.example\" rel=\"noopener noreferrer\">t</a></p>\n"},
      {"(https://a.example)", "<p>(https://a.example)</p>\n"},
      {"x https://a.example) y",
       "<p>x <a href=\"https://a.example\" rel=\"noopener noreferrer\">https://a.example</a>) y</p>\n"},
      {"http://", "<p>http://</p>\n"},
      {"https://", "<p><a href=\"https://\" rel=\"noopener noreferrer\">https://</a></p>\n"},
      {"HTTPS://a.example", "<p>HTTPS://a.example</p>\n"},
      {"www.example.org a@b.example", "<p>www.example.org a@b.example</p>\n"},
      {"- [ ] task", "<ul>\n<li>[ ] task</li>\n</ul>\n"},
      {"a \"quote\" -- b", "<p>a \"quote\" -- b</p>\n"},   // no smart punctuation
      {"hi<script>alert(1)</script>there", "<p>hithere</p>\n"},
      {"<script>\nalert(1)\n</script>\n\nafter", "\n<p>after</p>\n"},
      {"<style>p{}</style>x", "x\n"},
      {"<img src=\"ftp://i.example/a.png\" onerror=\"alert(1)\">",
       "<img src=\"ftp://i.example/a.png\">\n"},
      {"<img src=\"javascript:alert(1)\">", "<img>\n"},
      {"<img src=\"/relative.png\">", "<img>\n"},
      // The pre-pass also wraps an address inside raw HTML; the result is no URL at all.
      {"<img src=\"https://i.example/a.png\">", "<img>\n"},
      {"[x](javascript:alert(1))", "<p><a rel=\"noopener noreferrer\">x</a></p>\n"},
      {"[x](relative/page)", "<p><a rel=\"noopener noreferrer\">x</a></p>\n"},
      {"<!-- hidden -->text", "text\n"},
      {"<a href=\"mailto:a@b.example\" rel=\"opener\" target=\"_blank\" id=\"x\">e</a>",
       "<p><a href=\"mailto:a@b.example\" rel=\"noopener noreferrer\">e</a></p>\n"},
      {"<p lang=\"ru\" title=\"t\" class=\"c\" style=\"x\">p</p>", "<p lang=\"ru\" title=\"t\">p</p>\n"},
      {"<form><input value=1><b>kept</b></form>", "<b>kept</b>\n"},
      {"<svg><a href=\"ftp://x\">s</a></svg>", "<p>s</p>\n"},
      {"a & b < c", "<p>a &amp; b &lt; c</p>\n"},
      {"bad \xff byte", "<p>bad \xEF\xBF\xBD byte</p>\n"},  // the output is always UTF-8
      {"<q cite=\"javascript:x\">q</q>", "<p><q>q</q></p>\n"},
  };
  // Disallowed markup goes in two ways: script and style take their content along, while form and
  // svg lose only their tags and keep the text inside. A link whose address has no allowed scheme
  // keeps its text and rel but loses href. rel is set to the same value on every link, so "opener"
  // is replaced. The image rows that keep src use ftp, which the pre-pass does not touch.
  for (const auto& c : cases) EXPECT_EQ(render_message_html(c.in), c.out) << c.in;
}

TEST(Render, Table) {
  std::string html = render_message_html("| a | b |\n|---|--:|\n| 1 | 2 |\n");
  EXPECT_NE(html.find("<table>"), std::string::npos) << html;
  EXPECT_NE(html.find("<th>a</th>"), std::string::npos) << html;
  // "--:" right-aligns its column through the align attribute, while a plain "---" adds none,
  // hence the bare "<th>a</th>" above.
  EXPECT_NE(html.find("<td align=\"right\">2</td>"), std::string::npos) << html;
}

TEST(Render, OrdinaryMarkdownAsBefore) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"**bold** and __bold__",
       "<p><strong>bold</strong> and <strong>bold</strong></p>\n"},
      {"*italic* and _italic_",
       "<p><em>italic</em> and <em>italic</em></p>\n"},
      {"***both***",
       "<p><em><strong>both</strong></em></p>\n"},
      {"**bold *nested* bold**",
       "<p><strong>bold <em>nested</em> bold</strong></p>\n"},
      {"*a **b** c*",
       "<p><em>a <strong>b</strong> c</em></p>\n"},
      {"\\*not emphasis\\*",
       "<p>*not emphasis*</p>\n"},
      {"~~gone~~ and ~one~",
       "<p><del>gone</del> and <del>one</del></p>\n"},
      {"x~~y~~z",
       "<p>x<del>y</del>z</p>\n"},
      {"[the doc](https://example.org/a/b)",
       "<p><a href=\"https://example.org/a/b\" rel=\"noopener noreferrer\">the doc</a></p>\n"},
      {"[t](https://a.example \"Title\")",
       "<p><a href=\"https://a.example\" title=\"Title\" rel=\"noopener noreferrer\">t</a></p>\n"},
      {"[a](<b c>)",
       "<p><a rel=\"noopener noreferrer\">a</a></p>\n"},
      {"[x](http://a.example/ü?q=é&r=1)",
       "<p><a href=\"http://a.example/%C3%BC?q=%C3%A9&amp;r=1\" rel=\"noopener noreferrer\">x</a></p>\n"},
      {"[x](http://a.example/?a=1&amp;b=2)",
       "<p><a href=\"http://a.example/?a=1&amp;b=2\" rel=\"noopener noreferrer\">x</a></p>\n"},
      {"[ref]\n\n[ref]: http://r.example \"T\"",
       "<p><a href=\"http://r.example\" title=\"T\" rel=\"noopener noreferrer\">ref</a></p>\n"},
      {"[![img](http://i.example/i.png)](http://l.example)",
       "<p><a href=\"http://l.example\" rel=\"noopener noreferrer\"><img src=\"http://i.example/i.png\" alt=\"img\"></a></p>\n"},
      {"![alt *em* text](http://i.example/x.png \"t\")",
       "<p><img src=\"http://i.example/x.png\" alt=\"alt em text\" title=\"t\"></p>\n"},
      {"`code` and ``a ` b``",
       "<p><code>code</code> and <code>a ` b</code></p>\n"},
      {"`a<b & c>`",
       "<p><code>a&lt;b &amp; c&gt;</code></p>\n"},
      {"```\nfenced <b>code</b> & stuff\n```",
       "<pre><code>fenced &lt;b&gt;code&lt;/b&gt; &amp; stuff\n</code></pre>\n"},
      {"```js\nvar x = 1 < 2;\n```",
       "<pre><code>var x = 1 &lt; 2;\n</code></pre>\n"},
      {"~~~\ntilde fence\n~~~",
       "<pre><code>tilde fence\n</code></pre>\n"},
      {"    indented code\n    more",
       "<pre><code>indented code\nmore\n</code></pre>\n"},
      {"- one\n- two\n- three",
       "<ul>\n<li>one</li>\n<li>two</li>\n<li>three</li>\n</ul>\n"},
      {"1. one\n2. two",
       "<ol>\n<li>one</li>\n<li>two</li>\n</ol>\n"},
      {"5. five\n6. six",
       "<ol start=\"5\">\n<li>five</li>\n<li>six</li>\n</ol>\n"},
      {"- a\n  - b\n    - c",
       "<ul>\n<li>a<ul>\n<li>b<ul>\n<li>c</li>\n</ul>\n</li>\n</ul>\n</li>\n</ul>\n"},
      {"- a\n\n- b",
       "<ul>\n<li><p>a</p>\n</li>\n<li><p>b</p>\n</li>\n</ul>\n"},
      {"* star\n+ plus",
       "<ul>\n<li>star</li>\n</ul>\n<ul>\n<li>plus</li>\n</ul>\n"},
      {"> quoted reply\n\nmy answer",
       "<blockquote>\n<p>quoted reply</p>\n</blockquote>\n<p>my answer</p>\n"},
      {"> a\n> > nested\n> c",
       "<blockquote>\n<p>a</p>\n<blockquote>\n<p>nested\nc</p>\n</blockquote>\n</blockquote>\n"},
      {"> - x\n> - y",
       "<blockquote>\n<ul>\n<li>x</li>\n<li>y</li>\n</ul>\n</blockquote>\n"},
      {"# H1\n## H2\n### H3\n#### H4\n##### H5\n###### H6",
       "<h1>H1</h1>\n<h2>H2</h2>\n<h3>H3</h3>\n<h4>H4</h4>\n<h5>H5</h5>\n<h6>H6</h6>\n"},
      {"Setext\n===\n\nSetext2\n---",
       "<h1>Setext</h1>\n<h2>Setext2</h2>\n"},
      {"####### not a heading",
       "<p>####### not a heading</p>\n"},
      {"| a | b |\n|---|--:|\n| 1 | 2 |\n",
       "<table>\n<thead>\n<tr>\n<th>a</th>\n<th align=\"right\">b</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>1</td>\n<td align=\"right\">2</td>\n</tr>\n</tbody>\n</table>\n"},
      {"| l | c | r |\n|:--|:-:|--:|\n| 1 | 2 | 3 |\n| 4 |",
       "<table>\n<thead>\n<tr>\n<th align=\"left\">l</th>\n<th align=\"center\">c</th>\n<th align=\"right\">r</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td align=\"left\">1</td>\n<td align=\"center\">2</td>\n<td align=\"right\">3</td>\n</tr>\n<tr>\n<td align=\"left\">4</td>\n<td align=\"center\"></td>\n<td align=\"right\"></td>\n</tr>\n</tbody>\n</table>\n"},
      {"a | b\n--|--\n1 | 2",
       "<p>a | b\n--|--\n1 | 2</p>\n"},
      {"|a|\n|-|\n|`x|y`|",
       "<p>|a|\n|-|\n|<code>x|y</code>|</p>\n"},
      {"---",
       "<hr>\n"},
      {"***",
       "<hr>\n"},
      {"line one  \nline two",
       "<p>line one<br>\nline two</p>\n"},
      {"line one\\\nline two",
       "<p>line one<br>\nline two</p>\n"},
      {"soft\nbreak",
       "<p>soft\nbreak</p>\n"},
      {"see https://example.org/docs/page?id=42, it has the answer",
       "<p>see <a href=\"https://example.org/docs/page?id=42\" rel=\"noopener noreferrer\">https://example.org/docs/page?id=42</a>, it has the answer</p>\n"},
      {"two links http://a.example/x and https://b.example/y",
       "<p>two links <a href=\"http://a.example/x\" rel=\"noopener noreferrer\">http://a.example/x</a> and <a href=\"https://b.example/y\" rel=\"noopener noreferrer\">https://b.example/y</a></p>\n"},
      {"<https://auto.example/a?b=1&c=2>",
       "<p><a href=\"https://auto.example/a?b=1&amp;c=2\" rel=\"noopener noreferrer\">https://auto.example/a?b=1&amp;c=2</a></p>\n"},
      {"<mailto:a@b.example>",
       "<p><a href=\"mailto:a@b.example\" rel=\"noopener noreferrer\">mailto:a@b.example</a></p>\n"},
      {"<a@b.example>",
       "<p><a href=\"mailto:a@b.example\" rel=\"noopener noreferrer\">a@b.example</a></p>\n"},
      {"write to mailto:a@b.example",
       "<p>write to mailto:a@b.example</p>\n"},
      {"&copy; &amp; &lt; &gt; &quot; &#65; &#x41; &nbsp; &ngE; &foo; &#0;",
       "<p>© &amp; &lt; &gt; \" A A   ≧̸ &amp;foo; �</p>\n"},
      {"привет!",
       "<p>привет!</p>\n"},
      {"как дела? вечером созвонимся",
       "<p>как дела? вечером созвонимся</p>\n"},
      {"**важно**: завтра в 10:00",
       "<p><strong>важно</strong>: завтра в 10:00</p>\n"},
      {"_курсив_ и `код`",
       "<p><em>курсив</em> и <code>код</code></p>\n"},
      {"я тут 😀",
       "<p>я тут 😀</p>\n"},
      {"emoji 👍🏽 and ZWJ 👨‍👩‍👧",
       "<p>emoji 👍🏽 and ZWJ 👨‍👩‍👧</p>\n"},
      {"混合 text",
       "<p>混合 text</p>\n"},
      {"a < b > c & d \"e\" 'f'",
       "<p>a &lt; b &gt; c &amp; d \"e\" 'f'</p>\n"},
      {"tab\there",
       "<p>tab\there</p>\n"},
      {"trailing spaces   ",
       "<p>trailing spaces</p>\n"},
  };
  // Delimiter cells of one or two characters ("-", "--") leave a paragraph, while three, colons
  // counted, make a table; a short row is filled up with empty cells. A blank line between items
  // puts each in a p, and a change of bullet starts a new list. The "js" of a fence leaves no
  // trace. An unknown reference such as "&foo;" has its ampersand escaped, and "&#0;" becomes
  // U+FFFD. Double quotes stay as they are in text.
  for (const auto& c : cases) EXPECT_EQ(render_message_html(c.in), c.out) << c.in;
}

// Raw HTML is repaired as well as filtered: the expected outputs have missing end tags written,
// stray ones dropped, and attribute values put in double quotes with inner quotes escaped.
TEST(Render, RawHtmlIsReadTheWayABrowserWould) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // An allowed element keeps its allowed attributes, in their order, values re-quoted.
      {"<abbr title='a \"b\"' lang=ru onclick=x>A</abbr>",
       "<p><abbr title=\"a &quot;b&quot;\" lang=\"ru\">A</abbr></p>\n"},
      // References are read as HTML reads them in attributes ("&amp " yes, "&notit;" no).
      {"<b title=\"&copy; &amp &notit; &#x41;&#128;\">x</b>",
       "<p><b title=\"\xC2\xA9 &amp; &amp;notit; A\xE2\x82\xAC\">x</b></p>\n"},
      {"<b title=x title=y>z</b>", "<p><b title=\"x\">z</b></p>\n"},  // the first one counts
      // Raw tags opened in a Markdown container are closed at its end.
      {"*a <b>b* c</b>", "<p><em>a <b>b</b></em> c</p>\n"},
      {"<b>x\n\ny</b>", "<p><b>x</b></p>\n<p>y</p>\n"},
      {"<div>\n*md*\n</div>", "<div>\n*md*\n</div>\n"},
      // Where a browser would close an element implicitly, the end tag is written: an open p
      // by a block, an li by an li; inside Markdown's own paragraph the block is dropped.
      {"<p>one<p>two", "<p>one</p><p>two\n</p>"},
      {"<ul><li>a<li>b</ul>", "<ul><li>a</li><li>b</li></ul>\n"},
      {"<p><b>x<div>y</div>z</b></p>", "<p><b>x</b></p><div>y</div>z\n"},
      {"text <div>block</div> text", "<p>text block text</p>\n"},
      {"<table><td>a<td>b</table>", "<table><tr><td>a</td><td>b</td></tr></table>\n"},
      {"<a href=ftp://x>a<a href='ftp://y'>b</a>",
       "<p><a href=\"ftp://x\" rel=\"noopener noreferrer\">a</a>"
       "<a href=\"ftp://y\" rel=\"noopener noreferrer\">b</a></p>\n"},
      // "<div/>" is an empty element; stray end tags go.
      {"<div/>x</span></div>", "<div></div>x\n"},
      // Comments, doctypes, CDATA and processing instructions go; unterminated, they are text.
      {"<!DOCTYPE html><?php x ?><![CDATA[y]]><!--z-->t", "t\n"},
      {"<!-- open", "&lt;!-- open\n"},
      {"a <b title=\"x", "<p>a &lt;b title=\"x</p>\n"},
  };
  // In "*a <b>b* c</b>" the end of the emphasis closes b too, so the later </b> matches nothing
  // and is dropped. A div inside "<p><b>" closes both, and b is not opened again, which leaves z
  // plain. Cells placed straight in a table get a tr but no tbody. A second a closes the first,
  // since links cannot nest. "&#128;" gives the euro sign, because HTML reads numeric references
  // 128 to 159 mostly by windows-1252.
  for (const auto& c : cases) EXPECT_EQ(render_message_html(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvanta
