// config: everything a back end is told rather than finds out for itself — where the server
// and the local files are, and the platform's facilities. The shell fills it once at start-up;
// tests fill it instead of changing the environment.
//
//   orvanta::Config config;
//   config.server_url = "http://127.0.0.1:8080/";     // else ORVANTA_SERVER_URL at each request
//   config.data_dir.root = temp_dir;                   // else $XDG_DATA_HOME/com.orvanta.messenger
//   config.credentials = std::make_shared<MemoryStore>();
//   config.clock = Clock::fixed_at(some_time);           // else the system clock
#pragma once

#include "orvanta/error.hpp"
#include "orvanta_core/bytes.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {

using orvanta_core::Result;

class HttpClient;
class CredentialStore;
class PauseClock;

// DataDir is where the application-data directory APP is: a fixed folder when root is set
// (tests, a second installation), else resolved anew from the environment at each use.
struct DataDir {
  std::optional<std::filesystem::path> root;

  // resolve names APP; creates nothing.
  [[nodiscard]] Result<std::filesystem::path> resolve() const;
  // ensure resolves APP and creates it (mode 0700) with any missing ancestors.
  [[nodiscard]] Result<std::filesystem::path> ensure() const;
};

// FileFilter is one named entry of a file dialog's type list.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

// kNoFileDialog is the error of a command that needs a file dialog when the back end has none
// (no shell: tests, the command-line tool).
inline constexpr std::string_view kNoFileDialog = "выбор файла недоступен";

// FileDialog is the shell's native dialog facility. Both dialogs show no title and start in the
// platform's default folder. Each call returns at once; done gets the outcome, on any thread,
// once the dialog closes, so a command waits for it without holding a thread.
class FileDialog {
 public:
  // Picked is a dialog's outcome: the chosen local path, none when nothing was chosen, or the
  // facility's text (e.g. for an item that is not a local file).
  using Picked = Result<std::optional<std::filesystem::path>>;

  virtual ~FileDialog() = default;
  // pick_open_file asks for one existing file, offering the filters.
  virtual void pick_open_file(std::vector<FileFilter> filters,
                              std::move_only_function<void(Picked)> done) = 0;
  // pick_save_file asks where to save a file, suggesting suggested_name, with no type filter.
  // An existing file may be chosen: the caller replaces it without asking again.
  virtual void pick_save_file(std::string suggested_name,
                              std::move_only_function<void(Picked)> done) = 0;
};

// Clock is the wall clock the back end reads: the system's, or a fixed time tests set and move.
// Copies share one time, so a test moves the clock every holder reads.
class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;

  Clock() = default;
  // fixed_at is a clock that reads `at` until set moves it.
  static Clock fixed_at(time_point at) {
    Clock c;
    c.fixed_ns_ = std::make_shared<std::atomic<int64_t>>(0);
    c.set(at);
    return c;
  }
  // now is the current time.
  time_point now() const {
    if (!fixed_ns_) return std::chrono::system_clock::now();
    return time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(fixed_ns_->load())));
  }
  // set moves a fixed clock; a system clock ignores it.
  void set(time_point at) {
    if (fixed_ns_) {
      fixed_ns_->store(
          std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
    }
  }

 private:
  std::shared_ptr<std::atomic<int64_t>> fixed_ns_;
};

// Config is the back end's configuration. Empty members take the process defaults.
struct Config {
  // server_url replaces the server base URL; none: ORVANTA_SERVER_URL, read at every request,
  // else the built-in address.
  std::optional<std::string> server_url;
  // data_dir is where the local files live.
  DataDir data_dir;
  // http is the client every request goes through; null: the process's shared client.
  std::shared_ptr<HttpClient> http;
  // credentials is the store of remembered passwords; null: the desktop's Secret Service.
  std::shared_ptr<CredentialStore> credentials;
  // clock is the wall clock of every time a command stamps or compares.
  Clock clock;
  // pause_clock waits out the retry pauses of every request; null: real timers on the loop.
  std::shared_ptr<PauseClock> pause_clock;
  // request_timeout bounds each attempt of every request; none: the client's own timeout.
  std::optional<std::chrono::milliseconds> request_timeout;
};

}  // namespace orvanta
