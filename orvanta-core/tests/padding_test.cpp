/*
 * Pins down the padding format of session payloads: a 4-byte big-endian length, the payload, then
 * zeros up to a bucket size. The bucket sizes come from padded_size, which the first test checks
 * against a table and the round-trip test then uses to judge pad_payload, feeding each result back
 * through unpad_payload. The last test gives unpad_payload hand-built blobs to fix which malformed
 * ones it refuses and which it accepts.
 */
#include "orvanta_core/session.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>

namespace {

using namespace orvanta_core;

// The 4-byte header counts towards the total: 60 + 4 fits 64, 61 + 4 moves to 128. Totals double
// up to 1 MiB, then grow in 1 MiB steps, so 3000000 + 4 becomes 3 * 1048576 = 3145728.
TEST(Padding, SizeTable) {
  struct Case {
    std::uint64_t length;
    std::uint64_t total;
  };
  const Case cases[] = {
      {0, 64},          {1, 64},          {60, 64},         {61, 128},           {124, 128},
      {125, 256},       {1020, 1024},     {1021, 2048},     {1048572, 1048576},  {1048573, 2097152},
      {2097148, 2097152}, {2097149, 3145728}, {3000000, 3145728}, {4294967295ULL, 4296015872ULL},
  };
  for (const auto& c : cases) {
    auto total = session::padded_size(c.length);
    ASSERT_TRUE(total.has_value()) << c.length;
    EXPECT_EQ(*total, c.total) << "length " << c.length;
  }
  // The bound is exclusive: 4294967295, the largest length four bytes can hold, is in the table
  // above, while kMaxPaddableSize itself is refused.
  auto too_large = session::padded_size(session::kMaxPaddableSize);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error(), "payload too large to pad");
}

TEST(Padding, PadWritesLengthPayloadAndZeros) {
  for (std::size_t length : {0u, 1u, 60u, 61u, 1020u, 1021u, 1048572u, 1048573u, 3000000u}) {
    Bytes payload(length);
    for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
    auto padded = session::pad_payload(payload);
    ASSERT_TRUE(padded.has_value());
    ASSERT_EQ(padded->size(), *session::padded_size(length)) << length;
    // High byte first: length 1021 is 0x03FD, so the header reads 0, 0, 3, 253.
    EXPECT_EQ((*padded)[0], static_cast<uint8_t>(length >> 24));
    EXPECT_EQ((*padded)[1], static_cast<uint8_t>(length >> 16));
    EXPECT_EQ((*padded)[2], static_cast<uint8_t>(length >> 8));
    EXPECT_EQ((*padded)[3], static_cast<uint8_t>(length));
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), padded->begin() + 4));
    EXPECT_TRUE(std::all_of(padded->begin() + 4 + static_cast<std::ptrdiff_t>(length), padded->end(),
                            [](uint8_t b) { return b == 0; }));
    auto back = session::unpad_payload(*padded);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(std::equal(back->begin(), back->end(), payload.begin(), payload.end()));
  }
}

TEST(Padding, EmptyPayloadIs64Bytes) {
  auto padded = session::pad_payload({});
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(*padded, SecretBytes(64, 0));
  auto back = session::unpad_payload(*padded);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->empty());
}

TEST(Padding, PayloadOf4GiBIsRefused) {
  // An untouched, unreserved mapping stands in for a 4 GiB payload: only its length is read.
  const std::size_t size = session::kMaxPaddableSize;
  void* region = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) GTEST_SKIP() << "cannot map 4 GiB of address space";
  auto padded = session::pad_payload(ByteView(static_cast<const uint8_t*>(region), size));
  // Unmapped before the assertions, since a failed ASSERT leaves the test at once and would keep
  // the mapping.
  munmap(region, size);
  ASSERT_FALSE(padded.has_value());
  EXPECT_EQ(padded.error(), "payload too large to pad");
}

TEST(Padding, UnpadErrorsAndLeniency) {
  struct Case {
    Bytes input;
    const char* error;  // nullptr: success
    std::size_t payload_size;
  };
  Bytes declared_100(64, 0);
  declared_100[3] = 100;
  Bytes exact(8, 0);
  exact[3] = 4;  // 4 + 4 == 8: fits exactly
  Bytes one_over(8, 0);
  one_over[3] = 5;
  // Declares 4294967295 bytes; adding the 4 header bytes in 32 bits would wrap to 3 and seem to
  // fit in 6.
  Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 1, 2};
  Bytes trailing = {0, 0, 0, 1, 0x41, 0xAA, 0xBB, 0xCC};  // non-zero bytes after the payload
  const Case cases[] = {
      {{}, "padded blob too short for length header", 0},
      {{0, 0, 0}, "padded blob too short for length header", 0},
      {declared_100, "declared length exceeds blob size", 0},
      {one_over, "declared length exceeds blob size", 0},
      {huge, "declared length exceeds blob size", 0},
      {{0, 0, 0, 0}, nullptr, 0},
      {exact, nullptr, 4},
      {trailing, nullptr, 1},
  };
  for (const auto& c : cases) {
    auto out = session::unpad_payload(c.input);
    if (c.error) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error(), c.error);
    } else {
      ASSERT_TRUE(out.has_value()) << out.error();
      EXPECT_EQ(out->size(), c.payload_size);
    }
  }
  auto out = session::unpad_payload(trailing);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ((*out)[0], 0x41);
}

}  // namespace
