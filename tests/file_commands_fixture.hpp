// file_commands_fixture: a devserver, a logged-in account with a real master key and device
// directory (so the sealed caches work), a fake file dialog, and helpers that put files on the
// server as a peer's messages would carry them.
#pragma once

#include "devserver_fixture.hpp"
#include "file_dialog_fake.hpp"
#include "media/files.hpp"
#include "net/session_post.hpp"
#include "store/storage.hpp"

#include "orvanta_core/client.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/primitives.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

namespace orvanta::testing {

class FileCommandsTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    alice = server.create_user_session("alice");
    auto dir = device_store_dir(backend.config.data_dir, alice.login, alice.device_id);
    ASSERT_TRUE(dir) << dir.error();
    device_dir = *dir;
    master_key = orvanta_core::SecretBytes(64);
    orvanta_core::primitives::random_fill(std::span<uint8_t>(master_key.data(), master_key.size()));
    auto client = orvanta_core::client::init_client(master_key, alice.device_id, alice.login,
                                                    alice.user_id, std::nullopt);
    ASSERT_TRUE(client) << client.error();
    UserSession s;
    s.client = std::make_shared<orvanta_core::client::Client>(std::move(*client));
    s.login = alice.login;
    s.user_id = alice.user_id;
    s.device_id = alice.device_id;
    s.session_token = SecretString(alice.token);
    s.device_dir = device_dir;
    replace_session(data, std::move(s));
    backend.dialog = dialog;
    saved_dir = data_home / "saved";
    std::filesystem::create_directories(saved_dir);
  }

  static std::string b64(ByteView bytes) { return orvanta_core::codec::base64_encode(bytes); }

  static Bytes read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  Json& meta_of(int64_t id) { return (*data.file_metas.lock())[FileMetaKey{id, FileOwner{alice.login}}]; }

  // upload_whole stores a file sent in one piece, with its thumbnail sealed under the file's key
  // when one is given, and records its metadata as an opened message would; the file id.
  int64_t upload_whole(const Bytes& plain, const std::string& name,
                       const std::optional<Bytes>& thumbnail = std::nullopt) {
    const SealedFile sealed = encrypt_file_bytes(plain);
    Json body = {{"file_name", name}, {"file_type", mime_type_for_name(name)},
                 {"is_image_only", false}, {"file_data", b64(sealed.ciphertext)},
                 {"nonce_file", b64(sealed.nonce)}};
    Json meta = {{"file_key", b64(sealed.file_key)}, {"nonce_file", b64(sealed.nonce)},
                 {"sha256", sealed.sha256},          {"name", name},
                 {"type", mime_type_for_name(name)}, {"size", plain.size()}};
    if (thumbnail) {
      const SealedThumbnail t = encrypt_thumbnail(*thumbnail, sealed.file_key);
      body["thumbnail"] = b64(t.sealed);
      body["nonce_thumbnail"] = b64(t.nonce);
      meta["nonce_thumb"] = b64(t.nonce);
    }
    auto ctx = require_session(data);
    auto reply = run(post_session(backend.config, *ctx, "upload_file", body));
    EXPECT_TRUE(reply) << reply.error();
    const int64_t id = reply ? (*reply)["file_id"].get<int64_t>() : 0;
    meta_of(id) = meta;
    return id;
  }

  // upload_chunked sends the bytes through the chunked-upload commands, as the chat page does
  // for large files; their metadata is recorded by the last command. The file id.
  int64_t upload_chunked(const Bytes& plain, const std::string& name) {
    constexpr std::size_t kSlice = 4'194'304;
    auto begun = call("file_upload_begin", {{"name", name}, {"ftype", ""}, {"isImageOnly", false},
                                            {"totalSize", plain.size()}});
    EXPECT_TRUE(begun) << begun.error();
    const int64_t id = begun ? (*begun)["file_id"].get<int64_t>() : 0;
    for (std::size_t at = 0; at < plain.size(); at += kSlice) {
      const std::size_t n = std::min(kSlice, plain.size() - at);
      auto put = call("file_upload_chunk", {{"fileId", id},
                                            {"dataB64", b64(ByteView(plain).subspan(at, n))},
                                            {"isLast", at + n == plain.size()}});
      EXPECT_TRUE(put) << put.error();
    }
    auto done = call("file_upload_finish", {{"fileId", id}, {"name", name}, {"ftype", ""},
                                            {"isImageOnly", false}});
    EXPECT_TRUE(done) << done.error();
    return id;
  }

  // error_text is a command's error, or "(success)".
  std::string error_text(std::string_view name, Json args) {
    auto r = call(name, std::move(args));
    return r ? std::string("(success)") : r.error();
  }

  std::vector<Json> bodies(std::string_view action) const {
    std::vector<Json> out;
    for (const auto& r : server.requests(action)) out.push_back(Json::parse(r.body));
    return out;
  }

  orvanta_devserver::SessionUser alice;
  std::filesystem::path device_dir;
  orvanta_core::SecretBytes master_key;
  std::shared_ptr<FakeDialog> dialog = std::make_shared<FakeDialog>();
  std::filesystem::path saved_dir;
};

}  // namespace orvanta::testing
