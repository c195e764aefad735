#include <gtest/gtest.h>

#include "browser_host/config.hpp"
#include "browser_host/tests/support.hpp"

namespace bridge::test {
namespace {

TEST(Config, ExtensionPairsByBrandAndEnvironment) {
    auto qp = extension_ids("quillary", "production");
    auto qd = extension_ids("quillary", "staging");
    auto op = extension_ids("orvan", "production");
    auto od = extension_ids("orvan", "");
    for (const auto& pair : {qp, qd, op, od}) {
        ASSERT_EQ(pair.size(), 2u);
        for (const auto& id : pair) {
            EXPECT_EQ(id.size(), 32u);
            EXPECT_EQ(id.find_first_not_of("abcdefghijklmnop"), std::string::npos);
        }
    }
    EXPECT_EQ(qp[1], qd[1]);   // quillary shares its second id
    EXPECT_EQ(qd[0], od[0]);   // both development pairs start with the same id
    EXPECT_NE(qp[0], qd[0]);
    EXPECT_NE(op[0], qp[0]);
    EXPECT_EQ(extension_ids("quillary", "Production"), qd);
    EXPECT_TRUE(extension_ids("Quillary", "production").empty());
    EXPECT_FALSE(extension_id("Quillary", "production"));
    EXPECT_EQ(extension_id("orvan", "production"), op[0]);
}

TEST(Config, HostNamesOriginsAndFolderAgree) {
    TempHome home;
    auto hosts = extension_hosts();
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[0].host_name, host_name());
    const auto id = configured_extension_ids().front();
    EXPECT_EQ(host_name(), "com.quillary.browser." + id);
    EXPECT_EQ(hosts[0].origin, "chrome-extension://" + id + "/");
    EXPECT_EQ(discovery_dir().value(), home.path() / ".quillary" / ("browser-bridge." + id));
    ::unsetenv("HOME");
    EXPECT_EQ(discovery_dir().error().message, "Cannot locate the current user's home directory.");
}

TEST(Config, ValidId) {
    EXPECT_FALSE(valid_id(""));
    EXPECT_TRUE(valid_id(std::string(128, 'a')));
    EXPECT_FALSE(valid_id(std::string(129, 'a')));
    EXPECT_FALSE(valid_id("a.b"));
    EXPECT_FALSE(valid_id("a b"));
    EXPECT_TRUE(valid_id("Az09_-"));
    EXPECT_FALSE(valid_id("\u00e9t\u00e9"));
}

}  // namespace
}  // namespace bridge::test
