#include "store/storage.hpp"

#include "base/chatutil.hpp"
#include "orvanta_core/account.hpp"
#include "orvanta_core/client.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace orvanta {
namespace {

using nlohmann::json;
using namespace std::chrono;
namespace core = orvanta_core;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Each test gets its own application-data directory, removed afterwards.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvanta-storage-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    data_ = DataDir{app_dir()};
    key_ = core::account::generate_master_key();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path app_dir() const { return root_ / "data" / "com.orvanta.messenger"; }
  fs::path device_dir() const { return *device_store_dir(data_, "alice", "dev1"); }
  core::ByteView key() const { return key_; }

  fs::path root_;
  DataDir data_;
  core::SecretBytes key_;
};

// is_hashed tells whether a name is `head`, "~~" and 16 lower-case hex digits.
bool is_hashed(const std::string& name, const std::string& head) {
  if (name.size() != head.size() + 18 || name.rfind(head + "~~", 0) != 0) return false;
  return name.find_first_not_of("0123456789abcdef", head.size() + 2) == std::string::npos;
}

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(SanitizeComponent, Table) {
  // Texts of at most 48 characters whose escapes all have four digits keep the plain form.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"alice", "alice"},
      {"a.b", "a~002eb"},
      {"Иван", "Иван"},
      {"a b", "a~0020b"},
      {"~", "~007e"},
      {"x_y-z", "x_y-z"},
      {"../..", "~002e~002e~002f~002e~002e"},
      {"a/b\\c", "a~002fb~005cc"},
      {std::string("a\0b", 3), "a~0000b"},
      {"٣²Ⅻ", "٣²Ⅻ"},  // Nd, No, Nl
      {"日本", "日本"},
      {std::string(48, 'q'), std::string(48, 'q')},
      {std::string(46, 'q') + "ЖЖ", std::string(46, 'q') + "ЖЖ"},  // 48 characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_component(c.in, "DEF"), c.out) << c.in;

  // Anything else gets the plain form's cut and a hash of the whole text.
  const struct {
    std::string in;
    std::string head;
  } hashed[] = {
      {"", "DEF"},
      {"😀", "~1f600"},
      {std::string(60, 'q'), std::string(48, 'q')},
      {std::string(47, 'q') + "ЖЖ", std::string(47, 'q') + "Ж"},
      {"\xff", "~fffd"},
      {repeat("😀", 41), repeat("~1f600", 37)},  // cut to fit 240 bytes with the hash
  };
  for (const auto& c : hashed) {
    const std::string name = sanitize_component(c.in, "DEF");
    EXPECT_TRUE(is_hashed(name, c.head)) << c.in << " -> " << name;
  }

  // No two texts share a name, whatever their length: pairs the plain form alone mixed up.
  const std::pair<std::string, std::string> apart[] = {
      {"a.b", "a~002eb"},
      {std::string(48, 'q'), std::string(49, 'q')},
      {std::string(49, 'q'), std::string(48, 'q') + "r"},
      {"😀", "\xe1\xbd\xa0" "0"},  // U+1F600 against U+1F60 and "0"
      {"\xff", "\xef\xbf\xbd"},   // a byte that is not UTF-8 against U+FFFD
      {"", "DEF"},
  };
  for (const auto& [a, b] : apart) EXPECT_NE(sanitize_component(a, "DEF"), sanitize_component(b, "DEF")) << a;

  // Every name fits a file name with room for its extension.
  for (std::string_view unit : {"q", "日", "😀", "/", "\xf0\x9d\x90\x80"}) {
    EXPECT_LE(sanitize_component(repeat(unit, 1000), "DEF").size(), 240u) << unit;
  }
}

TEST_F(StorageTest, Layout) {
  EXPECT_EQ(*data_.resolve(), app_dir());
  EXPECT_EQ(device_dir(), app_dir() / "crypto" / "alice" / "devices" / "dev1");
  EXPECT_TRUE(is_hashed(device_store_dir(data_, "", "")->filename(), "device"));
  EXPECT_EQ(*device_store_dir(data_, "../x", "."), app_dir() / "crypto" / "~002e~002e~002fx" / "devices" / "~002e");
  EXPECT_EQ(account_dir_of(device_dir()), app_dir() / "crypto" / "alice");
  EXPECT_EQ(account_dir_of("dev"), fs::path("dev"));
  EXPECT_EQ(pending_path("D", "m.1"), fs::path("D/pending/m~002e1.json"));
  EXPECT_TRUE(is_hashed(pending_path("D", "").stem(), "msg"));
  EXPECT_EQ(resend_dir("D", "bob"), fs::path("D/resend/bob"));
  EXPECT_TRUE(is_hashed(resend_dir("D", "").filename(), "peer"));
  EXPECT_EQ(cache_file_path("D", "files", "thumb_5"), fs::path("D/cache/files/thumb_5.bin"));
  EXPECT_TRUE(is_hashed(cache_file_path("D", "files", "").stem(), "k"));
  EXPECT_EQ(tmp_sibling("a/prekeys.bin"), fs::path("a/prekeys.tmp"));
  EXPECT_EQ(tmp_sibling("a/device_id"), fs::path("a/device_id.tmp"));
  EXPECT_FALSE(fs::exists(app_dir()));  // path functions create nothing

  EXPECT_TRUE(account_settings_path(data_));
  struct stat st {};
  ASSERT_EQ(stat(app_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(StorageTest, NoHomeIsAnErrorNotTheTemporaryDirectory) {
  std::optional<std::string> home;
  if (const char* h = std::getenv("HOME")) home = h;
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "relative/home", 1);
  // The user database may still name a home; either way the result is never the temp dir.
  auto dir = app_data_dir();
  if (dir) {
    EXPECT_NE(dir->parent_path(), fs::temp_directory_path());
  }
  setenv("XDG_DATA_HOME", "relative", 1);  // a relative XDG_DATA_HOME is ignored
  auto dir2 = app_data_dir();
  if (dir2) {
    EXPECT_TRUE(dir2->is_absolute());
  }
  if (home) setenv("HOME", home->c_str(), 1);
  else unsetenv("HOME");
  setenv("HOME", "/h", 1);
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(*app_data_dir(), fs::path("/h/.local/share/com.orvanta.messenger"));
  if (home) setenv("HOME", home->c_str(), 1);
}

TEST_F(StorageTest, AtomicWriteReplacesWhole) {
  fs::path target = root_ / "w" / "deep" / "file.json";
  ASSERT_TRUE(atomic_write(target, core::as_bytes("first")));
  ASSERT_TRUE(atomic_write(target, core::as_bytes("second")));
  EXPECT_EQ(read_all(target), "second");
  EXPECT_FALSE(fs::exists(tmp_sibling(target)));
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StorageTest, FailedRenameLeavesTheTargetAlone) {
  // A non-empty directory at the target makes the rename fail (permissions do not stop root).
  fs::path target = root_ / "w" / "file.json";
  write_all(target / "inside", "keep");
  auto r = atomic_write(target, core::as_bytes("new"));
  EXPECT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(read_all(target / "inside"), "keep");
  // The next write after the obstacle is gone succeeds with the same sibling.
  fs::remove_all(target);
  ASSERT_TRUE(atomic_write(target, core::as_bytes("new")));
  EXPECT_EQ(read_all(target), "new");
}

TEST_F(StorageTest, FailedWriteLeavesTheOldFileWhole) {
  fs::path target = root_ / "w" / "file.json";
  ASSERT_TRUE(atomic_write(target, core::as_bytes("old content")));
  write_all(tmp_sibling(target) / "blocker", "x");  // the sibling cannot be opened for writing
  EXPECT_FALSE(atomic_write(target, core::as_bytes("new content")));
  EXPECT_EQ(read_all(target), "old content");
}

TEST_F(StorageTest, ConcurrentWritersNeverTearAFile) {
  fs::path target = root_ / "w" / "shared.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        json v = {{"writer", t}, {"i", i}, {"pad", std::string(4096 + 97 * t, 'a' + t)}};
        std::string text = v.dump();
        (void)atomic_write(target, core::as_bytes(text));
        auto back = json::parse(read_all(target), nullptr, false);
        EXPECT_FALSE(back.is_discarded());
      }
    });
  }
  for (auto& th : threads) th.join();
  json last = json::parse(read_all(target));
  int w = last["writer"].get<int>();
  EXPECT_EQ(last["pad"].get<std::string>(), std::string(4096 + 97 * w, 'a' + w));
}

TEST_F(StorageTest, SettingsFile) {
  EXPECT_EQ(load_account_settings(data_), json::object());
  set_last_account(data_, "alice");
  EXPECT_EQ(read_all(app_dir() / "account_settings.json"), R"({"last_account":"alice"})");
  update_account_settings(data_, [](json& v) { v["autologin"] = false; v["other"] = 1; });
  set_last_account(data_, std::nullopt);
  json s = load_account_settings(data_);
  EXPECT_EQ(s, json::parse(R"({"autologin":false,"last_account":null,"other":1})"));
  auto typed = read_account_settings(s);
  EXPECT_FALSE(typed.autologin);
  EXPECT_FALSE(typed.last_account);
  EXPECT_FALSE(typed.presence_visible);

  // An array loads as it is; its keys read as absent; the next update starts from an object.
  write_all(app_dir() / "account_settings.json", "[1,2]");
  EXPECT_EQ(load_account_settings(data_), json::parse("[1,2]"));
  EXPECT_TRUE(read_account_settings(load_account_settings(data_)).autologin);
  set_last_account(data_, "bob");
  EXPECT_EQ(read_all(app_dir() / "account_settings.json"), R"({"last_account":"bob"})");

  write_all(app_dir() / "account_settings.json", "{not json");
  EXPECT_EQ(load_account_settings(data_), json::object());
  auto wrong_types = read_account_settings(json::parse(R"({"autologin":"no","last_account":5,"presence_visible":1})"));
  EXPECT_TRUE(wrong_types.autologin);
  EXPECT_FALSE(wrong_types.last_account);
  EXPECT_FALSE(wrong_types.presence_visible);
}

TEST_F(StorageTest, ConcurrentSettingsUpdatesAreNotLost) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i)
        update_account_settings(data_, [&](json& v) { v["k" + std::to_string(t) + "_" + std::to_string(i)] = true; });
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(load_account_settings(data_).size(), 80u);
}

TEST_F(StorageTest, DeviceId) {
  auto id = load_or_create_device_id(data_);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(read_all(app_dir() / "device_id"), *id);  // no line end
  EXPECT_EQ(*load_or_create_device_id(data_), *id);

  write_all(app_dir() / "device_id", "abc\n");
  EXPECT_EQ(*load_or_create_device_id(data_), "abc");
  write_all(app_dir() / "device_id", " \n\t");
  auto fresh = load_or_create_device_id(data_);
  EXPECT_EQ(fresh->size(), 32u);
  EXPECT_EQ(read_all(app_dir() / "device_id"), *fresh);

  // Bytes that are not UTF-8 are kept aside, not destroyed.
  write_all(app_dir() / "device_id", "\xff\xfe");
  auto replaced = load_or_create_device_id(data_);
  EXPECT_EQ(replaced->size(), 32u);
  int aside = 0;
  for (const auto& e : fs::directory_iterator(app_dir()))
    if (e.path().filename().string().starts_with("device_id.corrupt-")) {
      ++aside;
      EXPECT_EQ(read_all(e.path()), "\xff\xfe");
    }
  EXPECT_EQ(aside, 1);

  ASSERT_TRUE(store_device_id(data_, "restored"));
  EXPECT_EQ(*load_or_create_device_id(data_), "restored");

  // Unicode white space around the id is trimmed like ASCII white space.
  write_all(app_dir() / "device_id", "\xC2\xA0\xE3\x80\x80" "abc" "\xE2\x80\xA8\n");
  EXPECT_EQ(*load_or_create_device_id(data_), "abc");
}

TEST_F(StorageTest, DeviceIdThatCannotBeStoredIsAnError) {
  // A directory where the file must go: every write of the id fails.
  fs::create_directories(app_dir() / "device_id" / "x");
  auto id = load_or_create_device_id(data_);
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().starts_with("device id not stored: ")) << id.error();
  EXPECT_FALSE(store_device_id(data_, "restored"));
}

TEST(TrimWhiteSpace, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {" a ", "a"}, {"\xC2\xA0" "a" "\xC2\xA0", "a"}, {"a b", "a b"},
      {"\xE2\x80\x80\xE2\x80\x8A", ""}, {"\xC2" "a", "\xC2" "a"}, {"a\xE2\x80", "a\xE2\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << in;
}

TEST_F(StorageTest, TrustStoreAndCheckpoint) {
  fs::path d = device_dir();
  EXPECT_EQ(load_trust_store(d), json::object());
  save_trust_store(d, {{"bob", {{"verified", true}}}});
  EXPECT_EQ(read_all(app_dir() / "crypto" / "alice" / "trust.json"), R"({"bob":{"verified":true}})");
  update_trust_store(d, [](json& v) { v["carol"] = json::object(); });
  EXPECT_EQ(load_trust_store(d).size(), 2u);

  // A damaged store is moved aside and the next write does not destroy it.
  write_all(app_dir() / "crypto" / "alice" / "trust.json", "{\"bob\": tru");
  EXPECT_EQ(load_trust_store(d), json::object());
  update_trust_store(d, [](json& v) { v["dave"] = 1; });
  int aside = 0;
  for (const auto& e : fs::directory_iterator(app_dir() / "crypto" / "alice"))
    if (e.path().filename().string().starts_with("trust.json.corrupt-")) {
      ++aside;
      EXPECT_EQ(read_all(e.path()), "{\"bob\": tru");
    }
  EXPECT_EQ(aside, 1);
  EXPECT_EQ(load_trust_store(d), json::parse(R"({"dave":1})"));

  EXPECT_EQ(load_msg_checkpoint(d), json::object());
  advance_msg_checkpoint(d, "bob", 10);
  advance_msg_checkpoint(d, "bob", 7);  // never goes down
  advance_msg_checkpoint(d, "carol", 3);
  EXPECT_EQ(load_msg_checkpoint(d), json::parse(R"({"bob":10,"carol":3})"));
  save_msg_checkpoint(d, json::array());
  EXPECT_EQ(load_msg_checkpoint(d), json::array());  // any valid JSON comes back unchanged
}

TEST_F(StorageTest, QueuesAreSealedAndPlainEntriesStillRead) {
  fs::path d = device_dir();
  json entry = {{"body", "x"}, {"to", "bob"}};
  save_pending(d, key(), "m.1", entry);
  fs::path p = pending_path(d, "m.1");
  std::string raw = read_all(p);
  EXPECT_EQ(raw.find("bob"), std::string::npos);  // sealed, not plain
  EXPECT_EQ(*read_queue_entry(p, key()), entry);
  EXPECT_EQ(*core::storage::open_value(key(), core::storage::kQueueLabel, core::as_bytes(raw)), entry);

  write_all(d / "pending" / "old.json", R"({"plain":true})");
  EXPECT_EQ(*read_queue_entry(d / "pending" / "old.json", key()), json::parse(R"({"plain":true})"));
  write_all(d / "pending" / "junk.json", "\x01\x02garbage");
  EXPECT_FALSE(read_queue_entry(d / "pending" / "junk.json", key()));
  write_all(d / "pending" / "left.tmp", "x");
  write_all(d / "pending" / "upper.JSON", "{}");

  std::set<std::string> names;
  for (const auto& f : queue_json_files(d / "pending")) names.insert(f.filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"m~002e1.json", "old.json", "junk.json"}));
  EXPECT_TRUE(queue_json_files(d / "missing").empty());
}

TEST_F(StorageTest, ResendPruningAtThirtyDays) {
  fs::path d = device_dir();
  Clock clock = Clock::fixed_at(std::chrono::system_clock::now());
  save_resend_entry(clock, d, key(), "bob", "old", json{{"n", 1}});
  save_resend_entry(clock, d, key(), "bob", "young", json{{"n", 2}});
  fs::path dir = resend_dir(d, "bob");
  auto now = fs::file_time_type::clock::now();
  fs::last_write_time(dir / "old.json", now - seconds(2592000) - seconds(1));
  fs::last_write_time(dir / "young.json", now - hours(24 * 29));
  // Saves prune a directory at most once per interval: the first save pruned it just now.
  save_resend_entry(clock, d, key(), "bob", "soon", json{{"n", 3}});
  EXPECT_TRUE(fs::exists(dir / "old.json"));
  clock.set(clock.now() + kResendPruneInterval);
  save_resend_entry(clock, d, key(), "bob", "new", json{{"n", 3}});
  EXPECT_FALSE(fs::exists(dir / "old.json"));
  EXPECT_TRUE(fs::exists(dir / "young.json"));
  EXPECT_EQ(*read_queue_entry(dir / "new.json", key()), (json{{"n", 3}}));
  // Rewriting an entry gives it a fresh time.
  fs::last_write_time(dir / "young.json", now - hours(24 * 29));
  save_resend_entry(clock, d, key(), "bob", "young", json{{"n", 4}});
  EXPECT_GT(fs::last_write_time(dir / "young.json"), now - hours(1));
  prune_resend(Clock{}, root_ / "missing");  // nothing happens
}

TEST_F(StorageTest, StorySecretsPruning) {
  fs::path d = device_dir();
  const int64_t t0 = 1700000000000;
  core::Bytes k1(32, 1), k2(32, 2), k3(32, 3);
  {
    Clock clock = Clock::fixed_at(system_clock::time_point(milliseconds(t0)));
    save_story_secret(clock, d, key(), 1, k1);
    clock.set(system_clock::time_point(milliseconds(t0 + 1)));
    save_story_secret(clock, d, key(), 2, k2);
    // Hand-made entries the pruning must drop.
    json s = load_story_secrets(d, key());
    s["frac"] = {{"k", ""}, {"ts", 1.5}};
    s["text"] = {{"k", ""}, {"ts", "1"}};
    s["none"] = {{"k", ""}};
    s["future"] = {{"k", ""}, {"ts", t0 + 999999999}};
    s["huge"] = {{"k", ""}, {"ts", std::numeric_limits<uint64_t>::max()}};
    write_all(d / "story_secrets.bin", "");
    ASSERT_TRUE(atomic_write(d / "story_secrets.bin",
                             core::storage::seal_value(key(), core::storage::kStorySecretsLabel, s)));

    clock.set(system_clock::time_point(milliseconds(t0 + kStorySecretMaxAgeMs + 1)));
    save_story_secret(clock, d, key(), 3, k3);
  }
  json s = load_story_secrets(d, key());
  // Story 1 is 86,400,000 ms old and goes; story 2 is 86,399,999 ms old and stays.
  EXPECT_FALSE(s.contains("1"));
  ASSERT_TRUE(s.contains("2"));
  EXPECT_EQ(s["2"]["k"], core::codec::base64_encode(k2));
  EXPECT_EQ(s["2"]["ts"], t0 + 1);
  EXPECT_EQ(s["3"]["ts"], t0 + kStorySecretMaxAgeMs + 1);
  EXPECT_TRUE(s.contains("future"));
  EXPECT_FALSE(s.contains("frac"));
  EXPECT_FALSE(s.contains("text"));
  EXPECT_FALSE(s.contains("none"));
  EXPECT_FALSE(s.contains("huge"));
  // A story key sealed under another label or key does not open.
  EXPECT_EQ(load_story_secrets(d, core::as_bytes(std::string(64, 'x'))), json::object());
}

TEST_F(StorageTest, Caches) {
  fs::path d = device_dir();
  std::string_view label = core::storage::kFileCacheLabel;
  EXPECT_FALSE(read_cache_value(d, key(), label, "files", "5"));
  write_cache_value(d, key(), label, "files", "5", json{{"b", "data"}});
  EXPECT_EQ(*read_cache_value(d, key(), label, "files", "5"), (json{{"b", "data"}}));
  EXPECT_FALSE(read_cache_value(d, key(), core::storage::kAvatarCacheLabel, "files", "5"));
  write_all(cache_file_path(d, "files", "6"), "damaged");
  EXPECT_FALSE(read_cache_value(d, key(), label, "files", "6"));
  clear_cache_kind(d, "files");
  EXPECT_FALSE(fs::exists(d / "cache" / "files"));
  clear_cache_kind(d, "files");  // a missing kind is fine
}

// loaded is every identity load_session_records hands out, with the record's "n".
std::map<std::pair<std::string, std::string>, std::vector<int>> loaded(const fs::path& dir,
                                                                      core::ByteView key) {
  std::map<std::pair<std::string, std::string>, std::vector<int>> out;
  load_session_records(dir, key, [&](const std::string& login, const std::string& device, const json& r) {
    out[{login, device}].push_back(r.value("n", -1));
  });
  return out;
}

// Session files of logins and device ids from outside: long, escaped, emoji, and pairs whose
// plain names would meet. Every record is saved under a name of its own and loads as itself.
TEST_F(StorageTest, SessionFilesOfExtremeIdentitiesStayApart) {
  const std::string q48(48, 'q');
  const std::pair<std::string, std::string> ids[] = {
      {"bob", "b1"},
      {"bob", repeat("😀", 41)},             // the plain name alone is 259 bytes
      {repeat("😀", 48), "d"},
      {repeat("日", 48), repeat("日", 48)},  // 144 + 144 bytes of letters
      {q48 + "-real", "d"},                  // these two share their first 48 characters
      {q48 + "-evil", "d"},
      {"a__b", "c"},                         // these two share the plain "a__b__c"
      {"a", "b__c"},
      {"x_", "y"},                           // and these "x___y"
      {"x", "_y"},
      {"a.b", "~"},
      {"a~002eb", "~007e"},
      {repeat("/", 300), repeat("\\", 300)},
      {std::string("z\0", 2), "\xef\xbf\xbd"},  // U+FFFD
  };
  std::vector<SessionExport> records;
  for (std::size_t i = 0; i < std::size(ids); ++i) {
    records.push_back({ids[i].first, ids[i].second,
                       json{{"n", static_cast<int>(i)}, {"peer_device_id", ids[i].second},
                            {"peer_login", ids[i].first}}});
  }
  auto saved = save_session_records(device_dir(), key(), records);
  ASSERT_TRUE(saved) << saved.error();
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(sessions_dir(device_dir()))) {
    ++files;
    EXPECT_LE(e.path().filename().native().size(), 255u) << e.path();
  }
  EXPECT_EQ(files, std::size(ids));
  auto back = loaded(device_dir(), key());
  ASSERT_EQ(back.size(), std::size(ids));
  for (std::size_t i = 0; i < std::size(ids); ++i) {
    EXPECT_EQ(back[ids[i]], std::vector<int>{static_cast<int>(i)}) << ids[i].first << " / " << ids[i].second;
  }
}

// Names that were plain and unambiguous keep their form; a file an older version named
// otherwise still loads as the identity inside it until that identity has a file of its own.
TEST_F(StorageTest, OlderSessionFileNamesStillLoad) {
  const fs::path dir = sessions_dir(device_dir());
  auto numbers_of = [&](const std::string& login, const std::string& device) {
    return loaded(device_dir(), key())[{login, device}];
  };
  ASSERT_TRUE(save_session_records(device_dir(), key(),
                                   {{"bob", "b1", json{{"n", 1}, {"peer_device_id", "b1"}, {"peer_login", "bob"}}}}));
  EXPECT_TRUE(fs::exists(dir / "bob__b1.bin"));

  // An older version cut a long login to its first 48 characters.
  const std::string login = std::string(48, 'q') + "-real";
  auto older = [&](int n) {
    return core::storage::seal_value(key(), core::storage::kSessionLabel,
                                     json{{"n", n}, {"peer_device_id", "d"}, {"peer_login", login}});
  };
  const fs::path old_name = dir / (std::string(48, 'q') + "__d.bin");
  ASSERT_TRUE(atomic_write(old_name, older(1)));
  EXPECT_EQ(numbers_of(login, "d"), (std::vector<int>{1}));

  ASSERT_TRUE(save_session_records(device_dir(), key(),
                                   {{login, "d", json{{"n", 2}, {"peer_device_id", "d"}, {"peer_login", login}}}}));
  EXPECT_EQ(numbers_of(login, "d"), (std::vector<int>{2}));
  EXPECT_FALSE(fs::exists(old_name));  // the stale copy of old chain keys is gone
  EXPECT_EQ(numbers_of("bob", "b1"), (std::vector<int>{1}));
}

// An account folder made before names were unique keeps serving its account.
TEST_F(StorageTest, OlderDeviceFolderStillServes) {
  const std::string login = std::string(50, 'L');
  const fs::path fresh = *device_store_dir(data_, login, "dev1");
  EXPECT_TRUE(is_hashed(fresh.parent_path().parent_path().filename(), std::string(48, 'L')));
  const fs::path old = app_dir() / "crypto" / std::string(48, 'L') / "devices" / "dev1";
  fs::create_directories(old);
  EXPECT_EQ(*device_store_dir(data_, login, "dev1"), old);
  fs::create_directories(fresh);
  EXPECT_EQ(*device_store_dir(data_, login, "dev1"), fresh);
}

// ---- Through a real core client -------------------------------------------------------------

struct Device {
  core::client::Client client;
  json device_pub, spk_pub, opks, identity;
};

Device enrol(const std::string& login, const std::string& device, int64_t uid, const core::SecretBytes& master) {
  auto c = core::client::init_client(master, device, login, uid, std::nullopt);
  EXPECT_TRUE(c) << c.error();
  Device d{std::move(*c), {}, {}, {}, {}};
  json id_pub = core::client::identity_publication(d.client);
  json keys = json::parse(id_pub["public_key"].get<std::string>());
  d.identity = {{"ik", keys["x25519"]}, {"sik", keys["ed25519"]}, {"identity_signature", id_pub["signature"]}};
  d.device_pub = core::client::device_publication(d.client, "test");
  d.spk_pub = core::client::signed_prekey_publication(d.client, true);
  d.opks = core::client::prekeys_publication(d.client, 2)["prekeys"];
  return d;
}

json bundle_reply(const Device& d) {
  json dev = {{"device_id", d.client.device_id},          {"dev_ik", d.device_pub["dev_ik"]},
              {"dev_ik_signature", d.device_pub["dev_ik_signature"]}, {"spk_id", d.spk_pub["spk_id"]},
              {"spk", d.spk_pub["public_key"]},           {"spk_signature", d.spk_pub["signature"]},
              {"opk_id", d.opks[0]["opk_id"]},            {"opk", d.opks[0]["public_key"]}};
  return {{"identity", d.identity}, {"user_id", d.client.user_id}, {"devices", json::array({dev})}};
}

std::string send_and_open(core::client::Client& from, core::client::Client& to, const json& reply,
                          const std::string& text) {
  auto env = core::client::encrypt_for_user(from, to.login, core::as_bytes(text), reply, nullptr);
  EXPECT_TRUE(env) << env.error();
  if (!env || env->size() != 1) return "";
  json e = (*env)[0];
  json msg = {{"sender_login", from.login}, {"sender_device_id", from.device_id}, {"wire", e["wire"]}};
  auto in = core::client::receive_message(to, msg);
  EXPECT_TRUE(in) << (in ? "" : in.error().text);
  return in ? in->payload.dump() : "";
}

TEST_F(StorageTest, SessionsAndPrekeysRoundTripThroughTheClient) {
  auto alice_master = core::account::generate_master_key();
  auto bob_master = core::account::generate_master_key();
  Device alice = enrol("alice", "a1", 1, alice_master);
  Device bob = enrol("bob", "b1", 2, bob_master);
  const json bob_reply = bundle_reply(bob);
  const json alice_reply = bundle_reply(alice);
  ASSERT_EQ(send_and_open(alice.client, bob.client, bob_reply, "\"one\""), "\"one\"");

  // Bob saves his prekeys and sessions and comes back as a new process would.
  UserSession bob_session;
  bob_session.client = std::make_shared<core::client::Client>(std::move(bob.client));
  bob_session.login = "bob";
  bob_session.device_id = "b1";
  bob_session.device_dir = *device_store_dir(data_, "bob", "b1");
  ASSERT_TRUE(save_prekeys(bob_session));
  ASSERT_TRUE(save_sessions(bob_session));
  fs::path bob_dir = bob_session.device_dir;
  ASSERT_TRUE(fs::exists(bob_dir / "sessions" / "alice__a1.bin"));

  // A renamed session file still loads as the session it holds; leftovers are ignored.
  fs::rename(bob_dir / "sessions" / "alice__a1.bin", bob_dir / "sessions" / "renamed.bin");
  write_all(bob_dir / "sessions" / "stray.tmp", "junk");
  write_all(bob_dir / "sessions" / "damaged.bin", "junk");

  auto prekeys = load_prekeys(bob_dir, bob_master);
  ASSERT_TRUE(prekeys);
  EXPECT_EQ(*prekeys, core::client::export_prekeys(*bob_session.client));
  EXPECT_FALSE(load_prekeys(bob_dir, alice_master));  // another account's key opens nothing

  auto bob2 = core::client::init_client(bob_master, "b1", "bob", 2, prekeys);
  ASSERT_TRUE(bob2) << bob2.error();
  load_sessions(*bob2, bob_dir);
  auto exported = core::client::export_sessions(*bob2);
  ASSERT_EQ(exported.size(), 1u);
  EXPECT_EQ(exported[0].peer_login, "alice");
  EXPECT_EQ(exported[0].peer_device_id, "a1");

  // The reloaded client keeps talking in both directions.
  EXPECT_EQ(send_and_open(alice.client, *bob2, bob_reply, "\"two\""), "\"two\"");
  EXPECT_EQ(send_and_open(*bob2, alice.client, alice_reply, "\"three\""), "\"three\"");

  json record = device_recovery_record(bob_session);
  EXPECT_EQ(record["device_id"], "b1");
  EXPECT_EQ(record["prekeys"], *prekeys);
}

// A save writes the sessions changed since the last one: a session whose file cannot be written
// fails only the saves that carry it, and one untouched since stays unwritten.
TEST_F(StorageTest, OnlyChangedSessionsAreSaved) {
  Device alice = enrol("alice", "a1", 1, core::account::generate_master_key());
  Device bob = enrol("bob", "b1", 2, core::account::generate_master_key());
  Device carol = enrol("carol", "c1", 3, core::account::generate_master_key());
  ASSERT_EQ(send_and_open(alice.client, bob.client, bundle_reply(bob), "\"b\""), "\"b\"");
  ASSERT_EQ(send_and_open(alice.client, carol.client, bundle_reply(carol), "\"c\""), "\"c\"");
  UserSession session;
  session.client = std::make_shared<core::client::Client>(std::move(alice.client));
  session.device_dir = device_dir();
  ASSERT_TRUE(save_sessions(session));

  // Carol's file can no longer be replaced (a folder stands at its name).
  const fs::path carol_file = sessions_dir(device_dir()) / "carol__c1.bin";
  ASSERT_TRUE(fs::remove(carol_file));
  fs::create_directories(carol_file / "x");
  ASSERT_EQ(send_and_open(*session.client, bob.client, bundle_reply(bob), "\"b2\""), "\"b2\"");
  EXPECT_TRUE(save_sessions(session));
  EXPECT_TRUE(fs::is_directory(carol_file));

  ASSERT_EQ(send_and_open(*session.client, carol.client, bundle_reply(carol), "\"c2\""), "\"c2\"");
  EXPECT_FALSE(save_sessions(session));
  // Carol stays due; Bob, saved already, is not written again.
  const auto bob_written = fs::last_write_time(sessions_dir(device_dir()) / "bob__b1.bin");
  std::this_thread::sleep_for(milliseconds(20));
  fs::remove_all(carol_file);
  EXPECT_TRUE(save_sessions(session));
  EXPECT_TRUE(fs::is_regular_file(carol_file));
  EXPECT_EQ(fs::last_write_time(sessions_dir(device_dir()) / "bob__b1.bin"), bob_written);
}

}  // namespace
}  // namespace orvanta
