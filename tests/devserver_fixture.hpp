// devserver_fixture: starts a devserver on a free loopback port and points the app at it.
#pragma once

#include "orvanta/net.hpp"
#include "orvanta_devserver/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace orvanta::testing {

// RecordingSleeper stands in for the retry pauses: it records them and returns at once.
class RecordingSleeper {
 public:
  Sleeper sleeper() {
    return [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mutex_);
      pauses_.push_back(d.count());
    };
  }
  std::vector<long> pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<long> pauses_;
};

class DevserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.start();
    ::setenv("ORVANTA_SERVER_URL", server.base_url().c_str(), 1);
  }
  void TearDown() override {
    server.stop();
    ::unsetenv("ORVANTA_SERVER_URL");
  }

  orvanta_devserver::Server server;
};

}  // namespace orvanta::testing
