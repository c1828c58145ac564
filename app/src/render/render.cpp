#include "render/render.hpp"

#include "base/text.hpp"

#include <gumbo.h>
#include <md4c-html.h>
#include <md4c.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <vector>

namespace orvanta {

// ---------------------------------------------------------------------------------------------
// Chat-text rendering

namespace {

// previous_code_point decodes the character that ends just before `end`.
char32_t previous_code_point(std::string_view text, std::size_t end) {
  std::size_t start = end;
  for (int i = 0; i < 4 && start > 0; ++i) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  std::size_t pos = start;
  char32_t cp = next_code_point(text, pos);
  return pos == end ? cp : 0xFFFD;
}

bool blocks_link_start(char32_t c) {
  switch (c) {
    case '(': case '<': case '_': case '-': case '.': case '/':
      return true;
    default:
      return is_alphanumeric(c);
  }
}

bool ends_link(char c) {
  switch (c) {
    case '\t': case '\n': case '\r': case ' ': case '"': case '\'':
    case ')': case ',': case '<': case '>': case ']':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string mark_links(std::string_view text) {
  std::string out;
  std::size_t p = 0;
  // The next occurrence of each scheme is searched again only once the scan has passed it, so
  // that the text is read once however many occurrences it holds.
  std::size_t http = text.find("http://");
  std::size_t https = text.find("https://");
  while (true) {
    if (http != std::string_view::npos && http < p) http = text.find("http://", p);
    if (https != std::string_view::npos && https < p) https = text.find("https://", p);
    std::size_t s = std::min(http, https);
    if (s == std::string_view::npos) {
      if (p == 0) return std::string(text);
      out.append(text.substr(p));
      return out;
    }
    if (out.empty()) out.reserve(text.size() + 16);
    std::size_t scheme_len = s == http ? 7 : 8;
    char32_t before = s == 0 ? U' ' : previous_code_point(text, s);
    if (blocks_link_start(before)) {
      out.append(text.substr(p, s + scheme_len - p));
      p = s + scheme_len;
      continue;
    }
    out.append(text.substr(p, s - p));
    std::size_t e = s;
    while (e < text.size() && !ends_link(text[e])) ++e;
    std::string_view link = text.substr(s, e - s);
    if (link.size() >= 8) {
      out.push_back('<');
      out.append(link);
      out.push_back('>');
    } else {
      out.append(link);
    }
    p = e;
  }
}

namespace {

void append_output(const MD_CHAR* data, MD_SIZE size, void* userdata) {
  static_cast<std::string*>(userdata)->append(data, size);
}

}  // namespace

std::string markdown_to_html(std::string_view markdown) {
  std::string out;
  out.reserve(markdown.size() + markdown.size() / 4 + 16);
  md_html(markdown.data(), static_cast<MD_SIZE>(markdown.size()), append_output, &out,
          MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH, 0);
  return out;
}

namespace {

// Allow-list of the sanitiser, indexed by gumbo's tag numbers.
struct TagRules {
  bool allowed = false;
  // Attributes this element may carry besides the global ones.
  std::vector<std::string_view> attributes;
};

constexpr std::string_view kAllowedTags[] = {
    "a",      "abbr",   "acronym",    "area",   "article", "aside",  "b",       "bdi",
    "bdo",    "blockquote", "br",     "caption", "center", "cite",   "code",    "col",
    "colgroup", "data", "dd",         "del",    "details", "dfn",    "div",     "dl",
    "dt",     "em",     "figcaption", "figure", "footer",  "h1",     "h2",      "h3",
    "h4",     "h5",     "h6",         "header", "hgroup",  "hr",     "i",       "img",
    "ins",    "kbd",    "li",         "map",    "mark",    "nav",    "ol",      "p",
    "pre",    "q",      "rp",         "rt",     "rtc",     "ruby",   "s",       "samp",
    "small",  "span",   "strike",     "strong", "sub",     "summary", "sup",    "table",
    "tbody",  "td",     "th",         "thead",  "time",    "tr",     "tt",      "u",
    "ul",     "var",    "wbr"};

struct TagAttributes {
  std::string_view tag;
  std::vector<std::string_view> attributes;
};

const std::vector<TagAttributes>& tag_attributes() {
  static const std::vector<TagAttributes> table = {
      {"a", {"href", "hreflang"}},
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
      {"tfoot", {"align", "char", "charoff"}},
      {"thead", {"align", "char", "charoff"}},
      {"tr", {"align", "char", "charoff"}},
      {"td", {"align", "char", "charoff", "colspan", "headers", "rowspan"}},
      {"th", {"align", "char", "charoff", "colspan", "headers", "rowspan", "scope"}},
  };
  return table;
}

const std::vector<TagRules>& tag_rules() {
  static const std::vector<TagRules> rules = [] {
    std::vector<TagRules> r(static_cast<std::size_t>(GUMBO_TAG_LAST) + 1);
    for (int t = 0; t < GUMBO_TAG_LAST; ++t) {
      std::string_view name = gumbo_normalized_tagname(static_cast<GumboTag>(t));
      if (name.empty()) continue;
      auto& rule = r[static_cast<std::size_t>(t)];
      rule.allowed = std::ranges::find(kAllowedTags, name) != std::end(kAllowedTags);
      for (const auto& ta : tag_attributes())
        if (ta.tag == name) rule.attributes = ta.attributes;
    }
    return r;
  }();
  return rules;
}

constexpr std::string_view kAllowedSchemes[] = {
    "bitcoin", "ftp",  "ftps",   "geo",         "http", "https", "im",    "irc",  "ircs",
    "magnet",  "mailto", "mms",  "mx",          "news", "nntp",  "openpgp4fpr", "sip", "sms",
    "smsto",   "ssh",  "tel",    "url",         "webcal", "wtai", "xmpp"};

bool is_url_attribute(std::string_view name) {
  return name == "href" || name == "src" || name == "cite";
}

// url_allowed reads the scheme of a URL the way a browser's URL parser does (leading and
// trailing C0 controls and blanks are stripped, tabs and line breaks anywhere are ignored) and
// accepts only an absolute URL with an allowed scheme. A relative URL would resolve against the
// application's own pages, so it is refused too.
bool url_allowed(std::string_view url) {
  std::size_t b = 0;
  std::size_t e = url.size();
  while (b < e && static_cast<unsigned char>(url[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(url[e - 1]) <= 0x20) --e;
  std::string scheme;
  for (std::size_t i = b; i < e; ++i) {
    char c = url[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') {
      if (scheme.empty()) return false;
      return std::ranges::find(kAllowedSchemes, scheme) != std::end(kAllowedSchemes);
    }
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!(alpha || (other && !scheme.empty()))) return false;
    if (scheme.size() > 32) return false;
    scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return false;
}

// escape_into appends s with &, < and > escaped, and " too inside attribute values.
void escape_into(std::string& out, std::string_view s, bool attribute) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char* rep = nullptr;
    switch (s[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"':
        if (!attribute) continue;
        rep = "&quot;";
        break;
      default: continue;
    }
    out.append(s.substr(run, i - run));
    out.append(rep);
    run = i + 1;
  }
  out.append(s.substr(run));
}

void escape_text(std::string& out, std::string_view s) { escape_into(out, s, false); }
void escape_attribute(std::string& out, std::string_view s) { escape_into(out, s, true); }

bool is_void(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_AREA: case GUMBO_TAG_BR: case GUMBO_TAG_COL: case GUMBO_TAG_HR:
    case GUMBO_TAG_IMG: case GUMBO_TAG_WBR:
      return true;
    default:
      return false;
  }
}

void write_start_tag(std::string& out, const GumboElement& el, std::string_view name,
                     const TagRules& rule) {
  out.push_back('<');
  out.append(name);
  const GumboVector& attrs = el.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (a->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
    std::string_view an = a->name;
    bool ok = an == "lang" || an == "title" ||
              std::find(rule.attributes.begin(), rule.attributes.end(), an) !=
                  rule.attributes.end();
    if (!ok) continue;
    if (is_url_attribute(an) && !url_allowed(a->value)) continue;
    out.push_back(' ');
    out.append(an);
    out.append("=\"");
    escape_attribute(out, a->value);
    out.push_back('"');
  }
  if (el.tag == GUMBO_TAG_A) out.append(" rel=\"noopener noreferrer\"");
  out.push_back('>');
}

// Walks the tree without recursion, so that deeply nested input cannot exhaust the stack.
void serialize_children(std::string& out, const GumboNode* root) {
  const auto& rules = tag_rules();
  struct Frame {
    const GumboNode* node;
    unsigned next_child;
    const char* close;  // end tag written after the children, or null when unwrapped
  };
  std::vector<Frame> stack;
  stack.push_back({root, 0, nullptr});
  while (!stack.empty()) {
    Frame& f = stack.back();
    const GumboVector& children = f.node->type == GUMBO_NODE_TEMPLATE ||
                                          f.node->type == GUMBO_NODE_ELEMENT
                                      ? f.node->v.element.children
                                      : f.node->v.document.children;
    if (f.next_child >= children.length) {
      if (f.close) {
        out.append("</");
        out.append(f.close);
        out.push_back('>');
      }
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children.data[f.next_child++]);
    switch (child->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        escape_text(out, child->v.text.text);
        break;
      case GUMBO_NODE_COMMENT:
      case GUMBO_NODE_DOCUMENT:
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& el = child->v.element;
        if (el.tag == GUMBO_TAG_SCRIPT || el.tag == GUMBO_TAG_STYLE) break;
        const TagRules& rule = rules[static_cast<std::size_t>(el.tag)];
        // Elements of the SVG and MathML namespaces are never kept, whatever their name.
        bool keep = rule.allowed && el.tag_namespace == GUMBO_NAMESPACE_HTML;
        const char* name = keep ? gumbo_normalized_tagname(el.tag) : nullptr;
        if (keep) {
          write_start_tag(out, el, name, rule);
          if (is_void(el.tag)) break;
        }
        stack.push_back({child, 0, name});
        break;
      }
    }
  }
}

// ParseArena holds every allocation of one parse and releases them all at once. gumbo's own
// tree destruction recurses once per nesting level, so a message of deeply nested tags would
// overflow the stack; with the arena the tree is never walked to be freed.
class ParseArena {
 public:
  static void* allocate(void* self, std::size_t n) { return static_cast<ParseArena*>(self)->take(n); }
  static void release(void*, void*) {}

 private:
  static constexpr std::size_t kBlock = 64 * 1024;

  void* take(std::size_t n) {
    n = (n + 15) & ~std::size_t{15};
    if (n > kBlock / 4) return blocks_.emplace_back(new std::byte[n]).get();
    if (n > left_) {
      next_ = blocks_.emplace_back(new std::byte[kBlock]).get();
      left_ = kBlock;
    }
    void* p = next_;
    next_ += n;
    left_ -= n;
    return p;
  }

  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* next_ = nullptr;
  std::size_t left_ = 0;
};

// The HTML parser's work grows with the square of the open-element depth, so a crafted
// message of a few ten thousand nested quotes would stall rendering for seconds.
constexpr std::size_t kMaxNesting = 512;

bool is_void_tag(std::string_view name) {
  static constexpr std::string_view kVoid[] = {"area", "base", "br", "col", "embed", "hr", "img",
                                               "input", "link", "meta", "param", "source", "track", "wbr"};
  for (auto v : kVoid) {
    if (name.size() == v.size() && std::equal(name.begin(), name.end(), v.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
        })) {
      return true;
    }
  }
  return false;
}

// nesting_bound over-estimates how deep the parsed tree can get: every start tag that is not
// void or self-closing opens a level, every end tag closes one.
std::size_t nesting_bound(std::string_view html) {
  std::size_t depth = 0, deepest = 0;
  std::size_t next_gt = 0;  // kept across tags so the scan stays linear
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  for (std::size_t i = 0; i + 1 < html.size(); ++i) {
    if (html[i] != '<') continue;
    if (html[i + 1] == '/') {
      if (depth > 0) --depth;
      continue;
    }
    if (!is_alpha(html[i + 1])) continue;
    std::size_t end = i + 1;
    while (end < html.size() && (is_alpha(html[end]) || (html[end] >= '0' && html[end] <= '9'))) ++end;
    if (is_void_tag(html.substr(i + 1, end - i - 1))) continue;
    if (next_gt != std::string_view::npos && next_gt < end) next_gt = html.find('>', end);
    if (next_gt != std::string_view::npos && html[next_gt - 1] == '/') continue;
    deepest = std::max(deepest, ++depth);
  }
  return deepest;
}

}  // namespace

std::string sanitize_html(std::string_view html) {
  if (html.empty()) return {};
  if (nesting_bound(html) > kMaxNesting) {
    // Shown as plain text rather than parsed: nothing is lost and nothing runs.
    std::string out;
    escape_text(out, html);
    return out;
  }
  ParseArena arena;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &ParseArena::allocate;
  options.deallocator = &ParseArena::release;
  options.userdata = &arena;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  options.max_errors = 0;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  std::string out;
  out.reserve(html.size() + html.size() / 8 + 16);
  if (output) serialize_children(out, output->root);
  // Nothing to destroy: the arena frees the whole tree.
  return out;
}

std::string render_message_html(std::string_view text) {
  if (text.empty()) return {};
  return sanitize_html(markdown_to_html(mark_links(text)));
}

}  // namespace orvanta
