// html_writer: the output half of chat-text rendering. It keeps the stack of open elements,
// writes only allow-listed elements and attributes, escapes every other byte as text, and reads
// raw HTML with a small tokenizer of its own. The Markdown serializer (render.cpp) drives it.
//
//   std::string out;
//   render_detail::HtmlWriter w(out, limit);
//   w.open_markdown(kParagraph, Tag::p, true, "<p>", true);
//   w.raw_html("<b onclick=x>hi</b>");          // -> <b>hi</b>
//   w.close_markdown(kParagraph, "</p>\n");
//   w.finish();
//
// What it guarantees, whatever it is fed:
// - The output holds only the allow-listed elements with their allowed attributes,
//   every attribute value double-quoted and escaped, every URL attribute with an allowed scheme,
//   every a with rel="noopener noreferrer"; all other text escaped; valid UTF-8, no NUL.
// - Every element it opens it closes, innermost first, and it never writes an end tag that is not
//   the innermost open element's. A raw tag opened inside a Markdown container is closed at that
//   container's end.
// - A browser builds from the output exactly the tree the stack describes: no start tag is
//   written where the HTML tree builder would close an element implicitly (a p by a block, an li
//   by an li, a table by a table ...), so no formatting element is ever reopened by the browser
//   ("reconstruct the active formatting elements"), which would let a small text build a huge page.
// - Work is linear in the input: every byte is read a bounded number of times, every element is
//   opened and closed once, end tags find their element through per-name chains.
#pragma once

#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvanta::render_detail {

// Tag: every element name the writer knows, sorted by name. All are allow-listed except math,
// script, style and svg, which the tokenizer follows but never writes.
enum class Tag : std::uint8_t {
  a, abbr, acronym, area, article, aside, b, bdi, bdo, blockquote, br, caption, center, cite,
  code, col, colgroup, data, dd, del, details, dfn, div, dl, dt, em, figcaption, figure, footer,
  h1, h2, h3, h4, h5, h6, header, hgroup, hr, i, img, ins, kbd, li, map, mark, math, nav, ol, p,
  pre, q, rp, rt, rtc, ruby, s, samp, script, small, span, strike, strong, style, sub, summary,
  sup, svg, table, tbody, td, th, thead, time, tr, tt, u, ul, var, wbr,
  count,
  none = count,  // a container that is no element (the document, an HTML block)
};

// Open elements may nest this deep (a raw tag past it is shown as text); Markdown containers a
// little deeper (past that the whole text is shown escaped).
inline constexpr std::size_t kMaxRawDepth = 256;
inline constexpr std::size_t kMaxDepth = 320;

// escape_text appends s as HTML text: &, < and > escaped, NUL and ill-formed UTF-8 (each maximal
// ill-formed subpart) replaced by U+FFFD. escape_attribute also escapes '"'.
void escape_text(std::string& out, std::string_view s);
void escape_attribute(std::string& out, std::string_view s);

// append_utf8 appends a code point; 0, surrogates and values past U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// url_allowed reads a URL's scheme the way a browser does (C0 controls and blanks trimmed at both
// ends, tabs and line breaks ignored anywhere) and accepts only an allow-listed scheme; a
// relative URL is refused.
bool url_allowed(std::string_view url);

// decode_markdown_entity turns md4c's entity text ("&amp;", "&#x41;", "&copy;") into UTF-8 the
// way md4c-html does; false for a name HTML does not know.
bool decode_markdown_entity(std::string_view entity, std::string& out);

class HtmlWriter {
 public:
  HtmlWriter(std::string& out, std::size_t limit);

  // open_markdown pushes a Markdown container of the given kind (the caller's code for md4c's
  // block or span type, never 0) and writes its start tag when `written`; false (nothing pushed)
  // past kMaxDepth. A block ends the inline text before it (in a tight list item the text is no
  // paragraph of its own): the raw elements opened in that text are closed first, and a script
  // or style opened there ends.
  bool open_markdown(std::uint8_t kind, Tag tag, bool written, std::string_view start_tag,
                     bool block) {
    if (stack_.size() >= kMaxDepth) return false;
    if (block) {
      const auto scope = static_cast<std::size_t>(stack_.back().scope);
      if (stack_.size() > scope + 1) close_to(scope + 1);
      if (skip_ != Tag::none && static_cast<std::size_t>(skip_scope_) == scope) skip_ = Tag::none;
    }
    if (stack_.back().current == Tag::colgroup) leave_column_group({});
    if (written) out_.append(start_tag);
    push(tag, true, written);
    stack_.back().kind = kind;
    if (tag == Tag::img) ++images_;
    return true;
  }
  // close_markdown closes the innermost open Markdown container of that kind: first the raw
  // elements opened inside it, then it (writing end_tag when it was written). md4c's events nest,
  // except that md4c 0.4.8 can cross an image and an emphasis; then the containers opened
  // inside are closed with it, and a later close of one of them finds it closed already.
  void close_markdown(std::uint8_t kind, std::string_view end_tag) {
    const auto scope = static_cast<std::size_t>(stack_.back().scope);
    if (scope == 0 || stack_.at(scope).kind != kind) return close_crossed(kind, end_tag);
    if (stack_.size() > scope + 1) close_to(scope + 1);
    if (skip_ != Tag::none && static_cast<std::size_t>(skip_scope_) == scope) skip_ = Tag::none;
    if (stack_.back().written) out_.append(end_tag);
    if (stack_.back().tag == Tag::img) --images_;
    stack_.pop_back();
  }
  // in_image: inside a Markdown image, whose text is its alt attribute.
  bool in_image() const { return images_ > 0; }
  // finish closes whatever is still open.
  void finish();

  // Text from Markdown: escaped (text) or our own markup (markup); both dropped while inside a
  // raw script or style element.
  void text(std::string_view s) {
    if (skip_ != Tag::none) return;
    if (stack_.back().current == Tag::colgroup) leave_column_group(s);
    escape_text(out_, s);
  }
  void markup(std::string_view s) {
    if (skip_ != Tag::none) return;
    if (stack_.back().current == Tag::colgroup) leave_column_group(s);
    out_.append(s);
  }
  // raw_html reads raw HTML (md4c's MD_TEXT_HTML) with the tokenizer. Constructs arrive whole
  // from inline HTML; in an HTML block an unterminated construct turns the rest into text.
  void raw_html(std::string_view html);

  // skipping: inside a raw script or style element, whose content is dropped.
  bool skipping() const { return skip_ != Tag::none; }
  // link_allowed: an a element may open here (no a is open up to the nearest table cell).
  bool link_allowed() const;
  // over_limit: the output has passed the limit given at construction.
  bool over_limit() const { return out_.size() > limit_; }

  std::string& out() { return out_; }

 private:
  struct Frame {
    Tag tag;
    bool markdown;
    bool written;
    bool foreign;       // inside svg or math: no raw tag is written
    bool table_mode;    // the browser is in a table, table body or row insertion mode
    Tag current;        // the browser's current node: the nearest written element's tag
    std::uint8_t kind;  // a Markdown container's kind (open_markdown), 0 for raw elements
    std::int16_t scope; // index of the innermost Markdown container (this frame if it is one)
    std::int16_t same;  // previous open raw frame of the same tag, or -1
    // Indices of the elements the HTML tree builder would close implicitly, or -1: a p in button
    // scope, an li / dd or dt reached by the list-item walk, an a up to the last marker, the
    // innermost table, and its innermost row and cell.
    std::int16_t p, li, dd, a, table, tr, cell;
  };

  // FrameStack is the stack of open elements: fixed room for kMaxDepth frames, which every push
  // checks for first (raw elements stop at kMaxRawDepth, Markdown containers at kMaxDepth).
  class FrameStack {
   public:
    std::size_t size() const { return size_; }
    Frame& back() { return frames_[size_ - 1]; }
    const Frame& back() const { return frames_[size_ - 1]; }
    const Frame& at(std::size_t i) const { return frames_[i]; }
    void push_back(const Frame& f) {
      if (size_ == frames_.size()) std::abort();  // unreachable: every caller checks the depth
      frames_[size_++] = f;
    }
    // push_copy pushes a copy of the top frame and returns it, to be changed in place.
    Frame& push_copy() {
      if (size_ == frames_.size()) std::abort();  // unreachable: every caller checks the depth
      frames_[size_] = frames_[size_ - 1];
      return frames_[size_++];
    }
    void pop_back() { --size_; }

   private:
    std::array<Frame, kMaxDepth + 1> frames_;
    std::size_t size_ = 0;
  };

  void push(Tag tag, bool markdown, bool written);
  // leave_column_group closes an open colgroup before anything but blanks is written into it
  // (an element, or text not all blank: `what`), as the browser would.
  void leave_column_group(std::string_view what);
  void close_crossed(std::uint8_t kind, std::string_view end_tag);
  void close_to(std::size_t index);
  bool closable(std::int32_t index) const { return index > stack_.back().scope; }
  bool make_room(Tag tag);

  void start_tag(Tag tag, std::string_view source, std::string_view attributes, bool self_closing);
  void end_tag(Tag tag);
  void raw_text(std::string_view s);
  void write_attributes(Tag tag, std::string_view attributes);

  std::string& out_;
  std::size_t limit_;
  FrameStack stack_;
  std::int16_t last_[static_cast<std::size_t>(Tag::count)];
  int images_ = 0;               // open Markdown images
  Tag skip_ = Tag::none;         // script or style whose content is being dropped
  std::int32_t skip_scope_ = 0;  // the Markdown container it was opened in
  std::string scratch_, value_;
};

}  // namespace orvanta::render_detail
