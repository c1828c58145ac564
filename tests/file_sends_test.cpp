// File, voice, forward and attach sends against the devserver: what the server is asked, what
// the receiver's own core client opens, and the file's bytes fetched back with the metadata the
// message carried.
#include "account_fixture.hpp"
#include "file_dialog_fake.hpp"

#include "sending/delivery.hpp"
#include "sending/file_sends.hpp"
#include "media/files.hpp"

#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"
#include "test_bytes.hpp"

#include <fstream>

namespace orvanta {
namespace {

using testing::pattern;

using orvanta::testing::AccountTest;
using orvanta::testing::FakeDialog;
using orvanta::testing::Party;
using orvanta_devserver::Fault;
using orvanta_devserver::Reply;
namespace codec = orvanta_core::codec;

// opened is the payload of every copy the server keeps for the device from the given one on,
// each opened by the device's own client.
std::vector<Json> opened(orvanta_devserver::Server& server, Party& device, std::size_t& from) {
  std::vector<Json> out;
  const Json stored = server.stored_messages(device.user.user_id, device.user.device_id);
  // The cursor moves on through the reference even when a message fails to open, so a caller that
  // keeps it between calls gets only what arrived since. A failed open is recorded as a test
  // failure and leaves no entry in the result.
  for (; from < stored.size(); ++from) {
    const Json& m = stored[from];
    auto in = orvanta_core::client::receive_message(device.client(), m);
    EXPECT_TRUE(in) << (in ? "" : in.error().text);
    if (in) out.push_back(in->payload);
  }
  return out;
}

std::string b64(ByteView bytes) { return codec::base64_encode(bytes); }

// Counts the direct entries of a directory without going into subdirectories. With the error code
// overload a directory that doesn't exist gives 0 and no exception, so an expected 0 holds both
// for an empty folder and for one that was never created.
std::size_t files_in(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Alice sends and Bob receives in each test. Files are sent through the backend calls of Alice's
// device, then checked from three sides: the call's answer, the request bodies the server
// recorded, and the payload Bob's client opens.
class FileSends : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    alice1 = &party(alice, alice_key);
    bob1 = &new_account("bob");
    alice1->backend.config.pause_clock = std::make_shared<ManualPauseClock>(true);
    // The fake is shared, not handed over: a test changes the outcome on its own pointer later,
    // and the next attach_file on Alice's device picks it up.
    alice1->backend.dialog = dialog;
    server.declare_contacts(alice.user_id, bob1->user.user_id);
    // Setting up the accounts and contacts makes requests of its own. They are dropped here so
    // that a test can take the first upload_file body, or expect no requests at all, without
    // counting the setup.
    server.clear_requests();
  }

  Json file_args(const Bytes& data, Json extra = Json::object()) {
    Json args = {{"receiverLogin", "bob"}, {"name", "photo.jpg"}, {"ftype", "image/jpeg"},
                 {"dataB64", b64(data)},   {"isImageOnly", false},  {"text", "смотри"}};
    // A key in extra replaces the default of the same name, and a new key is added. Passing name
    // "a.txt" overrides "photo.jpg", while mgid simply joins the arguments. An extra dataB64
    // therefore wins over the data parameter.
    args.update(extra);
    return args;
  }

  // bob_reads gives the payload of the newest message Bob's device holds, and lets that device
  // know the file the way the receive step would.
  Json bob_reads() {
    auto payloads = opened(server, *bob1, bob_seen);
    // A fatal ASSERT can't be used in a function that returns a value, so the empty case is
    // recorded as a failure and answered with a null Json, before back() is reached on an empty
    // vector.
    EXPECT_FALSE(payloads.empty());
    if (payloads.empty()) return Json();
    Json p = payloads.back();
    // The metadata goes in under the sender's login, not Bob's, because the key is the file id
    // together with its owner. Later fetches on Bob's device pass just the id, so call bob_reads
    // before them.
    if (p["file_id"].is_number_integer()) {
      (*bob1->data.file_metas.lock())[FileMetaKey{p["file_id"].get<int64_t>(), FileOwner{"alice"}}] =
          p["file_meta"];
    }
    return p;
  }

  // The stream closes when the function returns, so the whole file is on disk before a dialog
  // hands out its path. The content is pattern(size), which lets a test rebuild the expected bytes
  // from the size alone.
  fs::path write_file(const std::string& name, std::size_t size) {
    fs::path p = parties_home.root() / name;
    std::ofstream out(p, std::ios::binary);
    const Bytes data = pattern(size);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return p;
  }

  std::shared_ptr<FakeDialog> dialog = std::make_shared<FakeDialog>();
  Party* alice1 = nullptr;
  Party* bob1 = nullptr;
  // Index of the first stored message Bob hasn't opened yet. It lives in the fixture so that
  // several bob_reads calls in one test each start after the previous one.
  std::size_t bob_seen = 0;
};

TEST_F(FileSends, TenMebibytesGoAndBobOpensThem) {
  // Exactly the limit must pass; the next test sends one byte more and expects a refusal. Together
  // they pin the comparison to "greater than", not "greater or equal".
  const Bytes data = pattern(kMaxWholeFileSend);
  auto sent = alice1->call("send_file_bytes", file_args(data, {{"mgid", "m-10"}, {"albumId", ""}}));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ((*sent)["__sent"], true);
  EXPECT_EQ((*sent)["id"], "local_m-10");
  EXPECT_EQ((*sent)["message_group_id"], "m-10");
  EXPECT_EQ((*sent)["client_timestamp"], (*sent)["timestamp"]);
  const Json& info = (*sent)["file_info"];
  const Json meta = info["file_meta"];
  // The size check catches extra keys that the field checks below would miss. An empty albumId
  // counts as no album, yet the album keys stay present with null values, as does the preview
  // nonce.
  EXPECT_EQ(meta.size(), 10u) << meta.dump();
  EXPECT_EQ(meta["size"], kMaxWholeFileSend);
  EXPECT_EQ(meta["name"], "photo.jpg");
  EXPECT_EQ(meta["type"], "image/jpeg");
  EXPECT_EQ(meta["album_id"], nullptr);
  EXPECT_EQ(meta["album_total"], nullptr);
  EXPECT_EQ(meta["nonce_thumb"], nullptr);
  const int64_t id = info["id"];
  // The sender's device keeps the same metadata under its own login, which is what a later
  // forward_file looks up.
  EXPECT_EQ((*alice1->data.file_metas.lock())[(FileMetaKey{id, FileOwner{"alice"}})], meta);

  const Json upload = bodies("upload_file").at(0);
  EXPECT_EQ(upload["nonce_file"], meta["nonce_file"]);
  EXPECT_FALSE(upload.contains("thumbnail"));
  EXPECT_EQ(upload["file_type"], "image/jpeg");

  const Json p = bob_reads();
  // Comparing the whole object also proves that nothing else travels in the payload, such as a
  // forward_from key.
  EXPECT_EQ(p, (Json{{"file_id", id}, {"file_meta", meta}, {"text", "смотри"}}));
  auto got = bob1->call("get_file_data", {{"fileId", id}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["data"], b64(data));
  EXPECT_EQ((*got)["name"], "photo.jpg");
}

TEST_F(FileSends, RefusalsBeforeAnyWorkLeaveTheServerUnasked) {
  struct Case {
    std::string data_b64;
    std::string error;
  };
  const std::vector<Case> cases = {
      {b64(pattern(kMaxWholeFileSend + 1)), std::string(kFileTooLarge)},
      {"", std::string(kEmptyFile)},
  };
  for (const auto& c : cases) {
    Json args = file_args({});
    args["dataB64"] = c.data_b64;
    auto r = alice1->call("send_file_bytes", args);
    EXPECT_EQ(testing::error_of(r), c.error);
  }
  auto voice = alice1->call("send_voice", {{"receiverLogin", "bob"},
                                           {"audioB64", b64(pattern(kMaxWholeFileSend + 1))},
                                           {"durationMs", 5},
                                           {"waveformJson", "[]"}});
  EXPECT_EQ(testing::error_of(voice), kVoiceTooLarge);
  auto empty_voice = alice1->call(
      "send_voice", {{"receiverLogin", "bob"}, {"audioB64", ""}, {"durationMs", 5}, {"waveformJson", "[]"}});
  EXPECT_EQ(testing::error_of(empty_voice), kEmptyRecording);
  // "QUI" lacks its padding; "QUI=" would decode to the two bytes "AB". The decoder is strict, so
  // the send is refused instead of guessing the missing character.
  auto unpadded = alice1->call("send_file_bytes", file_args({}, {{"dataB64", "QUI"}}));
  EXPECT_FALSE(unpadded);
  // One check covers all five calls above: the two file cases, the two voice cases and the
  // unpadded one. A single request from any of them would show here.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(alice1->data.file_metas.lock()->empty());
}

TEST_F(FileSends, TypeAndPreview) {
  struct Case {
    std::string name, ftype, thumb, type;
    bool has_thumb;
  };
  // A blank ftype is replaced by a type taken from the name's extension, whatever its case. A type
  // with any visible character is kept exactly, so " image/png" retains its leading space. A
  // thumbnail that isn't base64 is dropped and the file still goes.
  const std::vector<Case> cases = {
      {"A.JPG", "", "", "image/jpeg", false},
      {"a.txt", "  \t", "not base64!", "text/plain", false},
      // Blank in Unicode's sense, not only ASCII's.
      {"a.pdf", "\u3000\u00A0\u2028", "", "application/pdf", false},
      {"a.gif", "\u0085", "", "image/gif", false},
      {"a.png", " image/png", b64(pattern(300)), " image/png", true},
  };
  for (const auto& c : cases) {
    // Without this, bodies("upload_file").at(0) would keep returning the first case's upload.
    server.clear_requests();
    auto sent = alice1->call("send_file_bytes", file_args(pattern(10), {{"name", c.name},
                                                                        {"ftype", c.ftype},
                                                                        {"thumbB64", c.thumb},
                                                                        {"albumId", "al"},
                                                                        {"albumTotal", 3}}));
    ASSERT_TRUE(sent) << sent.error();
    const Json meta = (*sent)["file_info"]["file_meta"];
    EXPECT_EQ(meta["type"], c.type) << c.name;
    EXPECT_EQ(meta["album_id"], "al");
    EXPECT_EQ(meta["album_total"], 3);
    const Json upload = bodies("upload_file").at(0);
    EXPECT_EQ(upload["file_type"], c.type);
    EXPECT_EQ(upload.contains("thumbnail"), c.has_thumb) << c.name;
    if (!c.has_thumb) {
      EXPECT_EQ(meta["nonce_thumb"], nullptr);
      continue;
    }
    // The preview opens with the file's key and its own nonce.
    EXPECT_EQ(meta["nonce_thumb"], upload["nonce_thumbnail"]);
    auto sealed = codec::base64_decode(upload["thumbnail"].get<std::string>());
    auto key = codec::base64_decode(meta["file_key"].get<std::string>());
    auto nonce = codec::base64_decode(meta["nonce_thumb"].get<std::string>());
    ASSERT_TRUE(sealed && key && nonce);
    auto thumb = decrypt_file_bytes(*sealed, *key, *nonce);
    ASSERT_TRUE(thumb) << thumb.error();
    EXPECT_EQ(Bytes(thumb->begin(), thumb->end()), pattern(300));
  }
}

TEST_F(FileSends, UploadRepliesWithoutAUsableIdFail) {
  struct Case {
    std::string reply;
    std::string error;
  };
  // The id must be a JSON integer that fits int64_t: 9223372036854775808 is 2^63, one past the
  // maximum. The success flag must be a real boolean, so the string "true" fails with the
  // request's name as the error. A refusal from the server passes its own text through.
  const std::vector<Case> cases = {
      {R"({"success":true,"file_id":12.5})", std::string(kNoFileId)},
      {R"({"success":true,"file_id":"42"})", std::string(kNoFileId)},
      {R"({"success":true,"file_id":9223372036854775808})", std::string(kNoFileId)},
      {R"({"success":true})", std::string(kNoFileId)},
      {R"({"success":"true","file_id":4})", "upload_file"},
      {R"({"success":false,"error":"нет места"})", "нет места"},
  };
  for (const auto& c : cases) {
    server.set_reply("upload_file", Reply{200, c.reply, "application/json"});
    EXPECT_EQ(testing::error_of(alice1->call("send_file_bytes", file_args(pattern(5)))), c.error) << c.reply;
  }
  // A failed upload must leave no trace: no metadata for a file that has no usable id, and no
  // message pointing at it.
  EXPECT_TRUE(alice1->data.file_metas.lock()->empty());
  EXPECT_TRUE(server.requests("send_message").empty());

  // A negative id is the server's to choose.
  server.set_reply("upload_file", Reply::json({{"success", true}, {"file_id", -7}}));
  auto sent = alice1->call("send_file_bytes", file_args(pattern(5)));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ((*sent)["file_info"]["id"], -7);
}

TEST_F(FileSends, AFailedDeliveryKeepsTheMetadataAndThePendingMessage) {
  // The upload works and the fault strikes afterwards, when the message needs Bob's prekey bundle.
  // The call therefore still succeeds, with __sent false, because the file is already on the
  // server and the message can wait on disk under its mgid.
  server.set_fault("get_prekey_bundle", Fault::status_reply(500, R"({"success":false})"));
  auto sent = alice1->call("send_file_bytes", file_args(pattern(64), {{"mgid", "m-f"}}));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ((*sent)["__sent"], false);
  const int64_t id = (*sent)["file_info"]["id"];
  EXPECT_EQ((*alice1->data.file_metas.lock())[(FileMetaKey{id, FileOwner{"alice"}})], (*sent)["file_info"]["file_meta"]);
  EXPECT_TRUE(fs::exists(pending_path(alice1->device_dir, "m-f")));
}

TEST_F(FileSends, AVoiceRecordingReachesBob) {
  const Bytes audio = pattern(5000);
  auto sent = alice1->call("send_voice", {{"receiverLogin", "bob"},
                                          {"audioB64", b64(audio)},
                                          {"durationMs", -40},
                                          {"waveformJson", "[1, 5, 2]"}});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ((*sent)["__sent"], true);
  const Json meta = (*sent)["file_info"]["file_meta"];
  EXPECT_EQ(meta.size(), 10u) << meta.dump();
  // The duration is carried as given, with no clamping of a negative value. The waveform arrives
  // as JSON text and is stored parsed, so the spacing in "[1, 5, 2]" doesn't matter.
  EXPECT_EQ(meta["duration_ms"], -40);
  EXPECT_EQ(meta["waveform"], Json::parse("[1,5,2]"));
  EXPECT_EQ(meta["is_voice"], true);
  EXPECT_EQ(meta["name"], "voice.webm");
  EXPECT_EQ(meta["type"], "audio/webm");
  const Json upload = bodies("upload_file").at(0);
  EXPECT_EQ(upload["file_name"], "voice.webm");
  EXPECT_EQ(upload["is_image_only"], false);

  const Json p = bob_reads();
  EXPECT_EQ(p["text"], "");
  EXPECT_EQ(p["file_meta"], meta);
  auto got = bob1->call("get_voice_data", {{"fileId", p["file_id"]}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["data"], b64(audio));

  // A waveform that is not JSON is an empty one.
  auto flat = alice1->call("send_voice", {{"receiverLogin", "bob"},
                                          {"audioB64", b64(audio)},
                                          {"durationMs", 1},
                                          {"waveformJson", "[1,"}});
  ASSERT_TRUE(flat) << flat.error();
  EXPECT_EQ((*flat)["file_info"]["file_meta"]["waveform"], Json::array());
}

TEST_F(FileSends, AnUploadedFileGoesWithItsMetadataUnchanged) {
  // A real chunked upload first.
  const Bytes data = pattern(70'000);
  // The order is begin, chunk, finish. Begin gives the id that the other two calls repeat, and
  // finish returns the metadata that the send below passes on. One chunk marked isLast carries all
  // 70,000 bytes.
  auto begun = alice1->call("file_upload_begin", {{"name", "clip.mp4"}, {"ftype", "video/mp4"},
                                                  {"isImageOnly", false},
                                                  {"totalSize", static_cast<int64_t>(data.size())}});
  ASSERT_TRUE(begun) << begun.error();
  const int64_t id = (*begun)["file_id"];
  ASSERT_TRUE(alice1->call("file_upload_chunk", {{"fileId", id}, {"dataB64", b64(data)}, {"isLast", true}}));
  auto finished = alice1->call("file_upload_finish", {{"fileId", id}, {"name", "clip.mp4"},
                                                      {"ftype", "video/mp4"}, {"isImageOnly", false}});
  ASSERT_TRUE(finished) << finished.error();
  const Json meta = (*finished)["file_meta"];

  // The space and newline around the metadata show that outer whitespace is accepted; Bob must
  // still get a value equal to the original.
  auto sent = alice1->call("send_uploaded_file", {{"receiverLogin", "bob"}, {"fileId", id},
                                                  {"fileMetaJson", " " + meta.dump() + "\n"},
                                                  {"text", "кино"}, {"mgid", "up-1"}});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ((*sent)["__sent"], true);
  EXPECT_EQ((*sent)["id"], "local_up-1");
  EXPECT_EQ(bob_reads(), (Json{{"file_id", id}, {"file_meta", meta}, {"text", "кино"}}));

  // Any one JSON value is taken whole, and never kept as a known file.
  alice1->data.file_metas.lock()->clear();
  for (const std::string text : {"{}", "[1]", "\"x\""}) {
    auto r = alice1->call("send_uploaded_file", {{"receiverLogin", "bob"}, {"fileId", 5},
                                                 {"fileMetaJson", text}, {"text", ""}});
    ASSERT_TRUE(r) << r.error();
    // Without an mgid a group id is generated, 36 characters long like a hyphenated UUID, and the
    // local id is built from it.
    EXPECT_EQ((*r)["id"], "local_" + (*r)["message_group_id"].get<std::string>());
    EXPECT_EQ((*r)["message_group_id"].get<std::string>().size(), 36u);
    EXPECT_EQ(bob_reads()["file_meta"], Json::parse(text));
  }
  EXPECT_TRUE(alice1->data.file_metas.lock()->empty());

  server.clear_requests();
  // Text after the first value and an empty string both fail to parse. The refusal comes before
  // any request and before a pending message is written.
  for (const std::string text : {"{} x", ""}) {
    auto r = alice1->call("send_uploaded_file", {{"receiverLogin", "bob"}, {"fileId", 5},
                                                 {"fileMetaJson", text}, {"text", ""}});
    EXPECT_FALSE(r) << text;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(files_in(alice1->device_dir / "pending"), 0u);
}

TEST_F(FileSends, AForwardDropsOnlyTheAlbumKeys) {
  // Planted directly, with no upload. It has nine keys, and Bob must get exactly the seven that
  // remain without the album pair, so a forward adds no missing fields either.
  const Json stored = {{"album_id", "al"}, {"album_total", 4}, {"file_key", "k"}, {"name", "a.jpg"},
                       {"nonce_file", "n"}, {"sha256", "s"}, {"size", 3}, {"type", "image/jpeg"},
                       {"is_image_only", true}};
  (*alice1->data.file_metas.lock())[(FileMetaKey{31, FileOwner{"alice"}})] = stored;
  const Json from = {{"avatar", nullptr}, {"name", "Кэрол"}, {"sender", "carol"}};
  auto sent = alice1->call("forward_file", {{"receiverLogin", "bob"}, {"fileId", 31}, {"forwardFrom", from}});
  ASSERT_TRUE(sent) << sent.error();
  Json expected_meta = stored;
  expected_meta.erase("album_id");
  expected_meta.erase("album_total");
  EXPECT_EQ((*sent)["forward_from"], from);
  EXPECT_EQ((*sent)["decrypted_text"], "");
  EXPECT_EQ(bob_reads(), (Json{{"file_id", 31}, {"file_meta", expected_meta}, {"forward_from", from}, {"text", ""}}));
  // The album keys are removed from a copy. Alice's own entry keeps them, so the original message
  // still belongs to its album.
  EXPECT_EQ((*alice1->data.file_metas.lock())[(FileMetaKey{31, FileOwner{"alice"}})], stored);

  // A null reference is none.
  auto plain = alice1->call("forward_file", {{"receiverLogin", "bob"}, {"fileId", 31}, {"forwardFrom", nullptr}});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->contains("forward_from"));
  EXPECT_NE((*plain)["message_group_id"], (*sent)["message_group_id"]);
  EXPECT_FALSE(bob_reads().contains("forward_from"));

  server.clear_requests();
  EXPECT_EQ(testing::error_of(alice1->call("forward_file", {{"receiverLogin", "bob"}, {"fileId", 32}})),
            kNoForwardKey);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FileSends, AttachSendsThePickedFileAtTheSizeBoundary) {
  dialog->outcome = std::optional(write_file("report.PDF", kMaxWholeFileSend));
  // The parameters come as one JSON string. isImageOnly is the string "true" here, not a boolean,
  // and so counts as false in the metadata below.
  auto sent = alice1->call("attach_file", {{"paramsJson", R"({"receiver":"bob","text":"отчёт","isImageOnly":"true"})"}});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_FALSE(sent->contains("__sent"));
  EXPECT_EQ((*sent)["has_file"], 1);
  EXPECT_EQ((*sent)["sender_login"], "alice");
  const Json meta = (*sent)["file_info"]["file_meta"];
  // An attached file carries seven metadata keys, against ten for send_file_bytes and send_voice.
  // The answer differs too, having no __sent key.
  EXPECT_EQ(meta.size(), 7u) << meta.dump();
  EXPECT_EQ(meta["type"], "application/pdf");
  EXPECT_EQ(meta["is_image_only"], false);
  const Json p = bob_reads();
  EXPECT_EQ(p["text"], "отчёт");
  auto got = bob1->call("get_file_data", {{"fileId", p["file_id"]}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["data"], b64(pattern(kMaxWholeFileSend)));
  EXPECT_EQ(files_in(alice1->device_dir / "pending"), 0u);
  EXPECT_EQ(files_in(resend_dir(alice1->device_dir, "bob")), 0u);

  server.clear_requests();
  dialog->outcome = std::optional(write_file("big.bin", kMaxWholeFileSend + 1));
  EXPECT_EQ(testing::error_of(alice1->call("attach_file", {{"paramsJson", R"({"receiver":"bob"})"}})),
            kFileTooLarge);
  EXPECT_TRUE(server.requests().empty());

  // An empty optional stands for a dialog closed without a choice. The parameters name no receiver
  // either, but the cancellation is what gets reported.
  dialog->outcome = std::optional<fs::path>();
  EXPECT_EQ(testing::error_of(alice1->call("attach_file", {{"paramsJson", "{}"}})), "__cancelled__");
}

TEST_F(FileSends, AttachNamesUploadsAndAnswers) {
  // A name that is not UTF-8 goes as "file".
  dialog->outcome = std::optional(write_file("\xff\xfe.pdf", 10));
  auto odd = alice1->call("attach_file", {{"paramsJson", R"({"receiver":"bob"})"}});
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_EQ((*odd)["file_info"]["file_meta"]["name"], "file");
  // The type follows the replacement name, which has no extension, so the original .pdf doesn't
  // count.
  EXPECT_EQ((*odd)["file_info"]["file_meta"]["type"], "application/octet-stream");

  // Without a receiver the file is uploaded first, then the send is refused.
  server.clear_requests();
  // An attached file may be empty, whereas send_file_bytes refuses empty data.
  dialog->outcome = std::optional(write_file("a.txt", 0));
  EXPECT_EQ(testing::error_of(alice1->call("attach_file", {{"paramsJson", "[]"}})), kChooseContact);
  EXPECT_EQ(server.requests("upload_file").size(), 1u);
  EXPECT_TRUE(server.requests("send_message").empty());

  // The server's duplicate answer is a success.
  server.set_reply("send_message", Reply::json({{"success", false}, {"error", "Дубликат"}}, 409));
  // The dialog still offers the empty a.txt from the step above, which is why the size is 0. The
  // 409 leaves nothing in the outbox, so the message won't be sent again from there.
  auto dup = alice1->call("attach_file", {{"paramsJson", R"({"receiver":"bob"})"}});
  ASSERT_TRUE(dup) << dup.error();
  EXPECT_EQ((*dup)["file_info"]["file_meta"]["size"], 0);
  EXPECT_EQ(files_in(alice1->device_dir / "outbox"), 0u);

  server.clear_faults();
  // The two errors are compared with each other, not with fixed text, so an unknown receiver must
  // read the same for an attachment as for a plain message.
  EXPECT_EQ(testing::error_of(alice1->call("attach_file", {{"paramsJson", R"({"receiver":"nobody"})"}})),
            testing::error_of(alice1->call("send_message", {{"receiverLogin", "nobody"}, {"text", "x"}})));
}

}  // namespace
}  // namespace orvanta
