#include "base/chatutil.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace orvanta {
namespace {

using namespace std::chrono;

TEST(DisplayTime, Table) {
  struct Case {
    const char* zone;
    const char* in;
    const char* out;
  } cases[] = {
      {"Europe/Moscow", "2024-05-06T12:30:00Z", "06.05 15:30"},
      {"Europe/Moscow", "2024-12-31T22:15:00Z", "01.01 01:15"},  // year-end carry
      {"Europe/Moscow", "2024-04-30T21:05:00", "01.05 00:05"},   // no 'Z'
      {"Europe/Moscow", "2024-02-28T21:00:00Z", "29.02 00:00"},  // leap year
      {"Europe/Moscow", "2023-02-28T21:00:00Z", "01.03 00:00"},
      {"Europe/Moscow", "2024-02-29T21:00:00Z", "01.03 00:00"},
      {"UTC", "2024-05-06T12:30:00Z", "06.05 12:30"},
      {"UTC", "2100-02-28T21:00:00Z", "28.02 21:00"},
      // New York: daylight saving time in May, standard time in January.
      {"America/New_York", "2024-05-06T12:30:00Z", "06.05 08:30"},
      {"America/New_York", "2024-01-01T03:15:00Z", "31.12 22:15"},   // back into the old year
      {"America/New_York", "2024-03-01T02:00:00Z", "29.02 21:00"},   // leap day
      {"America/New_York", "2023-03-01T02:00:00Z", "28.02 21:00"},
      {"America/New_York", "2024-03-10T06:59:00Z", "10.03 01:59"},   // the hour before the switch
      {"America/New_York", "2024-03-10T07:00:00Z", "10.03 03:00"},   // and after it
      {"America/New_York", "2024-05-06T12:30", "06.05 08:30"},       // no seconds
      {"America/New_York", "2024-05-06T12:30:00+03:00", "06.05 08:30"},  // the offset is ignored
      {"America/New_York", "2024-05-06T12:30:00ZZZ", "06.05 08:30"},
      {"America/New_York", "2024-05-06 12:30", ""},                  // a blank instead of 'T'
      {"America/New_York", "2024-05T12:30", ""},
      {"America/New_York", "2024-05-06T12", ""},
      {"America/New_York", "", ""},
      {"America/New_York", "T", ""},
      {"UTC", "x-y-zTa:b", "01.01 00:00"},                // every field takes its default
      {"UTC", "2024-+05-+06T+12:+30", "06.05 12:30"},     // a leading '+' is accepted
      {"UTC", "2024--5-06T12:30", "05.01 12:30"},         // month "" (default), day "5"
      {"UTC", "2024-05-06T-5:07", "05.05 19:07"},         // fields past their range carry over
      {"UTC", "2024-04-31T23:00", "01.05 23:00"},
      {"UTC", "2024-13-40T23:00", "09.02 23:00"},
      {"UTC", "2024-05-06T9223372036854775807:00", ""},   // no calendar holds that hour
      {"UTC", "2024-05-06T12:4294967296", "06.05 12:00"},  // minute overflow takes the default
  };
  for (const auto& c : cases) {
    test::InZone zone(c.zone);
    EXPECT_EQ(format_display_time(c.in), c.out) << c.zone << " " << c.in;
  }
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
