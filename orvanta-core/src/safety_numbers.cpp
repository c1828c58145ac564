/*
 * Two 32-byte keys go in and a number comes out that both holders compute alike, whichever key
 * each names first, because ordered sorts the pair before hashing. The path for reading aloud runs
 * from safety_number through fingerprint and digit_groups to format_groups. The path for scanning
 * hashes both fingerprints together in scan_text, and compare_scanned rebuilds that text and
 * checks it against what was scanned. Both ends must run the same rounds, labels and group sizes,
 * since a change to one of them changes the result. No state is kept between calls.
 */
#include "orvanta_core/safety_numbers.hpp"

#include "orvanta_core/codec.hpp"
#include "orvanta_core/labels.hpp"
#include "orvanta_core/primitives.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace orvanta_core::safety_numbers {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSha512Size = 64;
// kScanHashBytes of the combined hash are base32-encoded into 48 characters.
constexpr std::size_t kScanHashBytes = 30;

// ordered returns the two keys with the one first in byte order first (a proper prefix first).
std::pair<ByteView, ByteView> ordered(ByteView a, ByteView b) {
  // Equal keys fall through to the second return, where either order gives the same pair.
  if (std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end())) return {a, b};
  return {b, a};
}

// to_utf16 converts UTF-8 to UTF-16; malformed UTF-8 gives nothing.
std::optional<std::vector<UChar>> to_utf16(std::string_view text) {
  // ICU takes lengths as int32_t, so a longer text is refused before the cast. UTF-16 needs no
  // more units than UTF-8 has bytes, so the later int32_t casts in normalise hold too.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  const auto n = static_cast<int32_t>(text.size());
  UErrorCode err = U_ZERO_ERROR;
  int32_t needed = 0;
  // This first call has no buffer and just measures. ICU reports U_BUFFER_OVERFLOW_ERROR for it
  // whenever the result isn't empty, so that code counts as success here.
  u_strFromUTF8(nullptr, 0, &needed, text.data(), n, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
  std::vector<UChar> out(static_cast<std::size_t>(needed));
  // ICU functions return at once when err already holds a failure, so the overflow code from the
  // measuring call must be cleared or the real conversion would do nothing.
  err = U_ZERO_ERROR;
  // The buffer has no room for a terminating zero. ICU answers that with a warning, which
  // U_FAILURE doesn't count as a failure.
  u_strFromUTF8(out.data(), needed, &needed, text.data(), n, &err);
  if (U_FAILURE(err)) return std::nullopt;
  return out;
}

// This mirrors to_utf16 with the same measure-then-fill steps. An unpaired surrogate can't be
// written as UTF-8 and gives nothing.
std::optional<std::string> to_utf8(const std::vector<UChar>& text) {
  const auto n = static_cast<int32_t>(text.size());
  UErrorCode err = U_ZERO_ERROR;
  int32_t needed = 0;
  u_strToUTF8(nullptr, 0, &needed, text.data(), n, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
  std::string out(static_cast<std::size_t>(needed), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), needed, &needed, text.data(), n, &err);
  if (U_FAILURE(err)) return std::nullopt;
  return out;
}

// normalise removes every White_Space character and applies the full Unicode upper-case
// mapping (root locale, so 'ß' becomes "SS" whatever the process locale is).
std::optional<std::string> normalise(std::string_view text) {
  auto utf16 = to_utf16(text);
  if (!utf16) return std::nullopt;
  std::vector<UChar> kept;
  kept.reserve(utf16->size());
  const auto n = static_cast<int32_t>(utf16->size());
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c = 0;
    // U16_NEXT moves i past one whole code point, by one unit or by two for a surrogate pair.
    // Copying from start to i below therefore keeps pairs together.
    U16_NEXT(utf16->data(), i, n, c);
    if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) continue;
    kept.insert(kept.end(), utf16->data() + start, utf16->data() + i);
  }
  const auto kept_len = static_cast<int32_t>(kept.size());
  UErrorCode err = U_ZERO_ERROR;
  // Upper-casing can lengthen the text, so the size is measured again instead of reusing kept_len:
  // "aß" has two units and becomes "ASS" with three.
  const int32_t needed = u_strToUpper(nullptr, 0, kept.data(), kept_len, "", &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
  std::vector<UChar> upper(static_cast<std::size_t>(needed));
  err = U_ZERO_ERROR;
  u_strToUpper(upper.data(), needed, kept.data(), kept_len, "", &err);
  if (U_FAILURE(err)) return std::nullopt;
  return to_utf8(upper);
}

}  // namespace

// The key's length isn't checked here; safety_number does that for its own callers. For a 32-byte
// key, round 1 hashes 2 + 3 * 32 = 98 bytes and each later round 64 + 32 = 96.
Fingerprint fingerprint(ByteView key) {
  // Round 1 hashes 00 00 || K || K || K; each later round hashes the previous digest || K,
  // laid out once in `buf` so the loop only overwrites the digest part.
  const Bytes first = concat({std::array<uint8_t, 2>{0, 0}, key, key, key});
  std::array<uint8_t, kSha512Size> h = primitives::sha512(first);
  Bytes buf(kSha512Size + key.size());
  std::copy(key.begin(), key.end(), buf.begin() + kSha512Size);
  // Counting starts at 1 because the hash above was the first round, so the total is
  // kFingerprintRounds hashes and not one more.
  for (std::size_t round = 1; round < kFingerprintRounds; ++round) {
    std::copy(h.begin(), h.end(), buf.begin());
    h = primitives::sha512(buf);
  }
  Fingerprint fp;
  std::copy_n(h.begin(), kFingerprintSize, fp.begin());
  return fp;
}

// Each group reads five bytes of the fingerprint as one big-endian 40-bit number and keeps its
// last five decimal digits. The bytes 00 00 01 86 A5 are 100005, which leaves 5 and is written
// "00005". The fingerprint must hold at least 5 * kGroupsPerKey bytes.
std::array<std::string, kGroupsPerKey> digit_groups(const Fingerprint& fp) {
  std::array<std::string, kGroupsPerKey> groups;
  for (std::size_t i = 0; i < kGroupsPerKey; ++i) {
    uint64_t v = 0;
    for (std::size_t j = 0; j < 5; ++j) v = (v << 8) | fp[5 * i + j];
    std::string digits = std::to_string(v % 100000);
    // The left padding keeps each group five digits wide, and the remainder is below 100000, so
    // the subtraction can't go below zero.
    groups[i] = std::string(5 - digits.size(), '0') + digits;
  }
  return groups;
}

Result<std::array<std::string, kGroupCount>> safety_number(ByteView key_a, ByteView key_b) {
  if (key_a.size() != kKeySize || key_b.size() != kKeySize) return std::unexpected(std::string(kKeySizeError));
  // Sorting first makes safety_number(a, b) equal safety_number(b, a); without it the two people
  // would see the halves swapped.
  const auto [first, second] = ordered(key_a, key_b);
  const auto head = digit_groups(fingerprint(first));
  const auto tail = digit_groups(fingerprint(second));
  std::array<std::string, kGroupCount> groups;
  std::copy(head.begin(), head.end(), groups.begin());
  std::copy(tail.begin(), tail.end(), groups.begin() + kGroupsPerKey);
  return groups;
}

// The line break falls between the two keys' halves and spaces separate the other groups. The
// group count is checked, but the text of each group is taken as it is.
Result<std::string> format_groups(std::span<const std::string> groups) {
  if (groups.size() != kGroupCount) return std::unexpected(std::string(kGroupCountError));
  std::string out;
  for (std::size_t i = 0; i < kGroupCount; ++i) {
    if (i == kGroupsPerKey) {
      out += '\n';
    } else if (i > 0) {
      out += ' ';
    }
    out += groups[i];
  }
  return out;
}

std::string scan_text(ByteView key_a, ByteView key_b) {
  const auto [lower, higher] = ordered(key_a, key_b);
  static constexpr uint8_t kSeparator[] = {'|'};
  // Fingerprints have a fixed size, so the joined input splits in one way. One label goes into the
  // hash and another stands readable in front of the encoded text.
  const auto h = primitives::sha512(
      concat({as_bytes(labels::kSafetyCombined), fingerprint(lower), kSeparator, fingerprint(higher)}));
  return std::string(labels::kSafetyFingerprint) + codec::base32_encode(ByteView(h.data(), kScanHashBytes));
}

bool compare_scanned(ByteView key_a, ByteView key_b, std::string_view scanned) {
  // The expected text takes the same normalisation as the scanned one, so letter case and white
  // space added by a scanner don't matter. Scanned text that isn't valid UTF-8 counts as a
  // mismatch and not as an error.
  const auto expected = normalise(scan_text(key_a, key_b));
  const auto given = normalise(scanned);
  if (!expected || !given) return false;
  // constant_time_equal refuses different lengths at once and compares equal lengths in full.
  return constant_time_equal(as_bytes(*given), as_bytes(*expected));
}

}  // namespace orvanta_core::safety_numbers
