// The release manifest, the candidate choice, the checksum rule and the archive reader.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/crypto/digest.hpp"
#include "tolva/cli/update/update.hpp"

using namespace tolva::cli::update;

TEST(UpdateManifest, ParseAndCandidate) {
    auto m = UpdateManifest::from_slice(R"({"version":"0.4.2","assets":{"linux-x64":"https://h/t.tar.gz"},"notes":1})");
    ASSERT_TRUE(m) << m.error().chain();
    EXPECT_EQ(m->tag, "cli-v0.4.2");
    EXPECT_FALSE(m->release_url);
    auto c = m->update_candidate("0.4.1", "linux-x64");
    ASSERT_TRUE(c && *c);
    EXPECT_EQ((*c)->url, "https://h/t.tar.gz");
    EXPECT_FALSE((*c)->sha256);
    EXPECT_EQ((*c)->latest.to_string(), "0.4.2");
    // The asset is looked up only when the version is newer.
    EXPECT_EQ(m->update_candidate("0.4.1", "linux-arm64").error().chain(), "no tolva release asset for platform `linux-arm64`");
    EXPECT_FALSE(*m->update_candidate("0.4.2", "linux-arm64"));

    struct Case {
        const char* manifest_version;
        const char* running;
        bool offered;
    };
    for (auto [mv, running, offered] : std::vector<Case>{{"v0.4.2", "0.4.1", true},
                                                          {"vv0.4.2", "0.4.1", true},
                                                          {"0.4.1", "0.4.1", false},
                                                          {"0.4.1-rc.1", "0.4.1", false},
                                                          {"0.4.2-rc.1", "0.4.1", true},
                                                          {"0.4.1+build.7", "0.4.1", true},
                                                          {"0.4.0", "0.4.1", false}}) {
        auto parsed = UpdateManifest::from_slice(fmt::format(R"({{"version":"{}","assets":{{"k":"u"}}}})", mv));
        ASSERT_TRUE(parsed) << mv;
        auto cand = parsed->update_candidate(running, "k");
        ASSERT_TRUE(cand) << mv;
        EXPECT_EQ(cand->has_value(), offered) << mv << " vs " << running;
    }
}

TEST(UpdateManifest, Refusals) {
    struct Case {
        const char* text;
        const char* message;
    };
    for (auto [text, message] : std::vector<Case>{
             {R"({"version":"0.4.2","version":"0.4.3","assets":{}})", "parse update manifest"},
             {R"({"version":"0.4.2","assets":{"k":{"sha256":"x"}}})", "parse update manifest"},
             {R"({"version":"0.4.2","assets":{"k":5}})", "parse update manifest"},
             {R"({"version":"0.4.2"})", "parse update manifest"},
             {R"({"version":"0.4.2","assets":{}} x)", "parse update manifest"},
             {R"({"version":" 0.4.2","assets":{}})", "parse manifest version"},
             {R"({"version":"0.4","assets":{}})", "parse manifest version"},
         }) {
        auto m = UpdateManifest::from_slice(text);
        ASSERT_FALSE(m) << text;
        EXPECT_EQ(m.error().message, message) << text;
    }
    auto rich = UpdateManifest::from_slice(
        R"({"version":"1.0.0","tag":"t","assets":{"k":{"url":"u","sha256":"S","x":1},"k":{"url":"later"}}})");
    ASSERT_TRUE(rich);
    EXPECT_EQ(rich->tag, "t");
    EXPECT_EQ(rich->assets.at("k").url, "later");
}

TEST(UpdateChecksum, Rule) {
    std::string body = "archive";
    std::string hex = common::crypto::to_hex(common::crypto::sha256(body));
    EXPECT_TRUE(verify_sha256(body, hex));
    std::string upper = hex;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(verify_sha256(body, " " + upper + "\n"));
    EXPECT_EQ(verify_sha256(body, "SHA256:" + hex).error().message,
              "downloaded tolva archive checksum mismatch: expected sha256:" + hex + ", got " + hex);
}

TEST(UpdateArchive, ReaderRefusals) {
    EXPECT_EQ(extract_tolva_binary("not an archive", false).error().message.substr(0, 4), "read");
    EXPECT_TRUE(hidden_sibling_path("/opt/bin/tolva", "update.lock").value() == "/opt/bin/.tolva.update.lock");
    EXPECT_EQ(hidden_sibling_path("/", "x").error().message, "target path must have a UTF-8 file name");
}
