/*
 * Turns chat text into sanitised HTML and supplies the clock, random identifiers, display times
 * and character tests. Message text passes through mark_links, which puts bare web addresses in
 * angle brackets, then markdown_to_html, which lets raw HTML through, and last sanitize_html,
 * which parses the result and writes back only what its allow-lists name. That order matters: the
 * sanitiser has to see both the HTML a sender typed and the HTML Markdown produced. Time readings
 * go through system_now, which a ScopedClock can hold at a fixed time for the whole process.
 */
#include "orvanta/chatutil.hpp"

#include "orvanta_core/account.hpp"

#include <gumbo.h>
#include <md4c-html.h>
#include <md4c.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

namespace orvanta {

// ---------------------------------------------------------------------------------------------
// Clock

namespace {

// A fixed time in nanoseconds since the epoch while a ScopedClock lives.
std::atomic<bool> g_clock_fixed{false};
// Stored before g_clock_fixed turns true, so a thread that sees the flag set also sees a time set
// by the scope.
std::atomic<int64_t> g_clock_fixed_ns{0};

}  // namespace

std::chrono::system_clock::time_point system_now() {
  if (g_clock_fixed.load(std::memory_order_acquire)) {
    auto ns = std::chrono::nanoseconds(g_clock_fixed_ns.load(std::memory_order_acquire));
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(ns));
  }
  return std::chrono::system_clock::now();
}

ScopedClock::ScopedClock(std::chrono::system_clock::time_point at) {
  set(at);
  g_clock_fixed.store(true, std::memory_order_release);
}

// Clears the flag without restoring an earlier value, so the end of one scope returns every thread
// to the real clock.
ScopedClock::~ScopedClock() { g_clock_fixed.store(false, std::memory_order_release); }

void ScopedClock::set(std::chrono::system_clock::time_point at) {
  g_clock_fixed_ns.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count(),
      std::memory_order_release);
}

int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(system_now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

namespace {

// pad writes a signed number zero-padded to at least `width` characters, sign included.
std::string pad(int64_t v, int width) {
  // Negating in unsigned arithmetic keeps the smallest int64_t defined. The sign uses up one place
  // of the width: -5 at width 3 becomes -05.
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string digits = std::to_string(mag);
  std::string out = v < 0 ? "-" : "";
  int fill = width - static_cast<int>(digits.size()) - (v < 0 ? 1 : 0);
  if (fill > 0) out.append(static_cast<std::size_t>(fill), '0');
  return out + digits;
}

// pad_unsigned writes an unsigned number zero-padded to at least `width` digits.
std::string pad_unsigned(uint64_t v, int width) {
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width)
    digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  return digits;
}

}  // namespace

// Example: 1714998600 is day 19849 with 45000 seconds left. z is 739317, which gives era 5, doe
// 8832, yoe 24, doy 66, mp 2, d 6 and m 5, so the text is 2024-05-06T12:30:00Z.
std::string iso8601_from_unix_seconds(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  int64_t days = seconds / 86400;
  int64_t sod = seconds % 86400;
  // Civil date from a day count: shift the epoch to 0000-03-01, then 400-year eras.
  int64_t z = days + 719468;
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  // Takes out the leap days passed so far, so that dividing by 365 gives the year within the era,
  // 0 to 399.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // The year starts in March here, so the leap day falls at its end and the month lengths repeat
  // in runs of 153 days per five months.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return pad(y, 4) + "-" + pad(m, 2) + "-" + pad(d, 2) + "T" + pad(sod / 3600, 2) + ":" +
         pad(sod % 3600 / 60, 2) + ":" + pad(sod % 60, 2) + "Z";
}

std::string now_iso8601() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(system_now().time_since_epoch()).count();
  return iso8601_from_unix_seconds(static_cast<int64_t>(s));
}

// ---------------------------------------------------------------------------------------------
// Identifiers

std::string random_uuid() {
  std::string h = orvanta_core::account::random_hex_id();
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

std::string random_short_id() { return orvanta_core::account::random_hex_id().substr(0, 16); }

// ---------------------------------------------------------------------------------------------
// Display time

namespace {

// The views point into s, which has to outlive them. Empty fields are kept, so an empty text gives
// one empty field and a--b gives three.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// parse_int reads a whole field as a decimal number of type T: an optional '+' (and '-' for
// signed types), then at least one digit, nothing else, no overflow.
template <class T>
bool parse_int(std::string_view s, T& out) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // from_chars takes a minus but no plus, so the plus is removed by hand; a second sign after it
    // is refused, or +-5 would read as -5.
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return false;
  } else if (!s.empty() && s.front() == '-' && std::is_unsigned_v<T>) {
    return false;
  }
  if (s.empty()) return false;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Stopping early means trailing characters, so 30.5 is refused rather than read as 30. out keeps
  // its value on failure.
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  out = v;
  return true;
}

template <class T>
T parse_or(std::string_view s, T fallback) {
  T v{};
  return parse_int(s, v) ? v : fallback;
}

uint32_t month_length(uint32_t month, int64_t year) {
  switch (month) {
    case 1: case 3: case 5: case 7: case 8: case 10: case 12:
      return 31;
    case 2: {
      bool leap = year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
      return leap ? 29 : 28;
    }
    default:
      return 30;
  }
}

}  // namespace

// Shifts the UTC time by a fixed three hours and drops the year, which matters only for the length
// of February. Example: 2024-02-29T22:30Z has hour 22, so hour becomes 1; day 29 is the last of
// the month, so the result is 01.03 01:30.
std::string format_display_time(std::string_view timestamp) {
  while (!timestamp.empty() && timestamp.back() == 'Z') timestamp.remove_suffix(1);
  std::size_t t = timestamp.find('T');
  if (t == std::string_view::npos) return {};
  auto date = split(timestamp.substr(0, t), '-');
  auto time = split(timestamp.substr(t + 1), ':');
  if (date.size() < 3 || time.size() < 2) return {};

  // An unreadable field takes its fallback instead of failing the whole text: xx-yy-zzTaa:bb gives
  // 01.01 03:00.
  int64_t year = parse_or<int64_t>(date[0], 0);
  uint32_t month = parse_or<uint32_t>(date[1], 1);
  uint32_t day = parse_or<uint32_t>(date[2], 1);
  int64_t hour_in = parse_or<int64_t>(time[0], 0);
  uint32_t minute = parse_or<uint32_t>(time[1], 0);

  // Compared before adding, so that an absurd hour cannot overflow.
  int64_t hour = hour_in >= 21 ? hour_in - 21 : hour_in + 3;
  if (hour_in >= 21) {
    if (day >= month_length(month, year)) {
      day = 1;
      month = month >= 12 ? 1 : month + 1;
    } else {
      ++day;
    }
  }
  return pad_unsigned(day, 2) + "." + pad_unsigned(month, 2) + " " +
         pad(hour, 2) + ":" + pad_unsigned(minute, 2);
}

// ---------------------------------------------------------------------------------------------
// Unicode

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// pos must lie inside the text; it moves only on success. Example: D0 96 gives 0x10 from the first
// byte, then 0x10 shifted by six bits plus 0x16, which is U+0416.
std::optional<char32_t> decode_code_point(std::string_view text, std::size_t& pos) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c0 = b(pos);
  if (c0 < 0x80) {
    ++pos;
    return c0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2, cp = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3, cp = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + len > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char ci = b(pos + i);
    if ((ci & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (ci & 0x3F);
  }
  // min catches a character written with more bytes than it needs: E0 80 80 decodes to 0, below
  // 0x800. Surrogates are no characters in UTF-8 either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += len;
  return cp;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  if (auto cp = decode_code_point(text, pos)) return *cp;
  // Skips a single byte, so callers' loops go forward on any input and decoding resumes at the
  // next possible start.
  ++pos;
  return 0xFFFD;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// ---------------------------------------------------------------------------------------------
// Chat-text rendering

namespace {

// previous_code_point decodes the character that ends just before `end`.
char32_t previous_code_point(std::string_view text, std::size_t end) {
  // end must be above 0. The loop steps back over continuation bytes to the byte that starts the
  // character.
  std::size_t start = end;
  for (int i = 0; i < 4 && start > 0; ++i) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  std::size_t pos = start;
  char32_t cp = next_code_point(text, pos);
  // A decoded character that stops short of end means the bytes before it are broken, such as a
  // stray continuation byte after a letter.
  return pos == end ? cp : 0xFFFD;
}

// An opening parenthesis or angle bracket means the address already stands in Markdown or HTML
// link syntax, and a letter or digit means the scheme is the tail of a longer word.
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
      // Only the scheme is copied and passed, so a second address later in the same word is still
      // looked at.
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
  // No flag turns raw HTML off, so tags in the message reach the output and the result must be
  // sanitised before it is shown.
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

// Only these elements keep their tags. For others the tags go and the content stays, except script
// and style, which serialize_children drops whole.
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
      // A tag number without a name keeps the default rule, so it is not allowed.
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

// Compared after lower-casing, so new entries must be in lower case. javascript and data are
// absent and so refused.
constexpr std::string_view kAllowedSchemes[] = {
    "bitcoin", "ftp",  "ftps",   "geo",         "http", "https", "im",    "irc",  "ircs",
    "magnet",  "mailto", "mms",  "mx",          "news", "nntp",  "openpgp4fpr", "sip", "sms",
    "smsto",   "ssh",  "tel",    "url",         "webcal", "wtai", "xmpp"};

// An attribute holding a URL that is added to tag_attributes has to be named here too, or
// url_allowed never sees its value.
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
    // Skipped rather than refused: javascript split by a tab is put together as the browser would
    // read it, and then fails the list.
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') {
      if (scheme.empty()) return false;
      return std::ranges::find(kAllowedSchemes, scheme) != std::end(kAllowedSchemes);
    }
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // A scheme starts with a letter, so a slash, question mark or hash met before the colon shows
    // a relative URL and ends the search.
    if (!(alpha || (other && !scheme.empty()))) return false;
    if (scheme.size() > 32) return false;
    scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return false;
}

// escape_into appends s with &, < and > escaped, and " too inside attribute values.
void escape_into(std::string& out, std::string_view s, bool attribute) {
  // run is where the text not yet copied starts. In a&b the ampersand at index 1 copies a, adds
  // the entity and sets run to 2; the last append brings b.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char* rep = nullptr;
    switch (s[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"':
        // Goes on with the next character of the for loop and leaves the quote in the run.
        // Attribute values are written in double quotes, so a single quote needs no escaping.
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
    // A refused URL costs only the attribute: an a element with href /x stays, without its href.
    if (is_url_attribute(an) && !url_allowed(a->value)) continue;
    out.push_back(' ');
    out.append(an);
    out.append("=\"");
    // The parser has already decoded entities in the value, so it has to be escaped again.
    escape_attribute(out, a->value);
    out.push_back('"');
  }
  // rel is not among the allowed attributes, so a sender's own value never stands beside this one.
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
    // The index moves on before the push_back below, which may move the frames and leave f
    // dangling.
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
        // Leaving the switch here skips the children too, so code and style rules do not show up
        // as text.
        if (el.tag == GUMBO_TAG_SCRIPT || el.tag == GUMBO_TAG_STYLE) break;
        const TagRules& rule = rules[static_cast<std::size_t>(el.tag)];
        // Elements of the SVG and MathML namespaces are never kept, whatever their name.
        bool keep = rule.allowed && el.tag_namespace == GUMBO_NAMESPACE_HTML;
        // A null name marks an element to unwrap: its frame visits the children and writes no end
        // tag.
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
  // gumbo passes userdata back as the first argument, which is how a plain function finds its
  // arena.
  static void* allocate(void* self, std::size_t n) { return static_cast<ParseArena*>(self)->take(n); }
  static void release(void*, void*) {}

 private:
  static constexpr std::size_t kBlock = 64 * 1024;

  void* take(std::size_t n) {
    // Rounding up to a multiple of 16 keeps the next address aligned: 20 becomes 32.
    n = (n + 15) & ~std::size_t{15};
    // A request above 16 KiB gets a block of its own, and the current block stays in use for later
    // small ones.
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

  // Growing the vector moves the pointers, not the blocks, so addresses already handed out stay
  // valid.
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
      // A stray end tag at depth 0 is ignored, as the unsigned count would wrap.
      if (depth > 0) --depth;
      continue;
    }
    if (!is_alpha(html[i + 1])) continue;
    std::size_t end = i + 1;
    while (end < html.size() && (is_alpha(html[end]) || (html[end] >= '0' && html[end] <= '9'))) ++end;
    if (is_void_tag(html.substr(i + 1, end - i - 1))) continue;
    // Searches again only when the last closing bracket found lies before the end of this tag's
    // name. Once none is left, npos stays.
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
  // Has to live until serialize_children is done, since the nodes it walks lie in this memory.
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
