/*
 * Writes a JSON value as one fixed sequence of bytes: no spaces, object keys in byte order, and a
 * single form for each string and number. canonical_json appends to the caller's buffer and the
 * other two public functions build on it. Inside, write runs a loop over a stack of open
 * containers, while write_value emits scalars and pushes a frame for each array or object it
 * opens. Non-finite numbers and binary or discarded values throw, since they have no such form.
 */
#include "orvanta_core/canonical.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace orvanta_core::canonical {
namespace {

using json = nlohmann::json;
using Member = std::pair<std::string_view, const json*>;

void put(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Keys compare as unsigned bytes; a key that is a prefix of another sorts first.
bool key_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  // memcmp is skipped for an empty key, whose data pointer may be null. It compares unsigned
  // bytes, so "z" (0x7A) sorts before a key starting with 0xC3 even where char is signed.
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  return c != 0 ? c < 0 : a.size() < b.size();
}

void write_string(Bytes& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed, and
    // would pass the test for control characters below.
    const auto c = static_cast<uint8_t>(ch);
    switch (c) {
      case '"': put(out, "\\\""); break;
      case '\\': put(out, "\\\\"); break;
      case '\b': put(out, "\\b"); break;
      case '\t': put(out, "\\t"); break;
      case '\n': put(out, "\\n"); break;
      case '\f': put(out, "\\f"); break;
      case '\r': put(out, "\\r"); break;
      default:
        if (c < 0x20) {
          put(out, "\\u00");
          out.push_back(static_cast<uint8_t>(kHex[c >> 4]));
          out.push_back(static_cast<uint8_t>(kHex[c & 0x0F]));
        } else {
          out.push_back(c);  // '/', U+007F and UTF-8 bytes go out unchanged
        }
    }
  }
  out.push_back('"');
}

template <class Int>
void write_integer(Bytes& out, Int v) {
  // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20 characters.
  // to_chars adds no terminator, so the length comes from r.ptr.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  put(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

// write_double takes the shortest round-trip digits and lays them out in plain notation when
// the exponent of the first digit is in [-5, 15], else as d[.ddd]e±x.
void write_double(Bytes& out, double v) {
  if (!std::isfinite(v)) throw std::invalid_argument("canonical JSON has no infinite or NaN number");
  if (v == 0.0) {
    // Negative zero equals 0.0 in the comparison above, so only signbit can keep the two apart in
    // the output.
    put(out, std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (r.ec != std::errc{}) throw std::logic_error("double formatting failed");
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));

  // sci is [-]d[.ddd]e±xx
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const std::size_t epos = sci.find('e');
  std::string_view mantissa = sci.substr(0, epos);
  // atoi copes with the sign and the leading zero of "+03" or "-07". The copy is needed because
  // the view has no terminator.
  const int exponent = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string text;
  if (negative) text.push_back('-');
  // The bounds are inclusive: 1e15 is written as 1000000000000000.0, but 1e16 as 1e+16.
  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      // 1500.0 arrives as 1.5e+03, with digits "15" and int_len 4, so two zeros and ".0" are
      // added. The ".0" keeps it distinct from the integer 1500.
      if (digits.size() <= int_len) {
        text += digits;
        text.append(int_len - digits.size(), '0');
        text += ".0";
      } else {
        // 12.5 has digits "125" and int_len 2, which splits into "12" and "5".
        text += digits.substr(0, int_len);
        text.push_back('.');
        text += digits.substr(int_len);
      }
    } else {
      text += "0.";
      // 0.00015 has exponent -4, so three zeros stand between the point and "15".
      text.append(static_cast<std::size_t>(-exponent - 1), '0');
      text += digits;
    }
  } else {
    // 1.5e-07 becomes 1.5e-7, without the padding zero, and a single digit gets no point, as in
    // 1e+20.
    text.push_back(digits.front());
    if (digits.size() > 1) {
      text.push_back('.');
      text += digits.substr(1);
    }
    text.push_back('e');
    text.push_back(exponent < 0 ? '-' : '+');
    text += std::to_string(exponent < 0 ? -exponent : exponent);
  }
  put(out, text);
}

// A frame is one open array or object; members of an object are already sorted.
struct Frame {
  // Points into the caller's value, as the keys and members below do, so that value must stay
  // unchanged until writing ends.
  const json* value;
  std::vector<Member> members;  // objects only
  // Index of the next child; once it equals the number of children, the container is closed.
  std::size_t next = 0;
};

// write_value writes a scalar, or opens a container and pushes its frame.
void write_value(Bytes& out, const json& v, std::vector<Frame>& stack) {
  switch (v.type()) {
    case json::value_t::null: put(out, "null"); return;
    case json::value_t::boolean: put(out, v.get<bool>() ? "true" : "false"); return;
    case json::value_t::number_integer: write_integer(out, v.get<int64_t>()); return;
    // Unsigned numbers are read as uint64_t because values above the int64_t maximum would not
    // survive the signed branch.
    case json::value_t::number_unsigned: write_integer(out, v.get<uint64_t>()); return;
    case json::value_t::number_float: write_double(out, v.get<double>()); return;
    case json::value_t::string: write_string(out, v.get_ref<const std::string&>()); return;
    case json::value_t::array:
      out.push_back('[');
      stack.push_back(Frame{&v, {}, 0});
      return;
    case json::value_t::object: {
      out.push_back('{');
      Frame f{&v, {}, 0};
      f.members.reserve(v.size());
      for (const auto& [key, member] : v.get_ref<const json::object_t&>()) {
        f.members.emplace_back(key, &member);
      }
      // Keys within one object are unique, so the unstable sort still has just one possible
      // result.
      std::sort(f.members.begin(), f.members.end(),
                [](const Member& a, const Member& b) { return key_less(a.first, b.first); });
      stack.push_back(std::move(f));
      return;
    }
    case json::value_t::binary:
    case json::value_t::discarded:
      break;
  }
  throw std::invalid_argument("canonical JSON has no binary or discarded value");
}

// The writer keeps its own stack so that deeply nested input cannot exhaust the call stack.
void write(Bytes& out, const json& root) {
  // For {"b":[1],"a":2} the object's frame first writes "a":2, then "b": and an opening bracket;
  // the array's frame is now on top and writes 1 and the closing bracket before the object is
  // closed. A scalar root pushes no frame, so the loop does not run.
  std::vector<Frame> stack;
  write_value(out, root, stack);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.value->is_array()) {
      if (f.next == f.value->size()) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (f.next > 0) out.push_back(',');
      // next is advanced before write_value, as the reference to the frame may be gone afterwards.
      const json& element = (*f.value)[f.next++];
      write_value(out, element, stack);  // may reallocate stack; f is not used after this
    } else {
      if (f.next == f.members.size()) {
        out.push_back('}');
        stack.pop_back();
        continue;
      }
      if (f.next > 0) out.push_back(',');
      const Member m = f.members[f.next++];
      write_string(out, m.first);
      out.push_back(':');
      write_value(out, *m.second, stack);
    }
  }
}

}  // namespace

void canonical_json(const nlohmann::json& value, Bytes& out) {
  // The buffer may already hold other data; only the bytes from here on belong to this value and
  // are dropped on failure.
  const std::size_t start = out.size();
  try {
    write(out, value);
  } catch (...) {
    out.resize(start);  // leave the buffer as it was
    throw;
  }
}

Bytes to_canonical_bytes(const nlohmann::json& value) {
  Bytes out;
  canonical_json(value, out);
  return out;
}

std::string to_canonical_string(const nlohmann::json& value) {
  const Bytes b = to_canonical_bytes(value);
  return std::string(b.begin(), b.end());
}

}  // namespace orvanta_core::canonical
