// The command dispatcher: the name table, matching, quick versus task commands, arguments.
#include "orvanta/lib.hpp"
#include "accounts/settings.hpp"

#include "test_support.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace orvanta {
namespace {

using namespace std::chrono_literals;

// Discards each event, so these tests judge a command solely by what its responder is completed
// with.
class NullEmitter : public EventEmitter {
 public:
  void emit(std::string_view, const Json&) noexcept override {}
};

// The 82 names as the pages know them, grouped as the pages' subsystems use them.
const std::vector<std::string> kQuickNames{
    "show_main_window", "current_user",    "get_account_settings", "remember_user",
    "list_remembered",  "forget_user",     "set_autologin"};
// Together with kQuickNames this must spell out the whole command table. A command that changes
// kind has to move between the two lists, because the table test expects Quick mode exactly for
// the names in kQuickNames.
const std::vector<std::string> kTaskNames{
    "start_events", "presence_set_status", "set_presence_pref", "get_presence",
    "get_turn_credentials", "set_call_audio_mode", "ping_server",
    "bio_set", "bio_get", "fav_set", "fav_get", "profile_set", "profile_get",
    "change_avatar", "set_avatar_bytes", "get_sessions_list", "logout_session",
    "logout_all_sessions", "get_cleanup", "set_cleanup",
    "login", "register", "logout", "login_remembered", "try_autologin", "settings_init",
    "change_name", "change_password",
    "file_upload_begin", "file_upload_chunk", "file_upload_finish", "file_download_decrypt",
    "file_media_prepare", "save_media_file", "get_voice_data", "download_file", "get_file_data",
    "save_image_to_gallery", "save_fullscreen_image",
    "chat_send_message", "send_control", "resend_to_peer", "delete_message_all", "clear_chat",
    "send_file_bytes", "send_uploaded_file", "send_voice", "forward_file", "flush_outbox",
    "send_message", "attach_file",
    "load_messages", "load_messages_cached", "fetch_new_messages", "load_previews",
    "poll_messages",
    "publish_story", "get_stories_feed", "open_story", "story_view", "story_like",
    "story_comment", "story_comments", "my_stories",
    "chat_init", "add_contact", "delete_chat", "rename_contact", "clear_avatar_cache",
    "search_users", "get_user_info", "view_safety_number", "mark_peer_verified",
    "verify_scan_code", "get_peer_trust_state"};

// Outcome collects what a responder was completed with, from any thread.
struct Outcome {
  // Must stay declared above future, whose initializer calls get_future() on it; members are
  // initialized in declaration order.
  std::promise<Result<Json>> promise;
  std::future<Result<Json>> future = promise.get_future();
  // Counts each completion, including surplus ones that never reach the promise, so a test can
  // tell one answer from two.
  std::atomic<int> completions{0};
  // Written before completions is raised, so whoever has seen done() return true, or has got the
  // result, can read it without a lock.
  std::thread::id thread;

  // The callback keeps a pointer to this Outcome, so the Outcome must stay at its address and
  // outlive the responder and its copy of the call.
  Responder responder() {
    return Responder([this](Result<Json> r) {
      thread = std::this_thread::get_id();
      // A second set_value on the same promise would throw, so just the first completion delivers
      // its result.
      if (completions.fetch_add(1) == 0) promise.set_value(std::move(r));
    });
  }
  bool done() const { return completions.load() > 0; }
  // Good for one call per Outcome, since future.get() uses the future up. A command that never
  // answers becomes a "timed out" error after 20 seconds instead of hanging the test run.
  Result<Json> get() {
    if (future.wait_for(20s) != std::future_status::ready) {
      return std::unexpected(std::string("timed out"));
    }
    return future.get();
  }
};

// Member order matters here. The backend is built from data, runtime, emitter, data_home and
// credentials, and the dispatcher from the backend, so each is declared after what it needs and
// destroyed before it.
class DispatcherTest : public ::testing::Test {
 protected:
  // Handlers that really run must touch neither the user's files nor the user's keyring.
  // Nothing listens at the server address: commands that reach for the network fail at once.
  test::ScopedDataHome data_home;
  std::shared_ptr<test::MemoryStore> credentials = std::make_shared<test::MemoryStore>();
  AppData data;
  Runtime runtime{2};
  NullEmitter emitter;
  Backend backend{data, runtime, emitter, {},
                  Config{.server_url = "http://127.0.0.1:1/",
                         .data_dir = data_home.dir(),
                         .http = nullptr,
                         .credentials = credentials,
                         .clock = {},
                         .pause_clock = nullptr,
                         .request_timeout = std::nullopt}};
  Dispatcher dispatcher{backend};
};

TEST_F(DispatcherTest, TableHoldsExactlyTheEightyTwoNames) {
  std::set<std::string> expected(kQuickNames.begin(), kQuickNames.end());
  expected.insert(kTaskNames.begin(), kTaskNames.end());
  // Sets drop duplicates, so 7 quick names plus 75 task names give 82 only if no name is repeated
  // within a list or shared between them.
  ASSERT_EQ(expected.size(), 82u);

  std::set<std::string> table;
  for (const auto& c : command_names()) {
    table.insert(std::string(c.name));
    const bool is_quick =
        std::find(kQuickNames.begin(), kQuickNames.end(), c.name) != kQuickNames.end();
    EXPECT_EQ(c.mode == CommandMode::Quick, is_quick) << c.name;
    // The shortest name is "login" with 5 bytes and the longest, such as "file_download_decrypt",
    // have 21. NearMissesAreNotHandled probes lengths 4 and 22, just outside this range; a new
    // name beyond either bound means changing both tests.
    EXPECT_GE(c.name.size(), 5u);
    EXPECT_LE(c.name.size(), 21u);
  }
  EXPECT_EQ(table, expected);
}

TEST_F(DispatcherTest, EveryNameIsHandledAndAnswers) {
  // Held by pointer because each responder points at its Outcome: a growing vector would otherwise
  // have to move them, and the promise callback would be left with a stale address.
  std::vector<std::unique_ptr<Outcome>> outcomes;
  std::vector<std::string> names;
  for (const auto& group : {kQuickNames, kTaskNames}) {
    for (const auto& name : group) {
      names.push_back(name);
      outcomes.push_back(std::make_unique<Outcome>());
      auto r = outcomes.back()->responder();
      // A well-formed quick call for the ones that take arguments; task commands check their
      // own arguments inside the task.
      Json args = Json::object();
      if (name == "remember_user") args = {{"login", "a"}, {"name", "A"}, {"password", "p"}};
      if (name == "forget_user") args = {{"login", "a"}};
      if (name == "set_autologin") args = {{"enabled", true}};
      // True says only that the name was recognized and the call taken over; success or failure
      // arrives later through the responder. All calls are started before the first answer is
      // awaited, so the task commands may overlap.
      EXPECT_TRUE(dispatcher.dispatch_command(name, args, r)) << name;
    }
  }
  // Every call is answered (a value or an error text) by its own handler, none is lost.
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const auto r = outcomes[i]->get();
    EXPECT_EQ(outcomes[i]->completions.load(), 1) << names[i];
    if (!r) {
      // Failing is fine here, for instance because the server cannot be reached or an argument is
      // missing. The kNotAvailable prefix is what a command with no handler answers, so it is the
      // one kind of error that breaks the test.
      EXPECT_FALSE(r.error().starts_with(kNotAvailable)) << names[i] << ": " << r.error();
    }
  }
}

TEST_F(DispatcherTest, NearMissesAreNotHandled) {
  // Matching is exact: letter case, surrounding blanks, a trailing newline and dashes all count.
  // The entry with an embedded NUL is 7 bytes long and would pass for "login" if the comparison
  // stopped at the NUL as C strings do.
  const std::vector<std::string> misses{
      "Login",  "login ", " login", "LOGIN", "logi", "", std::string("login\0x", 7),
      "get_peer_trust_state__",  // 22 bytes
      std::string(22, 'a'), std::string(4, 'a'), "start-events", "startEvents",
      "current_user\n", "fetch_new_message"};
  for (const auto& name : misses) {
    Outcome o;
    auto r = o.responder();
    EXPECT_FALSE(dispatcher.dispatch_command(name, Json::object(), r)) << name;
    EXPECT_FALSE(o.done()) << name;  // the responder stays with the shell
    r.complete(Json(nullptr));       // settle it so its destructor stays quiet
  }
  // The lookup goes by content and length, so a literal and a separately allocated string find the
  // same entry.
  EXPECT_EQ(Dispatcher::find("login"), Dispatcher::find(std::string("login")));
  EXPECT_GE(Dispatcher::find("login"), 0);
}

TEST_F(DispatcherTest, QuickCommandsRunOnTheCallersThread) {
  std::thread::id handler_thread;
  // Replaces the built-in handler for this dispatcher. Capturing a local by reference works
  // because a quick handler has finished by the time dispatch_command returns.
  dispatcher.set_handler("current_user", [&](Backend&, CommandCall&) -> AppResult<Json> {
    handler_thread = std::this_thread::get_id();
    return Json(nullptr);
  });
  Outcome o;
  auto r = o.responder();
  ASSERT_TRUE(dispatcher.dispatch_command("current_user", Json::object(), r));
  // Completed before dispatch_command returned, on this very thread.
  ASSERT_TRUE(o.done());
  EXPECT_EQ(handler_thread, std::this_thread::get_id());
  EXPECT_EQ(o.thread, std::this_thread::get_id());
  EXPECT_EQ(o.get(), Json(nullptr));
}

TEST_F(DispatcherTest, TaskCommandsRunOnTheLoopAndConcurrently) {
  // The first call waits until the second has started; run one after the other, they would
  // never meet. Both run on the loop's one thread, which is not the caller's.
  int started = 0;
  // Needs no mutex as long as both tasks run on one loop thread, which is the very thing the size
  // check below confirms.
  std::set<std::thread::id> threads;
  // Serves as a signal rather than a delay: cancelling it wakes the waiter with an error code,
  // while running the full 20 seconds means the second call never started.
  asio::steady_timer second_started(runtime.loop(), 20s);
  dispatcher.set_task("fetch_new_messages", [&](Backend&, CommandCall&) -> Task {
    threads.insert(std::this_thread::get_id());
    if (++started == 1) {
      // as_tuple hands the error code back as a value; plain use_awaitable would throw on the
      // expected cancellation. No suspension lies between the count and this wait, so on a single
      // thread the wait is already pending when the second task cancels it.
      auto [ec] = co_await second_started.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (!ec) co_return fail(ErrorCode::Local, "ran alone");
    } else {
      second_started.cancel();
    }
    co_return Json::array();
  });
  Outcome a;
  Outcome b;
  auto ra = a.responder();
  auto rb = b.responder();
  ASSERT_TRUE(dispatcher.dispatch_command("fetch_new_messages", Json::object(), ra));
  ASSERT_TRUE(dispatcher.dispatch_command("fetch_new_messages", Json::object(), rb));
  // Both results are awaited before threads is read, so the handlers' inserts are complete by
  // then.
  EXPECT_EQ(a.get(), Json::array());
  EXPECT_EQ(b.get(), Json::array());
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(DispatcherLoopTest, ATaskTheLoopDropsRejectsTheCall) {
  AppData data;
  NullEmitter emitter;
  // Starts out as a success value, so the check for an error can pass only if the responder's
  // callback really ran. It is declared outside the block because the callback may write to it
  // while the runtime is being torn down.
  Result<Json> answer = Json("none yet");
  {
    Runtime runtime(1);
    Backend backend{data, runtime, emitter, {}, {}};
    Dispatcher dispatcher(backend);
    dispatcher.set_task("poll_messages", [](Backend& b, CommandCall&) -> Task {
      // An hour is far longer than the test lives, so the task is still suspended when the block
      // ends and the runtime is destroyed. The call must then be answered with an error, whose
      // text means "command interrupted".
      asio::steady_timer never(b.runtime.loop(), 1h);
      co_await never.async_wait(asio::use_awaitable);
      co_return Json(nullptr);
    });
    Responder r([&](Result<Json> v) { answer = std::move(v); });
    ASSERT_TRUE(dispatcher.dispatch_command("poll_messages", Json::object(), r));
    runtime.barrier();
  }
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "команда прервана");
}

TEST_F(DispatcherTest, QuickArgumentsAreCheckedBeforeTheHandler) {
  int calls = 0;
  auto count = [&](Backend&, CommandCall&) -> AppResult<Json> {
    ++calls;
    return Json(nullptr);
  };
  for (const char* n : {"remember_user", "forget_user", "set_autologin"}) {
    // The real handlers are swapped for a counter, so calls shows how many argument sets got past
    // the check.
    dispatcher.set_handler(n, count);
  }
  struct Case {
    const char* command;
    Json args;
    const char* bad_key;  // null: accepted
  };
  // Values are not converted: the number 1 and the text "true" are both refused as a boolean, and
  // null counts as no password. Arguments given as an array fail as well, since they are looked up
  // by key.
  const std::vector<Case> cases{
      {"remember_user", {{"login", "a"}, {"name", "A"}}, "password"},
      {"remember_user", {{"login", "a"}, {"name", "A"}, {"password", nullptr}}, "password"},
      {"remember_user", {{"login", 1}, {"name", "A"}, {"password", "p"}}, "login"},
      {"remember_user", {{"login", "a"}, {"name", "A"}, {"password", "p"}}, nullptr},
      {"forget_user", Json::object(), "login"},
      {"forget_user", Json::array({"a"}), "login"},
      {"forget_user", {{"login", "a"}}, nullptr},
      {"set_autologin", {{"enabled", "true"}}, "enabled"},
      {"set_autologin", {{"enabled", 1}}, "enabled"},
      {"set_autologin", {{"enabled", false}}, nullptr},
  };
  int accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    Outcome o;
    auto r = o.responder();
    ASSERT_TRUE(dispatcher.dispatch_command(c.command, c.args, r));
    ASSERT_TRUE(o.done());
    const auto result = o.get();
    if (c.bad_key) {
      ASSERT_FALSE(result.has_value());
      // The expected text is built from the command, the key and a Russian phrase for the wanted
      // type: "boolean value" for enabled, "text" for the others.
      EXPECT_EQ(result.error(), invalid_argument_text(c.command, c.bad_key,
                                                      std::string(c.bad_key) == "enabled"
                                                          ? "логическое значение"
                                                          : "текст"));
      EXPECT_NE(result.error().find(c.command), std::string::npos);
      EXPECT_NE(result.error().find(c.bad_key), std::string::npos);
    } else {
      ++accepted;
      EXPECT_TRUE(result.has_value());
    }
  }
  // Three of the ten cases are accepted, so the counter must stand at 3; a higher number would
  // mean a handler ran on refused arguments.
  EXPECT_EQ(calls, accepted);
}

TEST(CommandCallTest, ArgumentReaders) {
  const CommandCall call{"get_presence",
                         {{"peerUserIds", {1, -2, 9007199254740993LL}},
                          {"bad", {1, "x"}},
                          {"logins", {"a", ""}},
                          {"none", Json::array()},
                          {"big", 18446744073709551615ULL},
                          {"frac", 1.5},
                          {"n", -7},
                          {"s", "t"},
                          {"nil", nullptr},
                          {"flag", true}}};
  // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992. Ids must
  // therefore be read as integers all the way.
  EXPECT_EQ(*call.integers("peerUserIds"), (std::vector<int64_t>{1, -2, 9007199254740993LL}));
  // One element of the wrong type fails the whole list; the good elements are not returned on
  // their own.
  EXPECT_FALSE(call.integers("bad").has_value());
  EXPECT_FALSE(call.integers("n").has_value());
  EXPECT_EQ(*call.texts("logins"), (std::vector<std::string>{"a", ""}));
  // An empty array is a valid empty list, unlike a missing key, which is an error below.
  EXPECT_EQ(*call.texts("none"), std::vector<std::string>());
  EXPECT_FALSE(call.texts("bad").has_value());
  EXPECT_FALSE(call.texts("s").has_value());
  EXPECT_FALSE(call.texts("missing").has_value());
  // 2^64 - 1 does not fit in int64_t and must be refused, not wrapped to -1. Likewise 1.5 is
  // refused, not cut to 1.
  EXPECT_FALSE(call.integer("big").has_value());
  EXPECT_FALSE(call.integer("frac").has_value());
  EXPECT_EQ(*call.integer("n"), -7);
  EXPECT_EQ(*call.text("s"), "t");
  EXPECT_FALSE(call.text("n").has_value());
  EXPECT_EQ(*call.boolean("flag"), true);
  EXPECT_FALSE(call.boolean("missing").has_value());
  // For the optional readers a missing key and a null both succeed with nullopt, but a value of
  // the wrong type is still an error.
  EXPECT_EQ(*call.optional_text("missing"), std::nullopt);
  EXPECT_EQ(*call.optional_text("nil"), std::nullopt);
  EXPECT_EQ(*call.optional_text("s"), "t");
  EXPECT_FALSE(call.optional_text("n").has_value());
  EXPECT_EQ(*call.optional_integer("nil"), std::nullopt);
  EXPECT_EQ(*call.optional_integer("n"), -7);
  EXPECT_EQ(*call.optional_boolean("missing"), std::nullopt);
  EXPECT_EQ(*call.optional_boolean("nil"), std::nullopt);
  EXPECT_EQ(*call.optional_boolean("flag"), true);
  EXPECT_FALSE(call.optional_boolean("s").has_value());
  const auto err = call.integers("peerIds");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().text, invalid_argument_text("get_presence", "peerIds", "список целых чисел"));
}

TEST_F(DispatcherTest, HandlerFailuresReachThePageUnchanged) {
  dispatcher.set_task("logout", [](Backend&, CommandCall&) -> Task {
    co_return fail(ErrorCode::Relogin, "__RELOGIN__");
  });
  dispatcher.set_task("login", [](Backend&, CommandCall&) -> Task {
    throw std::runtime_error("boom");
    // Never reached, yet needed: without a co_return the lambda would be an ordinary function and
    // would throw at the call itself, not inside the task.
    co_return Json(nullptr);
  });
  // With its handler cleared, the name is still recognized and dispatch_command still returns
  // true; the answer is the kNotAvailable text followed by the name.
  dispatcher.set_task("my_stories", nullptr);  // a command whose handler is not built yet
  Outcome a, b, c;
  auto ra = a.responder();
  auto rb = b.responder();
  auto rc = c.responder();
  ASSERT_TRUE(dispatcher.dispatch_command("logout", Json::object(), ra));
  ASSERT_TRUE(dispatcher.dispatch_command("login", Json::object(), rb));
  ASSERT_TRUE(dispatcher.dispatch_command("my_stories", Json::object(), rc));
  EXPECT_EQ(a.get().error(), "__RELOGIN__");
  EXPECT_TRUE(b.get().error().find("boom") != std::string::npos);
  EXPECT_EQ(c.get().error(), std::string(kNotAvailable) + "my_stories");
  EXPECT_FALSE(dispatcher.set_task("Login", nullptr));
  // A handler goes only to a name of its own kind.
  EXPECT_FALSE(dispatcher.set_task("current_user", nullptr));
  EXPECT_FALSE(dispatcher.set_handler("logout", nullptr));
}

TEST(ResponderTest, CompletesOnceAndNeverSilently) {
  std::vector<Result<Json>> seen;
  {
    Responder r([&](Result<Json> v) { seen.push_back(std::move(v)); });
    r.complete(Json(1));
    // Ignored, because the first completion has already used the responder up.
    r.complete(Json(2));
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(*seen[0], Json(1));
  seen.clear();
  { Responder dropped([&](Result<Json> v) { seen.push_back(std::move(v)); }); }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].has_value());
}

TEST(RuntimeTest, BlockOnAndComputeRunOnTheirOwnThreads) {
  Runtime rt(2);
  // Taken after the runtime is built, so its own threads are part of the baseline and only extra
  // ones would show.
  const std::size_t threads = test::thread_count();
  const auto caller = std::this_thread::get_id();
  // The coroutine reads its captures from the lambda object, not from its own frame. Calling the
  // lambda in place works because that temporary lives until block_on has returned.
  const auto [loop, compute] = rt.block_on([&]() -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
    const auto on_loop = std::this_thread::get_id();
    const auto on_pool = co_await rt.on_compute([] { return std::this_thread::get_id(); });
    // The caller resumes on the loop after the hop.
    EXPECT_EQ(std::this_thread::get_id(), on_loop);
    co_return std::pair(on_loop, on_pool);
  }());
  EXPECT_NE(loop, caller);
  EXPECT_NE(compute, caller);
  EXPECT_NE(compute, loop);
  // Waiting starts no thread of its own.
  EXPECT_EQ(test::thread_count(), threads);
  // A nested block_on would make the loop thread wait for work that only it can run, so it throws
  // logic_error, which passes out through the outer call.
  EXPECT_THROW(rt.block_on([&]() -> asio::awaitable<int> {
    co_return rt.block_on([]() -> asio::awaitable<int> { co_return 1; }());
  }()), std::logic_error);
}

TEST(RuntimeTest, AwaitCallbackResumesOnTheLoopWithTheReport) {
  Runtime rt(1);
  // Lives outside the coroutine so that it can be joined after block_on returns; destroying a
  // thread that is still joinable ends the program.
  std::thread reporter;
  const auto [value, same_thread] = rt.block_on([&]() -> asio::awaitable<std::pair<int, bool>> {
    const auto on_loop = std::this_thread::get_id();
    const int v = co_await await_callback<int>([&](std::move_only_function<void(int)> done) {
      // The lambda is mutable because calling a move_only_function<void(int)> needs a non-const
      // object, and done is moved in since it cannot be copied.
      reporter = std::thread([d = std::move(done)]() mutable { d(42); });
    });
    co_return std::pair(v, std::this_thread::get_id() == on_loop);
  }());
  reporter.join();
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(same_thread);
}

}  // namespace
}  // namespace orvanta
