// page_rules: what the shell lets the pages and the link windows do, decided without Qt.
//
//   switch (orvanta::link_window_navigation(url)) ...
//   body = orvanta::notification_body(text, server_has_body_markup);
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {

// LinkNavigation is what a link window does with a navigation.
enum class LinkNavigation { Load, HandOff, Refuse };

// link_window_navigation: web pages load; a mail or phone link may go to the system's handler
// (the engine hands it on only after a user's gesture, so a page's script cannot start a mail
// program or a call); everything else is refused.
LinkNavigation link_window_navigation(std::string_view url);

// link_window_label is the label of a link window opened at now_ms that the page did not name:
// "browser_<ms>", counting on from now_ms past the labels taken, so two windows opened in the
// same millisecond get labels of their own.
std::string link_window_label(int64_t now_ms, const std::function<bool(const std::string&)>& taken);

// notification_body is a text as the desktop notification server shows it: a server that reads
// markup in the body gets '&', '<' and '>' escaped, so a peer's name shows as it was written.
std::string notification_body(std::string_view text, bool server_reads_markup);

}  // namespace orvanta
