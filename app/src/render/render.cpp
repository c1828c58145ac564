#include "render/render.hpp"

#include "base/text.hpp"

#include "render/html_writer.hpp"

#include <md4c.h>

#include <algorithm>
#include <cstring>
#include <array>
#include <cstdint>
#include <limits>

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

// find_scheme finds the earliest "http://" or "https://" that starts at or after p, through
// the rarer "://" (every occurrence of either holds one, and no two overlap); npos when there is
// none. scheme_len is set to the length of the scheme text found (7 or 8).
std::size_t find_scheme(std::string_view text, std::size_t p, std::size_t& scheme_len) {
  for (std::size_t c = p + 4; (c = text.find("://", c)) != std::string_view::npos; ++c) {
    if (c >= p + 5 && text.substr(c - 5, 5) == "https") {
      scheme_len = 8;
      return c - 5;
    }
    if (text.substr(c - 4, 4) == "http") {
      scheme_len = 7;
      return c - 4;
    }
  }
  return std::string_view::npos;
}

// mark_links_into runs the link pre-pass into out; false (out untouched) when the text has no
// link to mark, so that the caller can go on with the text itself.
bool mark_links_into(std::string_view text, std::string& out) {
  std::size_t scheme_len = 0;
  std::size_t s = find_scheme(text, 0, scheme_len);
  if (s == std::string_view::npos) return false;
  out.reserve(text.size() + 16);
  std::size_t p = 0;
  while (true) {
    if (s == std::string_view::npos) {
      out.append(text.substr(p));
      return true;
    }
    char32_t before = s == 0 ? U' ' : previous_code_point(text, s);
    if (blocks_link_start(before)) {
      out.append(text.substr(p, s + scheme_len - p));
      p = s + scheme_len;
    } else {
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
    s = find_scheme(text, p, scheme_len);
  }
}

}  // namespace

std::string mark_links(std::string_view text) {
  std::string out;
  if (!mark_links_into(text, out)) return std::string(text);
  return out;
}

namespace {

using render_detail::HtmlWriter;
using render_detail::Tag;

// The output bound: at most 8 bytes of HTML per byte of text, plus 64 KiB.
std::size_t output_limit(std::size_t text_size) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  if (text_size > (kMax - 65536) / 8) return kMax;
  return 8 * text_size + 65536;
}

// Columns a Markdown table may have (md4c's own later releases stop at the same count); a text
// with a wider table is past a bound.
constexpr unsigned kMaxTableColumns = 128;

// Bounds checked before md4c reads a text, since md4c's own work on such texts is already many
// times that of ordinary text: a line with more pipes than a table of kMaxTableColumns could
// use, or more raw tags than any chat message plausibly holds.
constexpr std::size_t kMaxPipesPerLine = 4 * kMaxTableColumns;
constexpr std::size_t kMaxRawTags = 4096;

bool past_parse_bounds(std::string_view text) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  // Raw tags: a '<' that a tag could start at. memchr keeps ordinary text cheap.
  std::size_t tags = 0;
  for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, '<', end - p))); ++p) {
    if (p + 1 == end) break;
    const char n = p[1];
    const bool starts_tag = (n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z') || n == '/' ||
                            n == '!' || n == '?';
    if (starts_tag && ++tags > kMaxRawTags) return true;
  }
  // Pipes per line: each line holding one is measured once.
  std::size_t pipes = 0;
  const char* line_end = begin;  // the end of the line of the last pipe counted
  for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, '|', end - p))); ++p) {
    if (p >= line_end) {
      const void* nl = std::memchr(p, '\n', end - p);
      line_end = nl ? static_cast<const char*>(nl) : end;
      pipes = 0;
    }
    if (++pipes > kMaxPipesPerLine) return true;
  }
  return false;
}

// escaped_fallback: a text past a bound is shown as the escaped text it is.
std::string escaped_fallback(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 16);
  render_detail::escape_text(out, text);
  return out;
}

// Kinds of Markdown containers for HtmlWriter: md4c's block and span types, apart.
constexpr std::uint8_t block_kind(MD_BLOCKTYPE t) { return static_cast<std::uint8_t>(1 + t); }
constexpr std::uint8_t span_kind(MD_SPANTYPE t) { return static_cast<std::uint8_t>(64 + t); }

// Serializer writes md4c's parser events as HTML, the way md4c-html would (same elements, same
// line breaks), through the HtmlWriter's allow-list. Raw HTML arrives in pieces (one per line of
// an HTML block, one per tag of inline HTML) and is read by the tokenizer when the next other
// event comes.
class Serializer {
 public:
  Serializer(std::string& out, std::size_t limit) : w_(out, limit) {}

  int run(std::string_view markdown) {
    MD_PARSER parser{};
    parser.abi_version = 0;
    parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH;
    parser.enter_block = &Serializer::enter_block;
    parser.leave_block = &Serializer::leave_block;
    parser.enter_span = &Serializer::enter_span;
    parser.leave_span = &Serializer::leave_span;
    parser.text = &Serializer::text;
    doc_ = markdown;
    int rc = md_parse(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &parser, this);
    if (rc != 0 || aborted_) return 1;
    flush();
    w_.finish();
    return w_.over_limit() ? 1 : 0;
  }

 private:
  static Serializer& self(void* userdata) { return *static_cast<Serializer*>(userdata); }

  // inside tells whether a piece md4c hands over is one it may hand over: a part of the text it
  // parses, or one of its own few-byte constants (the line breaks and indents of verbatim
  // blocks). The parser is a library we do not build: any other piece (a length run wild) ends
  // the rendering, and the text is shown escaped, rather than being read or sized from.
  bool inside(std::string_view piece) const {
    constexpr std::size_t kLibraryConstant = 16;
    if (piece.size() <= kLibraryConstant) return true;
    const auto at = reinterpret_cast<std::uintptr_t>(piece.data());
    const auto begin = reinterpret_cast<std::uintptr_t>(doc_.data());
    return at >= begin && piece.size() <= doc_.size() && at - begin <= doc_.size() - piece.size();
  }

  // Raw HTML pieces that lie next to each other in the text (adjacent inline tags) are taken
  // as one view; only pieces from apart (lines of an HTML block) are copied together.
  void add_raw(std::string_view piece) {
    if (!raw_.empty()) {
      raw_.append(piece);
    } else if (pending_.empty()) {
      pending_ = piece;
    } else if (pending_.data() + pending_.size() == piece.data()) {
      pending_ = std::string_view(pending_.data(), pending_.size() + piece.size());
    } else {
      raw_.assign(pending_);
      raw_.append(piece);
      pending_ = {};
    }
  }

  void flush() {
    if (!pending_.empty()) {
      w_.raw_html(pending_);
      pending_ = {};
    } else if (!raw_.empty()) {
      w_.raw_html(raw_);
      raw_.clear();
    }
  }

  // status: what a callback returns. Past a bound the text will be shown escaped: from then on
  // every callback returns non-zero at once (md4c 0.4.8 does not always stop on the first one,
  // and a later zero would hide it) and does nothing.
  int status(bool ok = true) {
    if (!ok || w_.over_limit()) aborted_ = true;
    return aborted_ ? 1 : 0;
  }

  static int enter_block(MD_BLOCKTYPE type, void* detail, void* userdata) {
    Serializer& s = self(userdata);
    if (s.aborted_) return 1;
    s.flush();
    HtmlWriter& w = s.w_;
    const std::uint8_t k = block_kind(type);
    switch (type) {
      case MD_BLOCK_DOC:
        return 0;
      case MD_BLOCK_QUOTE:
        return s.status(w.open_markdown(k, Tag::blockquote, true, "<blockquote>\n", true));
      case MD_BLOCK_UL:
        return s.status(w.open_markdown(k, Tag::ul, true, "<ul>\n", true));
      case MD_BLOCK_OL: {
        unsigned start = static_cast<const MD_BLOCK_OL_DETAIL*>(detail)->start;
        if (start == 1) return s.status(w.open_markdown(k, Tag::ol, true, "<ol>\n", true));
        std::string tag = "<ol start=\"" + std::to_string(start) + "\">\n";
        return s.status(w.open_markdown(k, Tag::ol, true, tag, true));
      }
      case MD_BLOCK_LI:
        return s.status(w.open_markdown(k, Tag::li, true, "<li>", true));
      case MD_BLOCK_HR:
        return s.status(w.open_markdown(k, Tag::hr, true, "<hr>\n", true));
      case MD_BLOCK_H: {
        static constexpr std::string_view kOpen[] = {"<h1>", "<h2>", "<h3>", "<h4>", "<h5>", "<h6>"};
        unsigned level = std::clamp(static_cast<const MD_BLOCK_H_DETAIL*>(detail)->level, 1u, 6u);
        auto tag = static_cast<Tag>(static_cast<unsigned>(Tag::h1) + level - 1);
        return s.status(w.open_markdown(k, tag, true, kOpen[level - 1], true));
      }
      case MD_BLOCK_CODE:
        // md4c-html writes the fence's language as a class, which the allow-list drops.
        return s.status(w.open_markdown(k, Tag::pre, true, "<pre><code>", true));
      case MD_BLOCK_HTML:
        return s.status(w.open_markdown(k, Tag::none, false, {}, true));
      case MD_BLOCK_P:
        return s.status(w.open_markdown(k, Tag::p, true, "<p>", true));
      case MD_BLOCK_TABLE:
        return s.status(w.open_markdown(k, Tag::table, true, "<table>\n", true));
      case MD_BLOCK_THEAD:
        return s.status(w.open_markdown(k, Tag::thead, true, "<thead>\n", true));
      case MD_BLOCK_TBODY:
        return s.status(w.open_markdown(k, Tag::tbody, true, "<tbody>\n", true));
      case MD_BLOCK_TR:
        s.cells_ = 0;
        return s.status(w.open_markdown(k, Tag::tr, true, "<tr>\n", true));
      case MD_BLOCK_TH:
      case MD_BLOCK_TD: {
        // md4c pads every row to the header's width: a wide header with many short rows would
        // write far more cells than the text holds, so a table may have kMaxTableColumns.
        if (++s.cells_ > kMaxTableColumns) return s.status(false);
        const bool th = type == MD_BLOCK_TH;
        std::string_view tag;
        switch (static_cast<const MD_BLOCK_TD_DETAIL*>(detail)->align) {
          case MD_ALIGN_LEFT: tag = th ? "<th align=\"left\">" : "<td align=\"left\">"; break;
          case MD_ALIGN_CENTER: tag = th ? "<th align=\"center\">" : "<td align=\"center\">"; break;
          case MD_ALIGN_RIGHT: tag = th ? "<th align=\"right\">" : "<td align=\"right\">"; break;
          default: tag = th ? "<th>" : "<td>"; break;
        }
        return s.status(w.open_markdown(k, th ? Tag::th : Tag::td, true, tag, true));
      }
    }
    return s.status(w.open_markdown(k, Tag::none, false, {}, true));
  }

  static int leave_block(MD_BLOCKTYPE type, void* detail, void* userdata) {
    Serializer& s = self(userdata);
    if (s.aborted_) return 1;
    s.flush();
    HtmlWriter& w = s.w_;
    const std::uint8_t k = block_kind(type);
    switch (type) {
      case MD_BLOCK_DOC: return s.status();
      case MD_BLOCK_QUOTE: w.close_markdown(k, "</blockquote>\n"); break;
      case MD_BLOCK_UL: w.close_markdown(k, "</ul>\n"); break;
      case MD_BLOCK_OL: w.close_markdown(k, "</ol>\n"); break;
      case MD_BLOCK_LI: w.close_markdown(k, "</li>\n"); break;
      case MD_BLOCK_H: {
        static constexpr std::string_view kClose[] = {"</h1>\n", "</h2>\n", "</h3>\n",
                                                      "</h4>\n", "</h5>\n", "</h6>\n"};
        unsigned level = std::clamp(static_cast<const MD_BLOCK_H_DETAIL*>(detail)->level, 1u, 6u);
        w.close_markdown(k, kClose[level - 1]);
        break;
      }
      case MD_BLOCK_CODE: w.close_markdown(k, "</code></pre>\n"); break;
      case MD_BLOCK_P: w.close_markdown(k, "</p>\n"); break;
      case MD_BLOCK_TABLE: w.close_markdown(k, "</table>\n"); break;
      case MD_BLOCK_THEAD: w.close_markdown(k, "</thead>\n"); break;
      case MD_BLOCK_TBODY: w.close_markdown(k, "</tbody>\n"); break;
      case MD_BLOCK_TR: w.close_markdown(k, "</tr>\n"); break;
      case MD_BLOCK_TH: w.close_markdown(k, "</th>\n"); break;
      case MD_BLOCK_TD: w.close_markdown(k, "</td>\n"); break;
      default: w.close_markdown(k, {}); break;  // hr, HTML block
    }
    return s.status();
  }

  // attribute_value appends an md4c attribute (link destination, title) with its entities
  // decoded; as_url percent-encodes the way md4c-html does for URLs ('&' stays, the writer
  // escapes it).
  void attribute_value(const MD_ATTRIBUTE& a, bool as_url, std::string& out) {
    for (unsigned i = 0; a.substr_offsets[i] < a.size; ++i) {
      const MD_OFFSET off = a.substr_offsets[i];
      std::string_view text(a.text + off, a.substr_offsets[i + 1] - off);
      std::string_view piece = text;
      switch (a.substr_types[i]) {
        case MD_TEXT_NULLCHAR:
          piece = "\xEF\xBF\xBD";
          break;
        case MD_TEXT_ENTITY:
          decoded_.clear();
          if (render_detail::decode_markdown_entity(text, decoded_)) piece = decoded_;
          break;
        default:
          break;
      }
      if (as_url) {
        url_escape(piece, out);
      } else {
        out.append(piece);
      }
    }
  }

  // Bytes md4c-html keeps in a URL; every other byte is percent-encoded.
  struct UrlTable {
    std::array<bool, 256> keep{};
    constexpr UrlTable() {
      for (int c = 'a'; c <= 'z'; ++c) keep[c] = true;
      for (int c = 'A'; c <= 'Z'; ++c) keep[c] = true;
      for (int c = '0'; c <= '9'; ++c) keep[c] = true;
      for (unsigned char c : std::string_view("~-_.+!*(),%#@?=;:/$&")) keep[c] = true;
    }
  };

  static void url_escape(std::string_view s, std::string& out) {
    static constexpr UrlTable kUrl;
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      if (kUrl.keep[c]) continue;
      out.append(s.substr(run, i - run));
      const char hex[3] = {'%', kHex[c >> 4], kHex[c & 15]};
      out.append(hex, 3);
      run = i + 1;
    }
    out.append(s.substr(run));
  }

  // url_attribute appends ` name="url"` when the URL passes the scheme check.
  void url_attribute(std::string_view name, const MD_ATTRIBUTE& a, std::string& out) {
    url_.clear();
    attribute_value(a, true, url_);
    if (!render_detail::url_allowed(url_)) return;
    out.push_back(' ');
    out.append(name);
    out.append("=\"");
    render_detail::escape_attribute(out, url_);
    out.push_back('"');
  }

  void title_attribute(const MD_ATTRIBUTE& a, std::string& out) {
    if (a.text == nullptr) return;
    title_.clear();
    attribute_value(a, false, title_);
    out.append(" title=\"");
    render_detail::escape_attribute(out, title_);
    out.push_back('"');
  }

  static int enter_span(MD_SPANTYPE type, void* detail, void* userdata) {
    Serializer& s = self(userdata);
    if (s.aborted_) return 1;
    s.flush();
    HtmlWriter& w = s.w_;
    const std::uint8_t k = span_kind(type);
    // Inside an image's description only text counts: it becomes the alt attribute.
    if (w.in_image() || w.skipping()) {
      return s.status(w.open_markdown(k, type == MD_SPAN_IMG ? Tag::img : Tag::none, false, {}, false));
    }
    switch (type) {
      case MD_SPAN_EM: return s.status(w.open_markdown(k, Tag::em, true, "<em>", false));
      case MD_SPAN_STRONG: return s.status(w.open_markdown(k, Tag::strong, true, "<strong>", false));
      case MD_SPAN_U: return s.status(w.open_markdown(k, Tag::u, true, "<u>", false));
      case MD_SPAN_CODE: return s.status(w.open_markdown(k, Tag::code, true, "<code>", false));
      case MD_SPAN_DEL: return s.status(w.open_markdown(k, Tag::del, true, "<del>", false));
      case MD_SPAN_A: {
        // A link inside a link would make the browser close the outer one: only its text stays.
        if (!w.link_allowed()) return s.status(w.open_markdown(k, Tag::none, false, {}, false));
        const auto* d = static_cast<const MD_SPAN_A_DETAIL*>(detail);
        std::string& tag = s.tag_;
        tag.clear();
        tag.append("<a");
        s.url_attribute("href", d->href, tag);
        s.title_attribute(d->title, tag);
        tag.append(" rel=\"noopener noreferrer\">");
        return s.status(w.open_markdown(k, Tag::a, true, tag, false));
      }
      case MD_SPAN_IMG: {
        const auto* d = static_cast<const MD_SPAN_IMG_DETAIL*>(detail);
        std::string& tag = s.tag_;
        tag.clear();
        tag.append("<img");
        s.url_attribute("src", d->src, tag);
        tag.append(" alt=\"");
        return s.status(w.open_markdown(k, Tag::img, true, tag, false));
      }
      default:
        return s.status(w.open_markdown(k, Tag::none, false, {}, false));
    }
  }

  static int leave_span(MD_SPANTYPE type, void* detail, void* userdata) {
    Serializer& s = self(userdata);
    if (s.aborted_) return 1;
    s.flush();
    HtmlWriter& w = s.w_;
    const std::uint8_t k = span_kind(type);
    switch (type) {
      case MD_SPAN_EM: w.close_markdown(k, "</em>"); break;
      case MD_SPAN_STRONG: w.close_markdown(k, "</strong>"); break;
      case MD_SPAN_U: w.close_markdown(k, "</u>"); break;
      case MD_SPAN_CODE: w.close_markdown(k, "</code>"); break;
      case MD_SPAN_DEL: w.close_markdown(k, "</del>"); break;
      case MD_SPAN_A: w.close_markdown(k, "</a>"); break;
      case MD_SPAN_IMG: {
        std::string& end = s.tag_;
        end.clear();  // not assign("\""): GCC 12 warns falsely there (-Wrestrict, bug 105329)
        end.push_back('"');
        s.title_attribute(static_cast<const MD_SPAN_IMG_DETAIL*>(detail)->title, end);
        end.push_back('>');
        w.close_markdown(k, end);
        break;
      }
      default: w.close_markdown(k, {}); break;
    }
    return s.status();
  }

  static int text(MD_TEXTTYPE type, const MD_CHAR* data, MD_SIZE size, void* userdata) {
    Serializer& s = self(userdata);
    if (s.aborted_) return 1;
    HtmlWriter& w = s.w_;
    std::string_view t(data, size);
    if (!s.inside(t)) {
      s.aborted_ = true;
      return 1;
    }
    if (w.in_image()) {
      // The alt text: everything as plain text, line breaks as blanks.
      if (w.skipping()) return 0;
      std::string& out = w.out();
      switch (type) {
        case MD_TEXT_NULLCHAR: render_detail::append_utf8(out, 0); break;
        case MD_TEXT_BR:
        case MD_TEXT_SOFTBR: out.push_back(' '); break;
        case MD_TEXT_ENTITY: {
          std::string& decoded = s.decoded_;
          decoded.clear();
          if (!render_detail::decode_markdown_entity(t, decoded)) decoded.assign(t);
          render_detail::escape_attribute(out, decoded);
          break;
        }
        default: render_detail::escape_attribute(out, t); break;
      }
      return s.status();
    }
    if (type == MD_TEXT_HTML) {
      s.add_raw(t);
      return 0;
    }
    s.flush();
    switch (type) {
      case MD_TEXT_NULLCHAR: w.markup("\xEF\xBF\xBD"); break;
      case MD_TEXT_BR: w.markup("<br>\n"); break;
      case MD_TEXT_SOFTBR: w.markup("\n"); break;
      case MD_TEXT_ENTITY: {
        std::string& decoded = s.decoded_;
        decoded.clear();
        if (render_detail::decode_markdown_entity(t, decoded)) {
          w.text(decoded);
        } else {
          w.text(t);
        }
        break;
      }
      default: w.text(t); break;
    }
    return s.status();
  }

  HtmlWriter w_;
  std::string_view pending_;
  std::string raw_;
  unsigned cells_ = 0;  // cells of the current table row
  bool aborted_ = false;  // a bound was hit: the text is shown escaped
  std::string_view doc_;  // the text md4c parses
  // Scratch buffers, kept so that their memory is reused from one event to the next.
  std::string tag_, url_, title_, decoded_;
};

}  // namespace

std::string render_message_html(std::string_view text) {
  if (text.empty()) return {};
  std::string marked;
  std::string_view markdown = mark_links_into(text, marked) ? std::string_view(marked) : text;
  if (markdown.size() > std::numeric_limits<MD_SIZE>::max() / 2 || past_parse_bounds(markdown)) {
    return escaped_fallback(text);
  }
  std::string out;
  out.reserve(text.size() + text.size() / 4 + 64);
  Serializer serializer(out, output_limit(text.size()));
  if (serializer.run(markdown) != 0) return escaped_fallback(text);
  return out;
}

std::string sanitize_html(std::string_view html) {
  std::string out;
  out.reserve(html.size() + html.size() / 8 + 16);
  HtmlWriter w(out, output_limit(html.size()));
  w.raw_html(html);
  w.finish();
  if (w.over_limit()) return escaped_fallback(html);
  return out;
}

}  // namespace orvanta
