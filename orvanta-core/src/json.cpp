#include "orvanta_core/json.hpp"

#include <simdjson.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvanta_core::json {

namespace {

using nlohmann::json;

// Texts above this size are read with a parser of their own, so that one large file does not
// keep its buffers alive in every thread that once read it.
constexpr std::size_t kReusedCapacity = std::size_t{4} << 20;

// Reader holds simdjson's parser and a padded copy of the text; simdjson reads up to
// SIMDJSON_PADDING bytes past the end of its input.
struct Reader {
  simdjson::dom::parser parser;
  std::unique_ptr<char[]> buffer;
  std::size_t buffer_size = 0;

  const char* padded_copy(std::string_view text) {
    if (buffer_size < text.size() + simdjson::SIMDJSON_PADDING) {
      buffer_size = std::max(text.size() + simdjson::SIMDJSON_PADDING, std::size_t{4096});
      buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
    }
    if (!text.empty()) std::memcpy(buffer.get(), text.data(), text.size());
    std::memset(buffer.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    return buffer.get();
  }

  // wipe clears what a text of that size left in the buffers kept for the next one: the texts
  // read here include decrypted keys and session states. simdjson sizes its buffer of
  // unescaped strings from the text's size the same way.
  void wipe(std::size_t text_size) {
    if (buffer) sodium_memzero(buffer.get(), text_size);
    if (parser.doc.string_buf && parser.doc.capacity() >= text_size) {
      sodium_memzero(parser.doc.string_buf.get(), 5 * text_size / 3 + simdjson::SIMDJSON_PADDING);
    }
  }
};

// Wiped runs Reader::wipe when the read is over, whichever way it ends.
struct Wiped {
  Reader& reader;
  std::size_t text_size;
  ~Wiped() { reader.wipe(text_size); }
};

std::unexpected<std::string> parse_error(const char* detail) {
  return std::unexpected(std::string("parse error: ") + detail);
}

// depth_exceeded scans for nesting deeper than max_depth outside strings (exact for valid JSON).
bool depth_exceeded(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// has_negative_zero_integer tells whether the text holds the number -0 (no fraction or
// exponent), which nlohmann reads as a signed integer and simdjson's tape cannot tell from 0.
// A "-0" counts only where the parser's first stage found a value starting, not inside a text.
bool has_negative_zero_integer(std::string_view text, const simdjson::dom::parser& parser) {
  const auto* implementation = parser.implementation.get();
  for (std::size_t i = text.find("-0"); i != std::string_view::npos; i = text.find("-0", i + 2)) {
    const std::size_t next = i + 2;
    if (next < text.size()) {
      const char c = text[next];
      if ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E') continue;
    }
    if (implementation == nullptr) return true;
    const std::uint32_t* starts = implementation->structural_indexes.get();
    const std::uint32_t* starts_end = starts + implementation->n_structural_indexes;
    if (std::binary_search(starts, starts_end, static_cast<std::uint32_t>(i))) return true;
  }
  return false;
}

// by_nlohmann reads texts the tape cannot represent exactly (integers beyond 64 bits, which
// nlohmann keeps as floats, and -0), after the nesting check nlohmann lacks.
Result<json> by_nlohmann(std::string_view text, std::size_t max_depth, const char* simdjson_detail) {
  if (depth_exceeded(text, max_depth)) {
    return parse_error(simdjson::error_message(simdjson::DEPTH_ERROR));
  }
  json out = json::parse(text, nullptr, false);
  if (out.is_discarded()) return parse_error(simdjson_detail);
  return out;
}

// string_at reads a string of the tape: a 32-bit length, then the bytes (NULs included).
std::string_view string_at(const simdjson::dom::document& doc, std::uint64_t offset) {
  std::uint32_t length = 0;
  std::memcpy(&length, doc.string_buf.get() + offset, sizeof(length));
  return {reinterpret_cast<const char*>(doc.string_buf.get() + offset + sizeof(length)), length};
}

// build walks simdjson's tape once, iteratively: the tape lists the values in text order, with
// the start and end of every array and object, and every object member as key then value.
// Sets saw_zero when an integer 0 was read (it may have been written -0); fails on nesting
// deeper than max_depth, which simdjson lets pass by one level when the innermost is empty.
Result<json> build(const simdjson::dom::document& doc, std::size_t max_depth, bool& saw_zero) {
  namespace internal = simdjson::internal;
  const std::uint64_t* tape = doc.tape.get();
  const std::size_t end = static_cast<std::size_t>(tape[0] & internal::JSON_VALUE_MASK);
  json root;
  std::vector<json*> open;  // the arrays and objects being filled, innermost last
  open.reserve(32);
  // The last word is the root's closing one.
  for (std::size_t i = 1; i + 1 < end; ++i) {
    std::uint64_t word = tape[i];
    char type = static_cast<char>(word >> 56);
    if (type == ']' || type == '}') {
      open.pop_back();
      continue;
    }
    json* slot = &root;
    if (!open.empty()) {
      json& parent = *open.back();
      if (parent.is_object()) {
        // A key, then its value: a later member of the same name replaces an earlier one, as
        // in nlohmann's parser.
        const std::string_view key = string_at(doc, word & internal::JSON_VALUE_MASK);
        auto [it, inserted] = parent.get_ref<json::object_t&>().try_emplace(std::string(key));
        if (!inserted) it->second = nullptr;
        slot = &it->second;
        word = tape[++i];
        type = static_cast<char>(word >> 56);
      } else {
        auto& items = parent.get_ref<json::array_t&>();
        slot = &items.emplace_back();
      }
    }
    const std::uint64_t payload = word & internal::JSON_VALUE_MASK;
    switch (type) {
      case '"':
        *slot = json::string_t(string_at(doc, payload));
        break;
      case 'l': {
        const auto v = static_cast<std::int64_t>(tape[++i]);
        // nlohmann keeps every non-negative integer unsigned.
        if (v >= 0) {
          *slot = static_cast<std::uint64_t>(v);
          saw_zero = saw_zero || v == 0;
        } else {
          *slot = v;
        }
        break;
      }
      case 'u':
        *slot = tape[++i];
        break;
      case 'd': {
        double d = 0;
        std::memcpy(&d, &tape[++i], sizeof(d));
        *slot = d;
        break;
      }
      case 't':
        *slot = true;
        break;
      case 'f':
        *slot = false;
        break;
      case 'n':
        *slot = nullptr;
        break;
      case '[': {
        if (open.size() >= max_depth) return parse_error(simdjson::error_message(simdjson::DEPTH_ERROR));
        *slot = json::array();
        const auto count = static_cast<std::size_t>((payload >> 32) & internal::JSON_COUNT_MASK);
        slot->get_ref<json::array_t&>().reserve(count);
        open.push_back(slot);
        break;
      }
      case '{':
        if (open.size() >= max_depth) return parse_error(simdjson::error_message(simdjson::DEPTH_ERROR));
        *slot = json::object();
        open.push_back(slot);
        break;
      default:
        break;
    }
  }
  return root;
}

Reader& thread_reader() {
  thread_local Reader reader;
  return reader;
}


// ---- Lifting one member -------------------------------------------------------------------------

// Scan walks a JSON text far enough to find a top-level member's value; the text is checked
// properly by parse afterwards, so the walk only has to stay in step on valid input and give up
// on anything else.
struct Scan {
  std::string_view t;
  std::size_t i = 0;

  bool end() const { return i >= t.size(); }
  void space() {
    while (!end() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  }
  // string passes one string at t[i] == '"'; its content's span and whether it has escapes.
  bool string(std::size_t& from, std::size_t& to, bool& escaped) {
    from = ++i;
    escaped = false;
    while (!end()) {
      if (t[i] == '\\') {
        escaped = true;
        i += 2;
      } else if (t[i] == '"') {
        to = i++;
        return true;
      } else {
        ++i;
      }
    }
    return false;
  }
  // value passes any value.
  bool value() {
    space();
    if (end()) return false;
    if (t[i] == '"') {
      std::size_t a = 0, b = 0;
      bool e = false;
      return string(a, b, e);
    }
    if (t[i] == '{' || t[i] == '[') {
      std::size_t depth = 0;
      while (!end()) {
        const char c = t[i];
        if (c == '"') {
          std::size_t a = 0, b = 0;
          bool e = false;
          if (!string(a, b, e)) return false;
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        else if ((c == '}' || c == ']') && --depth == 0) {
          ++i;
          return true;
        }
        ++i;
      }
      return false;
    }
    while (!end() && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
    return true;
  }
};

// lifted_span is the content span of the last top-level member `key` whose value is a string
// without escapes, when the last member of that name is one.
std::optional<std::pair<std::size_t, std::size_t>> lifted_span(std::string_view text, std::string_view key) {
  Scan s{text};
  s.space();
  if (s.end() || text[s.i] != '{') return std::nullopt;
  ++s.i;
  std::optional<std::pair<std::size_t, std::size_t>> found;
  for (;;) {
    s.space();
    if (s.end()) return std::nullopt;
    if (text[s.i] == '}') return found;
    if (text[s.i] != '"') return std::nullopt;
    std::size_t ka = 0, kb = 0;
    bool key_escaped = false;
    if (!s.string(ka, kb, key_escaped)) return std::nullopt;
    // An escaped spelling of the name would be the same member: left to parse.
    if (key_escaped) return std::nullopt;
    const bool ours = text.substr(ka, kb - ka) == key;
    s.space();
    if (s.end() || text[s.i] != ':') return std::nullopt;
    ++s.i;
    s.space();
    if (ours) {
      found.reset();
      if (!s.end() && text[s.i] == '"') {
        std::size_t va = 0, vb = 0;
        bool escaped = false;
        if (!s.string(va, vb, escaped)) return std::nullopt;
        if (!escaped) found = std::make_pair(va, vb);
      } else if (!s.value()) {
        return std::nullopt;
      }
    } else if (!s.value()) {
      return std::nullopt;
    }
    s.space();
    if (s.end()) return std::nullopt;
    if (text[s.i] == ',') ++s.i;
  }
}

}  // namespace

Result<json> parse(std::string_view text, std::size_t max_depth) {
  // nlohmann's parser, whose values we must match, takes a NUL byte for the end of the input
  // and skips one byte order mark at the start.
  if (const void* nul = text.empty() ? nullptr : std::memchr(text.data(), 0, text.size())) {
    text = text.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - text.data()));
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  std::unique_ptr<Reader> own;
  Reader* reader = &thread_reader();
  if (text.size() > kReusedCapacity) {
    own = std::make_unique<Reader>();
    reader = own.get();
  }
  // simdjson needs one level more than the nesting it allows for a value inside the innermost
  // array; build() applies the exact limit. No text nests deeper than it is long, which bounds
  // what a large max_depth makes simdjson allocate. The parser grows its capacity on its own.
  const std::size_t needed = std::min(max_depth, text.size()) + 1;
  if (reader->parser.capacity() == 0 || reader->parser.max_depth() < needed) {
    const std::size_t capacity = std::max({text.size(), reader->parser.capacity(), std::size_t{4096}});
    if (reader->parser.allocate(capacity, std::max(needed, kMaxDepth + 1)) != simdjson::SUCCESS) {
      return parse_error(simdjson::error_message(simdjson::MEMALLOC));
    }
  }
  const Wiped wiped{*reader, text.size()};
  simdjson::dom::element element;
  const simdjson::error_code error =
      reader->parser.parse(reader->padded_copy(text), text.size(), false).get(element);
  if (error == simdjson::NUMBER_ERROR || error == simdjson::NUMBER_OUT_OF_RANGE) {
    return by_nlohmann(text, max_depth, simdjson::error_message(error));
  }
  if (error != simdjson::SUCCESS) return parse_error(simdjson::error_message(error));
  bool saw_zero = false;
  auto out = build(reader->parser.doc, max_depth, saw_zero);
  if (out && saw_zero && has_negative_zero_integer(text, reader->parser)) return by_nlohmann(text, max_depth, "");
  return out;
}

Result<Lifted> parse_lifting(std::string_view text, std::string_view key, std::size_t max_depth) {
  Lifted out;
  // parse's own reading of a NUL byte or a byte order mark is left to parse.
  const bool plain = !text.starts_with("\xEF\xBB\xBF") &&
                     (text.empty() || std::memchr(text.data(), 0, text.size()) == nullptr);
  const auto span = plain ? lifted_span(text, key) : std::nullopt;
  if (!span) {
    auto whole = parse(text, max_depth);
    if (!whole) return std::unexpected(std::move(whole.error()));
    out.value = std::move(*whole);
    return out;
  }
  std::string rest;
  rest.reserve(text.size() - (span->second - span->first));
  rest.append(text.substr(0, span->first)).append(text.substr(span->second));
  auto value = parse(rest, max_depth);
  if (!value) return std::unexpected(std::move(value.error()));
  out.value = std::move(*value);
  out.text = text.substr(span->first, span->second - span->first);
  out.lifted = true;
  return out;
}

}  // namespace orvanta_core::json
