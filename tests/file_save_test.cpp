// The saving commands against the devserver with the fake save dialog: pictures from the
// viewer, chunked media files, attachments in one piece or in chunks, suggested names from
// peers, cancelled dialogs, and nothing written after a failed check.
#include "file_commands_fixture.hpp"
#include "files/save.hpp"
#include "test_bytes.hpp"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

using testing::pattern;

using orvanta_devserver::Fault;
using orvanta_devserver::Reply;
using testing::FileCommandsTest;
namespace fs = std::filesystem;

const Json kCancelledMessage = {{"message", "Сохранение отменено"}};
const Json kFileSavedMessage = {{"message", "Файл сохранен"}};
const Json kImageSavedMessage = {{"message", "Изображение сохранено"}};

using SaveTest = FileCommandsTest;

TEST(SaveNames, SuggestedNamesAreOneComponent) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"report.pdf", "report.pdf"},
      {"../../x", "x"},
      {std::string("a\0b", 3), "a_b"},
      {"/etc/passwd", "passwd"},
      {"dir/", "file"},
      {"", "file"},
      {".", "file"},
      {"a/..", "file"},
      {"..\\x", "..\\x"},  // not a separator here
      {"фото 1.jpg", "фото 1.jpg"},
  };
  for (const auto& [name, expected] : names) EXPECT_EQ(save_dialog_name(name), expected) << name;

  // save_media_file's name: the media file's name after the file id's '_'.
  const fs::path dir = "/d";
  const std::vector<std::tuple<int64_t, std::string, std::string>> media = {
      {42, "clip.mp4", "clip~002emp4"},
      {42, "my_clip", "my_clip"},
      {7, "", "file"},
      {-3, "a b", "a~0020b"},
  };
  for (const auto& [id, name, expected] : media) {
    EXPECT_EQ(media_save_name(media_file_name(dir, id, name)), expected) << name;
  }
  EXPECT_EQ(media_save_name("/d/media/no-separator"), "no-separator");
}

TEST_F(SaveTest, FullscreenImageIsWrittenAsDecoded) {
  const Bytes picture = pattern(3000, 1);
  const fs::path target = saved_dir / "photo.jpg";
  dialog->outcome = std::optional(target);

  // A data URL and the bare text save the same bytes; the suggested name is the page's.
  const std::string bare = b64(picture);
  for (const std::string& text : {bare, "data:image/png;base64," + bare, "data:," + bare}) {
    SCOPED_TRACE(text.substr(0, 30));
    fs::remove(target);
    EXPECT_EQ(call("save_fullscreen_image", {{"imageData", text}, {"fileName", "photo.jpg"}}).value_or("?"),
              kImageSavedMessage);
    EXPECT_TRUE(read_all(target) == picture);
  }
  EXPECT_EQ(dialog->suggested, (std::vector<std::string>(3, "photo.jpg")));

  // An empty text replaces the chosen file's content with nothing.
  EXPECT_EQ(call("save_fullscreen_image", {{"imageData", ""}, {"fileName", "photo.jpg"}}).value_or("?"),
            kImageSavedMessage);
  ASSERT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);

  // A peer's name reaches the dialog as its last component only.
  dialog->suggested.clear();
  ASSERT_TRUE(call("save_fullscreen_image", {{"imageData", bare}, {"fileName", "../../x"}}));
  ASSERT_TRUE(call("save_fullscreen_image", {{"imageData", bare}, {"fileName", std::string("a\0b", 3)}}));
  EXPECT_EQ(dialog->suggested, (std::vector<std::string>{"x", "a_b"}));

  // Cancelled: an ordinary message, nothing written. No login is needed.
  clear_session(data);
  fs::remove(target);
  dialog->outcome = std::optional<fs::path>();
  EXPECT_EQ(call("save_fullscreen_image", {{"imageData", bare}, {"fileName", "p.jpg"}}).value_or("?"),
            kCancelledMessage);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SaveTest, FullscreenImageFailures) {
  dialog->outcome = std::optional(saved_dir / "p.jpg");
  // Text that is not base64 fails with the decoder's text before any dialog opens; the "data:"
  // prefix is cut only when there is a ','.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"data:AQID", "Invalid symbol 58, offset 4."},
      {"AQ,ID", "Invalid symbol 44, offset 2."},
      {"data:image/png;base64,AQ", "Invalid padding"},
      {"AQIDB", "Invalid input length: 5"},
  };
  for (const auto& [text, error] : cases) {
    EXPECT_EQ(error_text("save_fullscreen_image", {{"imageData", text}, {"fileName", "p.jpg"}}), error);
  }
  EXPECT_TRUE(dialog->suggested.empty());

  // The dialog's own failure, a place that cannot be written, no dialog at all.
  dialog->outcome = std::unexpected(std::string("не локальный файл"));
  EXPECT_EQ(error_text("save_fullscreen_image", {{"imageData", "AQID"}, {"fileName", "p"}}),
            "не локальный файл");
  dialog->outcome = std::optional(saved_dir / "missing" / "p.jpg");
  EXPECT_EQ(error_text("save_fullscreen_image", {{"imageData", "AQID"}, {"fileName", "p"}}),
            "No such file or directory");
  dialog->outcome = std::optional(saved_dir);
  EXPECT_EQ(error_text("save_fullscreen_image", {{"imageData", "AQID"}, {"fileName", "p"}}),
            "Is a directory");
  backend.dialog = nullptr;
  EXPECT_EQ(error_text("save_fullscreen_image", {{"imageData", "AQID"}, {"fileName", "p"}}),
            kNoFileDialog);

  // Both arguments are required texts; the gallery never exists here.
  EXPECT_NE(error_text("save_fullscreen_image", {{"imageData", "AQID"}}), "(success)");
  EXPECT_NE(error_text("save_fullscreen_image", {{"imageData", 5}, {"fileName", "p"}}), "(success)");
  EXPECT_EQ(error_text("save_image_to_gallery", {{"dataB64", "AQID"}, {"name", "p.jpg"}}),
            "сохранение в галерею доступно только на Android");
  clear_session(data);
  EXPECT_EQ(error_text("save_image_to_gallery", {{"dataB64", "!"}, {"name", ""}}),
            "сохранение в галерею доступно только на Android");
  EXPECT_NE(error_text("save_image_to_gallery", {{"dataB64", "AQID"}}),
            "сохранение в галерею доступно только на Android");
}

TEST_F(SaveTest, MediaFilesArePreparedAndSaved) {
  const Bytes clip = pattern(5000, 2);
  const int64_t id = upload_chunked(clip, "clip.mp4");
  const fs::path media = media_file_name(device_dir, id, "clip.mp4");

  // Cancelled: "__cancelled__", and the media file stays for the player.
  auto cancelled = call("save_media_file", {{"fileId", id}});
  EXPECT_EQ(cancelled ? "(success)" : cancelled.error(), "__cancelled__");
  EXPECT_EQ(dialog->suggested, (std::vector<std::string>{"clip~002emp4"}));
  EXPECT_TRUE(read_all(media) == clip);

  server.clear_requests();
  meta_of(id).erase("size");
  meta_of(id).erase("type");
  EXPECT_EQ(call("file_media_prepare", {{"fileId", id}}).value_or("?"),
            (Json{{"path", media.string()}, {"size", nullptr}, {"type", nullptr}}));
  EXPECT_EQ(call("file_download_decrypt", {{"fileId", id}}).value_or("?"),
            (Json{{"path", media.string()}, {"cached", false}}));
  EXPECT_TRUE(server.requests().empty());

  // Saved over an existing file: its content is replaced.
  const fs::path target = saved_dir / "mine.mp4";
  {
    std::ofstream(target) << "an older, longer file that must not survive the copy";
  }
  dialog->outcome = std::optional(target);
  EXPECT_EQ(call("save_media_file", {{"fileId", id}}).value_or("?"),
            (Json{{"name", "clip~002emp4"}, {"saved", true}, {"path", target.string()}}));
  EXPECT_TRUE(read_all(target) == clip);
  EXPECT_TRUE(read_all(media) == clip);

  // Only the first '_' (the id's) is cut.
  const int64_t other = upload_chunked(pattern(10, 3), "my_clip");
  EXPECT_EQ(call("save_media_file", {{"fileId", other}}).value_or("?")["name"], "my_clip");
  EXPECT_EQ(dialog->suggested.back(), "my_clip");

  // The download's own failures come through unchanged, before any dialog.
  dialog->suggested.clear();
  EXPECT_EQ(error_text("save_media_file", {{"fileId", 999999}}), "нет ключа файла — откройте чат заново");
  EXPECT_EQ(error_text("file_media_prepare", {{"fileId", 999999}}), "нет ключа файла — откройте чат заново");
  EXPECT_TRUE(dialog->suggested.empty());
}

TEST_F(SaveTest, WholeFileIsSavedAfterItsCheck) {
  const Bytes report = pattern(20'000, 4);
  const int64_t id = upload_whole(report, "report.pdf");
  const fs::path target = saved_dir / "report.pdf";
  dialog->outcome = std::optional(target);
  EXPECT_EQ(call("download_file", {{"fileId", id}, {"fileInfoJson", R"({"name":"report.pdf"})"}}).value_or("?"),
            kFileSavedMessage);
  EXPECT_TRUE(read_all(target) == report);
  EXPECT_EQ(bodies("get_file").back(), (Json{{"file_id", id}, {"include_data", true}, {"include_thumbnail", true}}));

  // The dialog's name: the page's (a peer's, reduced to one component), else the metadata's,
  // else "file"; text that is not JSON counts as {}.
  dialog->suggested.clear();
  const std::vector<std::pair<std::string, std::string>> infos = {
      {R"({"name":"../../x"})", "x"},
      {R"({"name":"a\u0000b"})", "a_b"},
      {R"({"name":""})", "file"},
      {"not json", "report.pdf"},
      {R"({"name":5})", "report.pdf"},
      {"[1]", "report.pdf"},
  };
  for (const auto& [info, name] : infos) {
    EXPECT_EQ(call("download_file", {{"fileId", id}, {"fileInfoJson", info}}).value_or("?"), kFileSavedMessage);
  }
  std::vector<std::string> expected;
  for (const auto& [info, name] : infos) expected.push_back(name);
  EXPECT_EQ(dialog->suggested, expected);
  meta_of(id).erase("name");
  dialog->suggested.clear();
  ASSERT_TRUE(call("download_file", {{"fileId", id}, {"fileInfoJson", "{}"}}));
  EXPECT_EQ(dialog->suggested, (std::vector<std::string>{"file"}));

  // Cancelled after the download and the check: a message, nothing written.
  fs::remove(target);
  dialog->outcome = std::optional<fs::path>();
  EXPECT_EQ(call("download_file", {{"fileId", id}, {"fileInfoJson", "{}"}}).value_or("?"), kCancelledMessage);
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(SaveTest, WholeFileFailuresWriteNothing) {
  const Bytes report = pattern(1000, 5);
  const int64_t id = upload_whole(report, "r.bin");
  const Json meta = meta_of(id);
  const fs::path target = saved_dir / "r.bin";
  dialog->outcome = std::optional(target);
  const Json args = {{"fileId", id}, {"fileInfoJson", "{}"}};

  // No key for the id: refused before any request.
  server.clear_requests();
  EXPECT_EQ(error_text("download_file", {{"fileId", id + 1000}, {"fileInfoJson", "{}"}}),
            "Нет ключа файла. Откройте чат заново.");
  EXPECT_TRUE(server.requests().empty());

  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::string error;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"other digest", [](Json& m) { m["sha256"] = std::string(64, '0'); }, "file integrity check failed", 1},
      {"upper-case digest",
       [](Json& m) {
         std::string h = m["sha256"];
         for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         m["sha256"] = h;
       },
       "file integrity check failed", 1},
      {"other key", [](Json& m) { m["file_key"] = b64(Bytes(32, 7)); }, "file decrypt failed", 1},
      {"no nonce", [](Json& m) { m.erase("nonce_file"); }, "file decrypt failed", 1},
      {"key not base64", [](Json& m) { m["file_key"] = "AQ"; }, "Invalid padding", 0},
      {"nonce not base64", [](Json& m) { m["nonce_file"] = "A!=="; }, "Invalid symbol 33, offset 1.", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    meta_of(id) = meta;
    c.change(meta_of(id));
    server.clear_requests();
    EXPECT_EQ(error_text("download_file", args), c.error);
    EXPECT_EQ(server.requests("get_file").size(), c.requests);
  }
  meta_of(id) = meta;

  // Refusals: the reply's error text, else the action's name; the request's own failure text.
  server.set_reply("get_file", Reply::json({{"success", false}, {"error", "удалён"}}));
  EXPECT_EQ(error_text("download_file", args), "удалён");
  server.set_reply("get_file", Reply::json({{"success", false}}));
  EXPECT_EQ(error_text("download_file", args), "get_file");
  server.set_reply("get_file", Reply::json({{"success", true}, {"file_data", "AQ"}}));
  EXPECT_EQ(error_text("download_file", args), "Invalid padding");
  server.set_reply("get_file", Reply::json({{"success", true}}));
  EXPECT_EQ(error_text("download_file", args), "file decrypt failed");
  server.clear_faults();
  server.set_fault("get_file", Fault::status_reply(500, R"({"error":"сбой"})"));
  EXPECT_EQ(error_text("download_file", args), "сервер 500: сбой");
  server.clear_faults();

  EXPECT_TRUE(dialog->suggested.empty());
  EXPECT_FALSE(fs::exists(target));

  // Logged out: refused first; no dialog facility: nothing is written either.
  backend.dialog = nullptr;
  EXPECT_EQ(error_text("download_file", args), kNoFileDialog);
  EXPECT_FALSE(fs::exists(target));
  clear_session(data);
  server.clear_requests();
  EXPECT_EQ(error_text("download_file", args), "не выполнен вход");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SaveTest, AMediaFileWithALongNameIsPlayedAndSaved) {
  const Bytes clip = pattern(3000, 4);
  std::string name;
  for (int i = 0; i < 48; ++i) name += "\U0001F600";
  const int64_t id = upload_chunked(clip, name);

  auto prepared = call("file_media_prepare", {{"fileId", id}});
  ASSERT_TRUE(prepared) << prepared.error();
  const fs::path media = (*prepared)["path"].get<std::string>();
  EXPECT_LE(media.filename().string().size(), 255u);
  EXPECT_TRUE(read_all(media) == clip);

  const fs::path target = saved_dir / "smiles.mp4";
  dialog->outcome = std::optional(target);
  auto saved = call("save_media_file", {{"fileId", id}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["saved"], true);
  EXPECT_TRUE(read_all(target) == clip);
}

TEST_F(SaveTest, ChunkedFileIsSavedThroughItsMediaFile) {
  const Bytes big = pattern(4'194'304 + 777, 6);
  const int64_t id = upload_chunked(big, "archive.zip");
  const fs::path target = saved_dir / "archive.zip";
  dialog->outcome = std::optional(target);
  server.clear_requests();
  EXPECT_EQ(call("download_file", {{"fileId", id}, {"fileInfoJson", R"({"name":"archive.zip"})"}}).value_or("?"),
            kFileSavedMessage);
  EXPECT_TRUE(read_all(target) == big);
  EXPECT_EQ(dialog->suggested, (std::vector<std::string>{"archive.zip"}));
  EXPECT_TRUE(server.requests("get_file").empty());
  EXPECT_EQ(server.requests("file_chunk_get").size(), 2u);

  // A damaged chunked file is refused by its download: no dialog, nothing written.
  fs::remove(target);
  fs::remove(media_file_name(device_dir, id, "archive.zip"));
  ASSERT_TRUE(server.flip_file_byte(id, 100));
  dialog->suggested.clear();
  EXPECT_EQ(error_text("download_file", {{"fileId", id}, {"fileInfoJson", "{}"}}),
            "chunk decrypt failed (файл повреждён или подменён)");
  EXPECT_TRUE(dialog->suggested.empty());
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace orvanta
