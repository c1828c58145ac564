/*
 * Finds a page command by name, runs its handler and gives the outcome to the call's Responder.
 * The table kTable fixes the known commands, and a command's index there is also its slot in
 * quick_ or tasks_, so registration and dispatch both start from Dispatcher::find. Constructing a
 * Dispatcher fills those slots; after that, dispatch_command runs a quick command before it
 * returns and spawns a task command on the backend's loop. Handlers read their arguments through
 * the CommandCall accessors, which report a missing or wrongly typed value as an AppError.
 * Exceptions become error texts as well.
 */
#include "orvanta/lib.hpp"

#include "accounts/auth.hpp"
#include "connection/platform.hpp"
#include "contacts/contacts.hpp"
#include "accounts/settings.hpp"
#include "files/files.hpp"
#include "stories/stories.hpp"
#include "receiving/archive_queue.hpp"
#include "receiving/messaging.hpp"
#include "sending/delivery.hpp"
#include "sending/file_sends.hpp"
#include "sending/outbox.hpp"

#include "net/net.hpp"
#include "orvanta_core/json.hpp"

#include <asio/co_spawn.hpp>

#include <exception>
#include <limits>

namespace orvanta {
namespace {

// The table keeps spans into these arrays, so they must live as long as the program. Their order
// is the order in which dispatch_command checks the arguments.
constexpr ArgSpec kRememberUserArgs[] = {
    {"login", ArgKind::Text}, {"name", ArgKind::Text}, {"password", ArgKind::Text}};
constexpr ArgSpec kForgetUserArgs[] = {{"login", ArgKind::Text}};
constexpr ArgSpec kSetAutologinArgs[] = {{"enabled", ArgKind::Boolean}};

constexpr CommandName quick(std::string_view n, std::span<const ArgSpec> args = {}) {
  return {n, CommandMode::Quick, args};
}
// A task carries no argument specs: its handler checks the arguments itself through the
// CommandCall accessors.
constexpr CommandName task(std::string_view n) { return {n, CommandMode::Task, {}}; }

// The array's size is fixed by kCommandCount: an entry too many does not compile, and an entry too
// few leaves an empty name, which build_index refuses because 0 is below kMinName.
constexpr std::array<CommandName, kCommandCount> kTable{{
    // Quick: run at once on the caller's thread.
    quick("show_main_window"),
    quick("current_user"),
    quick("get_account_settings"),
    quick("remember_user", kRememberUserArgs),
    quick("list_remembered"),
    quick("forget_user", kForgetUserArgs),
    quick("set_autologin", kSetAutologinArgs),
    // Server connection and live events.
    task("start_events"),
    task("presence_set_status"),
    task("set_presence_pref"),
    task("get_presence"),
    task("get_turn_credentials"),
    task("set_call_audio_mode"),
    task("ping_server"),
    // Accounts, login and profile.
    task("bio_set"),
    task("bio_get"),
    task("fav_set"),
    task("fav_get"),
    task("profile_set"),
    task("profile_get"),
    task("change_avatar"),
    task("set_avatar_bytes"),
    task("get_sessions_list"),
    task("logout_session"),
    task("logout_all_sessions"),
    task("get_cleanup"),
    task("set_cleanup"),
    task("login"),
    task("register"),
    task("logout"),
    task("login_remembered"),
    task("try_autologin"),
    task("settings_init"),
    task("change_name"),
    task("change_password"),
    // Files and media.
    task("file_upload_begin"),
    task("file_upload_chunk"),
    task("file_upload_finish"),
    task("file_download_decrypt"),
    task("file_media_prepare"),
    task("save_media_file"),
    task("get_voice_data"),
    task("download_file"),
    task("get_file_data"),
    task("save_image_to_gallery"),
    task("save_fullscreen_image"),
    // Message sending and delivery.
    task("chat_send_message"),
    task("send_control"),
    task("resend_to_peer"),
    task("delete_message_all"),
    task("clear_chat"),
    task("send_file_bytes"),
    task("send_uploaded_file"),
    task("send_voice"),
    task("forward_file"),
    task("flush_outbox"),
    task("send_message"),
    task("attach_file"),
    // Message receiving, history and cache.
    task("load_messages"),
    task("load_messages_cached"),
    task("fetch_new_messages"),
    task("load_previews"),
    task("poll_messages"),
    // Stories.
    task("publish_story"),
    task("get_stories_feed"),
    task("open_story"),
    task("story_view"),
    task("story_like"),
    task("story_comment"),
    task("story_comments"),
    task("my_stories"),
    // Contacts and trust.
    task("chat_init"),
    task("add_contact"),
    task("delete_chat"),
    task("rename_contact"),
    task("clear_avatar_cache"),
    task("search_users"),
    task("get_user_info"),
    task("view_safety_number"),
    task("mark_peer_verified"),
    task("verify_scan_code"),
    task("get_peer_trust_state"),
}};

// The bounds match the table: "login" has 5 letters, "file_download_decrypt" has 21. A shorter or
// longer command needs them changed, or the build stops in build_index.
constexpr std::size_t kMinName = 5;
constexpr std::size_t kMaxName = 21;
constexpr std::size_t kBucket = 16;

// LengthIndex lists the table entries of each name length, so a lookup compares only names of
// the caller's length.
struct LengthIndex {
  // The first index is the name length itself, hence kMaxName + 1 rows; the rows below kMinName
  // stay empty. Only the first count[len] cells of a row mean anything, since an unused cell is 0
  // and would look like table entry 0.
  std::array<std::array<uint8_t, kBucket>, kMaxName + 1> entries{};
  std::array<uint8_t, kMaxName + 1> count{};
};

constexpr LengthIndex build_index() {
  LengthIndex ix;
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    const std::size_t len = kTable[i].name.size();
    // The index is built during compilation, where reaching a throw is an error, so a name of a
    // bad length or an overfull row stops the build instead of failing at run time.
    if (len < kMinName || len > kMaxName || ix.count[len] >= kBucket) throw "bad command table";
    // Indices are stored in one byte, so the table may not grow past 256 commands.
    ix.entries[len][ix.count[len]++] = static_cast<uint8_t>(i);
  }
  return ix;
}

constexpr LengthIndex kByLength = build_index();

constexpr bool names_unique() {
  for (std::size_t i = 0; i < kTable.size(); ++i)
    for (std::size_t j = i + 1; j < kTable.size(); ++j)
      if (kTable[i].name == kTable[j].name) return false;
  return true;
}
// With a duplicate name, find would return the earlier entry every time and the later one could
// never be reached.
static_assert(names_unique());

// Here and in has_kind, whatever is not Text is treated as Boolean; a further ArgKind has to be
// added to both.
const char* kind_text(ArgKind k) {
  return k == ArgKind::Text ? "текст" : "логическое значение";
}

bool has_kind(const Json& v, ArgKind k) {
  return k == ArgKind::Text ? v.is_string() : v.is_boolean();
}

using orvanta_core::json::member;

std::optional<int64_t> as_i64(const Json& v) { return orvanta_core::json::as_i64(&v); }

// Uses the same sentence as the check in dispatch_command, so the page sees one wording whether a
// quick command's spec or a handler's accessor refused the argument.
std::unexpected<AppError> bad_argument(std::string_view command, std::string_view key,
                                       std::string_view expected) {
  return fail(ErrorCode::InvalidArgument, invalid_argument_text(command, key, expected));
}

// page_side is the page's side of a handler's outcome: the value, or the error's text. This is
// the one place where an AppError becomes text.
Result<Json> page_side(AppResult<Json> result) {
  // Only the text crosses over; the error's code is dropped here, so the page can tell failures
  // apart by their wording alone.
  if (!result) return std::unexpected(std::move(result.error().text));
  return std::move(*result);
}

Result<Json> not_available(std::string_view name) {
  return std::unexpected(std::string(kNotAvailable) + std::string(name));
}

std::string internal_error(const std::exception& e) {
  return std::string("внутренняя ошибка: ") + e.what();
}

// The handler runs inside dispatch_command on the caller's stack, so a std::exception is turned
// into an answer here rather than thrown at the caller. Tasks have the same conversion in their
// completion handler.
Result<Json> run_quick(const Handler& handler, Backend& backend, CommandCall& call) {
  if (!handler) return not_available(call.name);
  try {
    return page_side(handler(backend, call));
  } catch (const std::exception& e) {
    return std::unexpected(internal_error(e));
  }
}

// run_task is one task command on the loop; it owns the call for the handler's whole run.
asio::awaitable<Result<Json>> run_task(TaskHandler handler, Backend& backend, CommandCall call) {
  // A command that is in the table but has no handler answers with an error naming it, unlike an
  // unknown name, for which dispatch_command returns false.
  if (!handler) co_return not_available(call.name);
  co_return page_side(co_await handler(backend, call));
}

}  // namespace

// Handlers of the built subsystems register here.
void register_builtin_handlers(Dispatcher& dispatcher);

// A callback still present means nobody answered, so the call is rejected instead of leaving the
// page waiting.
Responder::~Responder() {
  if (fn_) fn_(std::unexpected(std::string("команда прервана")));
}

void Responder::complete(Result<Json> result) {
  if (!fn_) return;
  // The callback is taken out before it runs, so a second complete, even one made from inside the
  // callback, and the destructor both find nothing to call.
  auto fn = std::exchange(fn_, nullptr);
  fn(std::move(result));
}

std::span<const CommandName> command_names() { return kTable; }

// For "forget_user" without a login this gives "команда forget_user: неверный аргумент login
// (ожидается текст)".
std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view expected) {
  return "команда " + std::string(command) + ": неверный аргумент " + std::string(key) +
         " (ожидается " + std::string(expected) + ")";
}

AppResult<std::string> CommandCall::text(std::string_view key) const {
  const Json* v = member(args, key);
  if (!v || !v->is_string()) return bad_argument(name, key, "текст");
  return v->get<std::string>();
}

// Not const, unlike the other accessors, because it wipes the argument in args after reading it.
// Read a secret once and keep the result.
AppResult<SecretString> CommandCall::secret(std::string_view key) {
  if (!args.is_object()) return bad_argument(name, key, "текст");
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return bad_argument(name, key, "текст");
  // get_ref reads the text in place; get would make one more plain std::string copy that nothing
  // wipes. The copy into the SecretString has to come before the wipe.
  SecretString out(it->get_ref<const std::string&>());
  wipe_json_text(*it);
  return out;
}

AppResult<bool> CommandCall::boolean(std::string_view key) const {
  const Json* v = member(args, key);
  if (!v || !v->is_boolean()) return bad_argument(name, key, "логическое значение");
  return v->get<bool>();
}

AppResult<int64_t> CommandCall::integer(std::string_view key) const {
  const Json* v = member(args, key);
  const auto n = v ? as_i64(*v) : std::nullopt;
  if (!n) return bad_argument(name, key, "целое число");
  return *n;
}

// One item that is not an integer refuses the whole list, so a handler never works on part of it;
// an empty array is valid and gives an empty list.
AppResult<std::vector<int64_t>> CommandCall::integers(std::string_view key) const {
  const Json* v = member(args, key);
  if (!v || !v->is_array()) return bad_argument(name, key, "список целых чисел");
  std::vector<int64_t> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    const auto n = as_i64(item);
    if (!n) return bad_argument(name, key, "список целых чисел");
    out.push_back(*n);
  }
  return out;
}

AppResult<std::vector<std::string>> CommandCall::texts(std::string_view key) const {
  const Json* v = member(args, key);
  if (!v || !v->is_array()) return bad_argument(name, key, "список строк");
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    if (!item.is_string()) return bad_argument(name, key, "список строк");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The two layers mean different things: the outer error is a value of the wrong type, the inner
// nullopt is an argument that is absent or null. An empty string counts as present.
AppResult<std::optional<std::string>> CommandCall::optional_text(std::string_view key) const {
  const Json* v = member(args, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return bad_argument(name, key, "текст");
  return std::optional<std::string>(v->get<std::string>());
}

AppResult<FileOwner> CommandCall::file_owner() const {
  auto sender = optional_text("sender");
  if (!sender) return fail(sender.error());
  auto author = optional_integer("storyAuthor");
  if (!author) return fail(author.error());
  // Absent fields become an empty sender and author 0, so a call with neither still succeeds; only
  // a wrongly typed one fails.
  return FileOwner{sender->value_or(std::string()), author->value_or(0)};
}

AppResult<std::optional<int64_t>> CommandCall::optional_integer(std::string_view key) const {
  const Json* v = member(args, key);
  if (!v || v->is_null()) return std::optional<int64_t>();
  const auto n = as_i64(*v);
  if (!n) return bad_argument(name, key, "целое число");
  return std::optional<int64_t>(*n);
}

AppResult<std::optional<bool>> CommandCall::optional_boolean(std::string_view key) const {
  const Json* v = member(args, key);
  if (!v || v->is_null()) return std::optional<bool>();
  if (!v->is_boolean()) return bad_argument(name, key, "логическое значение");
  return std::optional<bool>(v->get<bool>());
}

std::shared_ptr<EventStream> make_event_stream() { return std::make_shared<EventStream>(); }

// Registration writes into quick_ and tasks_, which is possible here because members are
// constructed before the constructor's body runs.
Dispatcher::Dispatcher(Backend& backend) : backend_(backend) { register_builtin_handlers(*this); }

// Returns the table index, or -1 for an unknown name. "bio_get" has 7 letters, so it is compared
// only with the 7-letter names and matches at the second, after "bio_set".
int Dispatcher::find(std::string_view name) noexcept {
  const std::size_t len = name.size();
  // This also keeps len inside the index's rows, so it must stay ahead of the loop.
  if (len < kMinName || len > kMaxName) return -1;
  for (std::size_t k = 0; k < kByLength.count[len]; ++k) {
    const uint8_t i = kByLength.entries[len][k];
    if (kTable[i].name == name) return i;
  }
  return -1;
}

// Refuses an unknown name and a task command, since dispatch_command would never look in quick_
// for the latter. Setting a name again replaces its handler.
bool Dispatcher::set_handler(std::string_view name, Handler handler) {
  const int i = find(name);
  if (i < 0 || kTable[static_cast<std::size_t>(i)].mode != CommandMode::Quick) return false;
  quick_[static_cast<std::size_t>(i)] = std::move(handler);
  return true;
}

bool Dispatcher::set_task(std::string_view name, TaskHandler handler) {
  const int i = find(name);
  if (i < 0 || kTable[static_cast<std::size_t>(i)].mode != CommandMode::Task) return false;
  tasks_[static_cast<std::size_t>(i)] = std::move(handler);
  return true;
}

// False means only that the name is unknown, and the responder is then left untouched for the
// caller. True means the call was taken on, even if its answer is an error or comes later.
bool Dispatcher::dispatch_command(std::string_view name, Json args, Responder& responder) {
  const int i = find(name);
  if (i < 0) return false;
  const CommandName& entry = kTable[static_cast<std::size_t>(i)];
  // The name is taken from the table, whose text lasts for the whole program, because the caller's
  // view may be gone while a task still runs.
  CommandCall call{entry.name, std::move(args)};

  if (entry.mode == CommandMode::Quick) {
    // The first bad argument ends the call: "remember_user" with a numeric name is refused at
    // "name", and the password is not looked at. A null value fails too, as it is neither text nor
    // boolean.
    for (const ArgSpec& a : entry.args) {
      const Json* v = member(call.args, a.key);
      if (!v || !has_kind(*v, a.kind)) {
        responder.complete(std::unexpected(invalid_argument_text(entry.name, a.key, kind_text(a.kind))));
        return true;
      }
    }
    responder.complete(run_quick(quick_[static_cast<std::size_t>(i)], backend_, call));
    return true;
  }

  // The task owns copies of everything it needs; the dispatcher keeps no record of it. A task
  // the loop drops unfinished takes its responder with it, which rejects the call.
  asio::co_spawn(backend_.runtime.loop(),
                 run_task(tasks_[static_cast<std::size_t>(i)], backend_, std::move(call)),
                 [r = std::move(responder)](std::exception_ptr e, Result<Json> result) mutable {
                   // When e is set the coroutine ended by an exception and result carries no
                   // answer, so e has to be tested first.
                   if (!e) return r.complete(std::move(result));
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& x) {
                     r.complete(std::unexpected(internal_error(x)));
                   } catch (...) {
                     // Something thrown that is not a std::exception has no what() to quote, so
                     // the text stays general.
                     r.complete(std::unexpected(std::string("внутренняя ошибка")));
                   }
                 });
  return true;
}

void register_builtin_handlers(Dispatcher& dispatcher) {
  // The shell's window: shown, restored and focused; null also when there is no window.
  dispatcher.set_handler("show_main_window", [](Backend& b, CommandCall&) -> AppResult<Json> {
    // The callback is optional, and calling an empty one would throw.
    if (b.show_main_window) b.show_main_window();
    return Json(nullptr);
  });
  register_settings_handlers(dispatcher);
  register_connection_commands(dispatcher);
  register_auth_handlers(dispatcher);
  register_files_handlers(dispatcher);
  register_stories_handlers(dispatcher);
  register_delivery_handlers(dispatcher);
  // Messaging receives the sending of control messages as a callback. The send's result is
  // discarded, so the messaging code cannot tell from it whether the message went out.
  register_messaging_handlers(
      dispatcher,
      [](Backend& backend, SessionContext ctx, std::string peer, Json ctrl) -> asio::awaitable<void> {
        (void)co_await send_control_message(backend, std::move(ctx), std::move(peer), std::move(ctrl));
      });
  register_contacts_handlers(dispatcher);
  register_file_send_handlers(dispatcher);
  // The outbox flush, which the page runs at start and every 20 s, also sends the history
  // copies that receive steps left queued.
  dispatcher.set_task("flush_outbox", [](Backend& backend, CommandCall& call) -> Task {
    auto flushed = co_await flush_outbox(backend, call);
    // The session is looked up again after the flush, because the user may have logged out or
    // switched accounts while it ran; without one the upload is skipped. The page's answer waits
    // for the upload but reports only the flush.
    if (auto ctx = require_session(backend.data)) co_await upload_queued_archive(backend, std::move(*ctx));
    co_return flushed;
  });
}

}  // namespace orvanta
