// Without a Secret Service nothing falls back to plain storage: writes fail with a clear text,
// reads give none, and the list reads as empty.
#include "orvanta/credentials.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orvanta {
namespace {

// Point the process at a bus that does not exist before anything talks to D-Bus.
const bool kNoBus = [] {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvanta-test-bus", 1);
  ::unsetenv("DISPLAY");
  return true;
}();

TEST(NoSecretService, RememberFailsClearlyAndReadsGiveNothing) {
  ASSERT_TRUE(kNoBus);
  auto store = make_secret_service_store();
  auto r = remember_account(*store, "alice", "", "pw");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(kStoreErrorPrefix)) << r.error();
  EXPECT_EQ(credential_get(*store, "alice"), std::nullopt);
  EXPECT_EQ(remembered_index_read(*store), nlohmann::json::array());
  forget_account(*store, "alice");  // nothing to report, nothing thrown
}

}  // namespace
}  // namespace orvanta
