// lib: the command dispatcher, the one entry point of every page call.
//
// A page calls a command by name with a JSON object of camelCase arguments. The dispatcher
// recognises the 82 command names: seven quick commands run at once on the caller's thread,
// every other command is a coroutine on the back end's event loop, so a command waiting for the
// server holds no thread. Unknown names are left to the shell. Handlers are registered per name;
// a known name without a handler yet answers with kNotAvailable.
//
//   orvanta::Backend backend{app_data, orvanta::shared_runtime(), emitter, {}, config};
//   orvanta::Dispatcher dispatcher(backend);          // every built handler registered
//   orvanta::Responder responder([](Result<Json> r) { ... });
//   bool handled = dispatcher.dispatch_command("current_user", Json::object(), responder);
//
// A task handler is a coroutine:
//
//   dispatcher.set_task("ping", [](Backend& b, CommandCall& c) -> Task { co_return Json(1); });
#pragma once

#include "orvanta/config.hpp"
#include "orvanta/error.hpp"
#include "orvanta/secret_string.hpp"
#include "orvanta/runtime.hpp"
#include "orvanta/state.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanta {

using Json = nlohmann::json;

// kNotAvailable begins the error of a known command whose handler is not built yet.
inline constexpr std::string_view kNotAvailable = "команда ещё не поддерживается: ";

class EventStream;

// make_event_stream builds an idle event task.
std::shared_ptr<EventStream> make_event_stream();

// Backend is what every handler reaches: the shared state, the event loop and compute pool, the
// way to the pages, the shell's window control and file dialog, and the configuration. It
// outlives every task it starts.
struct Backend {
  AppData& data;
  Runtime& runtime;
  EventEmitter& events;
  // show_main_window is the shell's; empty when there is no window (tests).
  std::function<void()> show_main_window;
  // config is fixed before the first command runs.
  Config config;
  // dialog is the shell's file dialog, set once before the first command; empty when there is
  // none (tests, the command-line tool), and commands that need one fail with kNoFileDialog.
  std::shared_ptr<FileDialog> dialog = nullptr;
  // event_stream is the process's one event task (start_events; logout and login stop it).
  std::shared_ptr<EventStream> event_stream = make_event_stream();
};

// Responder completes one page call exactly once: later completions are ignored, and a
// responder dropped without completion rejects the call, so no page promise waits forever.
class Responder {
 public:
  using Fn = std::move_only_function<void(Result<Json>)>;
  explicit Responder(Fn fn) : fn_(std::move(fn)) {}
  Responder(Responder&& other) noexcept : fn_(std::exchange(other.fn_, nullptr)) {}
  Responder& operator=(Responder&&) = delete;
  Responder(const Responder&) = delete;
  ~Responder();

  void complete(Result<Json> result);

 private:
  Fn fn_;
};

// ArgKind is the JSON kind an argument must have.
enum class ArgKind { Text, Boolean };

// ArgSpec is one argument a quick command requires before its handler runs.
struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

enum class CommandMode { Quick, Task };

// CommandName is one entry of the fixed command table.
struct CommandName {
  std::string_view name;
  CommandMode mode;
  std::span<const ArgSpec> args;  // checked by the dispatcher; quick commands only
};

// kCommandCount is the number of command names the pages may call.
inline constexpr std::size_t kCommandCount = 82;

// command_names is the fixed table, quick commands first.
std::span<const CommandName> command_names();

// CommandCall is one call as a handler sees it: its name and its argument object. The readers
// give the shell's invalid-argument text, naming the argument and the command, for a missing or
// ill-typed argument.
struct CommandCall {
  std::string_view name;
  Json args;

  [[nodiscard]] AppResult<std::string> text(std::string_view key) const;
  [[nodiscard]] AppResult<bool> boolean(std::string_view key) const;
  [[nodiscard]] AppResult<int64_t> integer(std::string_view key) const;
  [[nodiscard]] AppResult<std::vector<int64_t>> integers(std::string_view key) const;
  [[nodiscard]] AppResult<std::vector<std::string>> texts(std::string_view key) const;
  // optional_text accepts a missing key or null as none.
  [[nodiscard]] AppResult<std::optional<std::string>> optional_text(std::string_view key) const;
  // optional_integer accepts a missing key or null as none.
  [[nodiscard]] AppResult<std::optional<int64_t>> optional_integer(std::string_view key) const;
  // optional_boolean accepts a missing key or null as none.
  [[nodiscard]] AppResult<std::optional<bool>> optional_boolean(std::string_view key) const;
  // secret takes a text argument (a password) into a wiping string and overwrites the
  // argument's own copy, so the page's text does not outlive the command in the clear.
  [[nodiscard]] AppResult<SecretString> secret(std::string_view key);
  // file_owner reads the optional "sender" (a login) and "storyAuthor" (a user id) naming whose
  // file a file command asks for; neither given is the unnamed owner.
  [[nodiscard]] AppResult<FileOwner> file_owner() const;
};

// invalid_argument_text is the shell's text for a bad argument of a command.
std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view expected);

// Handler runs one quick command: a JSON value for the page or an error, whose text the page
// gets.
using Handler = std::function<AppResult<Json>(Backend&, CommandCall&)>;

// Task is what a task handler's coroutine gives: the same as a quick handler's result.
using Task = asio::awaitable<AppResult<Json>>;

// TaskHandler starts one task command on the event loop. The call outlives the coroutine.
using TaskHandler = std::function<Task(Backend&, CommandCall&)>;

// Dispatcher matches names and runs handlers. The handler table is filled before the window
// opens and not changed while calls arrive.
class Dispatcher {
 public:
  // The constructor registers every handler that exists.
  explicit Dispatcher(Backend& backend);

  // dispatch_command returns true for every name of the table, after a quick command has
  // completed its responder or after a task has been started; false for any other name, with
  // the responder untouched (the shell then answers with its command-not-found error).
  bool dispatch_command(std::string_view name, Json args, Responder& responder);

  // set_handler installs the handler of a quick command; false for any other name.
  bool set_handler(std::string_view name, Handler handler);
  // set_task installs the handler of a task command; false for any other name.
  bool set_task(std::string_view name, TaskHandler handler);

  // find returns the table index of a name, or -1; exact bytes, no allocation.
  static int find(std::string_view name) noexcept;

 private:
  Backend& backend_;
  std::array<Handler, kCommandCount> quick_;
  std::array<TaskHandler, kCommandCount> tasks_;
};

}  // namespace orvanta
