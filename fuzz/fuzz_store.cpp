// Records read back from disk, from a private temporary application folder. The first byte
// chooses how the rest gets there:
//   'J'  the bytes as they are, as the plain stores (trust store, message checkpoint) and as a
//        queue entry written before entries were sealed;
//   else the bytes as a JSON value sealed under the account key into the sealed stores (prekeys,
//        story keys, a session record) and a queue entry, so that what is read after opening
//        is reached too.
// Kept small: it uses the store's public functions only.
#include "fuzz_support.hpp"

#include "orvanta_core/client.hpp"
#include "orvanta_core/json.hpp"
#include "orvanta_core/storage.hpp"
#include "store/storage.hpp"

#include <unistd.h>

#include <filesystem>

namespace {

using namespace fuzz;
namespace fs = std::filesystem;
namespace core_storage = orvanta_core::storage;

fs::path g_root;  // APP; removed at exit
fs::path g_device;

void remove_root() {
  std::error_code ec;
  fs::remove_all(g_root, ec);
}

void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void put_sealed(const fs::path& path, ByteView key, std::string_view label, const Json& value) {
  const Bytes sealed = core_storage::seal_value(key, label, value);
  put(path, std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string dir = (base / "orvanta-fuzz-store-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) std::abort();
  g_root = dir;
  std::atexit(remove_root);
  g_device = g_root / "crypto" / "bob" / "devices" / "b1";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const SecretBytes master = receiver_master_key();
  const ByteView key(master);
  std::error_code ec;
  fs::remove_all(g_root / "crypto", ec);
  const fs::path queue_entry = orvanta::pending_path(g_device, "0f0e");

  if (data[0] == 'J') {
    put(orvanta::account_dir_of(g_device) / "trust.json", rest);
    put(g_device / "msg_checkpoint.json", rest);
    put(queue_entry, rest);
    (void)orvanta::load_trust_store(g_device);
    (void)orvanta::load_msg_checkpoint(g_device);
    orvanta::advance_msg_checkpoint(g_device, "alice", 41);
    (void)orvanta::read_queue_entry(queue_entry, key);
    return 0;
  }

  auto value = orvanta_core::json::parse(rest);
  if (!value) return 0;
  put_sealed(g_device / "prekeys.bin", key, core_storage::kPreKeysLabel, *value);
  put_sealed(g_device / "story_secrets.bin", key, core_storage::kStorySecretsLabel, *value);
  put_sealed(orvanta::sessions_dir(g_device) / "alice__a1.bin", key, core_storage::kSessionLabel, *value);
  put_sealed(queue_entry, key, core_storage::kQueueLabel, *value);

  auto queued = orvanta::read_queue_entry(queue_entry, key);
  FUZZ_CHECK(queued && *queued == *value, "sealed queue entry does not read back");
  (void)orvanta::load_story_secrets(g_device, key);
  const uint8_t story_key[32] = {};
  orvanta::save_story_secret(orvanta::Clock{}, g_device, key, 12, story_key);

  auto prekeys = orvanta::load_prekeys(g_device, key);
  auto c = client::init_client(master, "b1", "bob", kReceiverUserId, prekeys);
  if (!c) c = client::init_client(master, "b1", "bob", kReceiverUserId, std::nullopt);
  FUZZ_CHECK(c.has_value(), "a client without stored prekeys does not start");
  orvanta::load_sessions(*c, g_device);
  return 0;
}
