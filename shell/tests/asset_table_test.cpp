// The asset table: the build step's output read back, and the lookup with its fallbacks.
#include "asset_table.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace orvanta::assets {
// The table packed from tests/pages by the same build step.
const AssetTable& test_assets();
}  // namespace orvanta::assets

namespace orvanta::assets {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as they are, so the result can be compared byte for byte. An
// empty file gives "".
std::string read_disk(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every file of the folders comes back from its table byte for byte, under its key, and the
// table holds nothing else.
void expect_round_trip(const AssetTable& table, const std::vector<fs::path>& roots) {
  // Counted over all roots together, because one table may be packed from several folders.
  std::size_t files = 0;
  for (const auto& root : roots) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      ++files;
      // The key is the path below its own root with forward slashes: "js/state.js" under a root
      // becomes "/js/state.js", whichever root it came from.
      const std::string key = "/" + fs::relative(e.path(), root).generic_string();
      const auto bytes = table.read(key);
      // In a helper, ASSERT leaves only the helper, so the calling test still goes on to its next
      // table.
      ASSERT_TRUE(bytes.has_value()) << key;
      EXPECT_EQ(*bytes, read_disk(e.path())) << key;
    }
  }
  // Each file on disk was found above, so equal counts leave no room for a record without a file.
  EXPECT_EQ(table.records().size(), files);
}

TEST(AssetTable, EveryPageFileRoundTrips) {
  // The pages and the emoji set generated at build time.
  expect_round_trip(embedded_assets(), {fs::path(ORVANTA_SOURCE_DIR) / "src", ORVANTA_EMOJI_PAGES_DIR});
  expect_round_trip(test_assets(), {fs::path(ORVANTA_SOURCE_DIR) / "shell/tests/pages"});
}

TEST(AssetTable, KeysAreSortedAndStartWithSlash) {
  const auto records = embedded_assets().records();
  // Without this, an empty table would pass the loop below unchecked.
  ASSERT_FALSE(records.empty());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_TRUE(records[i].key.starts_with("/")) << records[i].key;
    if (i > 0) {
      // Strictly less, so a duplicate key fails as well as a wrong order.
      EXPECT_LT(records[i - 1].key, records[i].key);
    }
  }
  EXPECT_NE(embedded_assets().find("/index.html"), nullptr);
}

TEST(AssetTable, IdenticalFilesShareOneStream) {
  const auto& t = test_assets();
  const AssetRecord* a = t.find("/emoji/svg/1f385.svg");
  const AssetRecord* b = t.find("/emoji/svg/1f468-200d-1f384.svg");
  const AssetRecord* other = t.find("/emoji/svg/1f600.svg");
  ASSERT_TRUE(a && b && other);
  EXPECT_EQ(a->offset, b->offset);
  EXPECT_EQ(a->stored, b->stored);
  EXPECT_NE(a->offset, other->offset);
  EXPECT_EQ(t.read(a->key), t.read(b->key));
  // Distinct contents are stored once each.
  std::set<uint32_t> offsets;
  for (const auto& r : t.records()) offsets.insert(r.offset);
  // Exactly one pair of files in tests/pages may have equal contents: with 10 records there must
  // be 9 offsets. Adding another duplicate page there changes this number.
  EXPECT_EQ(offsets.size(), t.records().size() - 1);
}

TEST(AssetTable, LookupIsExact) {
  const auto& t = test_assets();
  // find does no normalising: "index.html" without its slash is null here, while serve_app_path
  // below accepts it.
  for (const char* key : {"index.html", "/INDEX.HTML", "/index.htm", "/index.html/", "//index.html",
                          "/js", "/js/", ""}) {
    EXPECT_EQ(t.find(key), nullptr) << key;
  }
}

// Each path is paired with the key that must answer it. A page may be named without ".html", a
// folder stands for its "index.html", and whatever matches nothing gets "/index.html" instead of
// an error.
TEST(AssetTable, RequestPathsAndFallbacks) {
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"messages", "/messages.html"},
      {"/messages", "/messages.html"},
      {"/messages.html", "/messages.html"},
      {"/js/state.js", "/js/state.js"},
      {"js/state.js", "/js/state.js"},
      {"/js/state.js/", "/js/state.js"},           // one trailing "/" dropped
      {"/js/st%61te.js", "/js/state.js"},          // percent-decoded
      {"/emoji/svg/1f385.svg", "/emoji/svg/1f385.svg"},
      {"emoji/", "/index.html"},                   // through the last fallback
      {"/sub", "/sub/index.html"},
      {"/sub/", "/sub/index.html"},
      {"/nothing/here.js", "/index.html"},
      {"/js/%zz", "/index.html"},                  // a malformed escape names no file
      {"/js/state.js%00", "/index.html"},
      {"//index.html", "/index.html"},
  };
  for (const auto& c : cases) {
    const auto served = serve_app_path(test_assets(), c.path);
    ASSERT_TRUE(served.has_value()) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
    // The key of a new case must exist in the test table, since its bytes are dereferenced
    // unchecked.
    EXPECT_EQ(served->bytes, *test_assets().read(c.key)) << c.path;
  }
}

TEST(AssetTable, UndecodableRecordCountsAsMissing) {
  static const unsigned char blob[] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01, 0x02, 0x03};
  // The fields after the key are offset, stored length and unpacked size. "/broken" thus reaches
  // "/broken.html", fails to unpack 8 bytes into 100, and then fails on "/index.html" too.
  const AssetRecord records[] = {{"/broken.html", 0, 8, 100}, {"/index.html", 0, 4, 10}};
  const AssetTable table(records, blob);
  EXPECT_FALSE(table.read("/broken.html").has_value());
  // Neither the file nor any fallback decompresses: not found.
  EXPECT_FALSE(serve_app_path(table, "/broken").has_value());
  // With no records even the last fallback has nothing to give, so "/" is not found.
  const AssetTable empty({}, blob);
  EXPECT_FALSE(serve_app_path(empty, "/").has_value());
}

TEST(AssetTable, WrongRecordedSizeIsRefused) {
  // A stream that decompresses to more or fewer bytes than recorded is not served.
  const auto& t = test_assets();
  const AssetRecord* r = t.find("/index.html");
  ASSERT_NE(r, nullptr);
  // stored() points at the record's own stream; stepping back by its offset gives the start of the
  // blob, so the altered records can keep the same offset.
  const unsigned char* blob = t.stored(*r).data() - r->offset;
  // Only the size differs, by one byte each way. The stream itself is intact, so a refusal can
  // come only from the size comparison.
  const AssetRecord shorter[] = {{"/index.html", r->offset, r->stored, r->size - 1}};
  const AssetRecord longer[] = {{"/index.html", r->offset, r->stored, r->size + 1}};
  EXPECT_FALSE(AssetTable(shorter, blob).read("/index.html").has_value());
  EXPECT_FALSE(AssetTable(longer, blob).read("/index.html").has_value());
}

TEST(AssetTable, PercentDecode) {
  EXPECT_EQ(percent_decode("a%2Fb%20c"), "a/b c");
  // Hex digits count in either case: 0x41 is "A" and 0x6a is "j".
  EXPECT_EQ(percent_decode("%41%6a"), "Aj");
  // An escape with no digit, one digit or a non-hex digit voids the whole result; no partly
  // decoded text comes back.
  EXPECT_FALSE(percent_decode("%").has_value());
  EXPECT_FALSE(percent_decode("%4").has_value());
  EXPECT_FALSE(percent_decode("%g0").has_value());
  // Dots are decoded like other bytes; percent_decode does not resolve or reject "..".
  EXPECT_EQ(percent_decode("%2e%2e"), "..");
}

// The type follows from the key's text alone, with no table involved. The whole string is
// compared, so an added charset parameter would fail here.
TEST(AssetTable, ContentTypes) {
  EXPECT_EQ(content_type("/index.html"), "text/html");
  EXPECT_EQ(content_type("/js/state.js"), "text/javascript");
  EXPECT_EQ(content_type("/css/theme.css"), "text/css");
  EXPECT_EQ(content_type("/emoji/svg/1f600.svg"), "image/svg+xml");
  EXPECT_EQ(content_type("/images/default_avatar.jpg"), "image/jpeg");
}

}  // namespace
}  // namespace orvanta::assets
