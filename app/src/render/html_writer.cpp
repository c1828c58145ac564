#include "render/html_writer.hpp"

#include "orvanta_core/codec.hpp"

#include "render/entities.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <type_traits>

namespace orvanta::render_detail {

namespace {

// ---------------------------------------------------------------------------------------------
// The allow-list

enum class Attr : std::uint8_t {
  align, alt, char_, charoff, cite, colspan, datetime, dir, headers, height, href, hreflang, lang,
  rowspan, scope, size, span, src, start, summary, title, width, count
};

constexpr std::string_view kAttrNames[] = {
    "align", "alt",   "char",  "charoff", "cite", "colspan", "datetime", "dir",
    "headers", "height", "href", "hreflang", "lang", "rowspan", "scope", "size",
    "span", "src",   "start", "summary", "title", "width"};
static_assert(std::size(kAttrNames) == static_cast<std::size_t>(Attr::count));

constexpr std::uint32_t bit(Attr a) { return std::uint32_t{1} << static_cast<unsigned>(a); }

// Attributes every allowed element may carry.
constexpr std::uint32_t kGlobal = bit(Attr::lang) | bit(Attr::title);
constexpr std::uint32_t kCellAlign = bit(Attr::align) | bit(Attr::char_) | bit(Attr::charoff);
constexpr std::uint32_t kCol = kCellAlign | bit(Attr::span);
constexpr std::uint32_t kTd = kCellAlign | bit(Attr::colspan) | bit(Attr::headers) | bit(Attr::rowspan);

enum : std::uint8_t {
  kAllowed = 1,   // on the allow-list
  kVoid = 2,      // has no end tag
  kSpecial = 4,   // HTML's "special" category (stops the list-item walk)
  kClosesP = 8,   // its start tag closes a p in button scope
  kHeading = 16,
};

struct TagInfo {
  std::string_view name;
  std::uint8_t kind;
  std::uint32_t attributes;  // besides the global ones
};

constexpr std::uint8_t A = kAllowed;
constexpr std::uint8_t B = kAllowed | kSpecial | kClosesP;  // block-level: special, closes a p

constexpr TagInfo kTags[] = {
    {"a", A, bit(Attr::href) | bit(Attr::hreflang)},
    {"abbr", A, 0},
    {"acronym", A, 0},
    {"area", A | kVoid | kSpecial, 0},
    {"article", B, 0},
    {"aside", B, 0},
    {"b", A, 0},
    {"bdi", A, 0},
    {"bdo", A, bit(Attr::dir)},
    {"blockquote", B, bit(Attr::cite)},
    {"br", A | kVoid | kSpecial, 0},
    {"caption", A | kSpecial, 0},
    {"center", B, 0},
    {"cite", A, 0},
    {"code", A, 0},
    {"col", A | kVoid | kSpecial, kCol},
    {"colgroup", A | kSpecial, kCol},
    {"data", A, 0},
    {"dd", B, 0},
    {"del", A, bit(Attr::cite) | bit(Attr::datetime)},
    {"details", B, 0},
    {"dfn", A, 0},
    {"div", B, 0},
    {"dl", B, 0},
    {"dt", B, 0},
    {"em", A, 0},
    {"figcaption", B, 0},
    {"figure", B, 0},
    {"footer", B, 0},
    {"h1", B | kHeading, 0},
    {"h2", B | kHeading, 0},
    {"h3", B | kHeading, 0},
    {"h4", B | kHeading, 0},
    {"h5", B | kHeading, 0},
    {"h6", B | kHeading, 0},
    {"header", B, 0},
    {"hgroup", B, 0},
    {"hr", B | kVoid, bit(Attr::align) | bit(Attr::size) | bit(Attr::width)},
    {"i", A, 0},
    {"img", A | kVoid | kSpecial,
     bit(Attr::align) | bit(Attr::alt) | bit(Attr::height) | bit(Attr::src) | bit(Attr::width)},
    {"ins", A, bit(Attr::cite) | bit(Attr::datetime)},
    {"kbd", A, 0},
    {"li", B, 0},
    {"map", A, 0},
    {"mark", A, 0},
    {"math", 0, 0},
    {"nav", B, 0},
    {"ol", B, bit(Attr::start)},
    {"p", B, 0},
    {"pre", B, 0},
    {"q", A, bit(Attr::cite)},
    {"rp", A, 0},
    {"rt", A, 0},
    {"rtc", A, 0},
    {"ruby", A, 0},
    {"s", A, 0},
    {"samp", A, 0},
    {"script", 0, 0},
    {"small", A, 0},
    {"span", A, 0},
    {"strike", A, 0},
    {"strong", A, 0},
    {"style", 0, 0},
    {"sub", A, 0},
    {"summary", B, 0},
    {"sup", A, 0},
    {"svg", 0, 0},
    {"table", B, kCellAlign | bit(Attr::summary)},
    {"tbody", A | kSpecial, kCellAlign},
    {"td", A | kSpecial, kTd},
    {"th", A | kSpecial, kTd | bit(Attr::scope)},
    {"thead", A | kSpecial, kCellAlign},
    {"time", A, 0},
    {"tr", A | kSpecial, kCellAlign},
    {"tt", A, 0},
    {"u", A, 0},
    {"ul", B, 0},
    {"var", A, 0},
    {"wbr", A | kVoid | kSpecial, 0},
};
static_assert(std::size(kTags) == static_cast<std::size_t>(Tag::count));

constexpr const TagInfo& info(Tag t) { return kTags[static_cast<std::size_t>(t)]; }

constexpr bool has(Tag t, std::uint8_t kind) { return t != Tag::none && (info(t).kind & kind) != 0; }

// append_tag appends "<name" (or "</name>" when `end`) in one piece.
inline void append_tag(std::string& out, Tag t, bool end) {
  const std::string_view name = info(t).name;
  char buf[16];
  std::size_t k = 0;
  buf[k++] = '<';
  if (end) buf[k++] = '/';
  for (char c : name) buf[k++] = c;
  if (end) buf[k++] = '>';
  out.append(buf, k);
}

constexpr std::string_view kAllowedSchemes[] = {
    "bitcoin", "ftp",  "ftps",   "geo",         "http", "https", "im",    "irc",  "ircs",
    "magnet",  "mailto", "mms",  "mx",          "news", "nntp",  "openpgp4fpr", "sip", "sms",
    "smsto",   "ssh",  "tel",    "url",         "webcal", "wtai", "xmpp"};

constexpr bool is_url_attribute(Attr a) { return a == Attr::href || a == Attr::src || a == Attr::cite; }

// ---------------------------------------------------------------------------------------------
// The tree builder's rules, as far as the writer follows them

// What opening an element does to the indices a Frame keeps (see Frame).
enum : std::uint16_t {
  kSetsP = 1, kClearsP = 2, kSetsLi = 4, kSetsDd = 8, kStopsWalk = 16, kSetsA = 32, kMarker = 64,
  kSetsTable = 128, kSetsTr = 256, kSetsCell = 512, kTableModeOn = 1024, kTableModeOff = 2048,
  kPlaced = 4096,  // a raw start tag of it needs make_room's rules (see there)
};

constexpr std::array<std::uint16_t, static_cast<std::size_t>(Tag::count)> kEffects = [] {
  std::array<std::uint16_t, static_cast<std::size_t>(Tag::count)> e{};
  for (std::size_t i = 0; i < e.size(); ++i) {
    const auto t = static_cast<Tag>(i);
    std::uint16_t v = 0;
    // The list-item walk passes everything but special elements, div and p excepted.
    if ((kTags[i].kind & kSpecial) && t != Tag::div && t != Tag::p) v |= kStopsWalk;
    const bool table_part = t == Tag::td || t == Tag::th || t == Tag::tr || t == Tag::col ||
                            t == Tag::caption || t == Tag::colgroup || t == Tag::tbody ||
                            t == Tag::thead;
    if (table_part || (kTags[i].kind & kClosesP) || t == Tag::a || t == Tag::rp || t == Tag::rt ||
        t == Tag::rtc) {
      v |= kPlaced;
    }
    switch (t) {
      case Tag::p: v |= kSetsP; break;
      case Tag::li: v |= kSetsLi; break;
      case Tag::dd: case Tag::dt: v |= kSetsDd; break;
      case Tag::a: v |= kSetsA; break;
      case Tag::table: v |= kClearsP | kSetsTable | kTableModeOn; break;
      case Tag::td: case Tag::th: v |= kClearsP | kMarker | kSetsCell | kTableModeOff; break;
      case Tag::caption: v |= kClearsP | kMarker | kTableModeOff; break;
      case Tag::tr: v |= kSetsTr | kTableModeOn; break;
      case Tag::tbody: case Tag::thead: case Tag::colgroup: v |= kTableModeOn; break;
      default: break;
    }
    e[i] = v;
  }
  return e;
}();

// ---------------------------------------------------------------------------------------------
// Names: character classes and the lookup of element, attribute and scheme names

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Character classes of the tokenizer.
enum : std::uint8_t {
  kSpace = 1,     // HTML's ASCII whitespace
  kAlpha = 2,     // ASCII letter
  kDigit = 4,
  kEndsName = 8,  // ends a tag name: whitespace, '/', '>'
  kEndsAttr = 16, // ends an attribute name: whitespace, '/', '>', '='
  kEndsValue = 32 // ends an unquoted attribute value: whitespace, '>'
};

struct CharTable {
  std::array<std::uint8_t, 256> c{};
  constexpr CharTable() {
    for (unsigned char ch : {' ', '\t', '\n', '\f', '\r'}) c[ch] |= kSpace | kEndsName | kEndsAttr | kEndsValue;
    for (int ch = 'a'; ch <= 'z'; ++ch) c[ch] |= kAlpha;
    for (int ch = 'A'; ch <= 'Z'; ++ch) c[ch] |= kAlpha;
    for (int ch = '0'; ch <= '9'; ++ch) c[ch] |= kDigit;
    c['/'] |= kEndsName | kEndsAttr;
    c['>'] |= kEndsName | kEndsAttr | kEndsValue;
    c['='] |= kEndsAttr;
  }
};
constexpr CharTable kChars;

inline bool is(char ch, std::uint8_t cls) { return (kChars.c[static_cast<unsigned char>(ch)] & cls) != 0; }
inline bool is_alpha(char c) { return is(c, kAlpha); }
inline bool is_alnum(char c) { return is(c, kAlpha | kDigit); }
inline bool is_space(char c) { return is(c, kSpace); }

// NameKey packs a name of up to 15 ASCII-lowercased bytes and its length into two words, so that
// names compare as integers. Longer names get no key: no name of the lists is that long.
struct NameKey {
  std::uint64_t lo = 0, hi = 0;
  constexpr bool operator==(const NameKey&) const = default;
};

constexpr bool make_key(std::string_view name, NameKey& key) {
  if (name.empty() || name.size() > 15) return false;
  key = {};
  key.hi = static_cast<std::uint64_t>(name.size()) << 56;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<std::uint64_t>(static_cast<unsigned char>(lower(name[i])));
    if (i < 8) {
      key.lo |= c << (8 * i);
    } else {
      key.hi |= c << (8 * (i - 8));
    }
  }
  return true;
}

constexpr std::size_t slot_of(const NameKey& k) {
  std::uint64_t h = (k.lo ^ (k.hi * 0x9E3779B97F4A7C15ull)) * 0xFF51AFD7ED558CCDull;
  return static_cast<std::size_t>(h >> 56);  // 256 slots
}

// NameTable finds a name among a fixed list in one or two integer compares (open addressing).
template <std::size_t N>
struct NameTable {
  std::array<NameKey, 256> keys{};
  std::array<std::uint8_t, 256> values{};
  std::array<bool, 256> used{};

  constexpr explicit NameTable(const std::array<std::string_view, N>& names) {
    for (std::size_t v = 0; v < N; ++v) {
      NameKey k;
      make_key(names[v], k);
      std::size_t s = slot_of(k);
      while (used[s]) s = (s + 1) % 256;
      used[s] = true;
      keys[s] = k;
      values[s] = static_cast<std::uint8_t>(v);
    }
  }

  // find: the index of name in the list, or N.
  std::size_t find(std::string_view name) const {
    NameKey k;
    if (!make_key(name, k)) return N;
    for (std::size_t s = slot_of(k); used[s]; s = (s + 1) % 256)
      if (keys[s] == k) return values[s];
    return N;
  }
};

template <std::size_t N, typename T>
constexpr std::array<std::string_view, N> names_of(const T (&list)[N]) {
  std::array<std::string_view, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    if constexpr (std::is_same_v<T, TagInfo>) {
      out[i] = list[i].name;
    } else {
      out[i] = list[i];
    }
  }
  return out;
}

constexpr NameTable<std::size(kTags)> kTagTable(names_of(kTags));
constexpr NameTable<std::size(kAttrNames)> kAttrTable(names_of(kAttrNames));
constexpr NameTable<std::size(kAllowedSchemes)> kSchemeTable(names_of(kAllowedSchemes));

// find_tag: the Tag of an element name (any case), or Tag::none.
Tag find_tag(std::string_view name) { return static_cast<Tag>(kTagTable.find(name)); }

// find_attr: the Attr of an attribute name (any case), or Attr::count.
Attr find_attr(std::string_view name) { return static_cast<Attr>(kAttrTable.find(name)); }

// ---------------------------------------------------------------------------------------------
// Text

constexpr char kReplacement[] = "\xEF\xBF\xBD";

using orvanta_core::codec::utf8_length;

// Byte classes of the escaper: 0 copied, 1 escaped or replaced, 2 starts a multi-byte check.
struct EscapeTable {
  std::array<std::uint8_t, 256> text{}, attribute{};
  constexpr EscapeTable() {
    for (int c = 0x80; c < 256; ++c) text[c] = attribute[c] = 2;
    text[0] = attribute[0] = 1;
    text['&'] = text['<'] = text['>'] = 1;
    attribute['&'] = attribute['<'] = attribute['>'] = attribute['"'] = 1;
  }
};
constexpr EscapeTable kEscape;

// has_byte: some byte of the word equals b (the classic zero-byte test on x ^ b...b).
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;
inline std::uint64_t zero_bytes(std::uint64_t v) { return (v - kOnes) & ~v & kHighs; }
inline std::uint64_t has_byte(std::uint64_t x, unsigned char b) { return zero_bytes(x ^ (kOnes * b)); }

// plain_word: eight bytes that are all copied as they are (ASCII, none to escape).
template <bool kAttribute>
inline bool plain_word(const unsigned char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  std::uint64_t hit = (x & kHighs) | zero_bytes(x) | has_byte(x, '&') | has_byte(x, '<') |
                      has_byte(x, '>');
  if constexpr (kAttribute) hit |= has_byte(x, '"');
  return hit == 0;
}

// escape_into writes straight into out's buffer: room for the worst case (6 bytes per byte in
// an attribute, "&quot;"; 5 in text, "&amp;") is made first and the unused part cut off after.
template <bool kAttribute>
void escape_into(std::string& out, std::string_view s) {
  if (s.empty()) return;
  const auto& cls = kAttribute ? kEscape.attribute : kEscape.text;
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + s.size() * (kAttribute ? 6 : 5), [&](char* buf, std::size_t) {
    char* o = buf + old;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    auto put = [&](const char* text, std::size_t n) {
      std::memcpy(o, text, n);
      o += n;
    };
    while (p < end) {
      const unsigned c = *p;
      if (cls[c] == 0) {
        *o++ = static_cast<char>(c);
        ++p;
        // Long ASCII runs go eight bytes at a time.
        while (end - p >= 8 && plain_word<kAttribute>(p)) {
          std::memcpy(o, p, 8);
          o += 8;
          p += 8;
        }
        continue;
      }
      if (c >= 0x80) {
        std::size_t len = 0;
        std::size_t bad = 0;
        // Two-byte characters (Cyrillic and the like) are checked inline.
        if (c >= 0xC2 && c <= 0xDF && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
          len = 2;
        } else {
          len = utf8_length(p, end, bad);
        }
        if (len) {
          for (std::size_t k = 0; k < len; ++k) *o++ = static_cast<char>(*p++);
        } else {
          put(kReplacement, 3);
          p += bad;
        }
        continue;
      }
      switch (c) {
        case '&': put("&amp;", 5); break;
        case '<': put("&lt;", 4); break;
        case '>': put("&gt;", 4); break;
        case '"': put("&quot;", 6); break;
        default: put(kReplacement, 3); break;  // NUL
      }
      ++p;
    }
    return static_cast<std::size_t>(o - buf);
  });
}

// repair_utf8 appends s with NUL and each maximal ill-formed subpart replaced by U+FFFD.
void repair_utf8(std::string_view s, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (*p == 0) {
      out.append(kReplacement, 3);
      ++p;
    } else if (*p < 0x80) {
      out.push_back(static_cast<char>(*p++));
    } else {
      std::size_t bad = 0;
      std::size_t len = utf8_length(p, end, bad);
      if (len) {
        out.append(reinterpret_cast<const char*>(p), len);
        p += len;
      } else {
        out.append(kReplacement, 3);
        p += bad;
      }
    }
  }
}

// Code points HTML reads for the numeric references &#128; to &#159; (windows-1252); 0 where
// the reference keeps its own value.
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// read_reference reads the character reference at s[amp] == '&' as HTML's tokenizer does and
// appends its characters to out (unescaped); returns the bytes it took, 0 when there is none.
std::size_t read_reference(std::string_view s, std::size_t amp, bool in_attribute, std::string& out) {
  std::size_t j = amp + 1;
  const std::size_t n = s.size();
  if (j < n && s[j] == '#') {
    ++j;
    bool hex = j < n && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    const std::size_t digits = j;
    char32_t value = 0;
    for (; j < n; ++j) {
      char c = s[j];
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (hex && c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (hex && c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        break;
      }
      value = std::min<char32_t>(value * (hex ? 16 : 10) + d, 0x110000);
    }
    if (j == digits) return 0;
    if (j < n && s[j] == ';') ++j;
    if (value >= 0x80 && value <= 0x9F && kWindows1252[value - 0x80]) value = kWindows1252[value - 0x80];
    append_utf8(out, value);
    return j - amp;
  }
  // A named reference: the longest name of HTML's table, with its ';', or a legacy one without.
  std::size_t k = j;
  while (k < n && k - j < 32 && is_alnum(s[k])) ++k;
  if (k == j) return 0;
  if (k < n && s[k] == ';') {
    if (const NamedReference* r = find_named_reference(s.substr(j, k - j))) {
      append_utf8(out, r->first);
      if (r->second) append_utf8(out, r->second);
      return k + 1 - amp;
    }
  }
  for (std::size_t len = std::min<std::size_t>(k - j, 6); len >= 2; --len) {
    const NamedReference* r = find_named_reference(s.substr(j, len));
    if (!r || !r->legacy) continue;
    // In an attribute, "&amp=" or "&copyx" stays as written.
    std::size_t next = j + len;
    if (in_attribute && next < n && (is_alnum(s[next]) || s[next] == '=')) return 0;
    append_utf8(out, r->first);
    if (r->second) append_utf8(out, r->second);
    return next - amp;
  }
  return 0;
}

// decode_references appends s with its character references decoded (attribute rules).
void decode_references(std::string_view s, std::string& out) {
  std::size_t run = 0;
  std::size_t i = 0;
  while ((i = s.find('&', i)) != std::string_view::npos) {
    out.append(s.substr(run, i - run));
    std::size_t took = read_reference(s, i, true, out);
    if (took == 0) {
      out.push_back('&');
      took = 1;
    }
    i += took;
    run = i;
  }
  out.append(s.substr(run));
}

// ---------------------------------------------------------------------------------------------
// The tokenizer's view of one tag: "<name attributes>" or "</name attributes>".

struct TagToken {
  std::string_view name;
  std::string_view attributes;  // the text between the name and the closing '>'
  std::size_t end = 0;          // just past the '>'
  bool self_closing = false;
};

// read_tag reads a tag whose name starts at s[begin] (a letter); false when the text ends first.
bool read_tag(std::string_view s, std::size_t begin, TagToken& t) {
  const std::size_t n = s.size();
  std::size_t j = begin + 1;
  while (j < n && !is(s[j], kEndsName)) ++j;
  t.name = s.substr(begin, j - begin);
  const std::size_t attributes = j;
  if (j < n && s[j] == '>') {  // the common case: no attributes
    t.attributes = {};
    t.end = j + 1;
    return true;
  }
  while (true) {
    while (j < n && (is_space(s[j]) || s[j] == '/')) {
      if (s[j] == '/' && j + 1 < n && s[j + 1] == '>') t.self_closing = true;
      ++j;
    }
    if (j >= n) return false;
    if (s[j] == '>') break;
    t.self_closing = false;
    ++j;  // the first character of a name may be anything, '=' included
    while (j < n && !is(s[j], kEndsAttr)) ++j;
    while (j < n && is_space(s[j])) ++j;
    if (j >= n) return false;
    if (s[j] != '=') continue;
    ++j;
    while (j < n && is_space(s[j])) ++j;
    if (j >= n) return false;
    if (s[j] == '"' || s[j] == '\'') {
      std::size_t close = s.find(s[j], j + 1);
      if (close == std::string_view::npos) return false;
      j = close + 1;
    } else {
      while (j < n && !is(s[j], kEndsValue)) ++j;
    }
  }
  t.attributes = s.substr(attributes, j - attributes);
  t.end = j + 1;
  return true;
}

// AttributeReader walks the attributes text of a TagToken.
struct AttributeReader {
  std::string_view s;
  std::size_t j = 0;

  // next yields the next attribute; false at the end.
  bool next(std::string_view& name, std::string_view& value) {
    const std::size_t n = s.size();
    while (j < n && (is_space(s[j]) || s[j] == '/')) ++j;
    if (j >= n) return false;
    std::size_t b = j++;
    while (j < n && !is(s[j], kEndsAttr)) ++j;
    name = s.substr(b, j - b);
    value = {};
    std::size_t k = j;
    while (k < n && is_space(s[k])) ++k;
    if (k >= n || s[k] != '=') return true;
    j = k + 1;
    while (j < n && is_space(s[j])) ++j;
    if (j >= n) return true;
    if (s[j] == '"' || s[j] == '\'') {
      std::size_t close = s.find(s[j], j + 1);  // read_tag saw it closed
      value = s.substr(j + 1, close - j - 1);
      j = close + 1;
    } else {
      b = j;
      while (j < n && !is_space(s[j])) ++j;
      value = s.substr(b, j - b);
    }
    return true;
  }
};

bool starts_with_ci(std::string_view s, std::size_t at, std::string_view prefix) {
  if (s.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(s[at + i]) != prefix[i]) return false;
  return true;
}

// find_end_tag finds "</name" (any case) ending the name, from `from` on; npos when none.
std::size_t find_end_tag(std::string_view s, std::size_t from, std::string_view name) {
  while (true) {
    std::size_t i = s.find("</", from);
    if (i == std::string_view::npos) return i;
    std::size_t after = i + 2 + name.size();
    if (starts_with_ci(s, i + 2, name) &&
        (after == s.size() || is_space(s[after]) || s[after] == '/' || s[after] == '>')) {
      return i;
    }
    from = i + 2;
  }
}

}  // namespace

void escape_text(std::string& out, std::string_view s) { escape_into<false>(out, s); }
void escape_attribute(std::string& out, std::string_view s) { escape_into<true>(out, s); }

void append_utf8(std::string& out, char32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    out.append(kReplacement, 3);
  } else if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool url_allowed(std::string_view url) {
  std::size_t b = 0;
  std::size_t e = url.size();
  while (b < e && static_cast<unsigned char>(url[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(url[e - 1]) <= 0x20) --e;
  std::array<char, 16> scheme;
  std::size_t len = 0;
  for (std::size_t i = b; i < e; ++i) {
    char c = url[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') {
      return len > 0 && kSchemeTable.find(std::string_view(scheme.data(), len)) <
                            std::size(kAllowedSchemes);
    }
    bool alpha = is_alpha(c);
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!(alpha || (other && len > 0))) return false;
    if (len == scheme.size()) return false;  // longer than any allowed scheme
    scheme[len++] = c;
  }
  return false;
}

bool decode_markdown_entity(std::string_view entity, std::string& out) {
  // md4c hands over only well-formed entities: "&#" digits ";", "&#x" hex digits ";" or
  // "&" name ";". Numeric values are taken as they are (md4c-html does not remap 128 to 159).
  if (entity.size() < 3 || entity.front() != '&' || entity.back() != ';') return false;
  if (entity[1] == '#') {
    bool hex = entity.size() > 3 && (entity[2] == 'x' || entity[2] == 'X');
    char32_t value = 0;
    for (std::size_t i = hex ? 3 : 2; i + 1 < entity.size(); ++i) {
      char c = entity[i];
      unsigned d = c >= '0' && c <= '9' ? static_cast<unsigned>(c - '0')
                                        : static_cast<unsigned>(lower(c) - 'a' + 10);
      value = std::min<char32_t>(value * (hex ? 16 : 10) + d, 0x110000);
    }
    append_utf8(out, value);
    return true;
  }
  const NamedReference* r = find_named_reference(entity.substr(1, entity.size() - 2));
  if (!r) return false;
  append_utf8(out, r->first);
  if (r->second) append_utf8(out, r->second);
  return true;
}

// ---------------------------------------------------------------------------------------------
// HtmlWriter

HtmlWriter::HtmlWriter(std::string& out, std::size_t limit) : out_(out), limit_(limit) {
  std::fill(std::begin(last_), std::end(last_), static_cast<std::int16_t>(-1));
  stack_.push_back(Frame{Tag::none, true, false, false, false, Tag::none, 0, 0, -1,
                         -1, -1, -1, -1, -1, -1, -1});
}

void HtmlWriter::push(Tag tag, bool markdown, bool written) {
  const auto index = static_cast<std::int16_t>(stack_.size());
  Frame& f = stack_.push_copy();
  f.tag = tag;
  f.kind = 0;
  f.markdown = markdown;
  f.written = written;
  f.same = -1;
  if (markdown) {
    f.scope = index;
  } else if (tag != Tag::none) {
    f.same = last_[static_cast<std::size_t>(tag)];
    last_[static_cast<std::size_t>(tag)] = index;
  }
  if (written) {
    const std::uint16_t e = kEffects[static_cast<std::size_t>(tag)];
    f.current = tag;
    if (e & kClearsP) f.p = -1;
    if (e & kSetsP) f.p = index;
    if (e & kStopsWalk) f.li = f.dd = -1;
    if (e & kSetsLi) f.li = index;
    if (e & kSetsDd) f.dd = index;
    if (e & kMarker) f.a = -1;
    if (e & kSetsA) f.a = index;
    if (e & kSetsTable) {
      f.table = index;
      f.tr = f.cell = -1;
    }
    if (e & kSetsTr) f.tr = index;
    if (e & kSetsCell) f.cell = index;
    if (e & kTableModeOn) f.table_mode = true;
    if (e & kTableModeOff) f.table_mode = false;
  } else if (tag == Tag::svg || tag == Tag::math) {
    f.foreign = true;
  }
}

void HtmlWriter::close_to(std::size_t index) {
  while (stack_.size() > index) {
    const Frame& f = stack_.back();
    if (f.markdown) {
      // Only a crossed close (close_crossed) closes Markdown containers here.
      if (f.written) {
        if (f.tag == Tag::img) {
          out_.append("\">", 2);  // the alt attribute and the tag
        } else if (f.tag == Tag::pre) {
          out_.append("</code></pre>");  // a code block
        } else if (!has(f.tag, kVoid)) {
          append_tag(out_, f.tag, true);
        }
      }
      if (f.tag == Tag::img) --images_;
    } else {
      if (f.written && !has(f.tag, kVoid)) append_tag(out_, f.tag, true);
      if (f.tag != Tag::none) last_[static_cast<std::size_t>(f.tag)] = f.same;
    }
    stack_.pop_back();
  }
}

void HtmlWriter::close_crossed(std::uint8_t kind, std::string_view end_tag) {
  // The innermost Markdown container of that kind: Markdown containers chain through `scope`.
  std::size_t k = static_cast<std::size_t>(stack_.back().scope);
  while (k > 0 && stack_.at(k).kind != kind) k = static_cast<std::size_t>(stack_.at(k - 1).scope);
  if (k == 0) return;  // closed already
  close_to(k + 1);
  if (skip_ != Tag::none && static_cast<std::size_t>(skip_scope_) >= k) skip_ = Tag::none;
  if (stack_.back().written) out_.append(end_tag);
  if (stack_.back().tag == Tag::img) --images_;
  stack_.pop_back();
}

bool HtmlWriter::link_allowed() const { return stack_.back().a < 0; }

void HtmlWriter::leave_column_group(std::string_view what) {
  const bool blank = !what.empty() && std::all_of(what.begin(), what.end(), is_space);
  if (blank) return;
  for (std::size_t i = stack_.size(); i-- > 1;) {
    const Frame& f = stack_.at(i);
    if (!f.written) continue;
    if (f.tag == Tag::colgroup && closable(static_cast<std::int32_t>(i))) close_to(i);
    return;
  }
}

void HtmlWriter::finish() {
  close_to(1);
  skip_ = Tag::none;
}

// make_room prepares the stack for a raw start tag the way HTML's tree builder would, closing
// (with written end tags) what the browser would close implicitly, as long as that is a raw
// element of the current Markdown container. False when the tag cannot be written here without
// the browser restructuring the page: the tag is then dropped and its text kept.
bool HtmlWriter::make_room(Tag t) {
  auto cur = [this] { return stack_.back().current; };
  auto section = [&] { return cur() == Tag::table || cur() == Tag::tbody || cur() == Tag::thead; };
  if (stack_.back().foreign) return false;
  // Phrasing and such: anywhere but in a column group, which takes nothing but columns.
  if ((kEffects[static_cast<std::size_t>(t)] & kPlaced) == 0) return cur() != Tag::colgroup;
  switch (t) {
    case Tag::td:
    case Tag::th:
      if (cur() != Tag::tr && closable(stack_.back().cell)) close_to(stack_.back().cell);
      if (cur() == Tag::tr) return true;
      if (!section() || stack_.size() + 1 >= kMaxRawDepth) return false;
      out_.append("<tr>", 4);  // the row HTML would imply
      push(Tag::tr, false, true);
      return true;
    case Tag::tr:
      if (!section() && closable(stack_.back().tr)) close_to(stack_.back().tr);
      return section();
    case Tag::col:
      if (cur() == Tag::colgroup) return true;
      [[fallthrough]];
    case Tag::caption:
    case Tag::colgroup:
    case Tag::tbody:
    case Tag::thead:
      if (cur() != Tag::table && closable(stack_.back().table)) close_to(stack_.back().table + 1);
      return cur() == Tag::table;
    default:
      break;
  }
  // A column group takes nothing but columns; inside a table (not in a cell) another table
  // would close the open one.
  if (cur() == Tag::colgroup) return false;
  if (t == Tag::table && stack_.back().table_mode) return false;
  if (t == Tag::li || t == Tag::dd || t == Tag::dt) {
    std::int32_t open = t == Tag::li ? stack_.back().li : stack_.back().dd;
    if (open >= 0) {
      if (!closable(open)) return false;
      close_to(static_cast<std::size_t>(open));
    }
  }
  if (has(t, kClosesP) && stack_.back().p >= 0) {
    if (!closable(stack_.back().p)) return false;
    close_to(static_cast<std::size_t>(stack_.back().p));
  }
  if (has(t, kHeading) && has(cur(), kHeading)) {
    const std::size_t top = stack_.size() - 1;
    if (!stack_.back().written || !closable(static_cast<std::int32_t>(top))) return false;
    close_to(top);
  }
  if (t == Tag::a && stack_.back().a >= 0) {
    if (!closable(stack_.back().a)) return false;
    close_to(static_cast<std::size_t>(stack_.back().a));
  }
  if (t == Tag::rp || t == Tag::rt || t == Tag::rtc) {
    const Tag c = cur();
    const bool open_annotation = c == Tag::rp || c == Tag::rt || (t == Tag::rtc && c == Tag::rtc);
    if (open_annotation && stack_.back().written &&
        closable(static_cast<std::int32_t>(stack_.size() - 1))) {
      close_to(stack_.size() - 1);
    }
    return cur() == Tag::ruby || (t != Tag::rtc && cur() == Tag::rtc);
  }
  return true;
}

void HtmlWriter::write_attributes(Tag tag, std::string_view attributes) {
  const std::uint32_t allowed = kGlobal | info(tag).attributes;
  std::uint32_t seen = 0;
  AttributeReader reader{attributes};
  std::string_view name, value;
  while (reader.next(name, value)) {
    const Attr a = find_attr(name);
    if (a == Attr::count) continue;
    const std::uint32_t b = bit(a);
    if ((seen & b) != 0) continue;  // HTML keeps the first of duplicated attributes
    seen |= b;
    if ((allowed & b) == 0) continue;
    scratch_.clear();
    decode_references(value, scratch_);
    // The scheme is checked on the value the page will read: NUL and ill-formed UTF-8 already
    // turned into U+FFFD, which no browser strips in front of a scheme.
    value_.clear();
    repair_utf8(scratch_, value_);
    if (is_url_attribute(a) && !url_allowed(value_)) continue;
    out_.push_back(' ');
    out_.append(kAttrNames[static_cast<std::size_t>(a)]);
    out_.append("=\"", 2);
    escape_attribute(out_, value_);
    out_.push_back('"');
  }
}

void HtmlWriter::start_tag(Tag tag, std::string_view source, std::string_view attributes,
                           bool self_closing) {
  if (tag == Tag::script || tag == Tag::style) {
    skip_ = tag;
    skip_scope_ = stack_.back().scope;
    return;
  }
  if (tag == Tag::svg || tag == Tag::math) {
    if (!self_closing && stack_.size() < kMaxRawDepth) push(tag, false, false);
    return;
  }
  if (tag == Tag::none || !has(tag, kAllowed) || !make_room(tag)) return;
  const bool is_void = has(tag, kVoid);
  if (!is_void && !self_closing && stack_.size() >= kMaxRawDepth) {
    escape_text(out_, source);  // too deep: shown as the text it is
    return;
  }
  append_tag(out_, tag, false);
  if (!attributes.empty()) write_attributes(tag, attributes);
  if (tag == Tag::a) out_.append(" rel=\"noopener noreferrer\"");
  out_.push_back('>');
  if (is_void) return;
  if (self_closing) {
    // "<div/>" is read as an empty element rather than as an open one.
    append_tag(out_, tag, true);
    return;
  }
  push(tag, false, true);
}

void HtmlWriter::end_tag(Tag tag) {
  if (tag == Tag::none) return;
  const std::int32_t open = last_[static_cast<std::size_t>(tag)];
  if (open >= 0 && closable(open)) close_to(static_cast<std::size_t>(open));
}

void HtmlWriter::raw_text(std::string_view s) {
  if (skip_ != Tag::none || s.empty()) return;
  if (stack_.back().current == Tag::colgroup) leave_column_group(s);
  std::size_t run = 0;
  std::size_t i = 0;
  while ((i = s.find('&', i)) != std::string_view::npos) {
    escape_text(out_, s.substr(run, i - run));
    scratch_.clear();
    std::size_t took = read_reference(s, i, false, scratch_);
    if (took == 0) {
      out_.append("&amp;", 5);
      took = 1;
    } else {
      escape_text(out_, scratch_);
    }
    i += took;
    run = i;
  }
  escape_text(out_, s.substr(run));
}

void HtmlWriter::raw_html(std::string_view h) {
  const std::size_t n = h.size();
  std::size_t i = 0;
  while (i < n) {
    if (skip_ != Tag::none) {
      // Script and style content is dropped up to the matching end tag.
      std::size_t e = find_end_tag(h, i, info(skip_).name);
      if (e == std::string_view::npos) return;
      TagToken t;
      if (!read_tag(h, e + 2, t)) return;
      skip_ = Tag::none;
      i = t.end;
      continue;
    }
    if (h[i] != '<') {  // text up to the next '<' (tag soup often has none in between)
      std::size_t lt = h.find('<', i);
      if (lt == std::string_view::npos) lt = n;
      raw_text(h.substr(i, lt - i));
      i = lt;
    }
    if (i + 1 >= n) break;
    const char c = h[i + 1];
    std::size_t end = std::string_view::npos;  // just past a construct that is dropped
    if (is_alpha(c)) {
      TagToken t;
      if (read_tag(h, i + 1, t)) {
        start_tag(find_tag(t.name), h.substr(i, t.end - i), t.attributes, t.self_closing);
        i = t.end;
        continue;
      }
    } else if (c == '/') {
      if (i + 2 < n && is_alpha(h[i + 2])) {
        TagToken t;
        if (read_tag(h, i + 2, t)) {
          end_tag(find_tag(t.name));
          i = t.end;
          continue;
        }
      } else if (i + 2 < n) {
        std::size_t gt = h.find('>', i + 2);  // "</>" and bogus comments
        if (gt != std::string_view::npos) end = gt + 1;
      }
    } else if (c == '!') {
      if (h.substr(i, 4) == "<!--") {
        // HTML's comment: "<!-->" and "<!--->" end at once, else "-->" or "--!>" ends it.
        std::string_view rest = h.substr(i + 4);
        if (rest.starts_with(">")) {
          end = i + 5;
        } else if (rest.starts_with("->")) {
          end = i + 6;
        } else {
          // The first "--" followed by ">" or "!>"; the scan never passes the end it finds.
          for (std::size_t d = rest.find("--"); d != std::string_view::npos; d = rest.find("--", d + 1)) {
            if (rest.substr(d + 2, 1) == ">") {
              end = i + 4 + d + 3;
              break;
            }
            if (rest.substr(d + 2, 2) == "!>") {
              end = i + 4 + d + 4;
              break;
            }
          }
        }
      } else if (h.substr(i, 9) == "<![CDATA[") {
        std::size_t close = h.find("]]>", i + 9);
        if (close != std::string_view::npos) end = close + 3;
      } else {
        std::size_t gt = h.find('>', i + 2);  // doctype and other declarations
        if (gt != std::string_view::npos) end = gt + 1;
      }
    } else if (c == '?') {
      std::size_t close = h.find("?>", i + 2);  // processing instruction
      if (close != std::string_view::npos) end = close + 2;
    } else {
      raw_text("<");
      ++i;
      continue;
    }
    if (end == std::string_view::npos) break;  // unterminated: the rest is text
    i = end;
  }
  raw_text(h.substr(i));
}

}  // namespace orvanta::render_detail
