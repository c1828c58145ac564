/*
 * Drives two double ratchet states against each other and checks what they send, accept, refuse
 * and store. A Session starts both sides from one secret; send encrypts on one state and returns a
 * Message, and expect_opens or expect_refused feeds its header and ciphertext to the other. Only
 * the initiator can send at first, and the responder gets its sending chain by decrypting a
 * message. Refusals are checked by comparing the state's JSON before and after, so a failed
 * decrypt that changes any stored field is caught. Further tests recompute the key schedule from
 * the primitives, pin the JSON form and run random traffic from fixed seeds.
 */
#include "orvanta_core/double_ratchet.hpp"

#include "orvanta_core/canonical.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/primitives.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>

namespace {

using namespace orvanta_core;
using namespace orvanta_core::double_ratchet;
using nlohmann::json;

// What travels is the header and the ciphertext. The plaintext is kept beside them so that the
// receiving side of a test can be compared with what was sent.
struct Message {
  json header;
  Bytes ciphertext;
  Bytes plaintext;
};

// Session is two ratchet states started from one shared secret, as after X3DH.
struct Session {
  RatchetState alice;  // initiator
  RatchetState bob;    // responder
  // Both sides must pass the same associated data; a difference of one bit makes decryption fail.
  Bytes ad = primitives::random_bytes(64);

  // Alice is given only the public half of the key pair that Bob holds, so her first message can
  // be opened by him. The check is EXPECT because fatal assertions cannot be used in a
  // constructor.
  Session() {
    Key32 secret;
    primitives::random_fill(secret.span());
    auto spk = primitives::x25519_generate();
    auto a = init_initiator(secret, spk.public_key);
    EXPECT_TRUE(a.has_value());
    alice = std::move(*a);
    bob = init_responder(secret, spk.private_key, spk.public_key);
  }

  // Advances the sender's chain even if the caller drops the result, which is how tests make a
  // message that is numbered but never arrives. It returns a value, so a fatal ASSERT cannot be
  // used here.
  Message send(RatchetState& from, std::string_view text) {
    Bytes plain(text.begin(), text.end());
    auto out = encrypt(from, plain, ad);
    EXPECT_TRUE(out.has_value()) << out.error();
    return Message{std::move(out->header), std::move(out->ciphertext), std::move(plain)};
  }
};

// JSON objects are written with sorted keys, so equal states give equal text and one string
// comparison covers the whole stored state, kept keys included.
std::string dump(const RatchetState& s) { return state_to_json(s).dump(); }

// expect_opens checks that a message decrypts to its plaintext.
void expect_opens(RatchetState& to, const Message& m, ByteView ad) {
  auto out = decrypt(to, m.header, m.ciphertext, ad);
  // A failed ASSERT leaves this helper only; the calling test goes on with its next step.
  ASSERT_EQ(out.kind, DecryptKind::Plaintext) << out.text << " header " << m.header.dump();
  // The form with both end iterators also compares the lengths, so a cut or extended plaintext
  // does not pass.
  EXPECT_TRUE(std::equal(out.plaintext.begin(), out.plaintext.end(), m.plaintext.begin(), m.plaintext.end()));
}

// expect_refused checks the outcome and text, and that the state is byte for byte as before.
void expect_refused(RatchetState& to, const json& header, ByteView ciphertext, ByteView ad, DecryptKind kind,
                    const std::string& text) {
  // Taken before the call because decrypt works on the caller's state in place.
  const std::string before = dump(to);
  auto out = decrypt(to, header, ciphertext, ad);
  EXPECT_EQ(out.kind, kind) << out.text;
  EXPECT_EQ(out.text, text);
  EXPECT_TRUE(out.plaintext.empty());
  EXPECT_EQ(dump(to), before);
}

const std::string kAeadFailed = "AEAD decrypt failed: aead decrypt failed";
// Messages opened with a kept key fail with a text of their own, so a test can tell which path
// decrypt took.
const std::string kSkippedFailed = "AEAD decrypt (skipped) failed: aead decrypt failed";

TEST(DoubleRatchet, LongConversationWithInterleavedReplies) {
  Session s;
  std::mt19937 rng(7);
  std::uint64_t expected_alice_n = 0;
  // "pn" is the length of the sender's previous sending chain. Bob has none in the first round,
  // hence 0; if he then sends 3 replies, the first reply of the next round must carry 3.
  int previous_bob_burst = 0;
  for (int round = 0; round < 40; ++round) {
    const int alice_burst = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < alice_burst; ++i) {
      auto m = s.send(s.alice, "a" + std::to_string(round) + "." + std::to_string(i));
      EXPECT_EQ(m.header["n"], expected_alice_n++);
      // Each message is opened before the next is sent, so no number is ever skipped. That is why
      // both skipped maps must be empty after 40 rounds.
      expect_opens(s.bob, m, s.ad);
    }
    expected_alice_n = 0;  // Alice's next message after a reply starts a new chain
    const int bob_burst = 1 + static_cast<int>(rng() % 4);
    std::vector<Message> replies;
    for (int i = 0; i < bob_burst; ++i) replies.push_back(s.send(s.bob, "b" + std::to_string(round)));
    EXPECT_EQ(replies.front().header["pn"], previous_bob_burst);
    previous_bob_burst = bob_burst;
    for (const auto& m : replies) expect_opens(s.alice, m, s.ad);
  }
  EXPECT_TRUE(s.alice.skipped.empty());
  EXPECT_TRUE(s.bob.skipped.empty());
}

// The chain of derivations, recomputed step by step from the primitives: which half of each
// output becomes which key, and what the associated data holds.
TEST(DoubleRatchet, DerivationsFollowTheKeySchedule) {
  Key32 secret;
  primitives::random_fill(secret.span());
  auto spk = primitives::x25519_generate();
  auto alice = *init_initiator(secret, spk.public_key);
  auto bob = init_responder(secret, spk.private_key, spk.public_key);
  // The state holds keys as optional byte strings, while the primitives take Key32. These two
  // lambdas convert in either direction; as_key needs the value to be present.
  auto as_key = [](const std::optional<SecretBytes>& v) { return Key32::from_span(*v); };
  auto bytes = [](const Key32& k) { return SecretBytes(k.begin(), k.end()); };

  // The initiator's first step: its own ratchet key with the responder's public key goes through
  // root_kdf under the shared secret. The first half of the output is the new root key, the second
  // the sending chain key.
  auto d0 = primitives::x25519_dh(as_key(alice.dhs_priv), spk.public_key);
  auto [rk0, cks0] = primitives::root_kdf(secret, *d0);
  EXPECT_EQ(*alice.rk, bytes(rk0));
  EXPECT_EQ(*alice.cks, bytes(cks0));
  EXPECT_EQ(*alice.dhr_pub, Bytes(spk.public_key.begin(), spk.public_key.end()));
  // Alice has no receiving chain until a reply brings Bob's new key, and Bob's root key is still
  // the bare secret.
  EXPECT_FALSE(alice.ckr.has_value());
  EXPECT_EQ(*bob.rk, bytes(secret));

  const Bytes ad = {9, 9, 9};
  const Bytes plain = {'h', 'i'};
  auto sent = *encrypt(alice, plain, ad);
  // chain_step returns the next chain key first and the message key second. The state must keep
  // the former, and the latter encrypts message 0.
  auto [cks1, mk0] = primitives::chain_step(cks0);
  // Written out by hand to pin the exact bytes: keys in sorted order, no spaces. Both sides
  // rebuild this text from the header, so a change of order or spacing would break decryption
  // between them.
  const std::string header_text = "{\"dh\":\"" + codec::base64_encode(*alice.dhs_pub) + "\",\"n\":0,\"pn\":0}";
  EXPECT_EQ(sent.ciphertext, primitives::message_encrypt(mk0, plain, concat({ad, as_bytes("|"), as_bytes(header_text)})));
  EXPECT_EQ(*alice.cks, bytes(cks1));
  EXPECT_EQ(alice.ns, 1u);

  auto out = decrypt(bob, sent.header, sent.ciphertext, ad);
  ASSERT_TRUE(out.ok()) << out.text;
  // Bob's first decrypt takes two root steps. His old private key with Alice's key gives the
  // receiving chain; a newly generated key with the same key of Alice then gives his sending
  // chain, starting from rk1. The old key is taken from spk because decrypt has already replaced
  // bob.dhs_priv.
  auto d1 = primitives::x25519_dh(spk.private_key, *alice.dhs_pub);
  auto [rk1, ckr0] = primitives::root_kdf(secret, *d1);
  auto d2 = primitives::x25519_dh(as_key(bob.dhs_priv), *alice.dhs_pub);
  auto [rk2, cks_bob] = primitives::root_kdf(rk1, *d2);
  // The stored receiving key is one step past ckr0, since message 0 has used that step.
  EXPECT_EQ(*bob.ckr, bytes(primitives::chain_step(ckr0).first));
  EXPECT_EQ(*bob.rk, bytes(rk2));
  EXPECT_EQ(*bob.cks, bytes(cks_bob));
  EXPECT_FALSE(bob.prev_dhr_pub.has_value());  // the responder had no peer key before
  EXPECT_EQ(*bob.dhr_pub, *alice.dhs_pub);
  EXPECT_EQ(bob.nr, 1u);
  EXPECT_EQ(bob.ns, 0u);
}

TEST(DoubleRatchet, ResponderEncryptsOnlyAfterItsFirstDecryption) {
  Session s;
  const std::string before = dump(s.bob);
  auto early = encrypt(s.bob, Bytes{1}, s.ad);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error(), "no sending chain key — cannot encrypt yet");
  // The refused attempt must not count as a sent message or create a key.
  EXPECT_EQ(dump(s.bob), before);
  expect_opens(s.bob, s.send(s.alice, "hi"), s.ad);
  // Works now because opening Alice's message ran the ratchet step that gives Bob a sending chain.
  EXPECT_TRUE(encrypt(s.bob, Bytes{1}, s.ad).has_value());
}

TEST(DoubleRatchet, HeaderCarriesKeyNumberAndPreviousLength) {
  Session s;
  auto a0 = s.send(s.alice, "0");
  // Never delivered, but it still takes number 1 on Alice's chain. That is why her next chain
  // below reports pn = 2 although Bob has opened only one message.
  s.send(s.alice, "1");
  // Compares the whole object, so an additional header field would fail too. Sending does not
  // change the ratchet key, so reading dhs_pub after the second send still gives the key of a0.
  EXPECT_EQ(a0.header, (json{{"dh", codec::base64_encode(*s.alice.dhs_pub)}, {"n", 0}, {"pn", 0}}));
  expect_opens(s.bob, a0, s.ad);
  auto b0 = s.send(s.bob, "b");
  EXPECT_EQ(b0.header["pn"], 0);
  expect_opens(s.alice, b0, s.ad);
  auto a2 = s.send(s.alice, "2");
  EXPECT_EQ(a2.header["n"], 0);
  EXPECT_EQ(a2.header["pn"], 2);
}

TEST(DoubleRatchet, OutOfOrderWithinOneChain) {
  Session s;
  std::vector<Message> m;
  for (int i = 0; i < 6; ++i) m.push_back(s.send(s.alice, "m" + std::to_string(i)));
  expect_opens(s.bob, m[0], s.ad);  // n == nr: nothing kept
  EXPECT_TRUE(s.bob.skipped.empty());
  EXPECT_EQ(s.bob.nr, 1u);
  // nr is 1, so the keys for 1, 2 and 3 are kept and message 4 is opened directly, which leaves nr
  // at 5.
  expect_opens(s.bob, m[4], s.ad);  // 3 ahead: exactly 3 keys kept
  EXPECT_EQ(s.bob.skipped.size(), 3u);
  EXPECT_EQ(s.bob.nr, 5u);
  // Late messages take their key out of the map, in whatever order they come, and do not touch nr.
  // Message 5 therefore still opens as the next one on the chain.
  for (int i : {2, 1, 3}) expect_opens(s.bob, m[static_cast<std::size_t>(i)], s.ad);
  EXPECT_TRUE(s.bob.skipped.empty());
  expect_opens(s.bob, m[5], s.ad);
}

TEST(DoubleRatchet, OutOfOrderAcrossChains) {
  Session s;
  std::vector<Message> a;
  for (int i = 0; i < 4; ++i) a.push_back(s.send(s.alice, "a" + std::to_string(i)));
  expect_opens(s.bob, a[0], s.ad);
  auto b0 = s.send(s.bob, "b0");
  auto b1 = s.send(s.bob, "b1");
  expect_opens(s.alice, b1, s.ad);  // b0 late: its key is kept
  auto a4 = s.send(s.alice, "a4");  // new chain, pn = 4
  // Bob stands at nr = 1 on the old chain and pn is 4, so 4 - 1 = 3 keys have to be derived before
  // the old chain key is replaced. Afterwards a1 to a3 could no longer be opened.
  expect_opens(s.bob, a4, s.ad);    // keeps keys of a1..a3 from the previous chain
  EXPECT_EQ(s.bob.skipped.size(), 3u);
  expect_opens(s.bob, a[2], s.ad);
  expect_opens(s.alice, b0, s.ad);
  expect_opens(s.bob, a[1], s.ad);
  expect_opens(s.bob, a[3], s.ad);
  EXPECT_TRUE(s.bob.skipped.empty());
  EXPECT_TRUE(s.alice.skipped.empty());

  // a0 again: its chain is the previous one and its key was used, so it is a duplicate and no
  // ratchet step runs.
  expect_refused(s.bob, a[0].header, a[0].ciphertext, s.ad, DecryptKind::Duplicate,
                 "message from previous chain already consumed");
}

TEST(DoubleRatchet, DuplicateOnTheCurrentChain) {
  Session s;
  std::vector<Message> m;
  for (int i = 0; i < 6; ++i) m.push_back(s.send(s.alice, "x"));
  for (const auto& msg : m) expect_opens(s.bob, msg, s.ad);
  // Numbers 0 to 5 have been opened, so nr is 6. A number below nr with no kept key can only be a
  // message that was already used, and it is reported as a duplicate rather than as a failed
  // decryption.
  expect_refused(s.bob, m[5].header, m[5].ciphertext, s.ad, DecryptKind::Duplicate,
                 "message n=5 already consumed (nr=6)");
  expect_refused(s.bob, m[0].header, m[0].ciphertext, s.ad, DecryptKind::Duplicate,
                 "message n=0 already consumed (nr=6)");
}

TEST(DoubleRatchet, SkipBoundIsExactlyMaxSkip) {
  Session s;
  std::vector<Message> m;
  for (int i = 0; i < 1003; ++i) m.push_back(s.send(s.alice, "p" + std::to_string(i)));
  expect_opens(s.bob, m[0], s.ad);  // nr = 1

  // The refused case runs on a copy, so the accepted case below starts from nr = 1 whatever the
  // refusal does. Message 1002 would skip numbers 1 to 1001, which is one too many.
  RatchetState fails = s.bob;
  expect_refused(fails, m[1002].header, m[1002].ciphertext, s.ad, DecryptKind::Failure,
                 "cannot skip 1001 messages (MAX_SKIP=1000)");

  // Skips 1 to 1000, exactly the limit, and leaves nr at 1002.
  expect_opens(s.bob, m[1001], s.ad);  // nr + 1000
  EXPECT_EQ(s.bob.skipped.size(), 1000u);
  EXPECT_EQ(s.bob.nr, 1002u);
  expect_opens(s.bob, m[500], s.ad);
  EXPECT_EQ(s.bob.skipped.size(), 999u);
}

TEST(DoubleRatchet, SkipBoundOnTheFirstMessage) {
  Session s;
  std::vector<Message> m;
  for (int i = 0; i < 1002; ++i) m.push_back(s.send(s.alice, "q"));
  // Here nr starts at 0, so message 1001 would skip 0 to 1000, that is 1001 numbers, while message
  // 1000 skips exactly 1000. The refusal comes while Bob is moving to a new ratchet key, and that
  // step must be left without a trace as well.
  RatchetState fresh = s.bob;
  expect_refused(fresh, m[1001].header, m[1001].ciphertext, s.ad, DecryptKind::Failure,
                 "cannot skip 1001 messages (MAX_SKIP=1000)");
  expect_opens(s.bob, m[1000], s.ad);
  EXPECT_EQ(s.bob.skipped.size(), 1000u);
}

TEST(DoubleRatchet, TooManySkippedKeysIsRefusedWithStateUnchanged) {
  Session s;
  // Chain 1: Bob receives message 1000 only (1000 keys kept).
  std::vector<Message> chain1;
  for (int i = 0; i <= 1000; ++i) chain1.push_back(s.send(s.alice, "c1"));
  expect_opens(s.bob, chain1[1000], s.ad);
  // Alice has to receive a reply before she starts a new chain; without this line chain 2 would
  // simply continue chain 1.
  expect_opens(s.alice, s.send(s.bob, "turn"), s.ad);
  // Chain 2: message 1000 again keeps 1000 more keys: 2000 in all.
  std::vector<Message> chain2;
  for (int i = 0; i <= 1003; ++i) chain2.push_back(s.send(s.alice, "c2"));
  // Chain 1 had 1001 messages and Bob stands at nr = 1001 on it, so moving over adds no keys from
  // there. The 1000 new ones are numbers 0 to 999 of chain 2.
  expect_opens(s.bob, chain2[1000], s.ad);
  ASSERT_EQ(s.bob.skipped.size(), MAX_SKIPPED_KEYS);

  expect_opens(s.bob, chain2[1001], s.ad);  // needs no key: still fine
  // Message 1002 has not arrived, so its key would have to be kept as number 2001. Decrypt refuses
  // the message instead of dropping an older key, so messages that are merely late stay readable.
  expect_refused(s.bob, chain2[1003].header, chain2[1003].ciphertext, s.ad, DecryptKind::Failure,
                 "too many skipped message keys retained");
  // A message whose key is kept still opens, and the count drops.
  expect_opens(s.bob, chain1[17], s.ad);
  EXPECT_EQ(s.bob.skipped.size(), 1999u);
  // The same message that was refused above: the refusal used nothing up, so it opens as soon as
  // there is room.
  expect_opens(s.bob, chain2[1003], s.ad);  // one key to keep now fits
  EXPECT_EQ(s.bob.skipped.size(), 2000u);
  expect_opens(s.bob, chain2[1002], s.ad);
}

TEST(DoubleRatchet, EveryFlippedCiphertextBitFailsWithStateUnchanged) {
  Session s;
  // Moves Bob onto Alice's chain first, so the failures below come from the next message of a
  // known chain and not from a ratchet step.
  expect_opens(s.bob, s.send(s.alice, "first"), s.ad);
  auto m = s.send(s.alice, "a message long enough to flip");
  for (std::size_t i = 0; i < m.ciphertext.size(); ++i) {
    // The lowest and the highest bit of each byte are flipped, one at a time.
    for (uint8_t bit : {0x01, 0x80}) {
      Bytes bad = m.ciphertext;
      bad[i] ^= bit;
      expect_refused(s.bob, m.header, bad, s.ad, DecryptKind::Failure, kAeadFailed);
    }
  }
  Bytes truncated(m.ciphertext.begin(), m.ciphertext.begin() + 10);
  expect_refused(s.bob, m.header, truncated, s.ad, DecryptKind::Failure, kAeadFailed);
  Bytes other_ad = s.ad;
  other_ad[0] ^= 1;
  expect_refused(s.bob, m.header, m.ciphertext, other_ad, DecryptKind::Failure, kAeadFailed);
  // After all the refusals the genuine message still opens, so none of them used up its message
  // key or moved nr.
  expect_opens(s.bob, m, s.ad);
}

TEST(DoubleRatchet, ChangedHeaderFailsWithStateUnchanged) {
  Session s;
  auto first = s.send(s.alice, "first");
  auto m = s.send(s.alice, "second");
  expect_opens(s.bob, first, s.ad);

  // Works on a copy of the genuine header and leaves the ciphertext alone, so a failure below is
  // due to the header alone.
  auto changed = [&](const char* key, json value) {
    json h = m.header;
    h[key] = std::move(value);
    return h;
  };
  json no_pn = m.header;
  no_pn.erase("pn");
  json pn_as_text = changed("pn", "0");
  struct Case {
    json header;
    std::string text;
  };
  // Bob already knows this ratchet key, so "pn" is not needed to move between chains. A wrong,
  // missing or non-numeric value therefore gets as far as the decryption and fails there, because
  // the header is part of the associated data. The unknown "dh" in the last case starts a whole
  // ratchet step, which must be discarded.
  const Case cases[] = {
      {changed("pn", 1), kAeadFailed},
      {no_pn, kAeadFailed},  // its associated data now carries "pn":null
      {pn_as_text, kAeadFailed},
      {changed("n", 2), kAeadFailed},  // keeps one key on a copy, then fails
      {changed("dh", codec::base64_encode(primitives::x25519_generate().public_key)), kAeadFailed},
  };
  for (const auto& c : cases) expect_refused(s.bob, c.header, m.ciphertext, s.ad, DecryptKind::Failure, c.text);

  // A key outside the three bound ones is not part of the associated data.
  json extra = m.header;
  // Only "dh", "n" and "pn" are bound, so a sender can add fields and the message still opens; it
  // also means that such a field is not authenticated.
  extra["x"] = "ignored";
  Message with_extra{extra, m.ciphertext, m.plaintext};
  expect_opens(s.bob, with_extra, s.ad);
}

TEST(DoubleRatchet, MalformedHeaders) {
  Session s;
  auto m = s.send(s.alice, "hello");
  auto changed = [&](const char* key, json value) {
    json h = m.header;
    h[key] = std::move(value);
    return h;
  };
  auto without = [&](std::initializer_list<const char*> keys) {
    json h = m.header;
    for (auto k : keys) h.erase(k);
    return h;
  };
  struct Case {
    json header;
    std::string text;
  };
  // The cases pin the order of the checks: "n" first, then "pn", then the key. With "dh" and "pn"
  // both gone the error names "pn". 1.0 is refused although its value is whole, and a header that
  // is not an object reads as one without "n". A missing or null "dh" counts as an empty key,
  // hence "got 0".
  const Case cases[] = {
      {without({"n"}), "header n"},
      {changed("n", -1), "header n"},
      {changed("n", 1.0), "header n"},
      {changed("n", "0"), "header n"},
      {json::array(), "header n"},
      {changed("pn", -3), "header pn"},  // a new ratchet key needs "pn"
      {without({"pn"}), "header pn"},
      {without({"dh", "pn"}), "header pn"},
      {changed("dh", nullptr), "expected 32 bytes, got 0"},
      {without({"dh"}), "expected 32 bytes, got 0"},
      {changed("dh", codec::base64_encode(Bytes(31, 1))), "expected 32 bytes, got 31"},
      {changed("dh", "not base64!"), codec::base64_decode("not base64!").error()},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh copy, so no case depends on what an earlier one did.
    RatchetState bob = s.bob;
    expect_refused(bob, c.header, m.ciphertext, s.ad, DecryptKind::Failure, c.text);
  }
  expect_opens(s.bob, m, s.ad);
}

TEST(DoubleRatchet, TamperedMessageWithAKeptKeyKeepsTheKey) {
  Session s;
  auto m0 = s.send(s.alice, "zero");
  auto m1 = s.send(s.alice, "one");
  expect_opens(s.bob, m1, s.ad);
  ASSERT_EQ(s.bob.skipped.size(), 1u);
  Bytes bad = m0.ciphertext;
  bad.back() ^= 1;
  expect_refused(s.bob, m0.header, bad, s.ad, DecryptKind::Failure, kSkippedFailed);
  // The key must survive a failed attempt. If it were removed before the decryption had succeeded,
  // one damaged copy would make the genuine message unreadable.
  EXPECT_EQ(s.bob.skipped.size(), 1u);
  expect_opens(s.bob, m0, s.ad);
  EXPECT_TRUE(s.bob.skipped.empty());
  // With the kept key gone, number 0 is below nr = 2 and so counts as already consumed.
  expect_refused(s.bob, m0.header, m0.ciphertext, s.ad, DecryptKind::Duplicate,
                 "message n=0 already consumed (nr=2)");
}

TEST(DoubleRatchet, HeaderAssociatedData) {
  Bytes ad = {1, 2, 3};
  // The header is given out of order and with an extra field. The result must still hold the three
  // bound keys alone, in sorted order, after the associated data and a '|'.
  auto bytes = header_ad(ad, json{{"pn", 0}, {"n", 3}, {"dh", "D"}, {"extra", true}});
  const std::string suffix = "|{\"dh\":\"D\",\"n\":3,\"pn\":0}";
  Bytes expected = concat({ad, as_bytes(suffix)});
  EXPECT_EQ(bytes, expected);
  // Missing fields are written as null and not left out, so the text always has the same three
  // keys. With empty associated data it starts at the '|'.
  auto partial = header_ad({}, json{{"n", 1}});
  EXPECT_EQ(std::string(partial.begin(), partial.end()), "|{\"dh\":null,\"n\":1,\"pn\":null}");
}

TEST(DoubleRatchetState, JsonRoundTripAndKeyOrder) {
  Session s;
  std::vector<Message> m;
  for (int i = 0; i < 5; ++i) m.push_back(s.send(s.alice, "r"));
  expect_opens(s.bob, m[4], s.ad);
  // The reply puts Alice on a receiving chain as well, so the round trip covers two states with
  // both chains set, and Bob's four kept keys (0 to 3).
  expect_opens(s.alice, s.send(s.bob, "back"), s.ad);

  for (const RatchetState* state : {&s.alice, &s.bob}) {
    json written = state_to_json(*state);
    // Goes through text, as a caller that stores the state would, and not just through the JSON
    // object.
    auto read = state_from_json(json::parse(written.dump()));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(state_to_json(*read).dump(), written.dump());
  }
  json bob_json = state_to_json(s.bob);
  std::vector<std::string> keys;
  for (auto it = bob_json.begin(); it != bob_json.end(); ++it) keys.push_back(it.key());
  // Field names are part of the stored form, so a renamed field would make existing states
  // unreadable. Bob has no earlier peer key here, yet "prev_dhr_pub" is listed: fields without a
  // value are written too.
  EXPECT_EQ(keys, (std::vector<std::string>{"ckr", "cks", "dhr_pub", "dhs_priv", "dhs_pub", "nr", "ns", "pn",
                                            "prev_dhr_pub", "rk", "skipped"}));
  ASSERT_EQ(bob_json["skipped"].size(), 4u);

  // "skipped" in another order reads the same; the read state still opens the late messages.
  json reversed = bob_json;
  std::reverse(reversed["skipped"].begin(), reversed["skipped"].end());
  auto read = state_from_json(reversed);
  ASSERT_TRUE(read.has_value());
  // The written order of the entries depends on the keys alone and not on the order they were read
  // in. The comparisons by dump in this file rely on that.
  EXPECT_EQ(state_to_json(*read).dump(), bob_json.dump());
  for (int i : {0, 3, 1, 2}) expect_opens(*read, m[static_cast<std::size_t>(i)], s.ad);
}

TEST(DoubleRatchetState, ReadErrorsAndLeniency) {
  Session s;
  expect_opens(s.bob, s.send(s.alice, "1"), s.ad);
  const json good = state_to_json(s.bob);
  auto with = [&](const char* key, json value) {
    json v = good;
    v[key] = std::move(value);
    return v;
  };
  auto without = [&](const char* key) {
    json v = good;
    v.erase(key);
    return v;
  };
  const json entry = {{"dhr", "K"}, {"n", 1}, {"mk", codec::base64_encode(Bytes(32, 3))}};
  // Replaces the whole "skipped" list with a single entry that has one field changed, so an error
  // can come from that field only.
  auto entry_with = [&](const char* key, json value) {
    json e = entry;
    e[key] = std::move(value);
    return with("skipped", json::array({e}));
  };
  struct Case {
    json state;
    std::string error;
  };
  // The counters and the fields of a skipped entry are strict: missing, negative, fractional or
  // wrongly typed values are errors that name the field. The last two cases carry two faults each,
  // and the expected text shows which is met first: "skipped" before "ns", and "pn" before
  // "prev_dhr_pub".
  const Case cases[] = {
      {without("pn"), "pn"},
      {with("ns", -1), "ns"},
      {with("nr", 1.5), "nr"},
      {entry_with("dhr", 1), "skipped dhr"},
      {entry_with("n", -2), "skipped n"},
      {entry_with("mk", nullptr), "skipped mk"},
      {entry_with("mk", "@@@@"), codec::base64_decode("@@@@").error()},
      {with("rk", "@@@@"), codec::base64_decode("@@@@").error()},
      // Reading order: "skipped" comes first, then the keys, then the counters.
      {[&] { json v = entry_with("n", "x"); v.erase("ns"); return v; }(), "skipped n"},
      {[&] { json v = with("prev_dhr_pub", "@@@@"); v.erase("pn"); return v; }(), "pn"},
  };
  for (const auto& c : cases) {
    auto read = state_from_json(c.state);
    ASSERT_FALSE(read.has_value()) << c.state.dump();
    EXPECT_EQ(read.error(), c.error);
  }

  // A key that is not a string reads as absent, unlike a string that is not base64, which is an
  // error. In the same way a "skipped" that is not a list reads as empty.
  auto lenient = state_from_json(with("dhs_priv", 5));
  ASSERT_TRUE(lenient.has_value());
  EXPECT_FALSE(lenient->dhs_priv.has_value());
  auto no_skipped = state_from_json(with("skipped", "none"));
  ASSERT_TRUE(no_skipped.has_value());
  EXPECT_TRUE(no_skipped->skipped.empty());
  // A repeated (dhr, n) pair keeps the later element.
  json twice = with("skipped", json::array({entry, entry}));
  // The first entry holds 32 bytes of 3 and the second 32 bytes of 4, so the value found below
  // tells which one won.
  twice["skipped"][1]["mk"] = codec::base64_encode(Bytes(32, 4));
  auto repeated = state_from_json(twice);
  ASSERT_TRUE(repeated.has_value());
  ASSERT_EQ(repeated->skipped.size(), 1u);
  EXPECT_EQ(repeated->skipped.begin()->second, SecretBytes(32, 4));
}

TEST(DoubleRatchetState, WrongLengthKeysFailOnUseWithoutChange) {
  Session s;
  auto m = s.send(s.alice, "x");
  json broken = state_to_json(s.bob);
  // Reading decodes a key but does not check its length, so a 31-byte key loads and is noticed
  // only when decrypt needs it. Bob's first message needs it at once, as it starts a ratchet step.
  broken["dhs_priv"] = codec::base64_encode(Bytes(31, 1));
  auto bob = state_from_json(broken);
  ASSERT_TRUE(bob.has_value());
  expect_refused(*bob, m.header, m.ciphertext, s.ad, DecryptKind::Failure, "expected 32 bytes, got 31");

  json no_rk = state_to_json(s.bob);
  // A null key and, further down, an erased one both load as absent. Decrypt then reports which
  // key is missing and leaves the state alone.
  no_rk["rk"] = nullptr;
  auto bob2 = state_from_json(no_rk);
  ASSERT_TRUE(bob2.has_value());
  expect_refused(*bob2, m.header, m.ciphertext, s.ad, DecryptKind::Failure, "dh_ratchet: missing rk");

  json no_priv = state_to_json(s.bob);
  no_priv.erase("dhs_priv");
  auto bob3 = state_from_json(no_priv);
  ASSERT_TRUE(bob3.has_value());
  expect_refused(*bob3, m.header, m.ciphertext, s.ad, DecryptKind::Failure, "dh: missing priv");
}

// Two parties send, drop, reorder, replay and tamper with messages at random (seeded). Every
// message delivered for the first time opens to exactly its plaintext; every replay or tampered
// copy is refused and leaves the receiver's state as it was.
TEST(DoubleRatchetProperty, RandomInterleavingsNeverMisdecryptOrLoseMessages) {
  // The seed alone determines the sequence of actions, so the trace names what is needed to repeat
  // a failing run. The keys are fresh each time.
  for (std::uint32_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // n must not be 0, because the remainder would be undefined. That is why the branches below
    // test for an empty list before they pick from it.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    Session s;
    RatchetState* party[2] = {&s.alice, &s.bob};
    std::vector<Message> in_flight[2];  // messages on their way to party i
    std::vector<Message> delivered[2];
    std::size_t sent = 0, opened = 0, dropped = 0;

    for (int step = 0; step < 320; ++step) {
      // Shares in 100: 35 send, 40 deliver, 7 drop, 8 replay, 7 tamper, 3 reload. A run sends
      // roughly 320 * 0.35 * 2.5 = 280 messages, well under the limits of 1000 skipped at once and
      // 2000 kept, so a genuine message should not be refused for those.
      const std::size_t action = pick(100);
      if (action < 35) {
        const std::size_t from = pick(2);
        if (!party[from]->cks) continue;  // the responder cannot send yet
        const std::size_t burst = 1 + pick(4);
        for (std::size_t i = 0; i < burst; ++i) {
          // The running number makes each plaintext different, so opening a message with the
          // content of another would show.
          in_flight[1 - from].push_back(s.send(*party[from], "m" + std::to_string(sent++)));
        }
      } else if (action < 75) {
        const std::size_t to = pick(2);
        if (in_flight[to].empty()) continue;
        // Mostly the oldest messages, sometimes any: reordering within and across chains.
        const std::size_t i = pick(3) == 0 ? pick(in_flight[to].size()) : pick(std::min<std::size_t>(2, in_flight[to].size()));
        // Moved out before the erase, which shifts the later elements and would leave a reference
        // pointing at the wrong message.
        Message m = std::move(in_flight[to][i]);
        in_flight[to].erase(in_flight[to].begin() + static_cast<std::ptrdiff_t>(i));
        expect_opens(*party[to], m, s.ad);
        ++opened;
        delivered[to].push_back(std::move(m));
      } else if (action < 82) {
        const std::size_t to = pick(2);
        if (in_flight[to].empty()) continue;
        in_flight[to].erase(in_flight[to].begin() + static_cast<std::ptrdiff_t>(pick(in_flight[to].size())));
        ++dropped;
      } else if (action < 90) {
        const std::size_t to = pick(2);
        if (delivered[to].empty()) continue;
        // Stays in the list, so the same message may be replayed several times.
        const Message& m = delivered[to][pick(delivered[to].size())];
        const std::string before = dump(*party[to]);
        auto out = decrypt(*party[to], m.header, m.ciphertext, s.ad);
        // Either kind of refusal is accepted, because the replayed message may come from the
        // current chain, the previous one or an older one.
        EXPECT_NE(out.kind, DecryptKind::Plaintext) << "replay opened: " << m.header.dump();
        EXPECT_EQ(dump(*party[to]), before);
      } else if (action < 97) {
        const std::size_t to = pick(2);
        if (in_flight[to].empty()) continue;
        // Only a copy is damaged. The genuine message stays in flight and has to open later, which
        // shows that the failed attempt did not use up its key.
        const Message& m = in_flight[to][pick(in_flight[to].size())];
        Bytes bad = m.ciphertext;
        bad[pick(bad.size())] ^= static_cast<uint8_t>(1u << pick(8));
        const std::string before = dump(*party[to]);
        auto out = decrypt(*party[to], m.header, bad, s.ad);
        // It has to be a Failure and not a Duplicate, since the genuine message has not been
        // opened yet.
        EXPECT_EQ(out.kind, DecryptKind::Failure);
        EXPECT_EQ(dump(*party[to]), before);
      } else {
        // The caller stores the state as JSON between messages: a reloaded state goes on.
        const std::size_t who = pick(2);
        // The new state is assigned into the same object, so the pointers in party stay valid.
        auto reread = state_from_json(json::parse(dump(*party[who])));
        ASSERT_TRUE(reread.has_value());
        *party[who] = std::move(*reread);
      }
    }
    // Everything still on its way arrives in a random order and opens.
    for (std::size_t to : {0u, 1u}) {
      // Some of these messages belong to chains that were left long ago and can be opened only
      // with keys kept since then.
      std::shuffle(in_flight[to].begin(), in_flight[to].end(), rng);
      for (const auto& m : in_flight[to]) {
        expect_opens(*party[to], m, s.ad);
        ++opened;
      }
    }
    // Each message sent was either opened once or dropped; a lost or doubly counted one would
    // upset the sum.
    EXPECT_EQ(opened + dropped, sent);
    // Only dropped messages leave keys behind.
    EXPECT_LE(s.alice.skipped.size() + s.bob.skipped.size(), dropped);
  }
}

}  // namespace
