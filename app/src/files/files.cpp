#include "files/files.hpp"

#include "files/file_data.hpp"
#include "files/upload.hpp"

namespace orvanta {

void register_files_handlers(Dispatcher& dispatcher) {
  dispatcher.set_task("file_upload_begin", file_upload_begin);
  dispatcher.set_task("file_upload_chunk", file_upload_chunk);
  dispatcher.set_task("file_upload_finish", file_upload_finish);
  dispatcher.set_task("get_voice_data", get_voice_data);
  dispatcher.set_task("get_file_data", get_file_data);
}

}  // namespace orvanta
