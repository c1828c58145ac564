// error: the one error type of the app library.
//
// Every fallible step of a command returns AppResult<T>. The code tells callers and tests what
// kind of failure it was (a network failure, a server refusal, a relogin, a cancelled dialog...);
// the text is exactly what the page will show. Only the dispatcher turns an AppError into its
// text.
//
//   AppResult<Json> r = post_action(...);
//   if (!r && r.error().code == ErrorCode::Refused) use(r.error().status, r.error().server_error);
//   return fail(ErrorCode::InvalidArgument, "неверный аргумент");
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace orvanta {

// ErrorCode is the kind of a failure.
enum class ErrorCode {
  Network,          // no reply head: connection, timeout, cancelled request
  Read,             // the reply broke off while its body arrived
  Parse,            // a reply or record that is not the JSON it should be
  Refused,          // the server answered with a refusal (non-2xx, or "success": false)
  Relogin,          // the login session is no longer valid ("__RELOGIN__")
  Cancelled,        // the user cancelled a dialog ("__cancelled__")
  InvalidArgument,  // a command argument of the wrong kind or value
  NotLoggedIn,      // nobody (or another account) is logged in
  Local,            // a local step failed: disk, keys, the cryptography core
};

// AppError is one failure: its kind and the page's text. A refusal also carries the HTTP status
// and the reply's "error" member when it had one.
struct AppError {
  ErrorCode code = ErrorCode::Local;
  std::string text;
  long status = 0;
  std::string server_error;

  bool operator==(const AppError&) const = default;
  // An error equals a text when its page text is that text.
  bool operator==(std::string_view page_text) const { return text == page_text; }
};

// operator<< writes the page text (test failure messages).
inline std::ostream& operator<<(std::ostream& out, const AppError& e) { return out << e.text; }

template <class T>
using AppResult = std::expected<T, AppError>;

// fail is the unexpected value of an AppResult.
inline std::unexpected<AppError> fail(ErrorCode code, std::string text) {
  return std::unexpected(AppError{code, std::move(text), 0, {}});
}
inline std::unexpected<AppError> fail(ErrorCode code, std::string_view text) {
  return fail(code, std::string(text));
}
inline std::unexpected<AppError> fail(ErrorCode code, const char* text) {
  return fail(code, std::string(text));
}
inline std::unexpected<AppError> fail(AppError e) { return std::unexpected(std::move(e)); }

// local_error wraps a text from a lower layer (the core, the disk) as a Local failure.
inline std::unexpected<AppError> local_error(std::string text) {
  return fail(ErrorCode::Local, std::move(text));
}

}  // namespace orvanta
