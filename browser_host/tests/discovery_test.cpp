#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sys/stat.h>

#include "browser_host/config.hpp"
#include "browser_host/discovery.hpp"
#include "browser_host/records.hpp"
#include "browser_host/tests/support.hpp"

namespace bridge::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kHost = "5f0c2a4e-1b7d-4c3e-9a8f-0d1e2f3a4b5c";

json record(const std::string& host = kHost) {
    return {{"version", 1},     {"hostId", host},   {"profileId", "Default"}, {"browserName", "Chrome"},
            {"extensionVersion", "1.0"}, {"port", 4242}, {"secret", "0b7a2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"}};
}

class Discovery : public ::testing::Test {
protected:
    TempHome home;
    fs::path dir = discovery_dir().value();

    void make_dir(unsigned mode = 0700) {
        fs::create_directories(dir);
        fs::permissions(dir.parent_path(), fs::perms(0700));
        fs::permissions(dir, fs::perms(mode));
    }
    void write(const std::string& name, const std::string& text, unsigned mode = 0600) {
        auto path = dir / name;
        { std::ofstream(path) << text; }
        fs::permissions(path, fs::perms(mode));
    }
};

TEST_F(Discovery, MissingFoldersGiveAnEmptyList) {
    EXPECT_TRUE(discover().value().empty());
    fs::create_directories(dir.parent_path());
    fs::permissions(dir.parent_path(), fs::perms(0700));
    EXPECT_TRUE(discover().value().empty());
}

TEST_F(Discovery, UnsafeFoldersAreErrors) {
    make_dir(0755);
    EXPECT_EQ(discover().error().message, "Bridge directory must be private.");
    fs::permissions(dir, fs::perms(0700));
    fs::permissions(dir.parent_path(), fs::perms(0750));
    EXPECT_EQ(discover().error().message, "Bridge directory must be private.");
    fs::permissions(dir.parent_path(), fs::perms(0700));
    auto real = home.path() / "elsewhere";
    fs::create_directories(real);
    fs::permissions(real, fs::perms(0700));
    fs::remove(dir);
    fs::create_directory_symlink(real, dir);
    EXPECT_EQ(discover().error().message, "Unsafe bridge directory.");
}

TEST_F(Discovery, KeepsOnlyValidPrivateRecords) {
    make_dir();
    write(kHost + ".json", record().dump());
    json extra = record("6f0c2a4e-1b7d-4c3e-9a8f-0d1e2f3a4b5c");
    extra["more"] = true;  // unknown members are ignored
    write("6f0c2a4e-1b7d-4c3e-9a8f-0d1e2f3a4b5c.json", extra.dump());

    auto skipped = [&](const std::string& host, json value) {
        value["hostId"] = host;
        return std::pair{host, value.dump()};
    };
    int n = 0;
    auto host_n = [&] { return "00000000-0000-4000-8000-0000000000" + std::to_string(10 + n++); };
    std::vector<std::pair<std::string, std::string>> bad;
    auto with = [&](const char* key, json v) {
        json r = record();
        if (v.is_discarded()) r.erase(key); else r[key] = v;
        return skipped(host_n(), r);
    };
    bad.push_back(with("port", 0));
    bad.push_back(with("port", 70000));
    bad.push_back(with("version", 2));
    bad.push_back(with("secret", json(json::value_t::discarded)));
    bad.push_back(with("secret", "not-a-uuid"));
    bad.push_back(with("profileId", "has blank"));
    for (const auto& [host, text] : bad) write(host + ".json", text);
    // Name and hostId differ; mode 0644; too large; capitals in the extension; duplicate key.
    write("7f0c2a4e-1b7d-4c3e-9a8f-0d1e2f3a4b5c.json", record().dump());
    write("8f0c2a4e-1b7d-4c3e-9a8f-0d1e2f3a4b5c.json", record("8f0c2a4e-1b7d-4c3e-9a8f-0d1e2f3a4b5c").dump(), 0644);
    json big = record("9f0c2a4e-1b7d-4c3e-9a8f-0d1e2f3a4b5c");
    big["pad"] = std::string(65537, ' ');
    write("9f0c2a4e-1b7d-4c3e-9a8f-0d1e2f3a4b5c.json", big.dump());
    write("af0c2a4e-1b7d-4c3e-9a8f-0d1e2f3a4b5c.JSON", record("af0c2a4e-1b7d-4c3e-9a8f-0d1e2f3a4b5c").dump());
    std::string dup = record("bf0c2a4e-1b7d-4c3e-9a8f-0d1e2f3a4b5c").dump();
    dup.insert(1, "\"port\":1,");
    write("bf0c2a4e-1b7d-4c3e-9a8f-0d1e2f3a4b5c.json", dup);
    fs::create_symlink(dir / (kHost + ".json"), dir / "cf0c2a4e-1b7d-4c3e-9a8f-0d1e2f3a4b5c.json");

    auto found = discover();
    ASSERT_TRUE(found) << found.error().message;
    std::vector<std::string> hosts;
    for (const auto& b : *found) hosts.push_back(b.hostId);
    std::sort(hosts.begin(), hosts.end());
    EXPECT_EQ(hosts, (std::vector<std::string>{kHost, "6f0c2a4e-1b7d-4c3e-9a8f-0d1e2f3a4b5c"}));
}

TEST(Records, DiscoveryRecordReading) {
    auto ok = parse_bridge(record().dump());
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->port, 4242);
    EXPECT_EQ(ok->hostId, kHost);
    EXPECT_EQ(bridge_json(*ok), record());
    json missing = record();
    missing.erase("browserName");
    EXPECT_NE(parse_bridge(missing.dump()).error().find("missing field `browserName`"), std::string::npos);
    json wide = record();
    wide["version"] = 256;
    EXPECT_FALSE(parse_bridge(wide.dump()));
}

TEST(Uuid, StandardForms) {
    for (std::string ok : {"5f0c2a4e-1b7d-4c3e-9a8f-0d1e2f3a4b5c", "5F0C2A4E1B7D4C3E9A8F0D1E2F3A4B5C",
                           "{5f0c2a4e-1b7d-4c3e-9a8f-0d1e2f3a4b5c}", "urn:uuid:5f0c2a4e-1b7d-4c3e-9a8f-0d1e2f3a4b5c"})
        EXPECT_TRUE(parses_as_uuid(ok)) << ok;
    for (std::string bad : {"", "5f0c2a4e-1b7d-4c3e-9a8f-0d1e2f3a4b5", "5f0c2a4e1b7d-4c3e-9a8f-0d1e2f3a4b5c0",
                            "gf0c2a4e-1b7d-4c3e-9a8f-0d1e2f3a4b5c", "not-a-uuid"})
        EXPECT_FALSE(parses_as_uuid(bad)) << bad;
}

}  // namespace
}  // namespace bridge::test
