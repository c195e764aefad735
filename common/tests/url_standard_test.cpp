// The URL standard's own cases where a reader most easily goes its own way: a reference with
// its base's special scheme, internationalised hosts, file: URLs with drive letters, and paths
// of non-special URLs that begin with an empty segment. Each row is read as a browser reads a
// link: with `resolve` against its base, or with `parse` when it has none.
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "common/url/url.hpp"

namespace url_standard_test {

using common::url::parse;
using common::url::resolve;

constexpr const char* kNull = nullptr;

struct Case {
    const char* input;
    const char* base;    // nullptr: read on its own
    const char* href;    // or "error: " and the reader's text
    const char* host;    // nullptr: the URL has no host
    const char* origin;  // nullptr: not asked (failures)
};

std::string describe(const Case& c) { return std::string(c.input) + " against " + (c.base ? c.base : "no base"); }

void expect_url(const std::expected<common::url::Url, std::string>& got, const Case& c, const char* how) {
    std::string href = got ? got->serialize() : "error: " + got.error();
    EXPECT_EQ(href, c.href) << how << describe(c);
    if (!got || std::string_view(c.href).starts_with("error: ")) return;
    EXPECT_EQ(got->host.has_value(), c.host != nullptr) << how << describe(c);
    if (c.host && got->host) {
        EXPECT_EQ(*got->host, c.host) << how << describe(c);
    }
    if (c.origin) {
        EXPECT_EQ(got->origin(), c.origin) << how << describe(c);
    }
}

void check(std::span<const Case> cases) {
    for (const auto& c : cases) {
        if (c.base) {
            auto base = parse(c.base);
            ASSERT_TRUE(base) << c.base << ": " << base.error();
            expect_url(resolve(*base, c.input), c, "resolve: ");
        } else {
            expect_url(parse(c.input), c, "parse: ");
            // An absolute URL stands alone whatever page it is met on.
            expect_url(resolve(*parse("about:blank"), c.input), c, "resolve against about:blank: ");
        }
        // What is written reads back as itself.
        if (!std::string_view(c.href).starts_with("error: ")) {
            Case again{c.href, nullptr, c.href, c.host, c.origin};
            expect_url(parse(c.href), again, "read again: ");
        }
    }
}

// A special URL whose scheme is its base's goes on as a relative reference: only two slashes
// (of either kind) after the scheme start an authority.
TEST(UrlStandard, SameSchemeReferencesStayOnTheBasesHost) {
    const char* wpt = "http://example.org/foo/bar";
    const Case cases[] = {
        {"https:/evil.com/x", "https://feed.example/a", "https://feed.example/evil.com/x", "feed.example", "https://feed.example"},
        {"http:\\evil.com\\", "http://feed.example/a", "http://feed.example/evil.com/", "feed.example", "http://feed.example"},
        {"HTTP:/evil.com", "http://feed.example/a", "http://feed.example/evil.com", "feed.example", "http://feed.example"},
        {"ws:/evil.com", "ws://feed.example/a/b", "ws://feed.example/evil.com", "feed.example", "ws://feed.example"},
        {"wss:evil.com", "wss://feed.example/a/b", "wss://feed.example/a/evil.com", "feed.example", "wss://feed.example"},
        {"ftp:/x", "ftp://feed.example/", "ftp://feed.example/x", "feed.example", "ftp://feed.example"},
        {"http:/:1/x", "http://u:p@feed.example:8080/a", "http://u:p@feed.example:8080/:1/x", "feed.example",
         "http://feed.example:8080"},
        {"Http:/x/../y", "http://h/a/b", "http://h/y", "h", "http://h"},
        {"http:", "http://feed.example/a?q#f", "http://feed.example/a?q", "feed.example", "http://feed.example"},
        {"http:?x", "http://feed.example/a?q#f", "http://feed.example/a?x", "feed.example", "http://feed.example"},
        {"http:#x", "http://feed.example/a?q#f", "http://feed.example/a?q#x", "feed.example", "http://feed.example"},
        {"http:/example.com/", wpt, "http://example.org/example.com/", "example.org", "http://example.org"},
        {"http:example.com/", wpt, "http://example.org/foo/example.com/", "example.org", "http://example.org"},
        {"http::@c:29", wpt, "http://example.org/foo/:@c:29", "example.org", "http://example.org"},
        {"http:foo.com", wpt, "http://example.org/foo/foo.com", "example.org", "http://example.org"},
        {"http:[61:27]/:foo", wpt, "http://example.org/foo/[61:27]/:foo", "example.org", "http://example.org"},
        // An attacker who knows the rule: what is left of the reference after tabs and line
        // feeds are dropped decides, and percent-escapes are path text.
        {"http:\t/evil.com", "http://feed.example/a", "http://feed.example/evil.com", "feed.example", "http://feed.example"},
        {"http:%2F%2Fevil.com", "http://feed.example/a", "http://feed.example/%2F%2Fevil.com", "feed.example",
         "http://feed.example"},
        {"http:/%5Cevil.com", "http://feed.example/a", "http://feed.example/%5Cevil.com", "feed.example", "http://feed.example"},
        {"http: //evil.com", "http://feed.example/a", "http://feed.example/%20//evil.com", "feed.example", "http://feed.example"},
        // Two slashes of either kind name a host, as they do for a browser.
        {"http:\t/\n/evil.com", "http://feed.example/", "http://evil.com/", "evil.com", "http://evil.com"},
        {"http:/\\evil.com", "http://feed.example/a", "http://evil.com/", "evil.com", "http://evil.com"},
        {"http:\\/evil.com", "http://feed.example/a", "http://evil.com/", "evil.com", "http://evil.com"},
        {"http:\\\\evil.com\\", "http://feed.example/a", "http://evil.com/", "evil.com", "http://evil.com"},
        {"http:///evil.com", "http://feed.example/a", "http://evil.com/", "evil.com", "http://evil.com"},
        // Another scheme than the base's is read on its own.
        {"https:/evil.com", "http://feed.example/a", "https://evil.com/", "evil.com", "https://evil.com"},
        {"ftp:/example.com/", wpt, "ftp://example.com/", "example.com", "ftp://example.com"},
        {"ws:example.com/", wpt, "ws://example.com/", "example.com", "ws://example.com"},
        {"madeupscheme:/example.com/", wpt, "madeupscheme:/example.com/", kNull, "null"},
        {"mailto:example.com/", wpt, "mailto:example.com/", kNull, "null"},
        {"http:/", "http://feed.example/a", "http://feed.example/", "feed.example", "http://feed.example"},
        {"https:", "http://feed.example/a", "error: empty host", kNull, kNull},
    };
    check(cases);
}

// UTS #46 as the URL standard runs it: non-transitional, CheckBidi and CheckJoiners on,
// CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off; then no forbidden domain code point,
// and a name that ends in a number is an IPv4 address.
TEST(UrlStandard, InternationalHostsAsBrowsersReadThem) {
    const std::string long_label = "x01234567890123456789012345678901234567890123456789012345678901";
    const std::string long_unicode = "http://" + long_label + "\xE2\x80\xA0/";
    const std::string long_ace = "http://xn--" + long_label + "-6963b/";
    const std::string long_host = long_ace.substr(7, long_ace.size() - 8);
    const Case cases[] = {
        {"https://i\xE2\x9D\xA4.ws/", kNull, "https://xn--i-7iq.ws/", "xn--i-7iq.ws", "https://xn--i-7iq.ws"},
        {"https://xn--n3h.net/", kNull, "https://xn--n3h.net/", "xn--n3h.net", "https://xn--n3h.net"},
        {"https://\xE2\x98\x83.net/", kNull, "https://xn--n3h.net/", "xn--n3h.net", "https://xn--n3h.net"},
        {"http://%E2%98%83/", kNull, "http://xn--n3h/", "xn--n3h", "http://xn--n3h"},
        {"http://XN--N3H/", kNull, "http://xn--n3h/", "xn--n3h", "http://xn--n3h"},
        {"https://\xF0\x9F\x92\xA9/", kNull, "https://xn--ls8h/", "xn--ls8h", "https://xn--ls8h"},
        {"http://\xE2\x98\x95.example/", kNull, "http://xn--53h.example/", "xn--53h.example", "http://xn--53h.example"},
        {"https://fa\xC3\x9F.ExAmPlE/", kNull, "https://xn--fa-hia.example/", "xn--fa-hia.example", "https://xn--fa-hia.example"},
        {"http://\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xBD\xA0\xE5\xA5\xBD", kNull, "http://xn--6qqa088eba/", "xn--6qqa088eba",
         "http://xn--6qqa088eba"},
        {"http://\xEF\xBC\xA7\xEF\xBD\x8F.com", kNull, "http://go.com/", "go.com", "http://go.com"},
        {"http://www.foo\xE3\x80\x82" "bar.com", kNull, "http://www.foo.bar.com/", "www.foo.bar.com", "http://www.foo.bar.com"},
        // UseSTD3ASCIIRules off: symbols that decompose to ASCII ones are domain text.
        {"http://\xE2\x89\xA0/", kNull, "http://xn--1ch/", "xn--1ch", "http://xn--1ch"},
        {"http://=\xCC\xB8/", kNull, "http://xn--1ch/", "xn--1ch", "http://xn--1ch"},
        {"http://<\xCC\xB8/", kNull, "http://xn--gdh/", "xn--gdh", "http://xn--gdh"},
        {"http://=\xC2\xAD\xCC\xB8/", kNull, "http://xn--1ch/", "xn--1ch", "http://xn--1ch"},
        // CheckHyphens off.
        {"http://-\xC3\xB6.example/", kNull, "http://xn----1ga.example/", "xn----1ga.example", "http://xn----1ga.example"},
        {"http://\xC3\xB6-.example/", kNull, "http://xn----0ga.example/", "xn----0ga.example", "http://xn----0ga.example"},
        {"http://a\xE2\x80\xA0--/", kNull, "http://xn--a---kp0a/", "xn--a---kp0a", "http://xn--a---kp0a"},
        {"http://-\xE2\x80\xA0/", kNull, "http://xn----xhn/", "xn----xhn", "http://xn----xhn"},
        {"http://x-.\xC3\x9F/", kNull, "http://x-.xn--zca/", "x-.xn--zca", "http://x-.xn--zca"},
        // VerifyDnsLength off: empty and long labels, long names.
        {"http://x..\xC3\x9F/", kNull, "http://x..xn--zca/", "x..xn--zca", "http://x..xn--zca"},
        {long_unicode.c_str(), kNull, long_ace.c_str(), long_host.c_str(), kNull},
        {"http://xn--nxa.xn--nxa/", kNull, "http://xn--nxa.xn--nxa/", "xn--nxa.xn--nxa", "http://xn--nxa.xn--nxa"},
        // Ignored code points; a name of nothing else is no host.
        {"http://a\xC2\xAD" "b/", kNull, "http://ab/", "ab", "http://ab"},
        {"http://a%C2%ADb/", kNull, "http://ab/", "ab", "http://ab"},
        {"file://a\xC2\xAD" "b/p", kNull, "file://ab/p", "ab", "null"},
        {"http://\xC2\xAD/", kNull, "error: empty host", kNull, kNull},
        {"http://%C2%AD/", kNull, "error: empty host", kNull, kNull},
        {"file://%C2%AD/p", kNull, "error: empty host", kNull, kNull},
        // CheckJoiners and CheckBidi stay on.
        {"http://a\xE2\x80\x8C" "b/", kNull, "error: invalid international domain name", kNull, kNull},
        {"http://\xE2\x80\x8D.example/", kNull, "error: invalid international domain name", kNull, kNull},
        {"http://xn--1ug.example/", kNull, "error: invalid international domain name", kNull, kNull},
        {"http://a\xD7\x90/", kNull, "error: invalid international domain name", kNull, kNull},
        {"http://xn--a-0hc/", kNull, "error: invalid international domain name", kNull, kNull},
        {"http://\xD8\xA7\xD9\xA1\xDB\xB1/", kNull, "error: invalid international domain name", kNull, kNull},
        // Punycode that does not decode, or decodes to something a label may not be.
        {"http://xn--a/", kNull, "error: invalid international domain name", kNull, kNull},
        {"http://xn--a.xn--nxa/", kNull, "error: invalid international domain name", kNull, kNull},
        {"http://xn--a.\xCE\xB2/", kNull, "error: invalid international domain name", kNull, kNull},
        {"http://a.b.c.xn--pokxncvks", kNull, "error: invalid international domain name", kNull, kNull},
        {"http://10.0.0.XN--pokxncvks", kNull, "error: invalid international domain name", kNull, kNull},
        {"http://xn--zn7c.com", kNull, "error: invalid international domain name", kNull, kNull},
        {"file://xn--/p", kNull, "error: invalid international domain name", kNull, kNull},
        {"http://xn--ascii-/", kNull, "error: invalid international domain name", kNull, kNull},
        {"http://xn--xn--a--gua/", kNull, "error: invalid international domain name", kNull, kNull},
        // Disallowed code points and bytes that are not UTF-8.
        {"http://\xEF\xB7\x90zyx.com", kNull, "error: invalid international domain name", kNull, kNull},
        {"http://%ef%b7%90zyx.com", kNull, "error: invalid international domain name", kNull, kNull},
        {"http://\xC3\xA9%FF/", kNull, "error: invalid international domain name", kNull, kNull},
        // The standard's checks on what UTS #46 gives back.
        {"http://\xEF\xBC\x85\xEF\xBC\x94\xEF\xBC\x91.com", kNull, "error: invalid domain character", kNull, kNull},
        {"http://=%00\xCC\xB8/", kNull, "error: invalid domain character", kNull, kNull},
        {"http://\xEF\xBC\x90\xEF\xBC\xB8\xEF\xBD\x83\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x95\xEF\xBC\x90"
         "\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x91",
         kNull, "http://192.168.0.1/", "192.168.0.1", "http://192.168.0.1"},
        {"http://\xC3\xA9.123/", kNull, "error: invalid IPv4 address", kNull, kNull},
        {"http://\xF0\x9F\x92\xA9.123/", kNull, "error: invalid IPv4 address", kNull, kNull},
        // Other schemes keep an opaque host as written.
        {"sc://fa\xC3\x9F.ExAmPlE/", kNull, "sc://fa%C3%9F.ExAmPlE/", "fa%C3%9F.ExAmPlE", "null"},
        {"https://\xE2\x98\x83.net/x", "https://xn--n3h.net/a", "https://xn--n3h.net/x", "xn--n3h.net", "https://xn--n3h.net"},
        {"//i\xE2\x9D\xA4.ws/", "https://feed.example/", "https://xn--i-7iq.ws/", "xn--i-7iq.ws", "https://xn--i-7iq.ws"},
    };
    check(cases);

    auto url = parse("https://old.example/p");
    ASSERT_TRUE(url);
    ASSERT_TRUE(common::url::set_host(*url, "I\xE2\x9D\xA4.WS"));
    EXPECT_EQ(url->serialize(), "https://xn--i-7iq.ws/p");
    EXPECT_EQ(common::url::set_host(*url, "xn--a").error(), "invalid international domain name");
}

TEST(UrlStandard, FileUrlsAndDriveLetters) {
    const char* mock = "file:///tmp/mock/path";
    const Case cases[] = {
        // A drive letter in a reference starts its own path.
        {"C|/foo/bar", mock, "file:///C:/foo/bar", "", "null"},
        {"/C|\\foo\\bar", mock, "file:///C:/foo/bar", "", "null"},
        {"//C|/foo/bar", mock, "file:///C:/foo/bar", "", "null"},
        {"file:c:\\foo\\bar.html", mock, "file:///c:/foo/bar.html", "", "null"},
        {"  File:c|////foo\\bar.html", mock, "file:///c:////foo/bar.html", "", "null"},
        {"test", mock, "file:///tmp/mock/test", "", "null"},
        {"file:test", mock, "file:///tmp/mock/test", "", "null"},
        {"//server/file", mock, "file://server/file", "server", "null"},
        {"\\\\server\\file", mock, "file://server/file", "server", "null"},
        // "/" keeps the base's drive, ".." never climbs above it.
        {"/", "file:///C:/a/b", "file:///C:/", "", "null"},
        {"//d:", "file:///C:/a/b", "file:///d:", "", "null"},
        {"//d:/..", "file:///C:/a/b", "file:///d:/", "", "null"},
        {"d|x", "file:///C:/a/b", "file:///C:/a/d|x", "", "null"},
        {"..", "file:///C:/", "file:///C:/", "", "null"},
        {"..", "file:///ab:/", "file:///", "", "null"},
        {"..", "file:///1:/", "file:///", "", "null"},
        {"C|", "file://host/dir/file", "file://host/C:", "host", "null"},
        {"C|", "file://host/D:/dir1/dir2/file", "file://host/C:", "host", "null"},
        {"C|#", "file://host/dir/file", "file://host/C:#", "host", "null"},
        {"C|?", "file://host/dir/file", "file://host/C:?", "host", "null"},
        {"C|/", "file://host/dir/file", "file://host/C:/", "host", "null"},
        {"C|\n/", "file://host/dir/file", "file://host/C:/", "host", "null"},
        {"C|\\", "file://host/dir/file", "file://host/C:/", "host", "null"},
        {"C", "file://host/dir/file", "file://host/dir/C", "host", "null"},
        {"C|a", "file://host/dir/file", "file://host/dir/C|a", "host", "null"},
        {"/c:/foo/bar", "file:///c:/baz/qux", "file:///c:/foo/bar", "", "null"},
        {"/c|/foo/bar", "file:///c:/baz/qux", "file:///c:/foo/bar", "", "null"},
        {"file:\\c:\\foo\\bar", "file:///c:/baz/qux", "file:///c:/foo/bar", "", "null"},
        {"/c:/foo/bar", "file://host/path", "file://host/c:/foo/bar", "host", "null"},
        // A host before a drive letter stays.
        {"file://example.net/C:/", kNull, "file://example.net/C:/", "example.net", "null"},
        {"file://1.2.3.4/C:/", kNull, "file://1.2.3.4/C:/", "1.2.3.4", "null"},
        {"file://[1::8]/C:/", kNull, "file://[1::8]/C:/", "[1::8]", "null"},
        {"file://host/C|/x/../..", kNull, "file://host/C:/", "host", "null"},
        {"file://localhost/C:/", kNull, "file:///C:/", "", "null"},
        {"C|/", "file://host/", "file://host/C:/", "host", "null"},
        {"/C:/", "file://host/", "file://host/C:/", "host", "null"},
        {"file:C:/", "file://host/", "file://host/C:/", "host", "null"},
        {"file:/C:/", "file://host/", "file://host/C:/", "host", "null"},
        {"//C:/", "file://host/", "file:///C:/", "", "null"},
        {"file://C:/", "file://host/", "file:///C:/", "", "null"},
        {"///C:/", "file://host/", "file:///C:/", "", "null"},
        {"file:///C:/", "file://host/", "file:///C:/", "", "null"},
        // Only a letter and ":" or "|" written as such is a drive.
        {"file:/C|/", kNull, "file:///C:/", "", "null"},
        {"file://C|/", kNull, "file:///C:/", "", "null"},
        {"file:///C%7C/", kNull, "file:///C%7C/", "", "null"},
        {"file:///C%3A/", kNull, "file:///C%3A/", "", "null"},
        {"file://%43%7C/", kNull, "error: invalid domain character", kNull, kNull},
        // What a file reference takes from its base.
        {"", "file:///test?test#test", "file:///test?test", "", "null"},
        {"file:", "file:///test?test#test", "file:///test?test", "", "null"},
        {"?x", "file:///test?test#test", "file:///test?x", "", "null"},
        {"file:?x", "file:///test?test#test", "file:///test?x", "", "null"},
        {"#x", "file:///test?test#test", "file:///test?test#x", "", "null"},
        {"/rooibos", "file://tea/", "file://tea/rooibos", "tea", "null"},
        {"/..//localhost//pig", "file://lion/", "file://lion//localhost//pig", "lion", "null"},
        {"//localhost//pig", "file://lion/", "file:////pig", "", "null"},
        {"file://", "file://ape/", "file:///", "", "null"},
        {"file:..", "http://www.example.com/test", "file:///", "", "null"},
    };
    check(cases);
}

// Without a host, a path whose first segment is empty is written after "/." so that it does not
// read back as an authority; resolving against it works on the segments, not on that text.
TEST(UrlStandard, NonSpecialPathsThatStartWithAnEmptySegment) {
    const Case cases[] = {
        {"non-spec:/.//", kNull, "non-spec:/.//", kNull, "null"},
        {"non-spec:/..//", kNull, "non-spec:/.//", kNull, "null"},
        {"non-spec:/a/..//", kNull, "non-spec:/.//", kNull, "null"},
        {"non-spec:/.//path", kNull, "non-spec:/.//path", kNull, "null"},
        {"non-spec:/..//path", kNull, "non-spec:/.//path", kNull, "null"},
        {"non-spec:/a/..//path", kNull, "non-spec:/.//path", kNull, "null"},
        {"/.//path", "non-spec:/p", "non-spec:/.//path", kNull, "null"},
        {"/..//path", "non-spec:/p", "non-spec:/.//path", kNull, "null"},
        {"..//path", "non-spec:/p", "non-spec:/.//path", kNull, "null"},
        {"a/..//path", "non-spec:/p", "non-spec:/.//path", kNull, "null"},
        {"", "non-spec:/..//p", "non-spec:/.//p", kNull, "null"},
        {"path", "non-spec:/..//p", "non-spec:/.//path", kNull, "null"},
        {"?x", "non-spec:/..//p", "non-spec:/.//p?x", kNull, "null"},
        {"#x", "non-spec:/..//p", "non-spec:/.//p#x", kNull, "null"},
        {"..", "non-spec:/..//p/q", "non-spec:/.//", kNull, "null"},
        {"./x", "non-spec:/.//", "non-spec:/.//x", kNull, "null"},
        {"//h/x", "non-spec:/..//p", "non-spec://h/x", "h", "null"},
        // With a host, nothing needs guarding.
        {"..//x", "sc://h/a/b", "sc://h//x", "h", "null"},
        {"////x/", "sc://x/", "sc:////x/", "", "null"},
        {"..", "sc://h/a", "sc://h/", "h", "null"},
    };
    check(cases);
}

}  // namespace url_standard_test
