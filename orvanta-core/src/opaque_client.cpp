// The client's four OPAQUE operations with the product's fixed configuration.
#include "orvanta_core/opaque.hpp"

#include "orvanta_core/primitives.hpp"

#include <sodium.h>

namespace orvanta_core {
namespace {

template <std::size_t N>
SecretArray<N> random_secret() {
  SecretArray<N> s;
  primitives::random_fill(s.span());
  return s;
}

}  // namespace

RegistrationStart registration_start(ByteView password) {
  RegistrationStart out;
  auto start = opaque::create_registration_request(password, opaque::random_scalar());
  if (start) {
    out.request = std::move(start->request);
    out.state = start->state;
  } else {
    // Only a password hashing to the identity gets here (probability about 2^-252). The
    // all-zero state holds no valid blind, so the finish operation refuses it.
    out.request.assign(opaque::kRegistrationRequestSize, 0);
  }
  return out;
}

Result<RegistrationFinish> registration_finish(ByteView password, ByteView state, ByteView response) {
  const auto nonce = random_secret<opaque::kNonceSize>();
  auto r = opaque::finalize_registration(opaque::product_config(), password, state, response, {}, nonce);
  if (!r) return std::unexpected(r.error());
  return RegistrationFinish{std::move(r->record), r->export_key};
}

LoginStart login_start(ByteView password) {
  LoginStart out;
  const auto nonce = random_secret<opaque::kNonceSize>();
  const auto seed = random_secret<opaque::kSeedSize>();
  auto start = opaque::generate_ke1(password, opaque::random_scalar(), nonce, seed);
  if (start) {
    out.request = std::move(start->request);
    out.state = start->state;
  } else {
    // As in registration_start: unreachable in practice, and the zero state cannot finish.
    out.request.assign(opaque::kKe1Size, 0);
  }
  return out;
}

Result<LoginFinish> login_finish(ByteView password, ByteView state, ByteView response) {
  auto r = opaque::generate_ke3(opaque::product_config(), password, state, response, {});
  if (!r) return std::unexpected(r.error());
  return LoginFinish{std::move(r->ke3), r->session_key, r->export_key};
}

}  // namespace orvanta_core
