#include "base/chatutil.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace orvanta {
namespace {

using namespace std::chrono;

TEST(DisplayTime, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-05-06T12:30:00Z", "06.05 15:30"},
      {"2024-12-31T22:15:00Z", "01.01 01:15"},  // year-end carry
      {"2024-04-30T21:05:00", "01.05 00:05"},   // no 'Z'
      {"2024-02-28T21:00:00Z", "29.02 00:00"},  // leap year
      {"2023-02-28T21:00:00Z", "01.03 00:00"},
      {"2100-02-28T21:00:00Z", "01.03 00:00"},  // divisible by 100, not a leap year
      {"2000-02-28T21:00:00Z", "29.02 00:00"},  // divisible by 400
      {"2024-02-29T21:00:00Z", "01.03 00:00"},
      {"2024-05-06T12:30", "06.05 15:30"},      // no seconds
      {"2024-05-06T12:30:00+03:00", "06.05 15:30"},  // the offset is ignored
      {"2024-05-06T12:30:00ZZZ", "06.05 15:30"},
      {"2024-05-06 12:30", ""},                  // a blank instead of 'T'
      {"2024-05T12:30", ""},
      {"2024-05-06T12", ""},
      {"", ""},
      {"T", ""},
      {"x-y-zTa:b", "01.01 03:00"},              // every field takes its default
      {"2024-+05-+06T+12:+30", "06.05 15:30"},   // a leading '+' is accepted
      {"2024--5-06T12:30", "05.01 15:30"},      // month "" (default), day "5"
      {"2024-05-06T-5:07", "06.05 -2:07"},
      {"2024-04-31T23:00", "01.05 02:00"},      // day past the month's length
      {"2024-13-40T23:00", "01.01 02:00"},      // month 13 counts 30 days, then wraps to 1
      {"2024-05-06T9223372036854775807:00", "07.05 9223372036854775786:00"},
      {"2024-05-06T12:4294967296", "06.05 15:00"},  // minute overflow takes the default
  };
  for (const auto& c : cases) EXPECT_EQ(format_display_time(c.in), c.out) << c.in;
}

TEST(Clock, Iso8601AndMilliseconds) {
  EXPECT_EQ(iso8601_from_unix_seconds(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(iso8601_from_unix_seconds(-5), "1970-01-01T00:00:00Z");
  EXPECT_EQ(iso8601_from_unix_seconds(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(iso8601_from_unix_seconds(1735689599), "2024-12-31T23:59:59Z");
  EXPECT_EQ(iso8601_from_unix_seconds(253402300800), "10000-01-01T00:00:00Z");

  Clock clock = Clock::fixed_at(system_clock::time_point(milliseconds(1714998600123)));
  const Clock shared = clock;  // copies read the same fixed time
  EXPECT_EQ(now_ms(shared), 1714998600123);
  EXPECT_EQ(now_iso8601(clock), "2024-05-06T12:30:00Z");
  clock.set(system_clock::time_point(seconds(-10)));
  EXPECT_EQ(now_ms(shared), 0);
  EXPECT_EQ(now_iso8601(clock), "1970-01-01T00:00:00Z");
}

TEST(Identifiers, Shapes) {
  std::set<std::string> seen;
  bool varied_version_digit = false;
  for (int i = 0; i < 64; ++i) {
    std::string u = random_uuid();
    ASSERT_EQ(u.size(), 36u);
    for (std::size_t k = 0; k < u.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(u[k], '-');
      } else {
        EXPECT_TRUE((u[k] >= '0' && u[k] <= '9') || (u[k] >= 'a' && u[k] <= 'f')) << u;
      }
    }
    if (u[14] != '4') varied_version_digit = true;
    seen.insert(u);
    std::string s = random_short_id();
    ASSERT_EQ(s.size(), 16u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_TRUE(varied_version_digit);  // no fixed version digit
}

}  // namespace
}  // namespace orvanta
