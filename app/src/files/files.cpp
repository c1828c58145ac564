/*
 * Binds the file commands' names to the coroutines that carry them out, so that the dispatcher can
 * start them by name.
 */
#include "files/files.hpp"

#include "files/file_data.hpp"
#include "files/save.hpp"
#include "files/upload.hpp"

namespace orvanta {

// The strings are what callers ask for, so a renamed one must change there too. A new command
// needs its own line here.
void register_files_handlers(Dispatcher& dispatcher) {
  dispatcher.set_task("file_upload_begin", file_upload_begin);
  dispatcher.set_task("file_upload_chunk", file_upload_chunk);
  dispatcher.set_task("file_upload_finish", file_upload_finish);
  dispatcher.set_task("get_voice_data", get_voice_data);
  dispatcher.set_task("get_file_data", get_file_data);
  dispatcher.set_task("save_fullscreen_image", save_fullscreen_image);
  dispatcher.set_task("save_image_to_gallery", save_image_to_gallery);
  dispatcher.set_task("file_media_prepare", file_media_prepare);
  dispatcher.set_task("file_download_decrypt", file_download_decrypt);
  dispatcher.set_task("save_media_file", save_media_file);
  dispatcher.set_task("download_file", download_file);
}

}  // namespace orvanta
