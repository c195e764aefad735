// References resolved against a base, and semantic-version ordering.
#include <gtest/gtest.h>

#include "common/semver/semver.hpp"
#include "common/url/url.hpp"

namespace {

// The base has a directory, a last segment and a query, so each row shows how much of it survives:
// `g` replaces `d;p?q`, `?y` keeps the path, and `#s` keeps the query too. Surplus `..` segments
// stop at the root.
TEST(UrlResolve, ReferencesAgainstABase) {
    auto base = common::url::parse("http://a/b/c/d;p?q");
    ASSERT_TRUE(base);
    struct Case {
        const char* reference;
        const char* expected;
    } cases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g/"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"", "http://a/b/c/d;p?q"},
        {"../g", "http://a/b/g"},
        {"../../../g", "http://a/g"},
        {"http:g", "http://a/b/c/g"},
        {"\\g", "http://a/g"},
        {"  https://Other.TEST:443/x\n", "https://other.test/x"},
        {"ftp://f.test/", "ftp://f.test/"},
    };
    for (const auto& c : cases) {
        auto r = common::url::resolve(*base, c.reference);
        ASSERT_TRUE(r) << c.reference << ": " << r.error();
        EXPECT_EQ(r->serialize(), c.expected) << c.reference;
    }
    // An unclosed bracket in the host is an error, not a reason to read the text as a relative
    // path.
    EXPECT_FALSE(common::url::resolve(*base, "http://[bad/"));
    auto opaque = common::url::parse("mailto:x@y.test");
    // A mailto URL has no path segments to resolve `z` against; only a fragment can be added to
    // it.
    EXPECT_FALSE(common::url::resolve(*opaque, "z"));
    EXPECT_EQ(common::url::resolve(*opaque, "#top")->serialize(), "mailto:x@y.test#top");
}

TEST(Semver, ParsesAndOrders) {
    using common::semver::parse;
    EXPECT_EQ(parse("1.2.3-rc.1+build.5")->to_string(), "1.2.3-rc.1+build.5");
    EXPECT_EQ(parse("1.2").error(), "invalid version `1.2`: expected major.minor.patch");
    EXPECT_EQ(parse("01.2.3").error(), "invalid version `01.2.3`: major number has a leading zero");
    EXPECT_EQ(common::semver::parse_lenient("vv2.0.0")->major, 2u);
    // Numeric identifiers compare as numbers, so beta.2 precedes beta.11. Build metadata takes
    // part in this order, which semantic-version precedence leaves out: 1.0.0 < 1.0.0+2 <
    // 1.0.0+10.
    const char* ascending[] = {"0.9.9",       "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta.2",
                               "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",         "1.0.0+1",          "1.0.0+2",
                               "1.0.0+10",    "1.0.0+build",  "1.0.0+build.1", "1.0.1",            "1.10.0"};
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        auto a = *parse(ascending[i]), b = *parse(ascending[i + 1]);
        EXPECT_TRUE(a < b) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_FALSE(b < a) << ascending[i + 1] << " < " << ascending[i];
    }
    // 007 and 7 are equal as numbers, yet the one with leading zeros sorts later, so different
    // versions do not compare equal.
    EXPECT_TRUE(common::semver::compare(*parse("1.0.0+007"), *parse("1.0.0+7")) > 0);
}

}  // namespace
