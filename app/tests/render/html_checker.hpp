// html_checker: an allow-list check of rendered chat HTML that shares no code with the renderer.
// The allow-list of chat HTML is written out here again, and the output is read twice:
//
// - strict_violations reads it against the small grammar the renderer promises: text with only
//   &amp; &lt; &gt; &quot; as references, start tags "<name attr="value">", end tags "</name>",
//   nothing else; valid UTF-8 without NUL; elements closed innermost first. It then replays the
//   start tags through the rules of HTML's tree builder (WHATWG HTML, "The rules for parsing
//   tokens in HTML content") and reports every tag a browser would not put where the text puts
//   it: a start tag that closes an open element implicitly (a p by a div, an li by an li, a table
//   by a table, a cell by a row ...), one the browser ignores, or text that pops a column group.
//   Output that passes builds in a browser exactly the tree it spells, so no formatting element
//   is ever reopened by the browser.
// - libxml2_violations parses it with libxml2's HTML parser and walks the tree: every element,
//   attribute and URL must be on the allow-list, every a must carry rel="noopener noreferrer",
//   and no comment or processing instruction may survive.
//
//   auto bad = html_checker::violations(html);   // empty when the HTML is clean
#pragma once

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace html_checker {

inline const std::set<std::string, std::less<>> kElements = {
    "a",      "abbr",   "acronym", "area",   "article", "aside",   "b",       "bdi",   "bdo",
    "blockquote", "br", "caption", "center", "cite",    "code",    "col",     "colgroup",
    "data",   "dd",     "del",     "details", "dfn",    "div",     "dl",      "dt",    "em",
    "figcaption", "figure", "footer", "h1",  "h2",      "h3",      "h4",      "h5",    "h6",
    "header", "hgroup", "hr",      "i",      "img",     "ins",     "kbd",     "li",    "map",
    "mark",   "nav",    "ol",      "p",      "pre",     "q",       "rp",      "rt",    "rtc",
    "ruby",   "s",      "samp",    "small",  "span",    "strike",  "strong",  "sub",   "summary",
    "sup",    "table",  "tbody",   "td",     "th",      "thead",   "time",    "tr",    "tt",
    "u",      "ul",     "var",     "wbr"};

inline const std::map<std::string, std::set<std::string, std::less<>>, std::less<>> kAttributes = {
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

inline const std::set<std::string, std::less<>> kSchemes = {
    "bitcoin", "ftp",  "ftps", "geo",  "http", "https",       "im",  "irc", "ircs",
    "magnet",  "mailto", "mms", "mx",  "news", "nntp", "openpgp4fpr", "sip", "sms",
    "smsto",   "ssh",  "tel",  "url",  "webcal", "wtai", "xmpp"};

inline const std::set<std::string, std::less<>> kVoid = {"area", "br", "col", "hr", "img", "wbr"};

inline bool attribute_allowed(std::string_view element, std::string_view attribute) {
  if (attribute == "lang" || attribute == "title") return true;
  auto per = kAttributes.find(element);
  return per != kAttributes.end() && per->second.count(attribute) > 0;
}

// scheme_of reads a URL's scheme as a browser would: C0 controls and blanks trimmed at both
// ends, tabs and line breaks removed anywhere; "" when the URL has no scheme.
inline std::string scheme_of(std::string url) {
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

// check_attribute notes what is wrong with one attribute of one element.
inline void check_attribute(const std::string& element, const std::string& name,
                            const std::string& value, std::vector<std::string>& bad) {
  if (!attribute_allowed(element, name)) bad.push_back("attribute " + element + "." + name);
  if ((name == "href" || name == "src" || name == "cite") && !kSchemes.count(scheme_of(value)))
    bad.push_back("url " + element + "." + name + "=" + value);
  if (name == "rel" && value != "noopener noreferrer") bad.push_back("rel " + value);
}

// ---------------------------------------------------------------------------------------------
// The strict reading

// utf8_ok: well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF) and no NUL.
inline bool utf8_ok(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// text_ok: text (or an attribute value) whose only references are the four escapes.
inline bool text_ok(std::string_view s, bool attribute) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<' || c == '>' || (attribute && c == '"')) return false;
    if (c != '&') continue;
    std::string_view rest = s.substr(i);
    if (!(rest.starts_with("&amp;") || rest.starts_with("&lt;") || rest.starts_with("&gt;") ||
          rest.starts_with("&quot;"))) {
      return false;
    }
  }
  return true;
}

inline std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::string_view rest = s.substr(i);
    if (rest.starts_with("&amp;")) out += '&', i += 4;
    else if (rest.starts_with("&lt;")) out += '<', i += 3;
    else if (rest.starts_with("&gt;")) out += '>', i += 3;
    else if (rest.starts_with("&quot;")) out += '"', i += 5;
    else out += s[i];
  }
  return out;
}

inline bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

inline bool is_heading(std::string_view n) { return one_of(n, {"h1", "h2", "h3", "h4", "h5", "h6"}); }

// HTML's "special" elements, as far as the allow-list has them.
inline bool is_special(std::string_view n) {
  return one_of(n, {"area", "article", "aside", "blockquote", "br", "caption", "center", "col",
                    "colgroup", "dd", "details", "div", "dl", "dt", "figcaption", "figure",
                    "footer", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hgroup", "hr", "img",
                    "li", "nav", "ol", "p", "pre", "summary", "table", "tbody", "td", "th",
                    "thead", "tr", "ul", "wbr"});
}

// TreeBuilderCheck replays start tags through the tree builder's rules for the elements of the
// allow-list (the stack holds only elements the output opened and has not closed).
class TreeBuilderCheck {
 public:
  void start(const std::string& tag, std::vector<std::string>& bad) {
    std::string why = problem(tag);
    if (!why.empty()) bad.push_back("tree: <" + tag + "> " + why);
    if (!kVoid.count(tag)) stack_.push_back(tag);
  }
  void end() { stack_.pop_back(); }
  void text(std::string_view t, std::vector<std::string>& bad) {
    bool blank = std::all_of(t.begin(), t.end(), [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
    });
    if (!blank && mode() == Mode::column_group) bad.push_back("tree: text pops a colgroup");
  }

 private:
  enum class Mode { body, table, table_body, row, cell, caption, column_group };

  std::string current() const { return stack_.empty() ? "" : stack_.back(); }

  // "Reset the insertion mode appropriately", for the elements the output can hold.
  Mode mode() const {
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      const std::string& n = *it;
      if (n == "td" || n == "th") return Mode::cell;
      if (n == "tr") return Mode::row;
      if (n == "tbody" || n == "thead") return Mode::table_body;
      if (n == "caption") return Mode::caption;
      if (n == "colgroup") return Mode::column_group;
      if (n == "table") return Mode::table;
    }
    return Mode::body;
  }

  // in_scope: "has an element in scope" (button scope too when `button`); the allow-list's
  // scope boundaries are caption, table, td and th.
  bool in_scope(std::string_view target) const {
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      if (*it == target) return true;
      if (one_of(*it, {"caption", "table", "td", "th"})) return false;
    }
    return false;
  }

  // The list-item walk of the li, dd and dt start tags.
  bool list_walk_finds(std::initializer_list<std::string_view> targets) const {
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      if (one_of(*it, targets)) return true;
      if (is_special(*it) && !one_of(*it, {"address", "div", "p"})) return false;
    }
    return false;
  }

  // An a in the list of active formatting elements after the last marker: with every element
  // closed by its own end tag, that is an a on the stack above the last td, th or caption.
  bool open_a() const {
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      if (*it == "a") return true;
      if (one_of(*it, {"td", "th", "caption"})) return false;
    }
    return false;
  }

  std::string problem(const std::string& tag) const {
    static const std::initializer_list<std::string_view> kTableParts = {
        "caption", "col", "colgroup", "tbody", "td", "tfoot", "th", "thead", "tr"};
    const std::string cur = current();
    const Mode m = mode();
    if (m == Mode::column_group) {
      return tag == "col" && cur == "colgroup" ? "" : "pops the colgroup";
    }
    if (m == Mode::table || m == Mode::table_body || m == Mode::row) {
      if (tag == "table") return "closes the open table";
      if (one_of(tag, {"caption", "colgroup", "tbody", "thead", "col"}))
        return m == Mode::table && cur == "table" ? "" : "clears the stack back to the table";
      if (tag == "tr") {
        bool ok = (m == Mode::table && cur == "table") ||
                  (m == Mode::table_body && one_of(cur, {"tbody", "thead"}));
        return ok ? "" : "clears the stack back to a table body";
      }
      if (tag == "td" || tag == "th") {
        bool ok = (m == Mode::row && cur == "tr") ||
                  (m == Mode::table_body && one_of(cur, {"tbody", "thead"})) ||
                  (m == Mode::table && cur == "table");
        return ok ? "" : "clears the stack back to a row";
      }
      // Anything else is foster-parented and read by the "in body" rules below.
    } else if (one_of(tag, kTableParts)) {
      return m == Mode::body ? "is ignored outside a table" : "closes the open cell or caption";
    }
    static const std::initializer_list<std::string_view> kClosesP = {
        "address", "article", "aside", "blockquote", "center", "details", "dialog", "dir",
        "div", "dl", "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main",
        "menu", "nav", "ol", "p", "search", "section", "summary", "ul", "h1", "h2", "h3", "h4",
        "h5", "h6", "pre", "listing", "form", "table", "hr", "li", "dd", "dt"};
    if (tag == "li" && list_walk_finds({"li"})) return "closes an open li";
    if ((tag == "dd" || tag == "dt") && list_walk_finds({"dd", "dt"})) return "closes an open dd/dt";
    if (one_of(tag, kClosesP) && in_scope("p")) return "closes an open p";
    if (is_heading(tag) && is_heading(cur)) return "closes the open heading";
    if (tag == "a" && open_a()) return "closes the open a";
    if (one_of(tag, {"rb", "rtc", "rp", "rt"}) && in_scope("ruby")) {
      // "Generate implied end tags" (all but rtc for rp and rt) would close the current node.
      const bool keeps_rtc = tag == "rp" || tag == "rt";
      if (one_of(cur, {"dd", "dt", "li", "p", "rb", "rp", "rt"}) || (!keeps_rtc && cur == "rtc"))
        return "closes an open " + cur;
    }
    return "";
  }

  std::vector<std::string> stack_;
};

inline std::vector<std::string> strict_violations(std::string_view html) {
  std::vector<std::string> bad;
  if (!utf8_ok(html)) bad.push_back("not UTF-8, or a NUL");
  std::vector<std::string> open;
  TreeBuilderCheck tree;
  std::size_t i = 0;
  auto is_name_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  while (i < html.size() && bad.size() < 20) {
    std::size_t lt = html.find('<', i);
    std::string_view text = html.substr(i, (lt == std::string_view::npos ? html.size() : lt) - i);
    if (!text_ok(text, false)) bad.push_back("text " + std::string(text.substr(0, 80)));
    tree.text(text, bad);
    if (lt == std::string_view::npos) break;
    i = lt + 1;
    const bool end_tag = i < html.size() && html[i] == '/';
    if (end_tag) ++i;
    std::size_t b = i;
    while (i < html.size() && is_name_char(html[i])) ++i;
    const std::string name(html.substr(b, i - b));
    if (!kElements.count(name)) {
      bad.push_back("element '" + name + "'");
      break;
    }
    if (end_tag) {
      if (i >= html.size() || html[i] != '>') {
        bad.push_back("end tag " + name);
        break;
      }
      ++i;
      if (open.empty() || open.back() != name) {
        bad.push_back("end tag </" + name + "> does not close the innermost element");
        break;
      }
      open.pop_back();
      tree.end();
      continue;
    }
    std::set<std::string> seen;
    bool rel = false;
    while (i < html.size() && html[i] == ' ') {
      ++i;
      std::size_t a = i;
      while (i < html.size() && html[i] >= 'a' && html[i] <= 'z') ++i;
      const std::string attr(html.substr(a, i - a));
      if (html.substr(i, 2) != "=\"") {
        bad.push_back("attribute syntax after " + name + "." + attr);
        return bad;
      }
      i += 2;
      std::size_t q = html.find('"', i);
      if (q == std::string_view::npos) {
        bad.push_back("unterminated attribute " + name + "." + attr);
        return bad;
      }
      std::string_view raw = html.substr(i, q - i);
      i = q + 1;
      if (!text_ok(raw, true)) bad.push_back("attribute value " + std::string(raw));
      if (!seen.insert(attr).second) bad.push_back("duplicate attribute " + name + "." + attr);
      if (attr == "rel") rel = true;
      check_attribute(name, attr, unescape(raw), bad);
    }
    if (i >= html.size() || html[i] != '>') {
      bad.push_back("start tag syntax " + name);
      break;
    }
    ++i;
    if (name == "a" && !rel) bad.push_back("a without rel");
    tree.start(name, bad);
    if (!kVoid.count(name)) open.push_back(name);
  }
  if (!open.empty() && bad.empty()) bad.push_back("unclosed " + open.back());
  return bad;
}

// ---------------------------------------------------------------------------------------------
// The libxml2 reading

inline std::vector<std::string> libxml2_violations(const std::string& html) {
  std::vector<std::string> bad;
  if (html.empty()) return bad;
  htmlDocPtr doc = htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
                                  HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET |
                                      HTML_PARSE_NOIMPLIED | XML_PARSE_HUGE);
  if (!doc) return {"libxml2 could not read it"};
  // No recursion: deep nesting is one of the cases.
  std::vector<xmlNode*> todo;
  for (xmlNode* n = doc->children; n; n = n->next) todo.push_back(n);
  while (!todo.empty()) {
    xmlNode* n = todo.back();
    todo.pop_back();
    switch (n->type) {
      case XML_COMMENT_NODE: bad.push_back("comment"); break;
      case XML_PI_NODE: bad.push_back("processing instruction"); break;
      case XML_CDATA_SECTION_NODE: bad.push_back("raw text (script or style)"); break;
      case XML_ELEMENT_NODE: {
        const std::string name = reinterpret_cast<const char*>(n->name);
        // libxml2 wraps loose text in a p of its own, which is allowed anyway.
        if (!kElements.count(name)) bad.push_back("element " + name);
        bool rel = false;
        for (xmlAttr* a = n->properties; a; a = a->next) {
          xmlChar* v = xmlNodeGetContent(reinterpret_cast<xmlNode*>(a));
          const std::string attr = reinterpret_cast<const char*>(a->name);
          const std::string value = v ? reinterpret_cast<const char*>(v) : "";
          xmlFree(v);
          if (attr == "rel") rel = true;
          check_attribute(name, attr, value, bad);
        }
        if (name == "a" && !rel) bad.push_back("a without rel");
        for (xmlNode* c = n->children; c; c = c->next) todo.push_back(c);
        break;
      }
      default:
        break;
    }
  }
  xmlFreeDoc(doc);
  return bad;
}

// violations: everything either reading finds.
inline std::vector<std::string> violations(const std::string& html) {
  std::vector<std::string> bad = strict_violations(html);
  for (auto& b : libxml2_violations(html)) bad.push_back("libxml2: " + b);
  return bad;
}

}  // namespace html_checker
