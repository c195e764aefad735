/*
 * Pins down URL parsing, origin extraction and percent-decoding by example. Parsing normalises its
 * parts, origin text stays as written, and decoding replaces bad bytes instead of failing.
 */
#include <gtest/gtest.h>

#include "desktop/framework/core/url.hpp"

namespace fw {
namespace {

TEST(Url, SplitsComponentsAndNormalisesDefaults) {
  // Scheme and host are lowercased while user information keeps its case.
  auto u = parse_url("HTTP://User:Pw@LocalHost:80/reader?id=3#top");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->username, "User");
  EXPECT_EQ(u->password, "Pw");
  EXPECT_EQ(u->host, "localhost");
  EXPECT_EQ(u->port, "");  // the default port reads as none
  EXPECT_EQ(u->path, "/reader");
  EXPECT_EQ(u->query, "id=3");
  EXPECT_EQ(u->fragment, "top");

  auto v = parse_url("http://127.0.0.1:9090");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->port, "9090");
  EXPECT_EQ(v->path, "/");
}

TEST(Url, RejectsWhatIsNotAnAbsoluteUrl) {
  // Ports must be numeric and fit 16 bits, so 99999 fails; a scheme cannot start with a digit.
  for (const char* text : {"", "relative/path", "://x", "http://", "http://host:99999/", "http://host:x/", "1http://a"}) {
    EXPECT_FALSE(parse_url(text)) << text;
  }
  // A URL without an authority still parses, but yields no origin text below.
  EXPECT_TRUE(parse_url("about:blank"));
  EXPECT_FALSE(parse_url("about:blank")->has_authority);
}

TEST(Url, OriginTextKeepsAuthorityAsWritten) {
  EXPECT_EQ(url_origin_text("https://u@Example.com:8443/a?b#c"), "https://u@Example.com:8443");
  EXPECT_FALSE(url_origin_text("about:blank"));
  EXPECT_FALSE(url_origin_text("data:text/plain,hi"));
}

TEST(Url, PercentDecodingIsLossyForBadUtf8) {
  EXPECT_EQ(percent_decode_lossy("/en%2Fhome.html"), "/en/home.html");
  EXPECT_EQ(percent_decode_lossy("%E2%82%AC"), "\xE2\x82\xAC");
  // The literal is split because "\xBDb" would read b as another hex digit.
  EXPECT_EQ(percent_decode_lossy("a%FFb"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(percent_decode_lossy("%E2%82"), "\xEF\xBF\xBD");  // one replacement for a cut sequence
  EXPECT_EQ(percent_decode_lossy("100%"), "100%");
  // Malformed escapes stay as literal text.
  EXPECT_EQ(percent_decode_lossy("%zz%4"), "%zz%4");
}

}  // namespace
}  // namespace fw
