/*
 * Calls the host's decision functions directly, without a running host: which origins and peers
 * are accepted, what shape requests, connect parameters and pairing URLs must have, who owns a
 * lease, and which directories may be used. The request and connect tests start from one accepted
 * value and change a single member per case, so a failure points at one rule. The directory test
 * works on real directories under a TempHome.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sys/stat.h>

#include "browser_host/config.hpp"
#include "browser_host/host/host.hpp"
#include "browser_host/tests/support.hpp"

namespace bridge::test {
namespace {

using nlohmann::json;
using namespace bridge::host;

TEST(HostRules, TrustedOrigins) {
    for (const auto& h : extension_hosts()) EXPECT_TRUE(trusted_origin(h.origin));
    // The refused variants are built from a configured id, so they fail on the missing slash or
    // the capital letters and not on an unknown id. At least one id must be configured.
    const auto id = configured_extension_ids().front();
    EXPECT_FALSE(trusted_origin(""));
    EXPECT_FALSE(trusted_origin("chrome-extension://" + id));
    EXPECT_FALSE(trusted_origin("chrome-extension://" + std::string(32, 'a') + "/"));
    EXPECT_FALSE(trusted_origin("CHROME-EXTENSION://" + id + "/"));
}

TEST(HostRules, RequestShape) {
    json good = {{"version", 1}, {"id", "r-1"}, {"params", json::object()}};
    EXPECT_TRUE(request_valid(good));  // no method needed at this level
    // The version must be the integer 1: 1.0 is refused although it compares equal. The id must be
    // a string, and 129 characters or a dot rule it out.
    for (auto edit : std::vector<std::function<void(json&)>>{
             [](json& r) { r["params"] = nullptr; }, [](json& r) { r["params"] = json::array(); },
             [](json& r) { r["id"] = 7; }, [](json& r) { r["id"] = std::string(129, 'a'); },
             [](json& r) { r["id"] = "a.b"; }, [](json& r) { r["version"] = 1.5; },
             [](json& r) { r["version"] = 1.0; }, [](json& r) { r["version"] = "1"; },
             [](json& r) { r.erase("version"); }}) {
        json r = good;
        edit(r);
        EXPECT_FALSE(request_valid(r)) << r.dump();
    }
    EXPECT_FALSE(request_valid(json(nullptr)));
    // Comparing dumped text works because the JSON library keeps object keys sorted.
    EXPECT_EQ(failure(nullptr, "c", "m").dump(), R"({"error":{"code":"c","message":"m"},"id":null,"version":1})");
    EXPECT_EQ(response("x", 5).dump(), R"({"id":"x","result":5,"version":1})");
}

TEST(HostRules, PairingUrl) {
    const std::string base = "ws://127.0.0.1:";
    // The base is 15 bytes and "1/extension#" is 12, so 8192 - 27 letters make a URL of exactly
    // 8192 bytes, the longest accepted. A plus sign or a leading zero in the port is tolerated.
    for (std::string ok : {base + "52800/extension#a", base + "+80/extension#a", base + "080/extension#a",
                           base + "65535/extension#a/b", base + "1/extension#" + std::string(8192 - 27, 'x')})
        EXPECT_TRUE(valid_pairing_url(ok)) << ok.size();
    // The port must lie in 1 to 65535 and the part after # must not be empty or contain a line
    // break or no-break space. The 8192 - 26 case comes to 8193 bytes, one too many.
    for (std::string bad : {base + "52800/extension", base + "52800/extension#", std::string("ws://localhost:52800/extension#a"),
                            base + "0/extension#a", base + "65536/extension#a", base + "+/extension#a",
                            base + "-1/extension#a", base + "/extension#a", base + "52800/extension#a\n",
                            base + "52800/extension#a\u00a0b", base + "1/extension#" + std::string(8192 - 26, 'x'),
                            base + "52800", std::string("")})
        EXPECT_FALSE(valid_pairing_url(bad)) << bad.substr(0, 60);
}

TEST(HostRules, ConnectChecks) {
    json good = {{"ownerId", "o-1"},   {"accountId", "acc"}, {"profileId", "Default"},
                 {"ttlMs", 90000},     {"pairingUrl", "ws://127.0.0.1:52800/extension#t"}};
    EXPECT_TRUE(valid_connect(good, "Default"));
    // The second argument is the profile that the parameters must name.
    EXPECT_FALSE(valid_connect(good, "Other"));
    json a256 = good;
    a256["accountId"] = std::string(256, 'a');
    EXPECT_TRUE(valid_connect(a256, "Default"));
    // The first case has 256 characters but 257 bytes, because the accented letter takes two in
    // UTF-8; with 256 plain letters accepted above, this shows that the limit counts bytes. The
    // lease time must be the integer 90000, not 90000.0 or text.
    for (auto edit : std::vector<std::function<void(json&)>>{
             [](json& p) { p["accountId"] = std::string(255, 'a') + "\u00e9"; },
             [](json& p) { p["accountId"] = "a\tb"; }, [](json& p) { p["accountId"] = ""; },
             [](json& p) { p["ownerId"] = "o.1"; }, [](json& p) { p["ttlMs"] = 90000.0; },
             [](json& p) { p["ttlMs"] = "90000"; }, [](json& p) { p["ttlMs"] = 60000; },
             [](json& p) { p.erase("pairingUrl"); }, [](json& p) { p["profileId"] = 1; }}) {
        json p = good;
        edit(p);
        EXPECT_FALSE(valid_connect(p, "Default")) << p.dump().substr(0, 80);
    }
}

TEST(HostRules, OwnerMatchesAndRelease) {
    // The final 3 is the connection number that matches() compares along with the three ids.
    Owner owner{"o-1", "acc", "Default", {}, 3};
    json params = {{"ownerId", "o-1"}, {"accountId", "acc"}, {"profileId", "Default"}};
    EXPECT_TRUE(owner.matches(3, params));
    EXPECT_FALSE(owner.matches(4, params));  // same ids from another connection
    // A member of another type counts as a mismatch and does not throw.
    params["accountId"] = 5;
    EXPECT_FALSE(owner.matches(3, params));
    auto release = owner.release("browser.suspend");
    EXPECT_EQ(release["method"], "browser.suspend");
    EXPECT_EQ(release["params"], (json{{"ownerId", "o-1"}, {"accountId", "acc"}, {"profileId", "Default"}}));
    EXPECT_EQ(release["id"].get<std::string>().size(), 36u);
}

// The whole 127 range counts, not just 127.0.0.1. An IPv4 address mapped into IPv6 is judged by
// the IPv4 part, and text that is no address gives false.
TEST(HostRules, LoopbackPeers) {
    EXPECT_TRUE(is_loopback("127.0.0.1"));
    EXPECT_TRUE(is_loopback("127.255.0.9"));
    EXPECT_TRUE(is_loopback("::1"));
    EXPECT_TRUE(is_loopback("::ffff:127.0.0.1"));
    EXPECT_FALSE(is_loopback("10.0.0.1"));
    EXPECT_FALSE(is_loopback("::ffff:10.0.0.1"));
    EXPECT_FALSE(is_loopback("garbage"));
}

TEST(HostRules, SecureDir) {
    TempHome home;
    auto dir = home.path() / "d";
    ASSERT_TRUE(secure_dir(dir));
    struct stat st {};
    ::stat(dir.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Loosening the mode first shows that secure_dir also tightens a directory that already
    // exists, not just one it creates.
    std::filesystem::permissions(dir, std::filesystem::perms(0755));
    ASSERT_TRUE(secure_dir(dir));
    ::stat(dir.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The link points at a directory that was just accepted, so the refusal is due to the link
    // itself.
    std::filesystem::create_directory_symlink(dir, home.path() / "link");
    EXPECT_EQ(secure_dir(home.path() / "link").error().message, "Unsafe bridge directory.");
    { std::ofstream(home.path() / "file") << "x"; }
    EXPECT_EQ(secure_dir(home.path() / "file").error().message, "Unsafe bridge directory.");
}

}  // namespace
}  // namespace bridge::test
