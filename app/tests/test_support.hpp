// Helpers shared by the app's tests: a private application-data directory, an in-memory
// credential store, the process's thread count, a local time zone for one test.
#pragma once

#include "orvanta/credentials.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace orvanta::test {

// thread_count is the number of threads of this process now.
inline std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// ScopedDataHome is a new temporary application-data directory for its lifetime; tests hand
// dir() to the back end's configuration instead of changing the environment.
class ScopedDataHome {
 public:
  ScopedDataHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvanta-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = tmpl;
  }
  ~ScopedDataHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ScopedDataHome(const ScopedDataHome&) = delete;
  ScopedDataHome& operator=(const ScopedDataHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // app is the application-data directory inside the temporary one.
  std::filesystem::path app() const { return root_ / "data" / kAppFolder; }
  // dir is the configuration value naming app().
  DataDir dir() const { return DataDir{app()}; }

  static constexpr const char* kAppFolder = "com.orvanta.messenger";

 private:
  std::filesystem::path root_;
};

// MemoryStore is a credential store in memory that can be told to fail.
class MemoryStore final : public CredentialStore {
 public:
  Result<SecretString> read(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex);
    const auto it = entries.find(key(service, account));
    if (it == entries.end()) return std::unexpected(std::string("not found"));
    return SecretString(it->second);
  }
  Result<void> write(std::string_view service, std::string_view account,
                     std::string_view secret) override {
    std::lock_guard lock(mutex);
    if (broken) return std::unexpected(std::string(kStoreErrorPrefix) + "locked");
    entries[key(service, account)] = std::string(secret);
    return {};
  }
  Result<void> remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex);
    if (entries.erase(key(service, account)) == 0) return std::unexpected(std::string("none"));
    return {};
  }
  static std::string key(std::string_view service, std::string_view account) {
    return std::string(service) + "|" + std::string(account);
  }

  std::mutex mutex;
  std::map<std::string, std::string> entries;
  bool broken = false;
};

// IsolatedStore passes every call to the real Secret Service store under a service name of the
// test's own, so parallel test programs never share a list, and checks that the logic asked for
// the product's service name.
class IsolatedStore final : public CredentialStore {
 public:
  explicit IsolatedStore(std::string service)
      : inner_(make_secret_service_store()), service_(std::move(service)) {}
  ~IsolatedStore() override { wipe(); }

  Result<SecretString> read(std::string_view service, std::string_view account) override {
    EXPECT_EQ(service, kCredentialService);
    ++reads;
    return inner_->read(service_, account);
  }
  Result<void> write(std::string_view service, std::string_view account,
                     std::string_view secret) override {
    EXPECT_EQ(service, kCredentialService);
    return raw_write(account, secret);
  }
  Result<void> remove(std::string_view service, std::string_view account) override {
    EXPECT_EQ(service, kCredentialService);
    return inner_->remove(service_, account);
  }

  // raw reads and writes an entry of this test's service directly.
  Result<std::string> raw(std::string_view account) {
    auto v = inner_->read(service_, account);
    if (!v) return std::unexpected(v.error());
    return std::string(v->view());
  }
  Result<void> raw_write(std::string_view account, std::string_view secret) {
    {
      std::lock_guard lock(mutex_);
      written_.insert(std::string(account));
    }
    return inner_->write(service_, account, secret);
  }

  // available tells whether a Secret Service answers at all.
  bool available() { return raw_write("probe", "x").has_value(); }

  // wipe removes every entry this store wrote.
  void wipe() {
    std::lock_guard lock(mutex_);
    for (const auto& a : written_) (void)inner_->remove(service_, a);
    written_.clear();
  }

  std::atomic<int> reads{0};

 private:
  std::shared_ptr<CredentialStore> inner_;
  std::string service_;
  std::mutex mutex_;
  std::set<std::string> written_;
};

// InZone sets the process's local time zone for one test and puts the old one back.
class InZone {
 public:
  explicit InZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~InZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  InZone(const InZone&) = delete;
  InZone& operator=(const InZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace orvanta::test
