// Test helper: a device identity made from fresh random keys.
#pragma once

#include "orvanta_core/account.hpp"
#include "orvanta_core/primitives.hpp"

namespace orvanta_core::test {

inline account::Identity random_identity() {
  account::Identity id;
  auto ik = primitives::x25519_generate();
  id.ik_private = ik.private_key;
  id.ik_public = ik.public_key;
  primitives::random_fill(id.sik.span());
  id.sik_public = primitives::ed25519_keypair_from_seed(id.sik).public_key;
  return id;
}

}  // namespace orvanta_core::test
