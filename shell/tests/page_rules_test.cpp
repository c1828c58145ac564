// What link windows hand to the system, and how texts reach the desktop's notifications.
#include "page_rules.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace orvanta {
namespace {

// Whether a mail or phone link was the user's click is the engine's check (the smoke test shows
// it); here only what may go where.
TEST(LinkWindowNavigation, WebLoadsMailAndPhoneGoOutOtherwiseRefused) {
  struct Case {
    const char* url;
    LinkNavigation expected;
  } cases[] = {
      {"https://example.com/", LinkNavigation::Load},  // redirects and scripts too
      {"http://example.com/", LinkNavigation::Load},
      {"mailto:a@example.com", LinkNavigation::HandOff},
      {"tel:+123", LinkNavigation::HandOff},
      {"javascript:alert(1)", LinkNavigation::Refuse},
      {"file:///etc/passwd", LinkNavigation::Refuse},
      {"app://localhost/index.html", LinkNavigation::Refuse},
      {"magnet:?xt=urn:btih:0", LinkNavigation::Refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(link_window_navigation(c.url), c.expected) << c.url;
}

TEST(LinkWindowLabel, WindowsOfOneMillisecondGetLabelsOfTheirOwn) {
  std::set<std::string> taken;
  auto is_taken = [&](const std::string& l) { return taken.contains(l); };
  for (const char* expected : {"browser_1000", "browser_1001", "browser_1002"}) {
    const std::string label = link_window_label(1000, is_taken);
    EXPECT_EQ(label, expected);
    taken.insert(label);
  }
  EXPECT_EQ(link_window_label(999, is_taken), "browser_999");
  EXPECT_EQ(link_window_label(2000, is_taken), "browser_2000");
}

TEST(NotificationBody, MarkupInANameIsShownAsText) {
  const std::string name = R"(<b>Ева</b> & <a href="https://x">Кот</a> <img src=x>)";
  EXPECT_EQ(notification_body(name, true),
            R"(&lt;b&gt;Ева&lt;/b&gt; &amp; &lt;a href="https://x"&gt;Кот&lt;/a&gt; &lt;img src=x&gt;)");
  EXPECT_EQ(notification_body("Боб &amp; Ко", true), "Боб &amp;amp; Ко");
  // A server that reads no markup shows the text as it is.
  EXPECT_EQ(notification_body(name, false), name);
}

}  // namespace
}  // namespace orvanta
