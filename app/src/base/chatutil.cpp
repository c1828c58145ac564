#include "base/chatutil.hpp"

#include "orvanta_core/account.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <limits>
#include <type_traits>
#include <vector>

namespace orvanta {

// ---------------------------------------------------------------------------------------------
// Clock

int64_t now_ms(const Clock& clock) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

namespace {

// pad writes a signed number zero-padded to at least `width` characters, sign included.
std::string pad(int64_t v, int width) {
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

std::string iso8601_from_unix_seconds(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  int64_t days = seconds / 86400;
  int64_t sod = seconds % 86400;
  // Civil date from a day count: shift the epoch to 0000-03-01, then 400-year eras.
  int64_t z = days + 719468;
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return pad(y, 4) + "-" + pad(m, 2) + "-" + pad(d, 2) + "T" + pad(sod / 3600, 2) + ":" +
         pad(sod % 3600 / 60, 2) + ":" + pad(sod % 60, 2) + "Z";
}

std::string now_iso8601(const Clock& clock) {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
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
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return false;
  } else if (!s.empty() && s.front() == '-' && std::is_unsigned_v<T>) {
    return false;
  }
  if (s.empty()) return false;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  out = v;
  return true;
}

template <class T>
T parse_or(std::string_view s, T fallback) {
  T v{};
  return parse_int(s, v) ? v : fallback;
}

}  // namespace

std::string format_display_time(std::string_view timestamp) {
  while (!timestamp.empty() && timestamp.back() == 'Z') timestamp.remove_suffix(1);
  std::size_t t = timestamp.find('T');
  if (t == std::string_view::npos) return {};
  auto date = split(timestamp.substr(0, t), '-');
  auto time = split(timestamp.substr(t + 1), ':');
  if (date.size() < 3 || time.size() < 2) return {};

  int64_t year = parse_or<int64_t>(date[0], 0);
  uint32_t month = parse_or<uint32_t>(date[1], 1);
  uint32_t day = parse_or<uint32_t>(date[2], 1);
  int64_t hour = parse_or<int64_t>(time[0], 0);
  uint32_t minute = parse_or<uint32_t>(time[1], 0);

  // The text is a UTC time; fields past their range carry over (month 13, hour 25) as the C
  // library's normalisation does, and a field no calendar can hold gives no time at all.
  constexpr int64_t kLimit = 1'000'000;
  if (year < -kLimit || year > kLimit || month > kLimit || day > kLimit || hour < -kLimit ||
      hour > kLimit || minute > kLimit)
    return {};
  std::tm utc{};
  utc.tm_year = static_cast<int>(year - 1900);
  utc.tm_mon = static_cast<int>(month) - 1;
  utc.tm_mday = static_cast<int>(day);
  utc.tm_hour = static_cast<int>(hour);
  utc.tm_min = static_cast<int>(minute);
  std::time_t at = timegm(&utc);
  std::tm local{};
  if (localtime_r(&at, &local) == nullptr) return {};
  return pad_unsigned(static_cast<uint64_t>(local.tm_mday), 2) + "." +
         pad_unsigned(static_cast<uint64_t>(local.tm_mon + 1), 2) + " " +
         pad_unsigned(static_cast<uint64_t>(local.tm_hour), 2) + ":" +
         pad_unsigned(static_cast<uint64_t>(local.tm_min), 2);
}

}  // namespace orvanta
