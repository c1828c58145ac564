// json: the one reader of JSON text from outside (server replies, wires, payloads, sealed
// envelopes, event data, local files) and the lenient member readers every module shares.
//
// nlohmann::json stays the value type the code passes around and writes; only reading goes
// through here, so that every text from outside has a nesting limit: a text nested deeper is a
// parse error, never a stack overflow.
//
//   auto v = orvanta_core::json::parse(reply_text);        // Result<nlohmann::json>
//   if (!v) return fail(v.error());
//   auto n = orvanta_core::json::as_i64(orvanta_core::json::member(*v, "count"));
#pragma once

#include "orvanta_core/bytes.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvanta_core::json {

// kMaxDepth is how deeply arrays and objects may nest in a text from outside.
inline constexpr std::size_t kMaxDepth = 128;

// kMaxStoredDepth bounds the client's own files. Stored records embed values that arrived
// from outside (a buffered wire, a server's key id) a few levels down, so a value accepted at
// kMaxDepth must still read back once stored.
inline constexpr std::size_t kMaxStoredDepth = 2 * kMaxDepth;

// parse reads one JSON text (white space around it allowed) into a value, the very value
// nlohmann's own parser gives: integers keep their kind (unsigned for non-negative, signed for
// negative, float when they do not fit 64 bits or have a fraction or exponent), a later member
// replaces an earlier one of the same name, a byte order mark at the start is skipped and a NUL
// byte ends the text. Fails with a short English text starting "parse error: " for invalid
// JSON, invalid UTF-8, trailing content, or arrays and objects nested deeper than max_depth.
[[nodiscard]] Result<nlohmann::json> parse(std::string_view text,
                                           std::size_t max_depth = kMaxDepth);

// Lifted is a reply read with one large text member left in place: `value` holds every other
// member (the lifted one as ""), `text` views that member's characters in the input.
struct Lifted {
  nlohmann::json value;
  std::string_view text;
  bool lifted = false;
};

// parse_lifting reads one JSON object like parse, except that the string value of its top-level
// member `key` is not copied: it stays in `text` for the caller to read there (megabytes of
// base64 pass through no value and no parser buffer). Only a value without escapes is lifted,
// and of repeated members the last, which is the one parse keeps; otherwise the text is read
// whole by parse and `lifted` is false. The lifted characters are not checked: the caller's own
// reading of them (a base64 decoder) must reject anything else.
[[nodiscard]] Result<Lifted> parse_lifting(std::string_view text, std::string_view key,
                                           std::size_t max_depth = kMaxDepth);

// member is the value under key, or null when the value is not an object or lacks the key.
inline const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// as_i64 reads an integer that fits 64 signed bits (an unsigned one up to INT64_MAX).
inline std::optional<std::int64_t> as_i64(const nlohmann::json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

// non_negative reads a JSON integer that is not below zero.
inline std::optional<std::uint64_t> non_negative(const nlohmann::json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// text_of is the member's text, or none when it is missing or not a text.
inline const std::string* text_of(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// is_true tells whether the member is the boolean true (a reply's "success", a flag).
inline bool is_true(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace orvanta_core::json
