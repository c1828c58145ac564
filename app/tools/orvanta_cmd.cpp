// orvanta-cmd: runs back-end commands from the command line, one after another in one process,
// exactly as a page would call them through the dispatcher. It lets a person try the back end
// against the devserver before the desktop shell exists:
//
//   orvanta-cmd register '{"login":"alice","username":"","password":"secret"}'
//       login '{"login":"alice","password":"secret"}' current_user logout
//   (one command line)
//
// Each command name may be followed by its JSON argument object (default {}); the whole line is
// checked before anything runs, so a typo never runs half of it. Results are
// printed one per line as JSON; failures as "error: <text>". Events are printed as they come.
// The server is ORVANTA_SERVER_URL; local files go to the usual application-data directory.
#include "net/net.hpp"
#include "orvanta/lib.hpp"
#include "orvanta_core/json.hpp"

#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

class PrintingEmitter final : public orvanta::EventEmitter {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) noexcept override {
    std::lock_guard lock(mutex_);
    std::cout << "event " << event << " " << payload.dump() << std::endl;
  }

 private:
  std::mutex mutex_;
};

}  // namespace

int main(int argc, char** argv) {
  using orvanta::Json;
  if (argc < 2) {
    std::cerr << "usage: orvanta-cmd <command> ['<json arguments>'] [<command> ...]\n";
    return 2;
  }
  // Every argument is a command name or one JSON object following a name.
  std::vector<std::pair<std::string, Json>> calls;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (orvanta::Dispatcher::find(name) < 0) {
      std::cerr << "orvanta-cmd: " << name << " is not a command\n";
      return 2;
    }
    Json args = Json::object();
    if (i + 1 < argc && orvanta::Dispatcher::find(argv[i + 1]) < 0) {
      auto parsed = orvanta_core::json::parse(argv[++i]);
      if (!parsed || !parsed->is_object()) {
        std::cerr << "orvanta-cmd: the arguments of " << name << " are not one JSON object: "
                  << argv[i] << "\n";
        return 2;
      }
      args = std::move(*parsed);
    }
    calls.emplace_back(name, std::move(args));
  }

  orvanta::AppData data;
  PrintingEmitter emitter;
  orvanta::Backend backend{data, orvanta::shared_runtime(), emitter, {}, {}};
  orvanta::Dispatcher dispatcher(backend);

  bool all_ok = true;
  for (auto& [name, args] : calls) {
    std::promise<orvanta::Result<Json>> promise;
    auto future = promise.get_future();
    orvanta::Responder responder(
        [&promise](orvanta::Result<Json> r) { promise.set_value(std::move(r)); });
    if (!dispatcher.dispatch_command(name, std::move(args), responder)) return 2;
    const auto result = future.get();
    std::cout << name << ": ";
    if (result) {
      std::cout << result->dump() << std::endl;
    } else {
      std::cout << "error: " << result.error() << std::endl;
      all_ok = false;
    }
  }
  backend.event_stream->stop();
  return all_ok ? 0 : 1;
}
