// file_dialog_fake: a FileDialog that answers at once with a canned outcome and records what it
// was asked, for the commands that open the shell's dialogs.
//
//   auto dialog = std::make_shared<FakeDialog>();
//   backend.dialog = dialog;
//   dialog->outcome = std::optional(dir / "saved.jpg");   // none: the user cancelled
//   ... run the command ...
//   EXPECT_EQ(dialog->suggested, (std::vector<std::string>{"photo.jpg"}));
#pragma once

#include "orvanta/config.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvanta::testing {

class FakeDialog final : public FileDialog {
 public:
  // outcome answers every dialog, open or save, until changed.
  Picked outcome = std::optional<std::filesystem::path>();
  // seen holds the filters of the last open-file dialog; opened counts those dialogs.
  std::vector<FileFilter> seen;
  int opened = 0;
  // suggested holds the suggested name of every save dialog, in order.
  std::vector<std::string> suggested;

  void pick_open_file(std::vector<FileFilter> filters,
                      std::move_only_function<void(Picked)> done) override {
    Picked answer;
    {
      std::lock_guard lock(mutex_);
      ++opened;
      seen = std::move(filters);
      answer = outcome;
    }
    done(std::move(answer));
  }

  void pick_save_file(std::string suggested_name,
                      std::move_only_function<void(Picked)> done) override {
    Picked answer;
    {
      std::lock_guard lock(mutex_);
      suggested.push_back(std::move(suggested_name));
      answer = outcome;
    }
    done(std::move(answer));
  }

 private:
  std::mutex mutex_;
};

}  // namespace orvanta::testing
