/*
 * Holds the safety number and scan text of a key pair to fixed expected values, then probes
 * formatting, digit reduction and comparison separately. The values recorded for keys A, B and C
 * also serve as input to the formatting and comparison tests. Key arguments are often swapped,
 * because both sides must reach the same result whichever key each passes first.
 */
#include "orvanta_core/safety_numbers.hpp"

#include "orvanta_core/codec.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace orvanta_core {
namespace {

using test::unhex;

namespace sn = safety_numbers;

// Gives a success a marker text, so a call meant to fail shows a readable mismatch instead of
// being asked for an error it lacks.
std::string error_of(const auto& result) { return result ? std::string("<success>") : result.error(); }

// Keys and expected values computed with Python's hashlib and base64 modules, independently of
// this code. A and B were picked so that groups have leading zeros; the scan text of A and C
// holds "SS" and "FF" for the full upper-case mapping.
const Bytes kA = unhex("b2844699add50e6813f6976275872bac1255563ef51e168ed7c203fd29794e1c");
const Bytes kB = unhex("a30534a53b23547377ddccbd1ac85a8a84c13db43493c16e55a6abc7b0eba634");
// By first byte the keys sort as B (a3), A (b2), C (eb), so the pair A, C is already in order
// while A, B is not.
const Bytes kC = unhex("eb60174e7e378f0a394a0a0839d97695ca414118cb87bbedafd0356d096cca52");
const std::array<std::string, 12> kGroupsAB = {"03022", "24763", "07762", "80487", "60929", "61921",
                                               "96520", "19999", "20978", "30708", "69600", "00427"};
constexpr std::string_view kScanAB = "OCSAFETYv1:3VRNWW2AVLT6FKKGBD7TTIITKVMDCNJ26WM7Y4RVOVCD2XPS";
constexpr std::string_view kScanAC = "OCSAFETYv1:NGGDC7VEIVVEUBY3VGLEPFF3KNIHGLI5XV2NMHAYWTQKSSDV";

TEST(SafetyNumber, MatchesIndependentComputation) {
  auto ab = sn::safety_number(kA, kB);
  ASSERT_TRUE(ab) << ab.error();
  EXPECT_EQ(*ab, kGroupsAB);
  EXPECT_EQ(*sn::safety_number(kB, kA), kGroupsAB);  // B sorts first either way
  EXPECT_EQ(sn::scan_text(kA, kB), kScanAB);
  EXPECT_EQ(sn::scan_text(kB, kA), kScanAB);
  EXPECT_EQ(sn::scan_text(kA, kC), kScanAC);
}

TEST(SafetyNumber, DisplayForm) {
  auto shown = sn::format_groups(kGroupsAB);
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, "03022 24763 07762 80487 60929 61921\n96520 19999 20978 30708 69600 00427");
  // Sixty digits, five spaces in each of two lines and one newline: 60 + 10 + 1 = 71, with nothing
  // trailing.
  EXPECT_EQ(shown->size(), 71u);

  const std::vector<std::string> eleven(kGroupsAB.begin(), kGroupsAB.begin() + 11);
  std::vector<std::string> thirteen(kGroupsAB.begin(), kGroupsAB.end());
  thirteen.push_back("00000");
  EXPECT_EQ(error_of(sn::format_groups(eleven)), sn::kGroupCountError);
  EXPECT_EQ(error_of(sn::format_groups(thirteen)), sn::kGroupCountError);
  EXPECT_EQ(error_of(sn::format_groups({})), sn::kGroupCountError);
}

TEST(SafetyNumber, KeySizes) {
  for (std::size_t n : {0u, 31u, 33u}) {
    EXPECT_EQ(error_of(sn::safety_number(Bytes(n, 1), kB)), sn::kKeySizeError) << n;
    EXPECT_EQ(error_of(sn::safety_number(kA, Bytes(n, 1))), sn::kKeySizeError) << n;
  }
}

TEST(SafetyNumber, EqualKeysGiveEqualHalves) {
  const auto groups = *sn::safety_number(kA, kA);
  // Six groups come from each key, so one key given twice repeats its six; equal keys are not an
  // error.
  EXPECT_TRUE(std::equal(groups.begin(), groups.begin() + 6, groups.begin() + 6));
  EXPECT_EQ(sn::scan_text(kA, kA).size(), sn::kScanTextSize);
}

TEST(DigitGroups, FiveDigitsWithLeadingZeros) {
  sn::Fingerprint fp{};
  // 40-bit big-endian values: 0, 99999, 100000, 2^40 - 1 (= 1099511627775), 427, 1.
  const std::array<uint64_t, 6> values = {0, 99999, 100000, (1ull << 40) - 1, 427, 1};
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Writes each value high byte first into its own five bytes: 427 is 0x1AB and becomes 00 00 00
    // 01 AB at bytes 20 to 24.
    for (std::size_t j = 0; j < 5; ++j) fp[5 * i + j] = static_cast<uint8_t>(values[i] >> (8 * (4 - j)));
  }
  // A group is the value modulo 100000, padded to five digits: 99999 stays, 100000 wraps to 00000,
  // 1099511627775 leaves 27775.
  const std::array<std::string, 6> expected = {"00000", "99999", "00000", "27775", "00427", "00001"};
  EXPECT_EQ(sn::digit_groups(fp), expected);
}

TEST(ScanText, OrderUsesPrefixRule) {
  // Keys of other lengths are not refused here; a proper prefix sorts first.
  const Bytes short_key(kA.begin(), kA.begin() + 31);
  EXPECT_EQ(sn::scan_text(short_key, kA), sn::scan_text(kA, short_key));
  EXPECT_EQ(sn::scan_text(kA, kB).rfind("OCSAFETYv1:", 0), 0u);
}

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower needs a value that fits unsigned char; a plain char may be negative.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

TEST(CompareScanned, Table) {
  const std::string scan(kScanAB);
  std::string changed = scan;
  // Index 20 lies past the 11-character prefix and holds 'L', which becomes 'A'; the condition
  // guarantees a real change for other constants too.
  changed[20] = changed[20] == 'A' ? 'B' : 'A';
  std::string missing = scan;
  missing.erase(30, 1);
  std::string prefix_changed = scan;
  prefix_changed[0] = 'Q';

  struct Case {
    const char* name;
    std::string text;
    bool match;
  };
  // The broken-up case cuts the text into 11 + 16 + 16 + 16 = 59 characters, so nothing but white
  // space is added. The byte 0xFF cannot occur in UTF-8 and must give a plain false.
  const Case cases[] = {
      {"itself", scan, true},
      {"lower case", lower(scan), true},
      {"broken over lines with spaces",
       scan.substr(0, 11) + "\n" + scan.substr(11, 16) + " \r\n " + scan.substr(27, 16) + "\t" + scan.substr(43) + "\n",
       true},
      {"Unicode white space", "\u3000" + scan.substr(0, 30) + "\u00a0\u2028" + scan.substr(30) + "\u0085", true},
      {"one character changed", changed, false},
      {"one character missing", missing, false},
      {"one character extra", scan + "A", false},
      {"changed prefix", prefix_changed, false},
      {"prefix only", "OCSAFETYv1:", false},
      {"empty", "", false},
      {"malformed UTF-8", scan + "\xff", false},
      {"zero-width space is not white space", scan.substr(0, 30) + "\u200b" + scan.substr(30), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sn::compare_scanned(kA, kB, c.text), c.match) << c.name;
    EXPECT_EQ(sn::compare_scanned(kB, kA, c.text), c.match) << c.name << " (keys swapped)";
  }
  EXPECT_FALSE(sn::compare_scanned(kA, kC, scan));
}

TEST(CompareScanned, FullUpperCaseMapping) {
  // kScanAC holds "...PFF3..." and "...KSSDV": "ﬀ" upper-cases to "FF" and "ß" to "SS".
  std::string text(kScanAC);
  // The prefix holds neither "FF" nor "SS", so both searches land in the part that depends on the
  // keys.
  text.replace(text.find("FF"), 2, "\uFB00");
  text.replace(text.find("SS"), 2, "ß");
  EXPECT_TRUE(sn::compare_scanned(kA, kC, text)) << text;
  // One ß stands for two letters, never one.
  std::string one_s(kScanAC);
  // "Sß" upper-cases to "SSS", one letter more than the expected text has.
  one_s.replace(one_s.find("SS"), 2, "Sß");
  EXPECT_FALSE(sn::compare_scanned(kA, kC, one_s));
  // The dotless ı upper-cases to I, whatever the process locale.
  std::string dotless(kScanAB);
  dotless.replace(dotless.find('I'), 1, "ı");
  EXPECT_TRUE(sn::compare_scanned(kA, kB, dotless));
}

}  // namespace
}  // namespace orvanta_core
