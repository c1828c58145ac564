// window: the desktop shell. It starts the process, shows the pages of the asset table in the
// window "main", keeps the tray icon, carries page calls to the dispatcher and events back,
// and ends the program with the logout of lifecycle.hpp. The only Qt code of the program.
//
//   int main(int argc, char** argv) { return orvanta::run(argc, argv); }
//
// Pages live at "app://localhost/<key>" (the asset table); local media at
// "asset://localhost/<percent-encoded path>" (asset_scope.hpp). Only app pages of "main" get
// shellBridge; link windows ("browser_<ms>") show outside web pages with no bridge at all.
//
// Test hook: with ORVANTA_SHELL_PROBE naming a script file, the shell prints "page-loaded" when
// the first page after the start page has loaded, runs the script's body as an async function in
// that page and in every page loaded after it, left-clicks the element "probe-click" of each
// link window, right-clicks that page's first heading and text field, prints "probe <JSON>" with
// the first result a page gives plus what each link window sees and what the shell itself shows
// ("shell": Qt's texts, the menus of those clicks, the mail and phone links handed to the system,
// which a probe run only notes), and quits as the tray's "quit" does. With ORVANTA_SHELL_SHOTS naming a folder, it first saves the
// screen there as "main.png", and with Qt's save dialog open as "save_dialog.png".
#pragma once

namespace orvanta {

// kAppScheme is the scheme of the pages; kAppHost their host.
inline constexpr const char* kAppScheme = "app";
inline constexpr const char* kAppHost = "localhost";

// run is the program: 0 after a normal end, 101 after a fatal start-up error.
int run(int argc, char** argv);

}  // namespace orvanta
