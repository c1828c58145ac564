// The calls' STUN setting: unset gives the two default servers, empty gives none, and only
// plain STUN URLs pass (the list goes into every page's script).
#include "call_ice.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvanta {
namespace {

TEST(CallIce, SettingParsesToPlainStunUrls) {
  using V = std::vector<std::string>;
  EXPECT_EQ(call_ice_servers(nullptr).size(), 2u);
  for (const auto& url : call_ice_servers(nullptr)) EXPECT_TRUE(url.ends_with(":19302")) << url;
  EXPECT_EQ(call_ice_servers(""), V{});
  EXPECT_EQ(call_ice_servers(" , "), V{});
  EXPECT_EQ(call_ice_servers("stun:a.example:3478, stuns:[::1]:5349"),
            (V{"stun:a.example:3478", "stuns:[::1]:5349"}));
  EXPECT_EQ(call_ice_servers("turn:t.example:3478 stun:x\"];alert(1);//"), V{});
  EXPECT_EQ(call_ice_servers("http://x stun:ok.example:1"), V{"stun:ok.example:1"});
}

}  // namespace
}  // namespace orvanta
