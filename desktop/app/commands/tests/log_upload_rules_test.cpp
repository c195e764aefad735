// The address rules of log upload: the API URL joined from the sign-in context, the storage
// URL from the upload token, and the storage signature.
#include <gtest/gtest.h>

#include "desktop/app/log_upload.hpp"

namespace {

namespace lu = desktop::app::log_upload;

TEST(LogUploadRules, ApiUrl) {
    struct Case {
        // Plain http passes only for the loopback hosts here; user info, a query or a fragment
        // refuses the base even over https.
        const char* base;
        // An empty or all-slash prefix still keeps its place in the path, which is why "//auth" is
        // expected.
        const char* prefix;
        const char* expected;  // empty: refused
    } cases[] = {
        {"https://api.test///", "//v1//", "https://api.test/v1/auth/user/logs/report"},
        {"https://api.test", "", "https://api.test//auth/user/logs/report"},
        {"https://api.test", "///", "https://api.test//auth/user/logs/report"},
        {"http://localhost:8080", "api", "http://localhost:8080/api/auth/user/logs/report"},
        {"http://127.0.0.1", "api", "http://127.0.0.1/api/auth/user/logs/report"},
        {"http://[::1]", "api", "http://[::1]/api/auth/user/logs/report"},
        {"http://api.test", "api", ""},
        {"https://user:pw@api.test", "api", ""},
        {"https://api.test?x=1", "api", ""},
        {"https://api.test#f", "api", ""},
        {"not a url", "api", ""},
    };
    for (const auto& c : cases) {
        auto r = lu::api_url({c.base, c.prefix, std::nullopt, std::nullopt}, "report");
        // A refusal is turned into an empty string, so one comparison serves accepted and refused
        // rows.
        EXPECT_EQ(r ? *r : std::string(), c.expected) << c.base << " " << c.prefix;
    }
}

TEST(LogUploadRules, StorageUrlAndSignature) {
    // Must run before the calls below: the endpoint's host is judged against this suffix, so
    // "oss-x.elsewhere.test" is refused.
    lu::set_settings({.storage_domain_suffix = ".storage.test"});
    struct Case {
        // Needs https, no path and a host starting with "oss-"; an explicit port 443 is accepted
        // and left out of the result, while 8443 is refused.
        const char* endpoint;
        // Becomes the first host label, so a dot, a capital or an empty name is refused.
        const char* bucket;
        // Slashes stay and a space becomes %20; an empty key, a leading slash and "." or ".."
        // segments are refused.
        const char* key;
        const char* expected;  // empty: refused
    } cases[] = {
        {"https://oss-x.storage.test/", "logs-1", "a//b c.gz", "https://logs-1.oss-x.storage.test/a//b%20c.gz"},
        {"https://oss-x.storage.test:443/", "logs", "a", "https://logs.oss-x.storage.test/a"},
        {"https://oss-x.storage.test:8443/", "logs", "a", ""},
        {"http://oss-x.storage.test/", "logs", "a", ""},
        {"https://oss-x.storage.test/path", "logs", "a", ""},
        {"https://x.storage.test/", "logs", "a", ""},
        {"https://oss-x.elsewhere.test/", "logs", "a", ""},
        {"https://oss-x.storage.test/", "Logs", "a", ""},
        {"https://oss-x.storage.test/", "lo.gs", "a", ""},
        {"https://oss-x.storage.test/", "", "a", ""},
        {"https://oss-x.storage.test/", "logs", "/a", ""},
        {"https://oss-x.storage.test/", "logs", "a/../b", ""},
        {"https://oss-x.storage.test/", "logs", "a/./b", ""},
        {"https://oss-x.storage.test/", "logs", "", ""},
    };
    for (const auto& c : cases) {
        auto r = lu::oss_url(c.endpoint, c.bucket, c.key);
        EXPECT_EQ(r ? *r : std::string(), c.expected) << c.endpoint << " " << c.bucket << " " << c.key;
    }
    // HMAC-SHA1 over "PUT\n\napplication/gzip\n<date>\nx-oss-security-token:<token>\n/<bucket>/<raw key>".
    EXPECT_EQ(lu::oss_authorization("AK", "secret", "STS", "logs", "a b", "Thu, 17 Dec 2026 10:00:00 GMT"),
              "OSS AK:Yv/WFrUyzVIu7qfAvK0N8KO2eEw=");
}

}  // namespace
