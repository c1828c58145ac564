// Lenient readers of stored and received JSON records, shared by the core's modules.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

namespace orvanta_core::json_read {

// member is the value under key, or null when the value is not an object or lacks the key.
inline const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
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

}  // namespace orvanta_core::json_read
