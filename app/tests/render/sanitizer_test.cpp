// Renders public XSS payloads and checks, by parsing the output again, that nothing outside the
// allow-list survives. The allow-list is written out here on its own, not taken from the code.
#include "render/render.hpp"

#include <gtest/gtest.h>
#include <gumbo.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvanta {
namespace {

const std::set<std::string> kElements = {
    "a",      "abbr",   "acronym", "area",   "article", "aside",   "b",       "bdi",   "bdo",
    "blockquote", "br", "caption", "center", "cite",    "code",    "col",     "colgroup",
    "data",   "dd",     "del",     "details", "dfn",    "div",     "dl",      "dt",    "em",
    "figcaption", "figure", "footer", "h1",  "h2",      "h3",      "h4",      "h5",    "h6",
    "header", "hgroup", "hr",      "i",      "img",     "ins",     "kbd",     "li",    "map",
    "mark",   "nav",    "ol",      "p",      "pre",     "q",       "rp",      "rt",    "rtc",
    "ruby",   "s",      "samp",    "small",  "span",    "strike",  "strong",  "sub",   "summary",
    "sup",    "table",  "tbody",   "td",     "th",      "thead",   "time",    "tr",    "tt",
    "u",      "ul",     "var",     "wbr"};

const std::map<std::string, std::set<std::string>> kAttributes = {
    {"a", {"href", "hreflang", "rel"}},
    {"bdo", {"dir"}},
    {"blockquote", {"cite"}},
    {"q", {"cite"}},
    {"col", {"align", "char", "charoff", "span"}},
    {"colgroup", {"align", "char", "charoff", "span"}},
    {"del", {"cite", "datetime"}},
    {"ins", {"cite", "datetime"}},
    {"hr", {"align", "size", "width"}},
    {"img", {"align", "alt", "height", "src", "width"}},
    {"ol", {"start"}},
    {"table", {"align", "char", "charoff", "summary"}},
    {"tbody", {"align", "char", "charoff"}},
    {"thead", {"align", "char", "charoff"}},
    {"tr", {"align", "char", "charoff"}},
    {"td", {"align", "char", "charoff", "colspan", "headers", "rowspan"}},
    {"th", {"align", "char", "charoff", "colspan", "headers", "rowspan", "scope"}},
};

const std::set<std::string> kSchemes = {
    "bitcoin", "ftp",  "ftps", "geo",  "http", "https",       "im",  "irc", "ircs",
    "magnet",  "mailto", "mms", "mx",  "news", "nntp", "openpgp4fpr", "sip", "sms",
    "smsto",   "ssh",  "tel",  "url",  "webcal", "wtai", "xmpp"};

// scheme_of reads a URL's scheme as a browser would: C0 controls and blanks trimmed at both
// ends, tabs and line breaks removed anywhere; "" when the URL has no scheme.
std::string scheme_of(std::string url) {
  url.erase(std::remove_if(url.begin(), url.end(),
                           [](char c) { return c == '\t' || c == '\n' || c == '\r'; }),
            url.end());
  auto b = std::find_if(url.begin(), url.end(), [](char c) { return (unsigned char)c > 0x20; });
  url.erase(url.begin(), b);
  std::string s;
  for (char c : url) {
    if (c == ':') return s;
    if (!(std::isalnum((unsigned char)c) || c == '+' || c == '-' || c == '.')) return "";
    s.push_back(static_cast<char>(std::tolower((unsigned char)c)));
  }
  return "";
}

// check_node notes what one node holds that the allow-list does not permit, and queues its
// children (no recursion: deep nesting is one of the cases).
void check_node(const GumboNode* node, std::vector<std::string>& bad,
                std::vector<const GumboNode*>& todo) {
  if (node->type == GUMBO_NODE_COMMENT) bad.push_back("comment");
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
  const GumboElement& el = node->v.element;
  std::string name = gumbo_normalized_tagname(el.tag);
  if (el.tag == GUMBO_TAG_UNKNOWN || el.tag_namespace != GUMBO_NAMESPACE_HTML ||
      !kElements.count(name)) {
    bad.push_back("element " + (name.empty() ? std::string("unknown") : name));
  }
  bool has_rel = false;
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
    std::string an = a->name;
    auto per = kAttributes.find(name);
    bool ok = an == "lang" || an == "title" || (per != kAttributes.end() && per->second.count(an));
    if (!ok) bad.push_back("attribute " + name + "." + an);
    if (an == "href" || an == "src" || an == "cite") {
      std::string scheme = scheme_of(a->value);
      if (!kSchemes.count(scheme)) bad.push_back("url " + std::string(a->value));
    }
    if (an == "rel") {
      has_rel = true;
      if (std::string(a->value) != "noopener noreferrer") bad.push_back("rel " + std::string(a->value));
    }
  }
  if (el.tag == GUMBO_TAG_A && !has_rel) bad.push_back("a without rel");
  for (unsigned i = 0; i < el.children.length; ++i)
    todo.push_back(static_cast<const GumboNode*>(el.children.data[i]));
}

std::vector<std::string> violations(const std::string& html) {
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
  std::vector<std::string> bad;
  std::vector<const GumboNode*> todo;
  const GumboElement& root = out->root->v.element;
  for (unsigned i = 0; i < root.children.length; ++i)
    todo.push_back(static_cast<const GumboNode*>(root.children.data[i]));
  while (!todo.empty()) {
    const GumboNode* n = todo.back();
    todo.pop_back();
    check_node(n, bad, todo);
  }
  gumbo_destroy_output(&options, out);
  return bad;
}

nlohmann::json payloads() {
  std::ifstream in(std::string(ORVANTA_VECTORS_DIR) + "/xss-payloads.json");
  return nlohmann::json::parse(in);
}

TEST(Sanitizer, PublicXssPayloads) {
  auto all = payloads();
  ASSERT_EQ(all.size(), 728u);
  for (const auto& p : all) {
    std::string payload = p.at("payload").get<std::string>();
    std::string id = p.at("id").get<std::string>();
    // Through the whole rendering, and straight into the sanitiser (where the link pre-pass
    // cannot have changed the markup).
    for (const std::string& html : {render_message_html(payload), sanitize_html(payload)}) {
      auto bad = violations(html);
      EXPECT_TRUE(bad.empty()) << id << ": " << bad.front() << "\n  in:  " << payload
                               << "\n  out: " << html;
    }
  }
}

TEST(Sanitizer, CheckerSeesViolations) {
  // The checker itself must catch what it is there to catch.
  EXPECT_FALSE(violations("<script>x</script>").empty());
  EXPECT_FALSE(violations("<img src=x onerror=alert(1)>").empty());
  EXPECT_FALSE(violations("<a href=\" java\tscript:alert(1)\" rel=\"noopener noreferrer\">x</a>").empty());
  EXPECT_FALSE(violations("<a href=\"https://x\">x</a>").empty());
  EXPECT_FALSE(violations("<svg><a href=\"https://x\" rel=\"noopener noreferrer\"></a></svg>").empty());
  EXPECT_FALSE(violations("<!-- c -->").empty());
  EXPECT_TRUE(violations("<p><a href=\"https://x\" rel=\"noopener noreferrer\">x</a></p>").empty());
}

TEST(Sanitizer, UrlForms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<a href=\"JaVaScRiPt:alert(1)\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
      {"<a href=\" \x01javascript:alert(1)\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
      {"<a href=\"java&#9;script:alert(1)\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
      {"<a href=\"java&#10;script:alert(1)\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
      {"<a href=\"&#106;avascript:alert(1)\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
      {"<a href=\"data:text/html,<b>\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
      {"<a href=\"//evil.example/\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
      {"<a href=\"#frag\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
      {"<a href=\"HTTPS://ok.example/?a=1&amp;b=&quot;2&quot;\">x</a>",
       "<a href=\"HTTPS://ok.example/?a=1&amp;b=&quot;2&quot;\" rel=\"noopener noreferrer\">x</a>"},
      {"<a href=\"tel:+100\">x</a>", "<a href=\"tel:+100\" rel=\"noopener noreferrer\">x</a>"},
      {"<img src=\"ftp://x/y\" alt=\"a&lt;b\">", "<img src=\"ftp://x/y\" alt=\"a&lt;b\">"},
      {"<table><tfoot><tr><td>f</td></tr></tfoot></table>", "<table><tr><td>f</td></tr></table>"},
      {"<div><template><b>t</b></template></div>", "<div><b>t</b></div>"},
      {"<math><mi>x</mi><style>y</style></math>", "x"},
      // The parser reads noscript content as markup; the attribute text stays escaped.
      {"<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
       "<p title=\"&lt;/noscript&gt;&lt;img src=x onerror=alert(1)&gt;\"></p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_html(c.in), c.out) << c.in;
}

TEST(Sanitizer, DeepNestingIsShownAsText) {
  // A peer's message must not crash the process through nesting depth, nor stall the parser
  // (nested quotes cost the parser the square of their depth).
  std::string html;
  for (int i = 0; i < 200000; ++i) html += "<span>";
  html += "x<script>alert(1)</script>";
  const std::string out = sanitize_html(html);
  EXPECT_EQ(out.find('<'), std::string::npos);
  EXPECT_NE(out.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);

  const std::string quotes = render_message_html(std::string(40000, '>') + " hi");
  EXPECT_EQ(quotes.find("<blockquote"), std::string::npos);
  EXPECT_NE(quotes.find("hi"), std::string::npos);

  // Ordinary depth, void elements and self-closing tags stay markup.
  std::string normal;
  for (int i = 0; i < 100; ++i) normal += "<blockquote>";
  for (int i = 0; i < 2000; ++i) normal += "line<br>";
  for (int i = 0; i < 2000; ++i) normal += "<br />";
  for (int i = 0; i < 100; ++i) normal += "</blockquote>";
  EXPECT_NE(sanitize_html(normal).find("<blockquote>"), std::string::npos);
}

}  // namespace
}  // namespace orvanta
