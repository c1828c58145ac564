// page_rules: what the shell lets the pages and the link windows do, decided without Qt.
//
//   switch (orvanta::link_window_navigation(url, type == NavigationTypeLinkClicked)) ...
//   body = orvanta::notification_body(text, server_has_body_markup);
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvanta {

// LinkNavigation is what a link window does with a navigation.
enum class LinkNavigation { Load, HandOff, Refuse };

// link_window_navigation: web pages load; a mail or phone link goes to the system's handler
// only when the user clicked it (a page's script cannot start a mail program or a call);
// everything else is refused.
LinkNavigation link_window_navigation(std::string_view url, bool link_clicked);

// notification_body is a text as the desktop notification server shows it: a server that reads
// markup in the body gets '&', '<' and '>' escaped, so a peer's name shows as it was written.
std::string notification_body(std::string_view text, bool server_reads_markup);

}  // namespace orvanta
