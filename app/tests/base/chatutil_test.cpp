#include "base/chatutil.hpp"
#include "render/render.hpp"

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

  ScopedClock clock(system_clock::time_point(milliseconds(1714998600123)));
  EXPECT_EQ(now_ms(), 1714998600123);
  EXPECT_EQ(now_iso8601(), "2024-05-06T12:30:00Z");
  clock.set(system_clock::time_point(seconds(-10)));
  EXPECT_EQ(now_ms(), 0);
  EXPECT_EQ(now_iso8601(), "1970-01-01T00:00:00Z");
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

TEST(LinkPrePass, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"see https://a.example/x, ok", "see <https://a.example/x>, ok"},
      {"https://a.example", "<https://a.example>"},
      {"[t](https://a.example)", "[t](https://a.example)"},
      {"<https://a.example>", "<https://a.example>"},
      {"(https://a.example)", "(https://a.example)"},
      {"x (see https://a.example) y", "x (see <https://a.example>) y"},
      {"[https://a.example]", "[<https://a.example>]"},
      {"ahttps://a.example 1https://b.example", "ahttps://a.example 1https://b.example"},
      {".https://a /https://b _https://c -https://d", ".https://a /https://b _https://c -https://d"},
      {"яhttps://a.example", "яhttps://a.example"},            // Cyrillic letter before
      {"٣https://a.example", "٣https://a.example"},            // Arabic-Indic digit (Nd)
      {"²https://a.example", "²https://a.example"},            // superscript two (No)
      {"Ⅻhttps://a.example", "Ⅻhttps://a.example"},            // Roman numeral (Nl)
      {"😀https://a.example", "😀<https://a.example>"},       // emoji is not alphanumeric
      {"xhttps://a.example then https://b.example",
       "xhttps://a.example then <https://b.example>"},
      {"http://a.example and https://b.example", "<http://a.example> and <https://b.example>"},
      {"http://", "http://"},
      {"https://", "<https://>"},
      {"HTTPS://a.example", "HTTPS://a.example"},
      {"a\thttps://x.y\tb", "a\t<https://x.y>\tb"},
      {"'https://x.y' \"https://z.w\"", "'<https://x.y>' \"<https://z.w>\""},
      {"https://x.y>z", "<https://x.y>>z"},
      {"https://a.example/https://b", "<https://a.example/https://b>"},
      {"no links here", "no links here"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mark_links(c.in), c.out) << c.in;
}

TEST(Render, MarkdownAndLinks) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"**bold**", "<p><strong>bold</strong></p>\n"},
      {"~~gone~~", "<p><del>gone</del></p>\n"},
      {"see https://a.example/x, ok",
       "<p>see <a href=\"https://a.example/x\" rel=\"noopener noreferrer\">https://a.example/x</a>, ok</p>\n"},
      {"[t](https://a.example)",
       "<p><a href=\"https://a.example\" rel=\"noopener noreferrer\">t</a></p>\n"},
      {"(https://a.example)", "<p>(https://a.example)</p>\n"},
      {"x https://a.example) y",
       "<p>x <a href=\"https://a.example\" rel=\"noopener noreferrer\">https://a.example</a>) y</p>\n"},
      {"http://", "<p>http://</p>\n"},
      {"https://", "<p><a href=\"https://\" rel=\"noopener noreferrer\">https://</a></p>\n"},
      {"HTTPS://a.example", "<p>HTTPS://a.example</p>\n"},
      {"www.example.org a@b.example", "<p>www.example.org a@b.example</p>\n"},
      {"- [ ] task", "<ul>\n<li>[ ] task</li>\n</ul>\n"},
      {"a \"quote\" -- b", "<p>a \"quote\" -- b</p>\n"},   // no smart punctuation
      {"hi<script>alert(1)</script>there", "<p>hithere</p>\n"},
      {"<script>\nalert(1)\n</script>\n\nafter", "\n<p>after</p>\n"},
      {"<style>p{}</style>x", "x\n"},
      {"<img src=\"ftp://i.example/a.png\" onerror=\"alert(1)\">",
       "<img src=\"ftp://i.example/a.png\">\n"},
      {"<img src=\"javascript:alert(1)\">", "<img>\n"},
      {"<img src=\"/relative.png\">", "<img>\n"},
      // The pre-pass also wraps an address inside raw HTML; the result is no URL at all.
      {"<img src=\"https://i.example/a.png\">", "<img>\n"},
      {"[x](javascript:alert(1))", "<p><a rel=\"noopener noreferrer\">x</a></p>\n"},
      {"[x](relative/page)", "<p><a rel=\"noopener noreferrer\">x</a></p>\n"},
      {"<!-- hidden -->text", "text\n"},
      {"<a href=\"mailto:a@b.example\" rel=\"opener\" target=\"_blank\" id=\"x\">e</a>",
       "<p><a href=\"mailto:a@b.example\" rel=\"noopener noreferrer\">e</a></p>\n"},
      {"<p lang=\"ru\" title=\"t\" class=\"c\" style=\"x\">p</p>", "<p lang=\"ru\" title=\"t\">p</p>\n"},
      {"<form><input value=1><b>kept</b></form>", "<b>kept</b>\n"},
      {"<svg><a href=\"ftp://x\">s</a></svg>", "<p>s</p>\n"},
      {"a & b < c", "<p>a &amp; b &lt; c</p>\n"},
      {"bad \xff byte", "<p>bad \xEF\xBF\xBD byte</p>\n"},  // the output is always UTF-8
      {"<q cite=\"javascript:x\">q</q>", "<p><q>q</q></p>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_message_html(c.in), c.out) << c.in;
}

TEST(Render, Table) {
  std::string html = render_message_html("| a | b |\n|---|--:|\n| 1 | 2 |\n");
  EXPECT_NE(html.find("<table>"), std::string::npos) << html;
  EXPECT_NE(html.find("<th>a</th>"), std::string::npos) << html;
  EXPECT_NE(html.find("<td align=\"right\">2</td>"), std::string::npos) << html;
}

}  // namespace
}  // namespace orvanta
