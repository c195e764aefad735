#include <gtest/gtest.h>

#include "common/url/url.hpp"

namespace {

using common::url::parse;

std::string href_or_error(std::string_view text) {
    auto u = parse(text);
    return u ? u->serialize() : "error: " + u.error();
}

TEST(Url, SerializesAsBrowsersDo) {
    struct Case {
        const char* in;
        const char* out;  // the serialization, or "error: " and the parser's text
    };
    const Case cases[] = {
        // Scheme, credentials, default ports, outer white space and inner tabs and line feeds.
        {"HTTP://User:Pa ss@EXAMPLE.org:80/a/./b/../c?q=1 2#f g", "http://User:Pa%20ss@example.org/a/c?q=1%202#f%20g"},
        {"  https://ex%41mple.com/  ", "https://example.com/"},
        {"ht\ntp://ex\tample.com/", "http://example.com/"},
        {"https://host:80/", "https://host:80/"},
        {"http://host:0080/", "http://host/"},
        {"http://host:/", "http://host/"},
        {"http://a@b@c/", "http://a%40b@c/"},
        {"http://a:b:c@h/", "http://a:b%3Ac@h/"},
        {"http://@h/", "http://h/"},
        // Special schemes: slashes of either kind, any number of them.
        {"http:\\\\host\\path", "http://host/path"},
        {"wss:///x", "wss://x/"},
        {"http:example.com", "http://example.com/"},
        // Hosts.
        {"ws://127.1:80/", "ws://127.0.0.1/"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://1.2.3.4./", "http://1.2.3.4/"},
        {"http://example.com./", "http://example.com./"},
        {"http://[0:0:0:0:0:ffff:7f00:1]/", "http://[::ffff:7f00:1]/"},
        {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"},
        {"http://[1:2:3:4:5:6:7:0]/", "http://[1:2:3:4:5:6:7:0]/"},
        {"http://[::]/", "http://[::]/"},
        {"https://b\xC3\xBC" "cher.example/x", "https://xn--bcher-kva.example/x"},
        {"https://B%C3%BCcher.example/", "https://xn--bcher-kva.example/"},
        // Paths, queries and fragments.
        {"http://h/%2e%2E/a/.%2e/b", "http://h/b"},
        {"http://h/a/..", "http://h/"},
        {"http://h/a b\"<>`{}", "http://h/a%20b%22%3C%3E%60%7B%7D"},
        {"http://h/\xC3\xA9", "http://h/%C3%A9"},
        {"wss://example.org/x?a'b#c`d", "wss://example.org/x?a%27b#c%60d"},
        {"http://h?#", "http://h/?#"},
        // Other schemes: opaque hosts and paths, kept as written.
        {"about:blank", "about:blank"},
        {"mailto:Joe@Example.COM", "mailto:Joe@Example.COM"},
        {"data:text/plain,a b", "data:text/plain,a b"},
        {"foo://Host:21/a\\b?c' d", "foo://Host:21/a\\b?c'%20d"},
        {"foo://h%41/", "foo://h%41/"},
        {"foo://", "foo://"},
        {"foo:/.//x", "foo:/.//x"},
        {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/x.html",
         "chrome-extension://abcdefghijklmnopabcdefghijklmnop/x.html"},
        // File URLs: "localhost" is no host, and drive letters hold against "..".
        {"file:///etc/hosts", "file:///etc/hosts"},
        {"file://localhost/x", "file:///x"},
        {"file://Server/share", "file://server/share"},
        {"file://C:/x/../..", "file:///C:/"},
        {"file:c|\\a", "file:///c:/a"},
        {"file://host/C:/x", "file://host/C:/x"},
        {"file:", "file:///"},
        // Failures.
        {"", "error: relative URL without a base"},
        {"/relative", "error: relative URL without a base"},
        {"1http://x", "error: relative URL without a base"},
        {"http://", "error: empty host"},
        {"http://:80/", "error: empty host"},
        {"foo://:1/", "error: empty host"},
        {"http://user@/", "error: invalid credentials"},
        {"http://host:99999/", "error: invalid port number"},
        {"http://host:8a/", "error: invalid port number"},
        {"http://a b/", "error: invalid domain character"},
        {"foo://a b/", "error: invalid domain character"},
        {"file://a b/", "error: invalid domain character"},
        {"http://a%2Fb/", "error: invalid domain character"},
        // A NUL must not cut the rest of the host off unseen.
        {"http://\xC3\xBC%00.evil.example/", "error: invalid domain character"},
        {"http://1.2.3.256/", "error: invalid IPv4 address"},
        {"http://1.2.3.4.5/", "error: invalid IPv4 address"},
        {"http://1.2.3.09/", "error: invalid IPv4 address"},
        {"http://[::1/", "error: invalid IPv6 address"},
        {"http://[1::2::3]/", "error: invalid IPv6 address"},
        {"http://[::1.2.3.04]/", "error: invalid IPv6 address"},
        {"http://[1:2:3:4:5:6:7:8:9]/", "error: invalid IPv6 address"},
    };
    for (const auto& c : cases) EXPECT_EQ(href_or_error(c.in), c.out) << c.in;
}

TEST(Url, KeepsTheParts) {
    auto u = parse("WSS://me:secret@[::1]:8443/a/b?x=1#top");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "wss");
    EXPECT_EQ(u->username, "me");
    EXPECT_EQ(u->password, "secret");
    EXPECT_EQ(u->host, "[::1]");
    EXPECT_EQ(u->port, 8443);
    EXPECT_EQ(u->path, "/a/b");
    EXPECT_EQ(u->query, "x=1");
    EXPECT_EQ(u->fragment, "top");
    EXPECT_TRUE(u->special());
    EXPECT_FALSE(u->has_opaque_path());

    auto blank = parse("about:blank");
    ASSERT_TRUE(blank);
    EXPECT_FALSE(blank->host);
    EXPECT_TRUE(blank->has_opaque_path());
    EXPECT_EQ(blank->path, "blank");
    EXPECT_FALSE(blank->query);

    // An empty query or fragment is still there; a missing one is not.
    auto empty = parse("http://h/?#");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->query, "");
    EXPECT_EQ(empty->fragment, "");
    EXPECT_EQ(parse("file:///x")->host, "");

    // An authority is there whenever "//" is, even with nothing in it.
    for (const char* in : {"http://h/", "foo://", "file:///x", "orvan://callback?x=1"}) EXPECT_TRUE(parse(in)->has_authority()) << in;
    for (const char* in : {"about:blank", "orvan:callback", "foo:/a", "data:text/plain,x"})
        EXPECT_FALSE(parse(in)->has_authority()) << in;
}

// A path set from text names exactly that text: nothing in it becomes an escape, a query, a
// fragment, a separator or a step up.
TEST(Url, SetsALiteralPathAndAHost) {
    struct Case {
        const char* path;
        const char* out;  // the serialization, or "error: " and the text
    };
    const Case cases[] = {
        {"/a//b c.gz", "https://h.test/a//b%20c.gz"},
        {"/a?b#c", "https://h.test/a%3Fb%23c"},
        {"/x/%2e%2e/%2E./.%2e/y", "https://h.test/x/%252e%252e/%252E./.%252e/y"},
        {"/100%", "https://h.test/100%25"},
        {"/%41", "https://h.test/%2541"},
        {"/back\\slash", "https://h.test/back%5Cslash"},
        {"/caf\xc3\xa9\t\x01", "https://h.test/caf%C3%A9%09%01"},
        {"/", "https://h.test/"},
        {"/a/", "https://h.test/a/"},
        {"/a/../b", "error: dot segment in a path"},
        {"/a/.", "error: dot segment in a path"},
        {"a", "error: path without a leading slash"},
    };
    for (const auto& c : cases) {
        auto u = parse("https://h.test/old?q#f");
        ASSERT_TRUE(u);
        u->query.reset();
        u->fragment.reset();
        auto r = common::url::set_literal_path(*u, c.path);
        EXPECT_EQ(r ? u->serialize() : "error: " + r.error(), c.out) << c.path;
        // What it serializes to reads back as the same path.
        if (r) EXPECT_EQ(parse(u->serialize())->path, u->path) << c.path;
    }
    auto blank = parse("about:blank");
    EXPECT_FALSE(common::url::set_literal_path(*blank, "/a"));

    const std::pair<const char*, const char*> hosts[] = {
        {"Logs.OSS-x.example", "https://logs.oss-x.example/p"},
        {"127.1", "https://127.0.0.1/p"},
        {"[::1]", "https://[::1]/p"},
        {"a/b", "error: invalid domain character"},
        {"a?b", "error: invalid domain character"},
        {"a:1", "error: invalid domain character"},
        {"", "error: empty host"},
    };
    for (auto [host, out] : hosts) {
        auto u = parse("https://old.example/p");
        auto r = common::url::set_host(*u, host);
        EXPECT_EQ(r ? u->serialize() : "error: " + r.error(), out) << host;
    }
    EXPECT_FALSE(common::url::set_host(*blank, "h"));
}

TEST(Url, PercentDecodingIsLossyForBadUtf8) {
    const std::pair<const char*, const char*> cases[] = {
        {"/en%2Fhome.html", "/en/home.html"},
        {"%E2%82%AC", "\xE2\x82\xAC"},
        {"a%FFb", "a\xEF\xBF\xBD" "b"},
        {"%E2%82", "\xEF\xBF\xBD"},  // one replacement for a cut sequence
        {"100%", "100%"},
        {"%zz%4", "%zz%4"},
        {"%41%", "A%"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(common::url::percent_decode_lossy(in), out) << in;
}

TEST(Url, OriginsAndPorts) {
    struct Case {
        const char* in;
        const char* origin;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"HTTPS://User@Example.COM:443/p?q#f", "https://example.com", 443},
        {"http://[::1]:9000/", "http://[::1]:9000", 9000},
        {"ws://h:80", "ws://h", 80},
        {"wss://h:8443/x", "wss://h:8443", 8443},
        {"ftp://h:21/", "ftp://h", 21},
        {"file:///x", "null", 0},
        {"about:blank", "null", 0},
        {"foo://h:5/", "null", 5},
        {"blob:https://a.example:8443/uuid", "https://a.example:8443", 0},
        {"blob:file:///x", "null", 0},
    };
    for (const auto& c : cases) {
        auto u = parse(c.in);
        ASSERT_TRUE(u) << c.in;
        EXPECT_EQ(u->origin(), c.origin) << c.in;
        EXPECT_EQ(u->port_or_default(), c.port) << c.in;
    }
    // The port as text is empty for the scheme's default, however it was written.
    const std::pair<const char*, const char*> texts[] = {
        {"http://h:80/", ""}, {"http://h:080/", ""}, {"http://h:0/", "0"}, {"http://h:09090", "9090"},
        {"foo://h:5/", "5"}, {"foo://h/", ""}, {"about:blank", ""}};
    for (auto [in, text] : texts) EXPECT_EQ(parse(in)->port_text(), text) << in;
    EXPECT_EQ(common::url::default_port("wss"), 443);
    EXPECT_FALSE(common::url::default_port("file"));
    EXPECT_TRUE(common::url::is_special("file"));
    EXPECT_FALSE(common::url::is_special("blob"));
}

}  // namespace
