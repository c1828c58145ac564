// chatutil: small helpers shared by many commands: the clock, random identifiers, the display
// form of a message time, and the rendering of chat text to safe HTML.
//
//   std::string html = orvanta::render_message_html("**hi** https://example.org");
//   std::string when = orvanta::format_display_time("2024-05-06T12:30:00Z");  // "06.05 15:30"
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

// system_now is the wall clock every helper of the app reads; tests may fix it (ScopedClock).
std::chrono::system_clock::time_point system_now();

// ScopedClock fixes system_now at a given time while it lives (tests only; not nested).
class ScopedClock {
 public:
  explicit ScopedClock(std::chrono::system_clock::time_point at);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
  // set moves the fixed time.
  void set(std::chrono::system_clock::time_point at);
};

// now_ms is the milliseconds since the Unix epoch; a clock before the epoch gives 0.
int64_t now_ms();

// now_iso8601 is the current UTC time as YYYY-MM-DDTHH:MM:SSZ (whole seconds).
std::string now_iso8601();

// iso8601_from_unix_seconds writes a count of seconds since the epoch (negative counts as 0)
// as YYYY-MM-DDTHH:MM:SSZ in the proleptic Gregorian calendar.
std::string iso8601_from_unix_seconds(int64_t seconds);

// random_uuid is 32 random hex digits grouped 8-4-4-4-12 with '-'; no version digit is set.
std::string random_uuid();

// random_short_id is 16 random lower-case hex digits.
std::string random_short_id();

// format_display_time turns a timestamp text into "DD.MM HH:MM" shifted by a fixed +3 hours,
// or the empty text when the text has no date and time parts.
std::string format_display_time(std::string_view timestamp);

// is_alphanumeric is true for characters with the Unicode Alphabetic property or a numeric
// general category (Nd, Nl, No); ASCII letters and digits included.
bool is_alphanumeric(char32_t c);

// decode_code_point decodes the UTF-8 character at text[pos] and advances pos past it; none
// (pos unchanged) for a malformed sequence: overlong forms, surrogates and values above
// U+10FFFF included.
std::optional<char32_t> decode_code_point(std::string_view text, std::size_t& pos);

// next_code_point is decode_code_point where a byte that does not start a well-formed sequence
// decodes as U+FFFD and advances by one.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// is_white_space is Unicode's White_Space property.
bool is_white_space(char32_t c);

// render_message_html turns a chat text (UTF-8, optional Markdown) into sanitised HTML.
std::string render_message_html(std::string_view text);

// mark_links is the link pre-pass: bare http(s) addresses become <address> autolinks.
std::string mark_links(std::string_view text);

// markdown_to_html renders CommonMark with tables and strikethrough; raw HTML passes through.
std::string markdown_to_html(std::string_view markdown);

// sanitize_html keeps only the allow-listed elements, attributes and URL schemes of chat HTML,
// drops comments and relative URLs, and gives every link rel="noopener noreferrer".
std::string sanitize_html(std::string_view html);

}  // namespace orvanta
