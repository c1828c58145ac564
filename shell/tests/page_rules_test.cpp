// What link windows hand to the system, and how texts reach the desktop's notifications.
#include "page_rules.hpp"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

TEST(LinkWindowNavigation, MailAndPhoneOnlyOnAClick) {
  struct Case {
    const char* url;
    bool clicked;
    LinkNavigation expected;
  } cases[] = {
      {"https://example.com/", false, LinkNavigation::Load},  // redirects and scripts too
      {"http://example.com/", true, LinkNavigation::Load},
      {"mailto:a@example.com", true, LinkNavigation::HandOff},
      {"tel:+123", true, LinkNavigation::HandOff},
      {"mailto:a@example.com", false, LinkNavigation::Refuse},  // a script's location change
      {"tel:+123", false, LinkNavigation::Refuse},
      {"javascript:alert(1)", true, LinkNavigation::Refuse},
      {"file:///etc/passwd", true, LinkNavigation::Refuse},
      {"app://localhost/index.html", true, LinkNavigation::Refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(link_window_navigation(c.url, c.clicked), c.expected) << c.url << " " << c.clicked;
  }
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
