// lifecycle: what closing the main window and quitting from the tray mean, and the logout
// request sent on the way out. No Qt here: the window module hands in a ShellHost, and tests
// hand in a fake one.
//
// Closing "main" while logged in with "autologin" on keeps the program in the tray. Otherwise,
// and always when the desktop has no tray host (so a session is never held by an invisible
// process and the user can always quit), "logout_current" is posted first when someone is
// logged in; then the window closes and the program ends. The tray's "quit" always posts the
// logout when someone is logged in. Each logout first tells the server the user is offline. The
// logout waits at most kLogoutBound in all, retries included; its outcome is dropped.
//
//   if (!orvanta::handle_close_request(backend, host)) event->ignore();
//   orvanta::quit_application(backend, host);       // the tray's "quit"
#pragma once

#include "orvanta/lib.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvanta {

// kLogoutBound is the whole wait for the logout on exit, fallback client included.
inline constexpr std::chrono::seconds kLogoutBound{3};

// ShellHost is what the exit rules need of the shell.
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  // tray_host_available tells whether the desktop shows tray icons.
  virtual bool tray_host_available() = 0;
  // hide_main hides the main window (to the tray).
  virtual void hide_main() = 0;
  // exit ends the application's event loop with this code.
  virtual void exit(int code) = 0;
};

// kOfflineShare is the most of kLogoutBound the "offline" report before the logout may take.
inline constexpr std::chrono::seconds kOfflineShare{1};

// send_logout_current posts "presence_set" {"status": "offline"} (within kOfflineShare), then
// "logout_current" with {}, both with the three session headers, on a client of its own (3 s per
// attempt), waiting at most kLogoutBound in all; the outcomes are dropped. Called outside the
// event loop (the shell's main thread); blocks until done.
void send_logout_current(std::string device_id, SecretString session_token, int64_t user_id,
                         const Config& config);

// logout_on_close is the close form: the identifiers were copied by the caller.
void logout_on_close(std::string device_id, SecretString session_token, int64_t user_id,
                     const Config& config);

// logout_before_quit is the quit form: it copies the identifiers under the session lock and
// sends nothing when nobody is logged in.
void logout_before_quit(Backend& backend);

// autologin_on reads "autologin" from the settings value: on unless it is the boolean false.
bool autologin_on(const Json& settings);

// handle_close_request decides a close request of the main window: true when the close goes
// on (after the logout when someone is logged in); false when the window was hidden instead.
// The settings file is read anew at every call.
bool handle_close_request(Backend& backend, ShellHost& host);

// quit_application is the tray's "quit": the logout when someone is logged in, then exit 0.
void quit_application(Backend& backend, ShellHost& host);

// is_external_url_allowed tells whether a URL may go to the system's handler: only mailto:,
// tel:, http:// and https:// (scheme in any letter case).
bool is_external_url_allowed(std::string_view url);

// is_link_window_url tells whether a link window may show a URL: http:// and https:// only.
bool is_link_window_url(std::string_view url);

// safe_suggested_name is a name a save dialog may suggest: its last path component, NUL and
// "/" replaced, "file" when nothing is left.
std::string safe_suggested_name(std::string_view name);

}  // namespace orvanta
