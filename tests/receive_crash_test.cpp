// Receiving killed at every point where it writes a file or sends a request: the receiving
// installation runs in a child process that ends itself (_exit) right after the N-th such
// point, then a fresh back end on the same directory fetches again and loads the history.
// Whatever N is, every message shows exactly once, every history copy reaches the archive and
// every later message opens.
#include "account_fixture.hpp"
#include "base/crash_point.hpp"

#include "orvanta_core/codec.hpp"
#include "orvanta_core/storage.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>

namespace orvanta {
namespace {

using orvanta::testing::AccountTest;
using orvanta::testing::Party;
using orvanta_devserver::Fault;
namespace codec = orvanta_core::codec;
namespace core_storage = orvanta_core::storage;

constexpr int kCrashed = 3;

// run_child is the child's side: a back end made from what the directory holds, as a new start
// of the program would make it, runs the commands and writes their results to "out".
int run_child(const char* params_text) {
  const Json p = Json::parse(params_text);
  Config config;
  config.server_url = p["server"].get<std::string>();
  config.data_dir = DataDir{p["data_dir"].get<std::string>()};
  config.pause_clock = std::make_shared<ManualPauseClock>(true);
  AppData data;
  Runtime runtime{1};
  testing::RecordingEmitter emitter;
  Backend backend{data, runtime, emitter, {}, std::move(config)};
  Dispatcher dispatcher{backend};

  const auto key_bytes = codec::base64_decode(p["key"].get<std::string>());
  if (!key_bytes) return 10;
  const orvanta_core::SecretBytes key(key_bytes->begin(), key_bytes->end());
  const std::string login = p["login"], device = p["device_id"];
  auto dir = device_store_dir(backend.config.data_dir, login, device);
  if (!dir) return 11;
  auto client = orvanta_core::client::init_client(key, device, login, p["user_id"].get<int64_t>(),
                                                  load_prekeys(*dir, key));
  if (!client) return 12;
  load_sessions(*client, *dir);
  UserSession s;
  s.client = std::make_shared<orvanta_core::client::Client>(std::move(*client));
  s.session_token = SecretString(p["token"].get<std::string>());
  s.login = login;
  s.device_id = device;
  s.device_dir = *dir;
  s.user_id = p["user_id"];
  replace_session(data, std::move(s));

  static int limit = 0;
  static std::atomic<int> reached{0};
  limit = p.value("crash_after", 0);
  if (limit > 0) {
    crash_point_hook.store(+[] {
      if (reached.fetch_add(1) + 1 == limit) _exit(kCrashed);
    });
  }
  Json results = Json::array();
  for (const auto& c : p["commands"]) {
    auto r = testing::call_command(dispatcher, c[0].get<std::string>(), c[1]);
    results.push_back(r ? *r : Json{{"error", r.error()}});
  }
  crash_point_hook.store(nullptr);
  std::ofstream(p["out"].get<std::string>()) << results.dump();
  std::fflush(nullptr);
  _exit(0);
}

class ReceiveCrash : public AccountTest {
 protected:
  // ChildRun is how a child ended and what its commands answered.
  struct ChildRun {
    bool crashed = false;
    Json results;
  };

  // in_child runs commands as `who` in a new process, stopping it after the crash_after-th
  // durable write or request when that is not 0.
  ChildRun in_child(Party& who, const Json& commands, int crash_after = 0) {
    const std::string out = (parties_home.root() / "child-out.json").string();
    std::filesystem::remove(out);
    const Json params = {{"server", server.base_url()},
                         {"data_dir", parties_home.app().string()},
                         {"login", who.user.login},
                         {"user_id", who.user.user_id},
                         {"device_id", who.user.device_id},
                         {"token", who.user.token},
                         {"key", codec::base64_encode(who.master_key)},
                         {"commands", commands},
                         {"crash_after", crash_after},
                         {"out", out}};
    const std::string text = params.dump();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const char* argv[] = {"receive_crash_test", "--crash-child", text.c_str(), nullptr};
      ::execv("/proc/self/exe", const_cast<char* const*>(argv));
      _exit(127);
    }
    ChildRun run;
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    if (!WIFEXITED(status)) return run;
    run.crashed = WEXITSTATUS(status) == kCrashed;
    EXPECT_TRUE(run.crashed || WEXITSTATUS(status) == 0) << "child exit " << WEXITSTATUS(status);
    if (!run.crashed) {
      std::ifstream in(out);
      run.results = Json::parse(in, nullptr, false);
    }
    return run;
  }

  static Json fetch(const std::string& contact) {
    return Json::array({"fetch_new_messages", {{"contactLogin", contact}}});
  }
  static Json load(const std::string& contact) { return Json::array({"load_messages", {{"contactLogin", contact}}}); }

  // say sends texts from one party to another and returns their group ids.
  std::vector<std::string> say(Party& from, const std::string& to, const std::vector<std::string>& texts) {
    std::vector<std::string> mgids;
    for (const auto& t : texts) {
      auto sent = from.call("chat_send_message", {{"receiverLogin", to}, {"text", t}});
      EXPECT_TRUE(sent && (*sent)["__sent"] == true) << testing::error_of(sent);
      mgids.push_back(sent ? sent->value("message_group_id", std::string()) : std::string());
    }
    return mgids;
  }

  static std::vector<std::string> sorted_texts(const Json& records) {
    std::vector<std::string> out;
    if (records.is_array())
      for (const auto& r : records) out.push_back(r.value("decrypted_text", std::string()));
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::string> archived_groups(Party& receiver, const std::string& peer) {
    std::vector<std::string> out;
    for (const auto& e : server.stored_archive(receiver.user.user_id,
                                               core_storage::archive_peer_handle(receiver.master_key, peer)))
      out.push_back(e["message_group_id"]);
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::size_t queued(const Party& p) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(p.device_dir / "archive_pending", ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
      ++n;
    return n;
  }

  // kept_keys counts the message keys the saved sessions keep for messages skipped over: one
  // that never arrives, or a gap left by keys that were never spent.
  static std::size_t kept_keys(const Party& p) {
    std::size_t n = 0;
    load_session_records(p.device_dir, p.master_key, [&](const std::string&, const std::string&, const Json& r) {
      if (r.contains("ratchet") && r["ratchet"].contains("skipped")) n += r["ratchet"]["skipped"].size();
    });
    return n;
  }

  std::vector<std::string> cached_texts(Party& p, const std::string& contact) {
    auto cache = read_cache_value(p.device_dir, p.master_key, orvanta_core::storage::kMessageCacheLabel,
                                  "messages", contact);
    return cache ? sorted_texts((*cache)["msgs"]) : std::vector<std::string>();
  }
};

TEST_F(ReceiveCrash, EveryCrashPointLosesNothingAndStoresNothingTwice) {
  std::vector<std::string> texts = {"один", "два", "три"};
  std::sort(texts.begin(), texts.end());
  for (const char* command : {"fetch_new_messages", "load_messages"}) {
    bool completed = false;
    int points = 0;
    for (int n = 1; !completed && n < 40; ++n) {
      points = n;
      SCOPED_TRACE(std::string(command) + " stopped after point " + std::to_string(n));
      const std::string tag = std::string(1, command[0]) + std::to_string(n);
      Party& sender = new_account("s" + tag);
      Party& receiver = new_account("r" + tag);
      auto mgids = say(sender, receiver.user.login, texts);
      std::sort(mgids.begin(), mgids.end());

      ChildRun stopped = in_child(receiver, Json::array({Json::array({command, {{"contactLogin", sender.user.login}}})}), n);
      completed = !stopped.crashed;
      ChildRun again = in_child(receiver, Json::array({fetch(sender.user.login), load(sender.user.login)}));
      ASSERT_EQ(again.results.size(), 2u) << again.results.dump();
      EXPECT_FALSE(again.results[0].contains("error")) << again.results.dump();
      EXPECT_EQ(sorted_texts(again.results[1]["messages"]), texts) << again.results.dump();
      EXPECT_EQ(cached_texts(receiver, sender.user.login), texts);
      EXPECT_EQ(archived_groups(receiver, sender.user.login), mgids);
      EXPECT_EQ(queued(receiver), 0u);

      // The stopped step's keys were spent in order: later messages open, before and after a
      // reply starts a new ratchet step, and the sessions keep no key for a gap.
      say(sender, receiver.user.login, {"четыре", "пять"});
      const Json reply = Json::array(
          {"chat_send_message", {{"receiverLogin", sender.user.login}, {"text", "ответ"}}});
      ChildRun later = in_child(receiver, Json::array({fetch(sender.user.login), reply}));
      ASSERT_EQ(later.results.size(), 2u) << later.results.dump();
      EXPECT_EQ(sorted_texts(later.results[0]["messages"]), (std::vector<std::string>{"пять", "четыре"}))
          << later.results.dump();
      EXPECT_FALSE(later.results[0].contains("unopened")) << later.results.dump();
      EXPECT_EQ(later.results[1].value("__sent", false), true) << later.results.dump();
      auto answered = sender.call("fetch_new_messages", {{"contactLogin", receiver.user.login}});
      ASSERT_TRUE(answered) << answered.error();
      EXPECT_EQ(sorted_texts((*answered)["messages"]), std::vector<std::string>{"ответ"});
      say(sender, receiver.user.login, {"шесть", "семь"});
      ChildRun last = in_child(receiver, Json::array({fetch(sender.user.login)}));
      ASSERT_EQ(last.results.size(), 1u) << last.results.dump();
      EXPECT_EQ(sorted_texts(last.results[0]["messages"]), (std::vector<std::string>{"семь", "шесть"}))
          << last.results.dump();
      EXPECT_EQ(kept_keys(receiver), 0u);
    }
    EXPECT_TRUE(completed) << command << " never completed";
    // Requests, the queued copies, the cache, the sessions, the checkpoint, the upload and the
    // queue's removal: a step that ends sooner was never stopped inside.
    EXPECT_GE(points, 8) << command;
    std::cout << command << " ran to the end with " << points << " points\n";
  }
}

TEST_F(ReceiveCrash, CopiesWhoseUploadFailsStayQueuedUntilTheNextStepOrFlush) {
  Party& sender = new_account("sender");
  Party& receiver = new_account("receiver");
  auto first = say(sender, "receiver", {"раз", "два"});
  server.set_fault("archive_upload", Fault::drop());
  ChildRun run = in_child(receiver, Json::array({fetch("sender")}));
  EXPECT_EQ(run.results[0]["messages"].size(), 2u) << run.results.dump();
  EXPECT_TRUE(archived_groups(receiver, "sender").empty());
  EXPECT_EQ(queued(receiver), 1u);

  // The next receive step takes them along, even with nothing new.
  server.set_fault("archive_upload", std::nullopt);
  run = in_child(receiver, Json::array({fetch("sender")}));
  EXPECT_EQ(run.results[0], (Json{{"messages", Json::array()}}));
  std::sort(first.begin(), first.end());
  EXPECT_EQ(archived_groups(receiver, "sender"), first);
  EXPECT_EQ(queued(receiver), 0u);

  // So does the outbox flush.
  auto second = say(sender, "receiver", {"три"});
  server.set_fault("archive_upload", Fault::drop());
  run = in_child(receiver, Json::array({fetch("sender")}));
  EXPECT_EQ(queued(receiver), 1u);
  server.set_fault("archive_upload", std::nullopt);
  run = in_child(receiver, Json::array({Json::array({"flush_outbox", Json::object()})}));
  EXPECT_FALSE(run.results[0].contains("error")) << run.results.dump();
  first.insert(first.end(), second.begin(), second.end());
  std::sort(first.begin(), first.end());
  EXPECT_EQ(archived_groups(receiver, "sender"), first);
  EXPECT_EQ(queued(receiver), 0u);
}

TEST_F(ReceiveCrash, CopiesThatCannotBeQueuedAreStillSent) {
  Party& sender = new_account("sender");
  Party& receiver = new_account("receiver");
  auto mgids = say(sender, "receiver", {"раз", "два"});
  // A file where the queue's folder must be: nothing can be queued.
  std::filesystem::create_directories(receiver.device_dir);
  std::ofstream(receiver.device_dir / "archive_pending") << "not a folder";
  ChildRun run = in_child(receiver, Json::array({fetch("sender")}));
  EXPECT_EQ(run.results[0]["messages"].size(), 2u) << run.results.dump();
  std::sort(mgids.begin(), mgids.end());
  EXPECT_EQ(archived_groups(receiver, "sender"), mgids);
}

}  // namespace
}  // namespace orvanta

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--crash-child") return orvanta::run_child(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
