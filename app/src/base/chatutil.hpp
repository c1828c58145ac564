// chatutil: small helpers shared by many commands: the clock, random identifiers and the
// display form of a message time.
//
//   std::string when = orvanta::format_display_time("2024-05-06T12:30:00Z");  // "06.05 15:30" in Moscow
#pragma once

#include "orvanta/config.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

// now_ms is the clock's milliseconds since the Unix epoch; a time before the epoch gives 0.
int64_t now_ms(const Clock& clock);

// now_iso8601 is the clock's UTC time as YYYY-MM-DDTHH:MM:SSZ (whole seconds).
std::string now_iso8601(const Clock& clock);

// iso8601_from_unix_seconds writes a count of seconds since the epoch (negative counts as 0)
// as YYYY-MM-DDTHH:MM:SSZ in the proleptic Gregorian calendar.
std::string iso8601_from_unix_seconds(int64_t seconds);

// random_uuid is 32 random hex digits grouped 8-4-4-4-12 with '-'; no version digit is set.
std::string random_uuid();

// random_short_id is 16 random lower-case hex digits.
std::string random_short_id();

// format_display_time turns a UTC timestamp text into "DD.MM HH:MM" in the system's local time
// zone, or the empty text when the text has no date and time parts.
std::string format_display_time(std::string_view timestamp);

}  // namespace orvanta
