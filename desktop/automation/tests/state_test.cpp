// The caller check, the published snapshot and the diagnostic session, the checkpoint file's
// rules, the test panel's request decoding and its one-at-a-time rule, exit requests, and the
// extension probe.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "browser_host/config.hpp"
#include "browser_host/tests/support.hpp"
#include <fmt/format.h>

#include "common/async/on_strand.hpp"
#include "common/testing/port_holders.hpp"
#include "desktop/automation/daemon.hpp"
#include "desktop/automation/exit.hpp"
#include "desktop/automation/panel.hpp"
#include "desktop/automation/probe.hpp"
#include "desktop/automation/sessions.hpp"
#include "desktop/automation/tests/support.hpp"

namespace desktop::automation::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(Authorize, OnlyTheApplicationsOwnPages) {
    struct Case {
        std::string label, url;
        bool ok;
    };
    std::vector<Case> cases = {
        {"app", "quillary://localhost/index.html", true},
        {"ext7", "quillary://localhost/index.html", true},
        {"app", "http://quillary.localhost/index.html", true},
        {"app", "https://quillary.localhost/x", true},
        {"ext", "quillary://localhost/index.html", false},
        {"ext7a", "quillary://localhost/index.html", false},
        {"app2", "quillary://localhost/index.html", false},
        {"tabbar", "quillary://localhost/index.html", false},
        {"ext3", "https://example.org/", false},
        {"app", "http://quillary.localhost:8080/", false},
        {"app", "http://user@quillary.localhost/", false},
        {"app", "http://localhost:1420/", false},
        {"app", "quillary://evil/index.html", false},
    };
    for (const auto& c : cases) {
        auto r = authorize(c.label, c.url, "quillary");
        EXPECT_EQ(r.has_value(), c.ok) << c.label << " " << c.url;
        if (!r) {
            EXPECT_EQ(r.error().code, "untrusted_caller");
            EXPECT_EQ(r.error().message, "Browser control is available only from the local Quillary app.");
        }
    }
}

class StateFixture : public ::testing::Test {
protected:
    ShortTimings t;
    AppDir app{FAKE_TOLVA_EXE};
    FerruleState state{app.host()};
};

TEST_F(StateFixture, SnapshotAndDiagnosticSession) {
    auto snap = state.snapshot(app.paths());
    auto j = snap.to_ordered();
    EXPECT_EQ(j["port"], 52800);
    EXPECT_EQ(j["running"], false);
    EXPECT_EQ(j["sessions"], nlohmann::ordered_json::array());
    EXPECT_EQ(j["binary_exists"], true);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"expected_version", "version", "binary_path", "binary_exists", "home", "port",
                                              "running", "busy", "active_operation", "browser_id", "session_id",
                                              "selected_request_id", "pending_cleanup", "sessions", "recovery_error"}));

    // No daemon: every session is pending clean-up; an unknown selection shows no session.
    Runtime& rt = state.runtime;
    rt.sessions.push_back(Session{"r1", "b1", "one", "s1", true});
    rt.selected = "nope";
    state.publish(rt);
    snap = state.snapshot(app.paths());
    EXPECT_EQ(snap.port, 52800);
    EXPECT_FALSE(snap.session_id);
    EXPECT_FALSE(snap.pending_cleanup);
    EXPECT_EQ(snap.selected_request_id, "nope");
    EXPECT_EQ(snap.sessions[0]["pending_cleanup"], true);

    // A running daemon and an active selected session: a diagnostic session appears once.
    app.script({{"daemon", {{"daemon", true}}}});
    auto c = run(state, [](FerruleState* s, Paths p) -> boost::asio::awaitable<std::expected<json, SkillError>> {
        co_return co_await connect_at(s->runtime, p, 0, false, std::nullopt);
    }(&state, app.paths()));
    ASSERT_TRUE(c) << c.error().to_json_text();
    rt.selected = "r1";
    auto g0 = state.generation.load();
    state.publish(rt);
    EXPECT_EQ(state.generation.load(), g0 + 1);
    state.publish(rt);
    EXPECT_EQ(state.generation.load(), g0 + 1);
    ASSERT_TRUE(state.diagnostics);
    EXPECT_EQ(state.diagnostics->session_id, "s1");
    rt.sessions[0].active = false;
    state.publish(rt);
    EXPECT_EQ(state.generation.load(), g0 + 2);
    EXPECT_FALSE(state.diagnostics);
    ASSERT_TRUE(run(state, kill_daemon(rt)));
}

TEST_F(StateFixture, CheckpointRules) {
    Runtime& rt = state.runtime;
    auto p = app.paths();
    std::filesystem::create_directories(p.home);
    // No checkpoint in memory: the file is left byte for byte.
    std::ofstream(p.home / "quillary-sessions.json") << "keep";
    ASSERT_TRUE(save_recovery(rt, p));
    std::ifstream in(p.home / "quillary-sessions.json");
    std::string kept((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(kept, "keep");

    rt.recovery = Recovery::make("acct", "https://x.test", "Default");
    rt.sessions.push_back(Session{"r0", "b", "no id"});
    for (int i = 0; i < 128; ++i) rt.sessions.push_back(Session{fmt::format("r{}", i + 1), "b", "n", fmt::format("s{}", i)});
    ASSERT_TRUE(save_recovery(rt, p));
    std::ifstream saved(p.home / "quillary-sessions.json");
    std::string text((std::istreambuf_iterator<char>(saved)), {});
    EXPECT_TRUE(text.starts_with(R"({"account_id":"acct","api_origin":"https://x.test","profile_id":"Default","sessions":[{"request_id":"r1")"));
    EXPECT_TRUE(text.ends_with(R"("selected_request":null})"));
    rt.sessions.push_back(Session{"r200", "b", "n", "s200"});
    auto over = save_recovery(rt, p);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "Cannot restore Quillary browser sessions: more than 128 sessions cannot be saved");

    // Loading: the held checkpoint answers by account and origin only.
    EXPECT_EQ(load_recovery(rt, p, "acct", "https://x.test"), true);
    EXPECT_EQ(load_recovery(rt, p, "other", "https://x.test"), false);

    Runtime fresh;
    EXPECT_EQ(load_recovery(fresh, p, "other", "https://x.test"), false);
    EXPECT_TRUE(std::filesystem::exists(p.home / "quillary-sessions.json"));
    ASSERT_EQ(load_recovery(fresh, p, "acct", "https://x.test"), true);
    EXPECT_EQ(fresh.sessions.size(), 128u);
    EXPECT_FALSE(fresh.selected);

    struct Bad {
        std::string content, message;
    };
    std::vector<Bad> bad = {
        {R"({"account_id":"a","api_origin":"o","profile_id":"-p"})", "invalid session metadata"},
        {R"({"account_id":"a","api_origin":"o","profile_id":"p","sessions":[{"request_id":"r","browser_id":"b","name":"n","active":true}]})",
         "invalid session metadata"},
        {R"({"account_id":"a","api_origin":"o","profile_id":"p","sessions":[{"request_id":"r","browser_id":"b","name":"n","id":"x","active":true},{"request_id":"q","browser_id":"b","name":"n","id":"x","active":true}]})",
         "invalid session metadata"},
    };
    for (const auto& b : bad) {
        std::ofstream(p.home / "quillary-sessions.json", std::ios::trunc) << b.content;
        Runtime r2;
        auto l = load_recovery(r2, p, "a", "o");
        ASSERT_FALSE(l) << b.content;
        EXPECT_EQ(l.error().message, "Cannot restore Quillary browser sessions: " + b.message);
        EXPECT_TRUE(r2.sessions.empty());
    }
    std::ofstream(p.home / "quillary-sessions.json", std::ios::trunc) << R"({"account_id":"a","api_origin":"o","profile_id":"p","extra":1})";
    Runtime r3;
    auto extra = load_recovery(r3, p, "a", "o");
    ASSERT_FALSE(extra);
    EXPECT_EQ(extra.error().code, "recovery_failed");
    std::ofstream(p.home / "quillary-sessions.json", std::ios::trunc) << R"(["a","o","p"])";
    EXPECT_EQ(load_recovery(r3, p, "a", "o"), true);

    // A link is refused even when it points at a regular file.
    std::filesystem::remove(p.home / "quillary-sessions.json");
    std::ofstream(p.home / "real.json") << R"({"account_id":"a","api_origin":"o","profile_id":"p"})";
    std::filesystem::create_symlink(p.home / "real.json", p.home / "quillary-sessions.json");
    Runtime r4;
    auto link = load_recovery(r4, p, "a", "o");
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message, "Cannot restore Quillary browser sessions: invalid checkpoint file");

    Runtime r5;
    r5.recovery = Recovery::make("a", "o", "p");
    r5.recovery_error = "x";
    std::filesystem::remove(p.home / "quillary-sessions.json");
    EXPECT_TRUE(clear_recovery(r5, p));
    EXPECT_FALSE(r5.recovery);
    EXPECT_FALSE(r5.recovery_error);
}

// A save that would write the bytes already synced leaves the file alone; any change made by
// someone else, in place or by replacing or removing the file, is written over.
TEST_F(StateFixture, CheckpointSaveOfUnchangedBytesSkipsTheDiskOnlyWhileTheFileIsOurs) {
    Runtime& rt = state.runtime;
    auto p = app.paths();
    const auto file = p.home / "quillary-sessions.json";
    auto inode = [&] {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    auto text = [&] {
        std::ifstream in(file);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    rt.recovery = Recovery::make("acct", "https://x.test", "Default");
    rt.sessions.push_back(Session{"r1", "b", "n", "s1"});
    ASSERT_TRUE(save_recovery(rt, p));
    const std::string saved = text();
    const auto first = inode();
    ASSERT_NE(first, 0u);
    ASSERT_TRUE(save_recovery(rt, p));
    EXPECT_EQ(inode(), first);  // nothing new to write

    rt.sessions[0].name = "m";
    ASSERT_TRUE(save_recovery(rt, p));
    EXPECT_NE(text(), saved);
    rt.sessions[0].name = "n";
    ASSERT_TRUE(save_recovery(rt, p));
    EXPECT_EQ(text(), saved);

    struct Change {
        const char* what;
        std::function<void()> make;
    };
    std::string same_size(saved.size(), ' ');
    std::vector<Change> changes = {
        {"rewritten in place, same size", [&] { std::ofstream(file, std::ios::trunc) << same_size; }},
        {"truncated", [&] { std::ofstream(file, std::ios::trunc); }},
        {"removed", [&] { std::filesystem::remove(file); }},
        // Same bytes, but not known to be on disk: written and synced again.
        {"replaced by an unsynced copy of itself", [&] {
             std::ofstream(p.home / "copy.json") << saved;
             std::filesystem::rename(p.home / "copy.json", file);
         }},
    };
    for (const auto& c : changes) {
        c.make();
        const auto before = inode();
        ASSERT_TRUE(save_recovery(rt, p)) << c.what;
        EXPECT_EQ(text(), saved) << c.what;
        EXPECT_NE(inode(), before) << c.what;
    }
    // Cleared and saved again: written anew.
    ASSERT_TRUE(clear_recovery(rt, p));
    rt.recovery = Recovery::make("acct", "https://x.test", "Default");
    ASSERT_TRUE(save_recovery(rt, p));
    EXPECT_EQ(text(), saved);
}

TEST(OutputDirectory, Rules) {
    EXPECT_TRUE(valid_output_directory("my run"));
    EXPECT_TRUE(valid_output_directory(".hidden"));
    EXPECT_TRUE(valid_output_directory(std::string(120, 'a')));
    for (const std::string& bad : std::vector<std::string>{"", std::string(121, 'a'), "end.", "end ", "a/b", "a:b", "a\\b", "a\tb"})
        EXPECT_FALSE(valid_output_directory(bad)) << bad;
}

TEST(Requests, StrictDecoding) {
    EXPECT_TRUE(parse_request({{"action", "tools"}}));
    EXPECT_TRUE(parse_request(json::array({"click", "e1"})));
    auto start = parse_request({{"action", "start"}, {"browserId", "b"}, {"name", nullptr}, {"width", 800}, {"height", 600}});
    ASSERT_TRUE(start);
    EXPECT_FALSE(start->name);
    EXPECT_EQ(start->width, 800u);
    struct Case {
        json request;
        std::string needle;
    };
    std::vector<Case> cases = {
        {{{"action", "click"}}, "missing field `ref`"},
        {{{"action", "observe"}, {"x", 1}}, "unknown field `x`"},
        {{{"action", "start"}, {"browserId", "b"}, {"width", -1}}, "width"},
        {{{"action", "start"}, {"browserId", "b"}, {"width", 4294967296LL}}, "width"},
        {{{"action", 3}}, "action"},
        {{{"x", 1}}, "missing field `action`"},
        {{{"action", "fly"}}, "unknown variant `fly`, expected one of `tools`, `tool`, `connect`, `profiles`, `auto_connect`, `restore`, `browsers`, `start`, `select_session`, `navigate`, `observe`, `fill`, `click`, `press`, `stop`, `disconnect`"},
    };
    for (const auto& c : cases) {
        auto r = parse_request(c.request);
        ASSERT_FALSE(r) << c.request.dump();
        EXPECT_NE(r.error().find(c.needle), std::string::npos) << r.error();
    }
}

TEST(Requests, PageActionArguments) {
    Request fill{.action = "fill", .ref = "e1", .value = std::string(16384, 'v')};
    EXPECT_TRUE(operation_args(fill, "s"));
    fill.value = std::string(16385, 'v');
    EXPECT_EQ(operation_args(fill, "s").error().message, "Unsupported shortcut, key, or fill value exceeds 16384 bytes.");
    for (std::string key : {"tab", "F5"}) {
        Request press{.action = "press", .ref = "e1", .key = key};
        EXPECT_FALSE(operation_args(press, "s")) << key;
    }
    Request press{.action = "press", .ref = "e1", .key = "Enter"};
    auto args = operation_args(press, "s-9");
    ASSERT_TRUE(args);
    EXPECT_NE(std::find(args->begin(), args->end(), "--session=s-9"), args->end());
}

TEST_F(StateFixture, OneActionAtATimeAndStopInterrupts) {
    // An action that holds the runtime: a second one is refused at once, "tools" still answers.
    app.script({{"daemon", {{"daemon", true}}}, {"--json browsers", {{"exit_on_stdin_close", true}, {"record", true}}}});
    auto paths = app.paths();
    // The panel connects on the default port. The suite's tests that can hold it run one at a
    // time and leave it free, but it lies in the ephemeral range: another program's connection
    // may hold it, in TIME-WAIT for a minute after its close. That is waited out; whatever holds
    // the port longer is named.
    const auto until = std::chrono::steady_clock::now() + 90s;
    std::optional<std::expected<json, SkillError>> connected;
    while (common::testing::wait_port_bindable(kDefaultPort, until)) {
        connected = run(state, execute(state, paths, *parse_request({{"action", "connect"}})));
        if (*connected || connected->error().code != "port_unavailable") break;
    }
    if (!connected || (!*connected && connected->error().code == "port_unavailable"))
        GTEST_SKIP() << "the panel's connect needs the default port " << kDefaultPort << ", taken for 90 s by "
                     << common::testing::port_holders(kDefaultPort);
    ASSERT_TRUE(*connected) << connected->error().to_json_text();

    auto slow = boost::asio::co_spawn(state.executor(), execute(state, paths, *parse_request({{"action", "browsers"}})),
                                      boost::asio::use_future);
    // Its tolva has started: the action holds the runtime and has taken the cancellation token a
    // stop must reach.
    auto browsers_started = [&] {
        std::ifstream in(app.home() / "calls.log");
        for (std::string line; std::getline(in, line);)
            if (line == "--json browsers") return true;
        return false;
    };
    for (auto limit = std::chrono::steady_clock::now() + 30s; !browsers_started();) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the first action's tolva never started";
        std::this_thread::sleep_for(10ms);
    }
    auto busy = run(state, execute(state, paths, *parse_request({{"action", "browsers"}})));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, "busy");
    {
        std::lock_guard lock(state.info_mutex);
        EXPECT_EQ(state.info.active_operation, "browsers");
    }
    EXPECT_TRUE(run(state, execute(state, paths, *parse_request({{"action", "tools"}}))));
    auto stopped = run(state, execute(state, paths, *parse_request({{"action", "stop"}})));
    ASSERT_TRUE(stopped) << stopped.error().to_json_text();
    EXPECT_EQ(*stopped, (json{{"already_closed", true}, {"state", "closed"}}));
    auto first = slow.get();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().code, "cancelled");
    ASSERT_TRUE(run(state, execute(state, paths, *parse_request({{"action", "disconnect"}}))));
    std::lock_guard lock(state.info_mutex);
    EXPECT_FALSE(state.info.active_operation);
}

TEST_F(StateFixture, ASecondInstanceOnTheSameDataIsRefused) {
    FerruleState other(app.host());
    ASSERT_TRUE(run(state, execute(state, app.paths(), *parse_request({{"action", "restore"}, {"accountId", "a"}, {"apiOrigin", "https://x.test"}}))));
    auto refused = run(other, execute(other, app.paths(), *parse_request({{"action", "browsers"}})));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "instance_unavailable");
    EXPECT_TRUE(run(other, execute(other, app.paths(), *parse_request({{"action", "tools"}}))));
}

// Sees, when the io_context begins to go, whether the runtime's extension connection is still
// there: its keep-alive timer and bridge socket live on that io_context and must go first.
struct TeardownProbe : boost::asio::execution_context::service {
    static inline boost::asio::execution_context::id id;
    TeardownProbe(boost::asio::execution_context& ctx, std::shared_ptr<std::atomic<bool>> ready, std::shared_ptr<int> seen)
        : service(ctx), ready(std::move(ready)), seen(std::move(seen)) {}
    void shutdown() override { *seen = ready->load() ? 1 : 0; }
    std::shared_ptr<std::atomic<bool>> ready;
    std::shared_ptr<int> seen;
};

TEST(Teardown, TheRuntimesConnectionGoesBeforeTheIoContext) {
    AppDir app{FAKE_TOLVA_EXE};
    auto seen = std::make_shared<int>(-1);
    auto ready = std::make_shared<std::atomic<bool>>(true);
    {
        FerruleState state(app.host());
        Connection c;
        c.browser_id = "b-1";
        c.ready = ready;
        state.runtime.connection.emplace(std::move(c));
        boost::asio::make_service<TeardownProbe>(state.io, ready, seen);
    }
    EXPECT_EQ(*seen, 0);  // 1: the connection outlived the io_context it posts to
    EXPECT_FALSE(ready->load());
}

// What is left queued at the end on one of the runtime's contexts, stopped as at the
// application's exit, holds strands of the other: a completion bound for `io` holds a strand of
// the pool (a discovery awaited on a strand of its own), and work queued on the pool holds what
// runs on `io`. Each goes while the other context, and the service of its strands, is still
// there (a sanitizer build reports the use after free otherwise).
TEST(Teardown, WhatIsLeftQueuedOnEitherContextGoesWhileTheOtherIsThere) {
    AppDir app{FAKE_TOLVA_EXE};
    for (bool left_on_io : {true, false}) {
        SCOPED_TRACE(left_on_io ? "a strand of the pool left on io" : "a strand of io left on the pool");
        auto gone = std::make_shared<int>(0);
        {
            FerruleState state(app.host());
            state.stop();
            struct Holder {
                common::async::Strand strand;
                std::shared_ptr<int> gone;
                ~Holder() { ++*gone; }
            };
            auto holder = std::make_shared<Holder>(
                left_on_io ? boost::asio::make_strand(boost::asio::any_io_executor(state.blocking.get_executor()))
                           : boost::asio::make_strand(state.executor()),
                gone);
            if (left_on_io) boost::asio::post(state.io, [holder] {});
            else boost::asio::post(state.blocking, [holder] {});
            holder.reset();
            EXPECT_EQ(*gone, 0) << "the handler is queued, holding its strand";
        }
        EXPECT_EQ(*gone, 1);
    }
}

TEST_F(StateFixture, ExitRequestsAreHeldOnceAndTheBudgetEndsAStuckCleanup) {
    std::atomic<int> exits{0};
    std::atomic<int> code{-1};
    state.host.exit_app = [&](int c) {
        code = c;
        ++exits;
    };
    auto guard = state.runtime_lock.try_lock();  // a stuck operation
    timings().exit_budget = 300ms;
    int prevented = 0;
    EXPECT_TRUE(request_exit(state, [&] { ++prevented; }, 3));
    EXPECT_TRUE(request_exit(state, [&] { ++prevented; }, 3));
    EXPECT_EQ(prevented, 2);
    for (int i = 0; i < 100 && exits == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(exits.load(), 1);
    EXPECT_EQ(code.load(), 3);
    EXPECT_FALSE(request_exit(state, [&] { ++prevented; }, 3));
    guard->release();
}

TEST(ExtensionProbe, ProfilesAndBrowsers) {
    bridge::test::TempHome home;
    auto ids = bridge::extension_ids("quillary", "production");
    ASSERT_GE(ids.size(), 2u);
    auto install = [&](const std::string& browser_dir, const std::string& profile, const std::string& id, bool manifest) {
        auto dir = home.path() / browser_dir / profile / "Extensions" / id / "1.0";
        std::filesystem::create_directories(dir);
        if (manifest) std::ofstream(dir / "manifest.json") << "{}";
    };
    auto r = extension_probe::probe("quillary", true);
    ASSERT_TRUE(r);
    EXPECT_EQ(extension_probe::found_json_text(*r),
              R"({"extensionId":")" + ids[0] + R"(","detectedBrowser":null,"recommendedBrowser":"chrome"})");
    install(".config/google-chrome", "Default", ids[1], true);  // Chrome looks for the first id only
    install(".config/google-chrome", "Profile 1", ids[0], false);
    EXPECT_FALSE(extension_probe::probe("quillary", true)->detected);
    install(".config/microsoft-edge", "Default", ids[1], true);
    r = extension_probe::probe("quillary", true);
    EXPECT_EQ(r->detected, "edge");
    EXPECT_EQ(r->extension_id, ids[1]);
    EXPECT_FALSE(extension_probe::probe("quillary", false)->detected);
    EXPECT_EQ(extension_probe::probe("other", true).error(), "Unsupported extension brand");
    EXPECT_EQ(extension_probe::environment_evidence("safari"), (std::pair<std::string, std::string>{"unknown", "unknown"}));
}

// A manifest that cannot be looked at is a failure of the probe, not an extension that is
// absent: only a missing file means "not installed".
TEST(ExtensionProbe, AManifestThatCannotBeReadFailsTheProbe) {
    bridge::test::TempHome home;
    auto id = bridge::extension_ids("quillary", "production").at(0);
    auto version = home.path() / ".config/google-chrome/Default/Extensions" / id / "1.0";
    std::filesystem::create_directories(version);
    std::ofstream(home.path() / "plain") << "x";
    std::filesystem::create_symlink(home.path() / "plain" / "manifest.json", version / "manifest.json");
    auto r = extension_probe::probe("quillary", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::strerror(ENOTDIR));
    EXPECT_FALSE(extension_probe::installed_extension_profiles(home.path() / ".config/google-chrome", id));
}

// Links among the version folders are looked at as links: a dangling or looping one is no
// version, and the installed version beside it is still found.
TEST(ExtensionProbe, LinksAmongTheVersionsDoNotFailTheProbe) {
    bridge::test::TempHome home;
    auto id = bridge::extension_ids("quillary", "production").at(0);
    auto root = home.path() / ".config/google-chrome";
    // A profile whose only versions are links that lead nowhere, and one with the extension.
    auto broken = root / "Default/Extensions" / id;
    std::filesystem::create_directories(broken);
    std::filesystem::create_symlink(home.path() / "gone", broken / "0.9");
    std::filesystem::create_symlink(broken / "1.0-loop", broken / "1.0-loop");
    auto installed = root / "Profile 1/Extensions" / id / "2.0";
    std::filesystem::create_directories(installed);
    std::ofstream(installed / "manifest.json") << "{}";
    auto r = extension_probe::probe("quillary", false);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->detected, "chrome");
    EXPECT_EQ(extension_probe::installed_extension_profiles(root, id), (std::vector<std::string>{"Profile 1"}));
}

TEST(ExtensionProbe, InstallationEvidenceLooksInEveryFolder) {
    bridge::test::TempHome home;
    auto dir = home.path() / "apps";
    std::filesystem::create_directories(dir / "folder");
    std::ofstream(dir / "present") << "#!";
    std::ofstream(dir / "plain") << "x";
    struct Case {
        const char* name;
        std::vector<std::filesystem::path> executables;
        bool home_set;
        const char* evidence;
    };
    const Case cases[] = {
        {"in no folder", {dir / "missing", dir / "folder"}, true, "not_detected"},
        {"in no folder, the user's folders unseen", {dir / "missing"}, false, "unknown"},
        {"in the last folder", {dir / "missing", dir / "folder", dir / "present"}, true, "detected"},
        {"in a system folder without HOME", {dir / "present"}, false, "detected"},
        {"a folder that cannot be looked at", {dir / "plain" / "chrome", dir / "missing"}, true, "unknown"},
        {"after a folder that cannot be looked at", {dir / "plain" / "chrome", dir / "present"}, true, "detected"},
    };
    for (const auto& c : cases) EXPECT_EQ(extension_probe::installation_evidence(c.executables, c.home_set), c.evidence) << c.name;

    // The user's own launchers are looked at, after the system's folders.
    auto chrome = extension_probe::application_executables("chrome");
    ASSERT_FALSE(chrome.empty());
    EXPECT_EQ(chrome.back().string().rfind(home.path().string(), 0), 0u) << chrome.back();
    bool installed_here = false;
    for (const auto& p : chrome) installed_here = installed_here || std::filesystem::exists(p);
    if (installed_here) GTEST_SKIP() << "Chrome is installed on this machine";
    std::filesystem::create_directories(chrome.back().parent_path());
    std::ofstream(chrome.back()) << "#!";
    EXPECT_EQ(extension_probe::environment_evidence("chrome").first, "detected");
    ::unsetenv("HOME");
    EXPECT_EQ(extension_probe::environment_evidence("chrome"), (std::pair<std::string, std::string>{"unknown", "unknown"}));
}

}  // namespace
}  // namespace desktop::automation::test
