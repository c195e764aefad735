// The update commands through the command harness: a feed and signed artifacts on a loopback
// HTTPS server, signatures made by Debian's minisign tool, and a real install root that a
// good update swaps and restarts from.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64/base64.hpp"
#include "common/http/testing/net_fixture.hpp"
#include "desktop/app/commands/tests/harness_process.hpp"
#include "desktop/app/updater/updater.hpp"

namespace {

using desktop::app::commands::testing::HarnessProcess;
using desktop::app::commands::testing::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}
void spit(const fs::path& p, const std::string& s) {
    std::ofstream f(p, std::ios::binary);
    f << s;
}
int sh(const std::string& command) { return std::system(command.c_str()); }
std::string b64(const std::string& s) { return common::base64::encode(s); }

// Every entry below `dir` (links not followed) with its contents: what a refused update must
// leave as it was.
std::map<std::string, std::string> listing(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        auto name = fs::relative(e.path(), dir).string();
        if (e.is_symlink()) out[name] = "link " + fs::read_symlink(e.path()).string();
        else if (e.is_directory()) out[name] = "folder";
        else out[name] = slurp(e.path());
    }
    return out;
}

// The feed's target strings of every build stay as data; this build picks its own row.
TEST(UpdateTarget, EachBuildHasItsRowAndThisBuildPicksItsOwn) {
    namespace up = desktop::app::updater;
    struct Case {
        const char* os;
        const char* arch;
        const char* key;  // nullptr: no such build
    } cases[] = {
        {"darwin", "x86_64", "darwin-x86_64"}, {"darwin", "aarch64", nullptr},
        {"linux", "x86_64", "linux-x86_64"},   {"linux", "aarch64", nullptr},
        {"windows", "x86_64", nullptr},        {"darwin", "", nullptr},
    };
    for (const auto& c : cases) {
        auto t = up::update_target(c.os, c.arch);
        ASSERT_EQ(t.has_value(), c.key != nullptr) << c.os << " " << c.arch;
        if (t) {
            EXPECT_EQ(t->key, c.key);
            EXPECT_EQ(t->os, c.os);
            EXPECT_EQ(t->arch, c.arch);
        }
    }
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_EQ(up::kTarget, "linux-x86_64");
    EXPECT_EQ(up::kTargetOs, "linux");
    EXPECT_EQ(up::kTargetArch, "x86_64");
#endif
}

class UpdateCommands : public ::testing::Test {
protected:
    void SetUp() override {
        fixture_ = std::make_unique<common::http::testing::NetFixture>(QUILLARY_NET_FIXTURE, work_.path(),
                                                                       std::vector<std::string>{"updates.test"});
        auto d = work_.path().string();
        ASSERT_EQ(sh("cd " + d + " && minisign -G -W -p a.pub -s a.key >/dev/null 2>&1 && "
                     "minisign -G -W -p b.pub -s b.key >/dev/null 2>&1"),
                  0);
        // The installed tree, and the release's tree: its program writes where it was run from.
        root_ = work_.path() / "apps" / "quillary";
        fs::create_directories(root_);
        fs::create_directories(root_ / "lib");
        spit(root_ / "quillary-app", "#!/bin/sh\necho old\n");
        spit(root_ / "lib" / "old.txt", "old");
        marker_ = work_.path() / "restarted";
        fs::create_directories(work_.path() / "release" / "lib");
        spit(work_.path() / "release" / "quillary-app", "#!/bin/sh\necho \"$0\" > " + marker_.string() + "\n");
        ::chmod((work_.path() / "release" / "quillary-app").c_str(), 0755);
        spit(work_.path() / "release" / "lib" / "new.txt", "new");
        ASSERT_EQ(sh("cd " + d + " && tar czf artifact.tar.gz -C release . && "
                     "minisign -S -s a.key -m artifact.tar.gz -x prehashed.minisig >/dev/null 2>&1 && "
                     "minisign -S -l -s a.key -m artifact.tar.gz -x legacy.minisig >/dev/null 2>&1 && "
                     "minisign -S -s b.key -m artifact.tar.gz -x otherkey.minisig >/dev/null 2>&1 && "
                     "cp artifact.tar.gz tampered.tar.gz && printf 'x' | dd of=tampered.tar.gz bs=1 seek=100 conv=notrunc "
                     ">/dev/null 2>&1"),
                  0);
        harness_ = start_harness();
    }

    std::vector<std::string> harness_args(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--net-fixture", fixture_->ca_file, fixture_->connect_to_text(),
                                      "--updater", b64(slurp(work_.path() / "a.pub")),
                                      "https://updates.test/feed", root_.string(), "quillary-app"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    // The harness on the fixture's feed, with the shipped limits unless `extra` shortens them.
    std::unique_ptr<HarnessProcess> start_harness(const std::vector<std::string>& extra = {}) {
        return std::make_unique<HarnessProcess>(home_.path(), harness_args(extra));
    }
    // Packs the folder `tree` of the work folder as `<tree>.tar.gz`, signed as `<tree>.minisig`
    // with the key `key` ("a": the one the updater trusts).
    void pack(const std::string& tree, const std::string& key = "a") {
        ASSERT_EQ(sh("cd " + work_.path().string() + " && tar czf " + tree + ".tar.gz -C " + tree + " . && minisign -S -s " +
                     key + ".key -m " + tree + ".tar.gz -x " + tree + ".minisig >/dev/null 2>&1"),
                  0);
    }
    void wait_for_restart(HarnessProcess& h) {
        ASSERT_TRUE(h.error_contains("[updater] restarting app after successful install", std::chrono::seconds(60)));
        for (int i = 0; i < 600 && !fs::exists(marker_); ++i) ::usleep(50'000);
        EXPECT_EQ(h.finish(), 0);
        EXPECT_EQ(slurp(marker_), (root_ / "quillary-app").string() + "\n");
    }
    json artifact_route(const std::string& name, json route = json::object()) {
        route["body_file"] = (work_.path() / name).string();
        return route;
    }
    // Waits until the fixture has seen `count` requests for `path`.
    bool requested(const std::string& path, std::size_t count = 1) {
        for (int i = 0; i < 3000; ++i) {
            if (fixture_->requests(path).size() >= count) return true;
            ::usleep(20'000);
        }
        return false;
    }

    json manifest(const std::string& version, const std::string& artifact, const std::string& signature_file,
                  const std::string& target = "linux-x86_64") {
        return {{"version", version},
                {"notes", "  "},
                {"pub_date", "2025-01-14T08:30:00Z"},
                {"platforms", {{target, {{"url", "https://updates.test/" + artifact},
                                         {"signature", b64(slurp(work_.path() / signature_file))}}}}}};
    }
    void serve(const json& feed) {
        fixture_->set({{"/feed", feed},
                       {"/artifact.tar.gz", {{"body_file", (work_.path() / "artifact.tar.gz").string()}}},
                       {"/tampered.tar.gz", {{"body_file", (work_.path() / "tampered.tar.gz").string()}}}});
    }
    json feed_body(const json& m) { return {{"body", m.dump()}, {"headers", {{"Content-Type", "application/json"}}}}; }

    void expect_root_untouched() {
        EXPECT_EQ(slurp(root_ / "lib" / "old.txt"), "old");
        EXPECT_FALSE(fs::exists(root_ / "lib" / "new.txt"));
        for (auto& e : fs::directory_iterator(root_.parent_path())) {
            EXPECT_EQ(e.path(), root_) << "left behind: " << e.path();
        }
    }

    TempDir work_, home_;
    std::unique_ptr<common::http::testing::NetFixture> fixture_;
    std::unique_ptr<HarnessProcess> harness_;
    fs::path root_, marker_;
};

TEST_F(UpdateCommands, ChecksTheFeed) {
    serve({{"status", 204}});
    auto none = harness_->call("check_for_update");
    ASSERT_TRUE(none.ok) << none.raw;
    EXPECT_EQ(none.raw, "null");
    EXPECT_TRUE(harness_->error_contains("[updater] no update available"));

    // A failing answer first, then the release.
    serve({{"sequence", {{{"status", 404}}, feed_body(manifest("v0.2.0", "artifact.tar.gz", "prehashed.minisig"))}}});
    auto found = harness_->call("check_for_update");
    ASSERT_TRUE(found.ok) << found.raw;
    EXPECT_EQ(found.raw, R"({"version":"v0.2.0","currentVersion":"0.1.136","body":"  ","date":"2025-01-14 8:30:00.0 +00:00:00"})");
    EXPECT_TRUE(harness_->error_contains("body_present=false"));

    struct Case {
        json feed;
        std::string code;
        std::string phase;
    } cases[] = {
        {feed_body(json{{"version", 5}}), "INVALID_RELEASE_METADATA", "check"},
        {feed_body(manifest("0.2.0", "artifact.tar.gz", "prehashed.minisig", "darwin-x86_64")), "TARGET_NOT_FOUND", "check"},
        {{{"body", "not json"}}, "NETWORK_ERROR", "check"},
        {{{"status", 500}}, "RELEASE_NOT_FOUND", "check"},
    };
    for (const auto& c : cases) {
        serve(c.feed);
        auto a = harness_->call("check_for_update");
        EXPECT_FALSE(a.ok) << c.code;
        EXPECT_EQ(a.value["code"], c.code) << a.raw;
        EXPECT_EQ(a.value["phase"], c.phase) << a.raw;
        EXPECT_EQ(a.value.size(), 8u) << a.raw;
    }
    // An older or equal release is no update.
    serve(feed_body(manifest("0.1.136", "artifact.tar.gz", "prehashed.minisig", "darwin-x86_64")));
    EXPECT_EQ(harness_->call("check_for_update").raw, "null");
}

TEST_F(UpdateCommands, ABadArtifactTouchesNothing) {
    struct Case {
        std::string artifact, signature;
    } cases[] = {{"tampered.tar.gz", "prehashed.minisig"}, {"artifact.tar.gz", "otherkey.minisig"}};
    for (const auto& c : cases) {
        serve(feed_body(manifest("0.2.0", c.artifact, c.signature)));
        auto a = harness_->call("download_and_install_update", {{"expectedVersion", "0.2.0"}});
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value["code"], "SIGNATURE_INVALID") << a.raw;
        EXPECT_EQ(a.value["phase"], "verify") << a.raw;
        expect_root_untouched();
    }
    EXPECT_TRUE(harness_->error_contains("[updater] download finished, starting install"));
    EXPECT_EQ(harness_->error_text().find("[test] automation shut down"), std::string::npos);

    serve(feed_body(manifest("0.3.0", "artifact.tar.gz", "prehashed.minisig")));
    auto changed = harness_->call("download_and_install_update", {{"expectedVersion", "0.2.0"}});
    EXPECT_EQ(changed.raw, R"({"code":"VERSION_CHANGED","phase":"pre_install_check","message":"Update version changed from 0.2.0 to 0.3.0. Please check again before installing.","target":"linux-x86_64","currentVersion":"0.1.136","expectedVersion":"0.2.0","actualVersion":"0.3.0","networkDiagnostics":null})");
    fixture_->set({{"/artifact.tar.gz", {{"status", 404}}}});
    auto missing = harness_->call("download_and_install_update");
    EXPECT_EQ(missing.value["code"], "DOWNLOAD_FAILED") << missing.raw;
    EXPECT_EQ(missing.value["message"], "Download request failed with status: 404 Not Found");
    expect_root_untouched();
}

TEST_F(UpdateCommands, ASignedUpdateSwapsTheRootAndRunsTheNewProgram) {
    serve(feed_body(manifest("0.2.0", "artifact.tar.gz", "legacy.minisig")));
    harness_->send({{"id", 1}, {"cmd", "download_and_install_update"}, {"args", {{"expectedVersion", "0.2.0"}}}});
    // The harness is replaced by the release's program, which records where it ran from.
    ASSERT_TRUE(harness_->error_contains("[updater] restarting app after successful install", std::chrono::seconds(60)));
    for (int i = 0; i < 600 && !fs::exists(marker_); ++i) ::usleep(50'000);
    // Success is never answered: no failure reached the page before the restart.
    EXPECT_EQ(harness_->wait(1, std::chrono::seconds(1)).raw, "\"harness: no answer\"");
    EXPECT_EQ(harness_->finish(), 0);
    EXPECT_EQ(slurp(marker_), (root_ / "quillary-app").string() + "\n");
    EXPECT_EQ(slurp(root_ / "lib" / "new.txt"), "new");
    EXPECT_FALSE(fs::exists(root_ / "lib" / "old.txt"));
    EXPECT_TRUE(harness_->error_contains("[test] automation shut down"));
    // The old tree waits beside the root until the next start removes it.
    int old_trees = 0;
    for (auto& e : fs::directory_iterator(root_.parent_path())) {
        if (e.path() != root_) {
            ++old_trees;
            EXPECT_EQ(slurp(e.path() / "lib" / "old.txt"), "old");
        }
    }
    EXPECT_EQ(old_trees, 1);
    HarnessProcess next(home_.path(), {"--updater", b64(slurp(work_.path() / "a.pub")), "https://updates.test/feed",
                                       root_.string(), "quillary-app"});
    EXPECT_EQ(next.op("exit").ok, true);
    for (auto& e : fs::directory_iterator(root_.parent_path())) EXPECT_EQ(e.path(), root_);
}

// The updater plugin on the same feed: a check hands the page the release as a resource, which
// the page then downloads and installs; the install stops the automation runtime first, swaps
// the root and starts the new program, as the application's own install does; a bad signature
// touches nothing and stops nothing.
TEST_F(UpdateCommands, ThePluginChecksDownloadsAndInstallsTheReleaseItFound) {
    serve({{"status", 204}});
    auto none = harness_->call("plugin:updater|check");
    ASSERT_TRUE(none.ok) << none.raw;
    EXPECT_EQ(none.raw, "null");

    serve(feed_body(manifest("0.2.0", "tampered.tar.gz", "prehashed.minisig")));
    auto bad = harness_->call("plugin:updater|check");
    ASSERT_TRUE(bad.ok) << bad.raw;
    auto refused = harness_->call("plugin:updater|download_and_install", {{"rid", bad.value["rid"]}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["code"], "SIGNATURE_INVALID") << refused.raw;
    expect_root_untouched();

    serve(feed_body(manifest("0.2.0", "artifact.tar.gz", "legacy.minisig")));
    auto found = harness_->call("plugin:updater|check");
    ASSERT_TRUE(found.ok) << found.raw;
    EXPECT_EQ(found.value["version"], "0.2.0");
    EXPECT_EQ(found.value["currentVersion"], "0.1.136");
    EXPECT_EQ(found.value["date"], "2025-01-14 8:30:00.0 +00:00:00");
    auto rid = found.value["rid"];
    // Another webview cannot use the release this page found.
    EXPECT_FALSE(harness_->call("plugin:updater|download", {{"rid", rid}}, "tabbar").ok);
    auto early = harness_->call("plugin:updater|install", {{"rid", rid}});
    EXPECT_EQ(early.raw, R"("the update has not been downloaded")");
    auto downloaded = harness_->call("plugin:updater|download", {{"rid", rid}});
    ASSERT_TRUE(downloaded.ok) << downloaded.raw;
    EXPECT_EQ(slurp(root_ / "lib" / "old.txt"), "old");  // the verified artifact waits beside the root
    EXPECT_EQ(harness_->error_text().find("[test] automation shut down"), std::string::npos);
    auto installed = harness_->call("plugin:updater|install", {{"rid", rid}}, "app");
    ASSERT_TRUE(installed.ok) << installed.raw;
    EXPECT_EQ(slurp(root_ / "lib" / "new.txt"), "new");
    EXPECT_FALSE(fs::exists(root_ / "lib" / "old.txt"));
    auto log = harness_->error_text();
    auto stopped = log.find("[test] automation shut down");
    ASSERT_NE(stopped, std::string::npos) << log;
    EXPECT_LT(stopped, log.find("[updater] plugin install finished")) << log;
    for (auto& e : fs::directory_iterator(root_.parent_path())) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".quillary.update-")) << e.path();
    }
    // The harness is replaced by the release's program, which records where it ran from.
    for (int i = 0; i < 600 && !fs::exists(marker_); ++i) ::usleep(50'000);
    EXPECT_EQ(harness_->finish(), 0);
    EXPECT_EQ(slurp(marker_), (root_ / "quillary-app").string() + "\n");
}

// The application beside someone else's program, as in a shared bin folder: an update replaces
// the whole folder, so it is refused, by the command and by the plugin, before anything moves.
TEST_F(UpdateCommands, AFolderThatAlsoHoldsAnotherProgramIsNotReplaced) {
    spit(root_ / "other-program", "#!/bin/sh\necho mine\n");
    const auto before = listing(root_.parent_path());
    serve(feed_body(manifest("0.2.0", "artifact.tar.gz", "prehashed.minisig")));
    auto a = harness_->call("download_and_install_update", {{"expectedVersion", "0.2.0"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value["code"], "INSTALL_FAILED") << a.raw;
    EXPECT_EQ(a.value["phase"], "install") << a.raw;
    auto message = a.value.is_object() ? a.value["message"].get<std::string>() : a.raw;
    EXPECT_NE(message.find(root_.string()), std::string::npos) << message;
    EXPECT_NE(message.find("\"other-program\""), std::string::npos) << message;
    EXPECT_EQ(listing(root_.parent_path()), before);
    EXPECT_TRUE(harness_->error_contains("[updater] install failed code=INSTALL_FAILED"));
    EXPECT_TRUE(harness_->error_contains("[test] exit flags cleared"));

    auto found = harness_->call("plugin:updater|check");
    ASSERT_TRUE(found.ok) << found.raw;
    ASSERT_TRUE(harness_->call("plugin:updater|download", {{"rid", found.value["rid"]}}).ok);
    auto refused = harness_->call("plugin:updater|install", {{"rid", found.value["rid"]}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["code"], "INSTALL_FAILED") << refused.raw;
    auto root_before = before;
    std::erase_if(root_before, [](const auto& e) { return !e.first.starts_with("quillary/"); });
    auto root_now = listing(root_.parent_path());
    std::erase_if(root_now, [](const auto& e) { return !e.first.starts_with("quillary/"); });
    EXPECT_EQ(root_now, root_before);
    for (auto& e : fs::directory_iterator(root_.parent_path())) {
        EXPECT_FALSE(e.path().filename().string().starts_with("quillary.new-")) << e.path();
    }
}

// A folder that holds exactly a release is replaced; the next release may leave out an entry
// the first one brought, and the tree each swap moved out goes at the next start.
TEST_F(UpdateCommands, AReleaseMayDropWhatAnEarlierInstallPutThere) {
    serve(feed_body(manifest("0.2.0", "artifact.tar.gz", "legacy.minisig")));
    harness_->send({{"id", 1}, {"cmd", "download_and_install_update"}, {"args", {{"expectedVersion", "0.2.0"}}}});
    wait_for_restart(*harness_);
    ASSERT_EQ(slurp(root_ / "lib" / "new.txt"), "new");

    fs::create_directories(work_.path() / "release2");
    spit(work_.path() / "release2" / "quillary-app", slurp(work_.path() / "release" / "quillary-app"));
    ::chmod((work_.path() / "release2" / "quillary-app").c_str(), 0755);
    pack("release2");
    fixture_->set({{"/feed", feed_body(manifest("0.3.0", "release2.tar.gz", "release2.minisig"))},
                   {"/release2.tar.gz", {{"body_file", (work_.path() / "release2.tar.gz").string()}}}});
    fs::remove(marker_);
    HarnessProcess next(home_.path(), harness_args());
    ASSERT_EQ(next.call("check_for_update").value["version"], "0.3.0");
    for (auto& e : fs::directory_iterator(root_.parent_path())) EXPECT_EQ(e.path(), root_);
    next.send({{"id", 1}, {"cmd", "download_and_install_update"}, {"args", {{"expectedVersion", "0.3.0"}}}});
    wait_for_restart(next);
    EXPECT_FALSE(fs::exists(root_ / "lib"));

    HarnessProcess last(home_.path(), harness_args());
    EXPECT_TRUE(last.op("exit").ok);
    for (auto& e : fs::directory_iterator(root_.parent_path())) EXPECT_EQ(e.path(), root_);
}

// A start removes only what an install of ours left beside the root: not a look-alike tree
// of someone else's, nor a name outside the pattern an install uses.
TEST_F(UpdateCommands, AStartRemovesOnlyWhatAnInstallLeft) {
    auto parent = root_.parent_path();
    fs::create_directories(parent / "quillary.new-Ab12Cd" / "photos");
    spit(parent / "quillary.new-Ab12Cd" / "photos" / "x.jpg", "jpeg");
    fs::create_directories(parent / "quillary.new-2024-backup");
    spit(parent / "quillary.new-2024-backup" / "quillary-app", "kept");
    spit(parent / ".quillary.update-Zz9Yy8", "partial download");
    HarnessProcess next(home_.path(), harness_args());
    EXPECT_TRUE(next.op("exit").ok);
    EXPECT_EQ(next.finish(), 0);
    EXPECT_EQ(slurp(parent / "quillary.new-Ab12Cd" / "photos" / "x.jpg"), "jpeg");
    EXPECT_EQ(slurp(parent / "quillary.new-2024-backup" / "quillary-app"), "kept");
    EXPECT_FALSE(fs::exists(parent / ".quillary.update-Zz9Yy8"));
}

// A server that sends the artifact one byte per TLS record: the desktop log gets the first and
// the last chunk's line and at most one a second between them, not a line per byte.
TEST_F(UpdateCommands, OneByteRecordsGetAFewProgressLines) {
    fs::create_directories(work_.path() / "big");
    std::mt19937 random(7);
    std::string noise(64 * 1024, '\0');
    for (auto& c : noise) c = static_cast<char>(random());
    spit(work_.path() / "big" / "noise.bin", noise);
    spit(work_.path() / "big" / "quillary-app", "#!/bin/sh\n");
    pack("big", "b");  // another key: the download completes, then the signature fails
    auto size = fs::file_size(work_.path() / "big.tar.gz");
    fixture_->set({{"/feed", feed_body(manifest("0.2.0", "big.tar.gz", "big.minisig"))},
                   {"/big.tar.gz", {{"body_file", (work_.path() / "big.tar.gz").string()}, {"record_bytes", 1}}}});
    TempDir home;
    HarnessProcess logged(home.path(), harness_args({"--desktop-log", ".storage.test"}));
    auto start = std::chrono::steady_clock::now();
    int id = logged.post("download_and_install_update", {{"expectedVersion", "0.2.0"}});
    auto a = logged.wait(id, std::chrono::minutes(5));
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count() + 1;
    EXPECT_EQ(a.value["code"], "SIGNATURE_INVALID") << a.raw;
    auto log = slurp(home.path() / "quillary" / "logs" / "desktop-runtime.log");
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find("[updater] download progress ") != std::string::npos) lines.push_back(line);
    }
    ASSERT_GE(lines.size(), 2u) << log;
    EXPECT_LE(lines.size(), static_cast<std::size_t>(2 + seconds)) << "in " << seconds << " s";
    auto total = std::to_string(size);
    EXPECT_TRUE(lines.front().ends_with("chunk_length=1 downloaded_bytes=1 content_length=Some(" + total + ")"))
        << lines.front();
    EXPECT_TRUE(lines.back().ends_with("chunk_length=1 downloaded_bytes=" + total + " content_length=Some(" + total + ")"))
        << lines.back();
    EXPECT_LT(log.find(lines.back()), log.find("[updater] download finished, starting install"));
}

// The feed's version text reaches the error line on standard error (read on the terminal of
// whoever started the application) only through the control-character filter.
TEST_F(UpdateCommands, AVersionWithControlCharactersCannotForgeATerminalLine) {
    const std::string version = "1.0.0\x1b]0;owned\x07\x1b[2J\n[updater] forged line";
    serve(feed_body(manifest(version, "artifact.tar.gz", "prehashed.minisig")));
    auto a = harness_->call("check_for_update");
    EXPECT_EQ(a.value["code"], "INVALID_RELEASE_METADATA") << a.raw;
    EXPECT_NE(a.value["message"].get<std::string>().find(version), std::string::npos) << a.raw;
    ASSERT_TRUE(harness_->error_contains("[updater] check_for_update failed code=INVALID_RELEASE_METADATA"));
    auto err = harness_->error_text();
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
    EXPECT_EQ(err.find('\x07'), std::string::npos) << err;
    EXPECT_EQ(err.find("\n[updater] forged line"), std::string::npos) << err;
    EXPECT_NE(err.find("1.0.0\\x1b]0;owned\\x07\\x1b[2J\\x0a[updater] forged line"), std::string::npos) << err;
}

// A feed or an artifact that arrives at two bytes a second, and a feed that arrives quickly
// enough but never ends, fail as network errors instead of holding the command; nothing is
// installed and the automation runtime is left alone. The limits are shortened here.
TEST_F(UpdateCommands, SlowFeedsAndArtifactsFail) {
    harness_ = start_harness({"--updater-limits", "3000", "2"});
    auto release = manifest("0.2.0", "artifact.tar.gz", "prehashed.minisig");
    struct Case {
        const char* what;
        json feed;
    } cases[] = {
        {"a trickling feed", {{"trickle", 2}, {"body", release.dump()}}},
        {"an endless feed", {{"trickle", 8192}}},
    };
    for (const auto& c : cases) {
        fixture_->set({{"/feed", c.feed}});
        auto a = harness_->call("check_for_update");
        EXPECT_FALSE(a.ok) << c.what;
        ASSERT_TRUE(a.value.is_object()) << c.what << ": " << a.raw;
        EXPECT_EQ(a.value["code"], "NETWORK_ERROR") << c.what << ": " << a.raw;
        EXPECT_EQ(a.value["networkDiagnostics"]["isTimeout"], true) << c.what << ": " << a.raw;
    }
    fixture_->set({{"/feed", feed_body(release)}, {"/artifact.tar.gz", artifact_route("artifact.tar.gz", {{"trickle", 2}})}});
    auto install = harness_->call("download_and_install_update", {{"expectedVersion", "0.2.0"}});
    EXPECT_FALSE(install.ok);
    EXPECT_EQ(install.value["code"], "NETWORK_ERROR") << install.raw;
    EXPECT_EQ(install.value["phase"], "download_install") << install.raw;
    expect_root_untouched();
    EXPECT_EQ(harness_->error_text().find("[test] automation shut down"), std::string::npos);
}

// The feed and the artifact stay on https: a hop to plain http is refused before that address is
// asked for anything; a hop to https is followed, also when its own body never ends.
TEST_F(UpdateCommands, RedirectsNeverLeaveHttps) {
    auto release = manifest("0.2.0", "artifact-hop", "prehashed.minisig");
    fixture_->set({{"/feed", {{"redirect", "http://updates.test/plain-feed"}}}, {"/plain-feed", feed_body(release)}});
    auto plain_feed = harness_->call("check_for_update");
    EXPECT_FALSE(plain_feed.ok);
    EXPECT_EQ(plain_feed.value["code"], "NETWORK_ERROR") << plain_feed.raw;
    EXPECT_TRUE(fixture_->requests("/plain-feed").empty());

    fixture_->set({{"/feed", {{"redirect", "https://updates.test/tls-feed"}, {"endless", true}}},
                   {"/tls-feed", feed_body(release)},
                   {"/artifact-hop", {{"redirect", "http://updates.test/artifact.tar.gz"}}},
                   {"/artifact.tar.gz", artifact_route("artifact.tar.gz")}});
    auto found = harness_->call("check_for_update");
    ASSERT_TRUE(found.ok) << found.raw;
    EXPECT_EQ(found.value["version"], "0.2.0");
    auto plain_artifact = harness_->call("download_and_install_update", {{"expectedVersion", "0.2.0"}});
    EXPECT_FALSE(plain_artifact.ok);
    EXPECT_EQ(plain_artifact.value["code"], "NETWORK_ERROR") << plain_artifact.raw;
    EXPECT_TRUE(fixture_->requests("/artifact.tar.gz").empty());
    expect_root_untouched();

    // Over an https hop the artifact arrives, and its signature is what refuses it.
    fixture_->set({{"/artifact-hop", {{"redirect", "https://updates.test/tampered.tar.gz"}}},
                   {"/tampered.tar.gz", artifact_route("tampered.tar.gz")}});
    auto tls_artifact = harness_->call("download_and_install_update", {{"expectedVersion", "0.2.0"}});
    EXPECT_EQ(tls_artifact.value["code"], "SIGNATURE_INVALID") << tls_artifact.raw;
    EXPECT_EQ(fixture_->requests("/tampered.tar.gz").size(), 1u);
    expect_root_untouched();
}

// A feed whose redirects each answer a little late gets its limit in all, not a limit a hop: with
// the limit shortened to 3 s and each hop taking 1.2 s, the check fails as a time-out before the
// chain's fourth hop is asked for.
TEST_F(UpdateCommands, ASlowlyRedirectingFeedGetsItsLimitInAll) {
    harness_ = start_harness({"--updater-limits", "3000", "30"});
    fixture_->set({{"/feed", {{"redirect", "/hop-2"}, {"stall", 1.2}}},
                   {"/hop-2", {{"redirect", "/hop-3"}, {"stall", 1.2}}},
                   {"/hop-3", {{"redirect", "/hop-4"}, {"stall", 1.2}}},
                   {"/hop-4", {{"redirect", "/release"}, {"stall", 1.2}}},
                   {"/release", feed_body(manifest("0.2.0", "artifact.tar.gz", "prehashed.minisig"))}});
    auto a = harness_->call("check_for_update");
    EXPECT_FALSE(a.ok) << a.raw;
    ASSERT_TRUE(a.value.is_object()) << a.raw;
    EXPECT_EQ(a.value["code"], "NETWORK_ERROR") << a.raw;
    EXPECT_EQ(a.value["phase"], "check") << a.raw;
    EXPECT_EQ(a.value["networkDiagnostics"]["errorKind"], "timeout") << a.raw;
    EXPECT_TRUE(fixture_->requests("/hop-4").empty());
    EXPECT_TRUE(fixture_->requests("/release").empty());
}

// An https feed may not send the artifact's request in the clear: a manifest whose artifact
// address is anything but https is the feed's bad answer, for the check, for the install's own
// check and for the plugin, and nothing asks for that address. An https address in capitals is
// still one, and is fetched.
TEST_F(UpdateCommands, AnHttpsFeedCannotNameAnArtifactOutsideTls) {
    const std::string refusal = "invalid value for `url`, expected an https URL as the feed was fetched over https";
    auto platform_entry = [&](const std::string& url) {
        auto m = manifest("0.2.0", "artifact.tar.gz", "prehashed.minisig");
        m["platforms"]["linux-x86_64"]["url"] = url;
        return m;
    };
    auto top_level = [&](const std::string& url) {
        return json{{"version", "0.2.0"}, {"url", url}, {"signature", b64(slurp(work_.path() / "prehashed.minisig"))}};
    };
    json cases[] = {
        platform_entry("http://updates.test/plain-artifact.tar.gz"),
        platform_entry("HTTP://updates.test/plain-artifact.tar.gz"),
        platform_entry("http://updates.test:443/plain-artifact.tar.gz"),
        platform_entry("ftp://updates.test/plain-artifact.tar.gz"),
        platform_entry("//updates.test/plain-artifact.tar.gz"),
        platform_entry("plain-artifact.tar.gz"),
        top_level("http://updates.test/plain-artifact.tar.gz"),
    };
    for (const auto& m : cases) {
        fixture_->set({{"/feed", feed_body(m)}, {"/plain-artifact.tar.gz", artifact_route("artifact.tar.gz")}});
        auto what = m.dump();
        auto check = harness_->call("check_for_update");
        EXPECT_FALSE(check.ok) << what;
        EXPECT_EQ(check.value["code"], "INVALID_RELEASE_METADATA") << what << ": " << check.raw;
        EXPECT_EQ(check.value["phase"], "check") << check.raw;
        EXPECT_EQ(check.value["message"], refusal) << check.raw;
        auto install = harness_->call("download_and_install_update", {{"expectedVersion", "0.2.0"}});
        EXPECT_FALSE(install.ok) << what;
        EXPECT_EQ(install.value["code"], "INVALID_RELEASE_METADATA") << what << ": " << install.raw;
        EXPECT_EQ(install.value["phase"], "pre_install_check") << install.raw;
        auto plugin = harness_->call("plugin:updater|check");
        EXPECT_FALSE(plugin.ok) << what;
        EXPECT_EQ(plugin.value["code"], "INVALID_RELEASE_METADATA") << what << ": " << plugin.raw;
    }
    EXPECT_TRUE(fixture_->requests("/plain-artifact.tar.gz").empty());
    EXPECT_TRUE(harness_->error_contains("[updater] pre-install check failed code=INVALID_RELEASE_METADATA"));
    EXPECT_EQ(harness_->error_text().find("[test] automation shut down"), std::string::npos);
    expect_root_untouched();

    fixture_->set({{"/feed", feed_body(platform_entry("HTTPS://updates.test/artifact.tar.gz"))},
                   {"/artifact.tar.gz", artifact_route("artifact.tar.gz")}});
    auto found = harness_->call("plugin:updater|check");
    ASSERT_TRUE(found.ok) << found.raw;
    auto downloaded = harness_->call("plugin:updater|download", {{"rid", found.value["rid"]}});
    EXPECT_TRUE(downloaded.ok) << downloaded.raw;
    EXPECT_EQ(fixture_->requests("/artifact.tar.gz").size(), 1u);
}

// With the shipped limits, a feed, an artifact and a remote file that trickle two bytes a second
// each fail within 45 seconds, side by side.
TEST_F(UpdateCommands, TricklingTransfersFailWithTheShippedLimits) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    auto left = [&] {
        return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
    };
    auto release = manifest("0.2.0", "artifact.tar.gz", "prehashed.minisig");
    fixture_->set({{"/feed", {{"sequence", {{{"trickle", 2}, {"body", release.dump()}}, feed_body(release)}}}},
                   {"/artifact.tar.gz", artifact_route("artifact.tar.gz", {{"trickle", 2}})},
                   {"/file", {{"trickle", 2}, {"body", std::string(200, 'f')}}}});
    int check = harness_->post("check_for_update");
    // The check holds the trickling answer; the install's own check gets the quick one.
    ASSERT_TRUE(requested("/feed"));
    int install = harness_->post("download_and_install_update", {{"expectedVersion", "0.2.0"}});
    auto destination = home_.path() / "out" / "file.bin";
    int file = harness_->post("download_remote_file",
                              {{"url", "https://updates.test/file"}, {"destinationPath", destination.string()}});

    auto checked = harness_->wait(check, left());
    EXPECT_FALSE(checked.ok);
    EXPECT_EQ(checked.value["code"], "NETWORK_ERROR") << checked.raw;
    auto installed = harness_->wait(install, left());
    EXPECT_FALSE(installed.ok);
    EXPECT_EQ(installed.value["code"], "NETWORK_ERROR") << installed.raw;
    auto fetched = harness_->wait(file, left());
    EXPECT_FALSE(fetched.ok);
    EXPECT_EQ(fetched.value, "Remote file request timed out") << fetched.raw;
    EXPECT_FALSE(fs::exists(destination));
    expect_root_untouched();
}

// An exit while a feed, an artifact and a remote file are still arriving, each quickly enough to
// go on for ever, ends the program at once: each command first answers with its failure.
TEST_F(UpdateCommands, AnExitEndsTheTransfersInFlight) {
    auto release = manifest("0.2.0", "artifact.tar.gz", "prehashed.minisig");
    fixture_->set({{"/feed", {{"sequence", {{{"trickle", 8192}}, feed_body(release)}}}},
                   {"/artifact.tar.gz", {{"trickle", 8192}}},
                   {"/file", {{"trickle", 8192}}}});
    int check = harness_->post("check_for_update");
    ASSERT_TRUE(requested("/feed"));
    int install = harness_->post("download_and_install_update", {{"expectedVersion", "0.2.0"}});
    int file = harness_->post("download_remote_file", {{"url", "https://updates.test/file"},
                                                       {"destinationPath", (home_.path() / "file.bin").string()}});
    ASSERT_TRUE(requested("/artifact.tar.gz"));
    ASSERT_TRUE(requested("/file"));

    EXPECT_TRUE(harness_->op("exit").ok);
    auto status = harness_->wait_exit(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value()) << "the program is still running";
    EXPECT_EQ(*status, 0);
    for (int id : {check, install}) {
        auto a = harness_->wait(id, std::chrono::milliseconds(1));
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value["code"], "NETWORK_ERROR") << a.raw;
    }
    auto fetched = harness_->wait(file, std::chrono::milliseconds(1));
    EXPECT_FALSE(fetched.ok);
    EXPECT_EQ(fetched.value, "Failed to request remote file") << fetched.raw;
    expect_root_untouched();
}

}  // namespace
