// save: the commands that turn pictures and attachments into files the user keeps — the
// full-screen viewer's save, the media player's decrypted file, and the saving of attachments
// through the shell's save dialog (Backend::dialog).
//
//   dispatcher.set_task("download_file", download_file);
//
// Suggested names come from peers, so the dialog only ever sees their last path component
// (save_dialog_name). Everything is downloaded, opened and checked before the dialog opens;
// nothing is written to the chosen place before that. A cancelled dialog is the message
// "Сохранение отменено" for download_file and save_fullscreen_image, and the error
// "__cancelled__" for save_media_file.
#pragma once

#include "orvanta/lib.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace orvanta {

inline constexpr std::string_view kImageSaved = "Изображение сохранено";
inline constexpr std::string_view kFileSaved = "Файл сохранен";
inline constexpr std::string_view kSaveCancelled = "Сохранение отменено";
inline constexpr std::string_view kSaveMediaCancelled = "__cancelled__";
inline constexpr std::string_view kGalleryAndroidOnly =
    "сохранение в галерею доступно только на Android";

// save_dialog_name is the name a save dialog suggests for a name from outside: its part after
// the last '/', NUL bytes replaced by '_'; "file" when that is empty, "." or "..".
std::string save_dialog_name(std::string_view name);

// media_save_name is the name save_media_file suggests for a media file: its last component
// after the first '_' (the file id's separator), or the whole component without one.
std::string media_save_name(const std::filesystem::path& media);

// save_fullscreen_image writes the viewer's picture (base64, bare or as a data URL) unchanged to
// a file the user picks: {"message"}. No login needed.
Task save_fullscreen_image(Backend& backend, CommandCall& call);

// save_image_to_gallery always fails: there is no gallery on this system.
Task save_image_to_gallery(Backend& backend, CommandCall& call);

// file_media_prepare downloads a chunked attachment into its media file:
// {"path", "size", "type"}, the last two copied from the file's metadata (null when absent).
Task file_media_prepare(Backend& backend, CommandCall& call);

// file_download_decrypt is the same download: {"path", "cached": false}.
Task file_download_decrypt(Backend& backend, CommandCall& call);

// save_media_file downloads a chunked attachment and copies its media file where the user
// picks: {"name": the suggested name, "saved": true, "path": the chosen path}.
Task save_media_file(Backend& backend, CommandCall& call);

// download_file saves an attachment where the user picks, after checking its digest: a file in
// one piece is fetched and opened in memory, a chunked one goes through its media file.
// {"message"}.
Task download_file(Backend& backend, CommandCall& call);

}  // namespace orvanta
