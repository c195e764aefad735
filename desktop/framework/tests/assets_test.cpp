/*
 * Exercises the asset pipeline from both ends: the generator packs source files into an index, and
 * the runtime looks up, decompresses and serves them. The fixture builds one small site that
 * several tests share as input, while the remaining tests build their own data. Lookups by exact
 * key are checked apart from request serving, which also decodes paths, tries fallback pages and
 * attaches a content security policy.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <set>

#include "desktop/framework/core/assets.hpp"
#include "desktop/framework/tools/assetgen.hpp"

namespace fw {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

TEST(SipHash, MatchesPublishedVectors) {
  // The key is the bytes 00 to 0f read as two little-endian words, and the 15-byte message is 00
  // to 0e.
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  std::vector<uint8_t> msg(15);
  std::iota(msg.begin(), msg.end(), 0);
  EXPECT_EQ(siphash_64(2, 4, k0, k1, msg), 0xa129ca6149be45e5ULL);
  auto [h1, h2] = siphash_128(2, 4, k0, k1, {});
  EXPECT_EQ(h1, 0xe6a825ba047f81a3ULL);
  EXPECT_EQ(h2, 0x930255c71472f66dULL);
}

TEST(PerfectHash, PlacesEveryKeyAtItsOwnSlot) {
  std::vector<std::string> keys;
  for (int i = 0; i < 992; ++i) keys.push_back("/assets/file-" + std::to_string(i * 7919) + ".js");
  auto layout = assetgen::build_phf(keys);
  ASSERT_TRUE(layout) << layout.error().message;
  EXPECT_EQ(layout->displacements.size(), 199u);
  // Slots hold key indices. Recomputing the slot from the key must give back its position, and 992
  // distinct indices show that no key was left out.
  std::set<size_t> used;
  for (size_t pos = 0; pos < layout->slots.size(); ++pos) {
    const auto& key = keys[layout->slots[pos]];
    EXPECT_EQ(phf_slot(layout->hash_key, layout->displacements, keys.size(), key), pos);
    used.insert(layout->slots[pos]);
  }
  EXPECT_EQ(used.size(), keys.size());
}

class Index : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can dereference
  // index_ without checking it.
  void SetUp() override {
    std::vector<assetgen::SourceFile> files = {
        {"/index.html", bytes("<html>root</html>")},
        {"/en.html", bytes("<html>en</html>")},
        {"/en/home.html", bytes("<html>en home</html>")},
        {"/en/home.txt", bytes("page data")},
        {"/base/index.html", bytes("<html>base</html>")},
        {"/assets/a.js", bytes("console.log(1)")},
        {"/assets/b.js", bytes("console.log(1)")},
        {"/assets/c.mjs", bytes("export {}")},
        {"/assets/app.css", bytes("body{}")},
    };
    auto built = assetgen::build_index(std::move(files), 5);
    ASSERT_TRUE(built) << built.error().message;
    built_ = std::move(*built);
    index_ = std::make_unique<AssetIndex>(built_->data);
  }
  // Members are destroyed in reverse order, so index_ goes before the built data it was created
  // from.
  std::unique_ptr<assetgen::BuiltIndex> built_;
  std::unique_ptr<AssetIndex> index_;
};

TEST_F(Index, LooksUpDecompressesAndSharesIdenticalFiles) {
  EXPECT_EQ(text(*index_->get("/en/home.txt")), "page data");
  EXPECT_FALSE(index_->get("/missing"));
  // Keys are compared with case, and get() applies no fallback.
  EXPECT_FALSE(index_->get("/Index.html"));
  EXPECT_EQ(built_->streams.size(), 8u);  // a.js and b.js share one stream
  EXPECT_EQ(index_->get("/assets/a.js"), index_->get("/assets/b.js"));
  EXPECT_EQ(index_->iter().size(), 9u);
  auto hashes = index_->csp_hashes("/index.html");
  // The three are a.js, b.js and c.mjs; the stylesheet adds none.
  ASSERT_EQ(hashes.size(), 3u);  // one per script file, equal files twice
  EXPECT_EQ(hashes[0].text, hashes[1].text);
  // 53 is two quotes, the 7 characters of "sha256-" and 44 of base64 for a 32-byte digest.
  EXPECT_EQ(hashes[0].text.size(), 53u);
  EXPECT_TRUE(hashes[0].text.starts_with("'sha256-"));
}

// A request may match directly, with ".html" added, or with "index.html" added; an unknown path
// such as /library/folder/42 ends at the root page. /Index.html lands there too, although get()
// finds no such key. Percent escapes are decoded before the lookup, so %2F acts as a slash.
TEST_F(Index, ResolvesRequestPathsWithFallbacks) {
  struct Case {
    const char* request;
    const char* key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/en", "/en.html"},
      {"/base/", "/base/index.html"},
      {"/en/home", "/en/home.html"},
      {"/en/home.txt", "/en/home.txt"},
      {"/en%2Fhome.html", "/en/home.html"},
      {"/library/folder/42", "/index.html"},
      {"/Index.html", "/index.html"},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(*index_, c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->key, c.key) << c.request;
  }
  EXPECT_EQ(serve_asset(*index_, "/en/home.txt")->mime_type, "text/plain");
  EXPECT_EQ(serve_asset(*index_, "/en")->mime_type, "text/html");
}

// Unlike unknown paths, these do not fall back to /index.html. The list covers dot segments, both
// plain and escaped, an escaped backslash (%5C) and an escaped NUL. The error repeats the request
// as it was sent, still escaped.
TEST_F(Index, RefusesPathsThatTryToClimbOut) {
  for (const char* request : {"/../etc/passwd", "/%2e%2e/etc/passwd", "/en/%2E%2E%2Fsecret", "/assets/..",
                              "/./index.html", "/a/..%5C..%5Cx", "/%00index.html"}) {
    auto served = serve_asset(*index_, request);
    ASSERT_FALSE(served) << request;
    EXPECT_EQ(served.error().message, std::string("asset not found: ") + request);
  }
}

TEST_F(Index, AddsHashesToAConfiguredPolicyOfHtmlPagesOnly) {
  CspSettings csp{"default-src 'self'; script-src 'self'", false};
  auto page = serve_asset(*index_, "/en", csp);
  ASSERT_TRUE(page && page->csp);
  // The hashes are appended to the existing script-src sources, so 'self' stays in front of them.
  EXPECT_NE(page->csp->find("script-src 'self' 'sha256-"), std::string::npos);
  EXPECT_FALSE(serve_asset(*index_, "/en/home.txt", csp)->csp);
  EXPECT_FALSE(serve_asset(*index_, "/en")->csp);  // no policy configured: hashes unused
  // With the second field true, the policy text comes back unchanged, even for an HTML page.
  CspSettings frozen{"script-src 'self'", true};
  EXPECT_EQ(*serve_asset(*index_, "/", frozen)->csp, "script-src 'self'");
}

TEST(AssetIndex, BrokenStreamReadsAsAbsent) {
  auto built = assetgen::build_index({{"/index.html", bytes("<html></html>")}, {"/x.js", bytes("1")}}, 5);
  ASSERT_TRUE(built);
  // Point the entry of /x.js at a truncated copy of its stream.
  auto& ix = **built;
  for (size_t i = 0; i < ix.entries.size(); ++i) {
    // first(size - 1) drops the last byte, leaving a stream that ends too early to decompress.
    if (ix.entries[i].key == "/x.js") ix.entries[i].value = ix.entries[i].value.first(ix.entries[i].value.size() - 1);
  }
  AssetIndex index(ix.data);
  EXPECT_FALSE(index.get("/x.js"));
  EXPECT_EQ(serve_asset(index, "/x.js")->key, "/index.html");  // the next candidates still apply
  EXPECT_FALSE(brotli_decompress(bytes("garbage")));
}

// The root fallback is itself a lookup, so without /index.html even "/" fails.
TEST(AssetIndex, EmptyIndexServesNothing) {
  auto built = assetgen::build_index({}, 5);
  ASSERT_TRUE(built);
  AssetIndex index((*built)->data);
  EXPECT_FALSE(index.get("/index.html"));
  EXPECT_FALSE(serve_asset(index, "/"));
}

// The contents differ here, but the repeated key alone must fail the build; equal contents under
// different keys are accepted.
TEST(AssetGen, RefusesDuplicateKeys) {
  EXPECT_FALSE(assetgen::build_index({{"/a", bytes("1")}, {"/a", bytes("2")}}, 5));
}

}  // namespace
}  // namespace fw
