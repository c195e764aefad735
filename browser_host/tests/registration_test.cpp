/*
 * Registers the browser host in a temporary home folder and checks the manifest files that appear
 * there: their exact bytes, their permissions and what a second registration does to them. The
 * fixture puts a host program beside the application path, and the tests that call register_with
 * look at the paths from manifests(). Each test has its own home, so an edit or removal in one
 * cannot reach another.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "browser_host/config.hpp"
#include "browser_host/registration.hpp"
#include "browser_host/tests/support.hpp"
#include "common/fs/fs.hpp"

namespace bridge::test {
namespace {

namespace fs = std::filesystem;
namespace reg = browser_host_registration;

class Registration : public ::testing::Test {
protected:
    TempHome home;
    fs::path app = home.path() / "app" / "quillary";
    fs::path host_exe = home.path() / "app" / "quillary-browser-host";

    // Only the host program is created. The file at `app` never exists, so registration has to
    // work from its path alone.
    void SetUp() override {
        fs::create_directories(app.parent_path());
        std::ofstream(host_exe) << "#!/bin/sh\n";
    }
    // Callers rely on the order: index 0 is Chrome, 1 and 2 are Edge, and only index 2 belongs to
    // hosts[1].
    std::vector<fs::path> manifests() const {
        auto hosts = extension_hosts();
        auto under = [&](const char* folder, const ExtensionHost& h) {
            return home.path() / folder / "NativeMessagingHosts" / (h.host_name + ".json");
        };
        return {under(".config/google-chrome", hosts[0]), under(".config/microsoft-edge", hosts[0]),
                under(".config/microsoft-edge", hosts[1])};
    }
};

TEST_F(Registration, ManifestBytes) {
    // Pins the sorted keys, the two-space indent, the absence of a final newline, and an accented
    // letter kept as it is instead of as a JSON escape.
    EXPECT_EQ(reg::manifest_text("com.quillary.browser.x", "chrome-extension://x/", "/opt/q\u00e9/host"),
              "{\n  \"allowed_origins\": [\n    \"chrome-extension://x/\"\n  ],\n"
              "  \"description\": \"Quillary browser connection\",\n  \"name\": \"com.quillary.browser.x\",\n"
              "  \"path\": \"/opt/q\u00e9/host\",\n  \"type\": \"stdio\"\n}");
}

TEST_F(Registration, WritesThreeManifestsOnceAndRepairsEdits) {
    ASSERT_TRUE(reg::register_with(home.path(), app));
    auto paths = manifests();
    auto hosts = extension_hosts();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const auto& host = i == 2 ? hosts[1] : hosts[0];
        EXPECT_EQ(common::fs::read_file(paths[i]).value(), reg::manifest_text(host.host_name, host.origin, host_exe.string()));
        struct stat st {};
        ASSERT_EQ(::stat(paths[i].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_FALSE(fs::exists(home.path() / ".config/google-chrome/NativeMessagingHosts" / (hosts[1].host_name + ".json")));

    // Unchanged manifests are not rewritten; one with a stray newline is.
    struct stat before {};
    ::stat(paths[0].c_str(), &before);
    { std::ofstream(paths[1], std::ios::app) << "\n"; }
    ASSERT_TRUE(reg::register_with(home.path(), app));
    struct stat after {};
    ::stat(paths[0].c_str(), &after);
    // Renaming a new file over the old one would change the inode number, so equal numbers show
    // that this manifest was not replaced.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(common::fs::read_file(paths[1]).value().back(), '}');
    for (const auto& entry : fs::directory_iterator(paths[1].parent_path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp"));
}

TEST_F(Registration, MissingHostChangesNothing) {
    ASSERT_TRUE(reg::register_with(home.path(), app));
    auto old = common::fs::read_file(manifests()[0]).value();
    fs::remove(host_exe);
    // This folder is never created, so there is no host program beside the new path, and the
    // Chrome manifest from the first call must survive.
    auto moved = home.path() / "moved" / "quillary";
    EXPECT_EQ(reg::register_with(home.path(), moved).error(), "Quillary browser host executable is missing");
    EXPECT_EQ(common::fs::read_file(manifests()[0]).value(), old);
}

TEST_F(Registration, MovedApplicationRewritesEveryManifest) {
    ASSERT_TRUE(reg::register_with(home.path(), app));
    auto moved = home.path() / "moved" / "quillary";
    fs::create_directories(moved.parent_path());
    std::ofstream(moved.parent_path() / "quillary-browser-host") << "#!/bin/sh\n";
    ASSERT_TRUE(reg::register_with(home.path(), moved));
    const auto new_host = (moved.parent_path() / "quillary-browser-host").string();
    for (const auto& path : manifests()) {
        auto manifest = nlohmann::json::parse(common::fs::read_file(path).value());
        EXPECT_EQ(manifest["path"], new_host) << path;
    }
}

TEST_F(Registration, EdgeFolderFailureKeepsChrome) {
    fs::create_directories(home.path() / ".config");
    // A plain file where a folder is needed blocks both Edge manifests. The Chrome one must still
    // be written although the call as a whole fails.
    std::ofstream(home.path() / ".config" / "microsoft-edge") << "not a folder";
    auto r = reg::register_with(home.path(), app);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
    EXPECT_TRUE(fs::exists(manifests()[0]));
}

}  // namespace
}  // namespace bridge::test
