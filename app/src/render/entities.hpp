// entities: HTML's named character references, for md4c's entity spans and the raw-HTML tokenizer.
//
//   if (const auto* r = render_detail::find_named_reference("copy")) use(r->first);
#pragma once

#include <string_view>

namespace orvanta::render_detail {

struct NamedReference {
  std::string_view name;  // without '&' and ';'
  char32_t first;
  char32_t second;        // 0 when the reference stands for one character
  bool legacy;            // HTML also reads it without the closing ';'
};

// find_named_reference looks a name up (without '&' and ';'); null when HTML has no such name.
const NamedReference* find_named_reference(std::string_view name);

}  // namespace orvanta::render_detail
