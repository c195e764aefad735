// The build lays the three programs side by side, as a release ships them. An application whose
// executable is in that folder finds the real tolva beside itself, and its automation daemon
// starts and becomes ready through it.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include "desktop/automation/daemon.hpp"
#include "desktop/automation/tests/support.hpp"

namespace desktop::automation::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ProgramsFolder, TheApplicationStartsItsDaemonWithTheTolvaBesideIt) {
    const fs::path bin = QUILLARY_BIN_DIR;
    for (const char* name : {"tolva", "quillary-browser-host"})
        EXPECT_EQ(::access((bin / name).c_str(), X_OK), 0) << (bin / name) << " is missing";
#ifdef QUILLARY_GUI_BUILT
    EXPECT_EQ(::access((bin / "quillary").c_str(), X_OK), 0) << "the desktop application is missing";
    EXPECT_TRUE(fs::is_directory(bin / "quillary-webext")) << "the web-process extension folder is missing";
#endif

    char tmpl[] = "/tmp/quillary-layout-XXXXXX";
    const fs::path data = ::mkdtemp(tmpl);
    struct Cleanup {
        fs::path p;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } cleanup{data};

    Host host;
    host.current_exe = [bin]() -> std::expected<fs::path, std::error_code> { return bin / "quillary"; };
    host.data_dir = [data]() -> std::expected<fs::path, std::string> { return data; };
    host.asset_scheme = "quillary";
    auto paths = Paths::from(host.current_exe(), host.data_dir());
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->executable, bin / "tolva");

    ShortTimings t;
    timings().readiness = 20s;
    FerruleState state(host);
    ReservedPort port;
    auto status = run(state, connect_at(state.runtime, *paths, port, false, state.token()));
    ASSERT_TRUE(status) << status.error().to_json_text();
    EXPECT_EQ((*status)["ws_port"], port.number());
    ASSERT_TRUE(run(state, kill_daemon(state.runtime)));
}

}  // namespace
}  // namespace desktop::automation::test
