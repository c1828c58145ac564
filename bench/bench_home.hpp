// bench_home: what every benchmark back end needs around it — a place for its files, a master
// key and an event sink that drops everything.
#pragma once

#include "orvanta/lib.hpp"

#include "orvanta_core/primitives.hpp"

#include <stdlib.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace orvanta_bench {

class NullEmitter : public orvanta::EventEmitter {
 public:
  void emit(std::string_view, const orvanta::Json&) noexcept override {}
};

// memory_dir is a fresh directory named after `name`, memory-backed when the machine has one,
// so that the disk's speed (the same for ours and the reference) does not drown the comparison;
// empty when none can be made.
inline std::filesystem::path memory_dir(std::string_view name) {
  namespace fs = std::filesystem;
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string tmpl = (base / ("orvanta-" + std::string(name) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// random_key is a fresh 64-byte master key.
inline orvanta_core::SecretBytes random_key() {
  orvanta_core::SecretBytes key(64);
  orvanta_core::primitives::random_fill(std::span<uint8_t>(key.data(), key.size()));
  return key;
}

}  // namespace orvanta_bench
