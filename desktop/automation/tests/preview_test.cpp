// The agent preview: page facts taken from remote call output, the frame cache, and the PNG to
// JPEG conversion with its size checks made before any pixel is decoded.
#include <gtest/gtest.h>

#include <jpeglib.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/base64/base64.hpp"
#include "desktop/automation/agent_control.hpp"
#include "desktop/automation/preview.hpp"
#include "desktop/automation/tests/support.hpp"

namespace desktop::automation::preview {
namespace {

using nlohmann::json;
using test::png_of;

// A PNG made of its signature and header alone, claiming any size.
std::string png_header(std::uint32_t w, std::uint32_t h) {
    // The length of 16 is given because the literal holds zero bytes, at which a plain C string
    // would end: 8 bytes of signature, 4 of chunk length and 4 of chunk type.
    std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    // PNG stores width and height as four bytes each, high byte first: 8193 is 0x2001 and becomes
    // 00 20 with 01 last, after a leading 00.
    for (auto v : {w, h})
        for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
    // Bit depth 8 and colour type 6 (RGBA), then the compression, filter and interlace bytes, then
    // four zero bytes where the chunk's CRC goes. No image data follows, so the whole string is 33
    // bytes.
    s += std::string("\x08\x06\0\0\0", 5) + std::string(4, '\0');
    return s;
}

// Gets the size from the header alone, without decompressing a row. libjpeg's standard error
// handler ends the process on a fatal error, so the tests first assert that a preview came back
// and then measure it.
std::pair<unsigned, unsigned> jpeg_size(const std::string& jpeg) {
    jpeg_decompress_struct info{};
    jpeg_error_mgr err{};
    // The error manager has to be in place before the decompressor is created, since creation
    // itself reports its errors through it.
    info.err = jpeg_std_error(&err);
    jpeg_create_decompress(&info);
    // libjpeg reads from this memory in place, so the string must stay alive until the
    // decompressor is destroyed; the reference parameter ensures that for the call.
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
    jpeg_read_header(&info, TRUE);
    std::pair<unsigned, unsigned> out{info.image_width, info.image_height};
    jpeg_destroy_decompress(&info);
    return out;
}

TEST(PreviewJpeg, FitsTheScreenshotAndRefusesWhatIsNotASmallEnoughPng) {
    // A small picture is enlarged: 400 x 300 doubles to 800 x 600. The tall one below is shrunk by
    // its height instead: at 800 wide it would be 2000 high, so it becomes 400 x 1000.
    auto small = jpeg_preview(common::base64::encode(png_of(400, 300)));
    ASSERT_TRUE(small);
    EXPECT_EQ(jpeg_size(*small), (std::pair<unsigned, unsigned>{800, 600}));
    EXPECT_LE(small->size(), kMaxJpegBytes);
    auto tall = jpeg_preview(common::base64::encode(png_of(1600, 4000)));
    ASSERT_TRUE(tall);
    EXPECT_EQ(jpeg_size(*tall), (std::pair<unsigned, unsigned>{400, 1000}));

    // Sizes are judged from the header: these never reach the decoder's allocations.
    EXPECT_FALSE(jpeg_preview(common::base64::encode(png_header(8193, 10))));
    // The claimed area here is 67,108,864 pixels with both sides at 8192, while the case above has
    // one side past 8192 and an area of only 81,930 pixels.
    EXPECT_FALSE(jpeg_preview(common::base64::encode(png_header(8192, 8192))));
    EXPECT_FALSE(jpeg_preview(common::base64::encode(*small)));  // a JPEG is not taken for a PNG
    std::string unpadded;
    // Base64 ends in "=" only when the input length is not a multiple of 3, so the side grows from
    // 3 until an encoding with padding turns up.
    for (std::uint32_t side = 3; unpadded.find('=') == std::string::npos; ++side) unpadded = common::base64::encode(png_of(side, side));
    // The padded form has to be accepted first. Otherwise the refusal after the padding is
    // stripped could be due to the picture and not to the missing "=".
    ASSERT_TRUE(jpeg_preview(unpadded));
    while (unpadded.back() == '=') unpadded.pop_back();
    EXPECT_FALSE(jpeg_preview(unpadded));
    // The first half of a real PNG begins with a valid signature, so this covers a stream that
    // ends early, not one of the wrong type.
    std::string cut = png_of(64, 64);
    EXPECT_FALSE(jpeg_preview(common::base64::encode(cut.substr(0, cut.size() / 2))));
}

// The command name and session are passed in as already parsed and are not derived from argv, so a
// caller must keep them in step: a call for "s2" names it both in argv and as the last argument.
agent::Checked checked(std::string command, std::vector<std::string> argv, std::optional<std::string> session = "s1") {
    return agent::Checked{std::move(command), std::move(argv), std::move(session), std::nullopt, std::nullopt, false};
}

TEST(PreviewState, PageFactsComeFromTheCallsOutputOrItsTabArgument) {
    struct Case {
        agent::Checked call;
        std::string output;
        std::optional<std::uint64_t> tab;
        std::optional<std::string> url;
    };
    // In order: a web address is cut to its origin, port included; a file address gives no url;
    // "+12" in the argument reads as 12 where the output's tab 0 does not count; a zero argument
    // and a tab id sent as a string give no tab; tab.select takes its positional 5 even when the
    // output is not JSON.
    const std::vector<Case> cases = {
        {checked("click", {"click", "--session", "s1", "e1"}), R"({"tab_id":7,"final_url":"https://a.example:8443/p?q=1","title":"T"})", 7,
         "https://a.example:8443"},
        {checked("navigate", {"navigate", "--session", "s1", "file:///x"}), R"({"tab_id":2,"url":"file:///etc/passwd"})", 2, std::nullopt},
        {checked("click", {"click", "--session", "s1", "--tab-id", "+12", "e1"}), R"({"tab_id":0})", 12, std::nullopt},
        {checked("click", {"click", "--session", "s1", "--tab-id=0", "e1"}), R"({"tab_id":"4"})", std::nullopt, std::nullopt},
        {checked("tab.select", {"tab", "select", "5", "--session", "s1"}), "not json", 5, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        // Each case gets a fresh state, so the revision must be exactly 1 afterwards. The target
        // is set even for the case that yields neither a tab nor a url.
        State state;
        state.remember_page(c.call, c.output);
        ASSERT_TRUE(state.target);
        EXPECT_EQ(state.target->tab_id, c.tab);
        EXPECT_EQ(state.target->url, c.url);
        EXPECT_EQ(state.page_revision, 1u);
    }
    // Twenty-one digits do not fit in 64 bits, whose largest value has twenty. The number is
    // refused, not wrapped or clamped, and below "12a" is refused whole instead of being read as
    // 12.
    EXPECT_EQ(requested_tab("click", {"click", "--tab-id", "123456789012345678901"}), std::nullopt);
    EXPECT_EQ(requested_tab("click", {"click", "--tab-id", "12a"}), std::nullopt);

    State state;
    // A console call leaves the page revision alone, and so does a click that only asks for help.
    // Both must stay at 0, since a higher revision would mark the page as changed.
    state.remember_page(checked("console", {"console", "--session", "s1"}), "{}");
    EXPECT_EQ(state.page_revision, 0u);
    auto help = checked("click", {"click", "--help"});
    help.help = true;
    state.remember_page(help, "{}");
    EXPECT_EQ(state.page_revision, 0u);

    state.remember_page(checked("click", {"click", "--session", "s1", "e1"}), R"({"tab_id":7})");
    // The target is tab 7 from the click above, so closing tab 8 leaves it. The close without a
    // tab number further down clears it.
    state.remember_page(checked("tab.close", {"tab", "close", "8", "--session", "s1"}), "{}");
    EXPECT_TRUE(state.target);  // another tab closed
    state.remember_page(checked("tab.close", {"tab", "close", "--session", "s1"}), "{}");
    EXPECT_FALSE(state.target);

    EXPECT_TRUE(counts_as_activity({"click", "e1"}));
    // The help flag alone turns a command that counts into one that does not; the same click
    // without it counts above.
    EXPECT_FALSE(counts_as_activity({"click", "-h"}));
    EXPECT_FALSE(counts_as_activity({"network", "--session", "s1"}));
}

TEST(PreviewState, TheFrameOfTheCurrentRevisionOutlivesItsSession) {
    // mkdtemp writes the final name over the X characters, so this must be a modifiable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/quillary-preview-XXXXXX";
    std::filesystem::path cache = ::mkdtemp(tmpl);
    State state;
    state.remember_page(checked("click", {"click", "--session", "s1", "e1"}), R"({"tab_id":7})");
    auto file = cache_frame(cache, "jpeg-bytes");
    ASSERT_TRUE(file);
    // The path is copied now because the file object is moved into the frame below, while the path
    // is still needed at the end to check that the file is gone.
    auto path = file->path();
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The cached frame shows the user's page, so only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The frame is stamped with the current page revision, which is 1 after the single click. That
    // match decides whether it survives the release of its session.
    state.frame = Frame{std::nullopt, std::nullopt, std::move(file), state.page_revision};
    EXPECT_FALSE(state.cached_frame(1));  // a target is still shown live
    state.release_session("s1");
    auto served = state.cached_frame(1);
    ASSERT_TRUE(served);
    EXPECT_EQ((*served)["image_base64"], common::base64::encode(std::string("jpeg-bytes")));
    // A frame is served only for the revision it was taken at, so a request for 2 gets nothing
    // even though a frame is held.
    EXPECT_FALSE(state.cached_frame(2));

    // An older frame goes with the session, and its file with it.
    state.remember_page(checked("click", {"click", "--session", "s2", "e1"}, "s2"), R"({"tab_id":7})");
    // The click in "s2" moved the page revision to 2 while the frame stayed at 1, so this release
    // drops the frame instead of keeping it.
    state.release_session("s2");
    EXPECT_FALSE(state.frame);
    EXPECT_FALSE(std::filesystem::exists(path));
    std::filesystem::remove_all(cache);
}

TEST(PreviewCache, PruningTakesOnlyDayOldFrameFiles) {
    char tmpl[] = "/tmp/quillary-preview-XXXXXX";
    std::filesystem::path cache = ::mkdtemp(tmpl);
    auto dir = cache / "ferrule-previews";
    std::filesystem::create_directories(dir);
    // The .png entry has the frame prefix but the wrong extension, and below a directory gets a
    // name that fits the full pattern. Neither may be pruned.
    for (auto name : {"frame-aaaaaa.jpg", "frame-bbbbbb.jpg", "frame-cccccc.png"}) std::ofstream(dir / name) << "x";
    std::filesystem::create_directory(dir / "frame-dddddd.jpg");
    auto now = std::chrono::system_clock::now();
    // File times use their own clock, so the age is subtracted on the system clock and the result
    // converted.
    auto at = [&](const char* name, std::chrono::seconds age) {
        auto t = std::chrono::file_clock::from_sys(now - age);
        std::filesystem::last_write_time(dir / name, t);
    };
    // The boundary is inclusive: a file aged exactly 86400 seconds goes and one a second younger
    // stays. Passing the same `now` to the pruning keeps these ages exact however long the test
    // takes.
    at("frame-aaaaaa.jpg", std::chrono::seconds(86400));
    at("frame-bbbbbb.jpg", std::chrono::seconds(86399));
    // At 90000 seconds this file is old enough to go, so only its name can be what saves it.
    at("frame-cccccc.png", std::chrono::seconds(90000));
    prune_cache(cache, now);
    EXPECT_FALSE(std::filesystem::exists(dir / "frame-aaaaaa.jpg"));
    EXPECT_TRUE(std::filesystem::exists(dir / "frame-bbbbbb.jpg"));
    EXPECT_TRUE(std::filesystem::exists(dir / "frame-cccccc.png"));
    EXPECT_TRUE(std::filesystem::exists(dir / "frame-dddddd.jpg"));
    std::filesystem::remove_all(cache);
}

// The preview action of the control command on a registered runner whose page is known: the
// fake tolva answers the screenshot, the frame comes back as a JPEG, and nothing else may
// start a second capture or show another run's page.
class PreviewAction : public ::testing::Test {
protected:
    static constexpr const char* kOrigin = "https://api.example.test";

    PreviewAction() {
        app.script({{"--json", {{"record", true},
                                {"stdout", json{{"tab_id", 3}, {"format", "png"}, {"image_base64", common::base64::encode(png_of(400, 300))}}
                                               .dump()}}}});
        std::filesystem::create_directories(app.home());
        runner = std::make_shared<agent::Runner>("task-1", "acct-1", kOrigin);
        runner->status.run_id = "run-1";
        runner->status.activation_id = "act-1";
        runner->status.connection_id = "conn-1";
        runner->status.transport = "registered";
        // The claim maps session id to request id and has to agree with the session record added
        // below, which carries the same "s-1" and "q-1", and with the session named in the target.
        runner->session_claims["s-1"] = "q-1";
        runner->preview.target = Target{3, "s-1", "A paper", "https://example.org/paper"};
        runner->preview.page_revision = 4;
        // The epoch and generation are read at the moment of insertion, so the runner is
        // registered as current. This is an EXPECT because gtest's fatal assertions cannot be used
        // in a constructor.
        EXPECT_TRUE(state.agent.insert_current("task-1", runner, state.agent.stop_epoch(), state.agent.task_generation("task-1")));
        Connection c;
        c.account_id = "acct-1";
        c.api_origin = kOrigin;
        c.browser_id = "b-1";
        c.ready = std::make_shared<std::atomic<bool>>(true);
        state.runtime.connection.emplace(std::move(c));
        Session s;
        s.request_id = "q-1";
        s.browser_id = "b-1";
        s.name = "Agent task-1";
        s.id = "s-1";
        s.active = true;
        state.runtime.sessions.push_back(s);
    }

    // Each field matches what the constructor set up, revision 4 included, so a test can change a
    // single field and know that it caused the refusal.
    json request() const {
        return {{"action", "preview"},         {"taskId", "task-1"},    {"accountId", "acct-1"}, {"apiOrigin", kOrigin},
                {"runId", "run-1"},            {"activationId", "act-1"}, {"connectionId", "conn-1"}, {"revision", 4}};
    }
    std::expected<json, SkillError> preview(const json& r, std::string label = "app") {
        auto decoded = agent::decode_agent_request(r);
        EXPECT_TRUE(decoded) << decoded.error();
        return test::run(state, browser_agent_control(state, std::move(label), "quillary://localhost/index.html", *decoded));
    }
    // Counts the log lines that mention a screenshot. A log that does not exist yet reads as
    // having no lines and gives 0.
    std::size_t screenshots() {
        std::ifstream in(app.home() / "calls.log");
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line.find("screenshot") != std::string::npos;
        return n;
    }

    // The order of these members matters: `state` is built from `app`, so `app` comes first, and
    // on destruction, which runs in reverse, it outlives `state`.
    test::ShortTimings short_timings;
    test::AppDir app{FAKE_TOLVA_EXE};
    FerruleState state{app.host()};
    std::shared_ptr<agent::Runner> runner;
};

TEST_F(PreviewAction, AFrameOfTheRunsPageIsAnEightHundredBySixHundredJpeg) {
    // A caller label other than "app" is turned away before any child is started, as the zero
    // count on the next line shows.
    EXPECT_EQ(preview(request(), "ext-3").error().code, "untrusted_caller");
    EXPECT_EQ(screenshots(), 0u);

    auto frame = preview(request());
    ASSERT_TRUE(frame) << frame.error().message;
    ASSERT_TRUE(frame->is_object()) << frame->dump();
    EXPECT_EQ((*frame)["revision"], 4);
    EXPECT_EQ((*frame)["title"], "A paper");
    EXPECT_EQ((*frame)["url"], "https://example.org/paper");
    auto bytes = common::base64::decode((*frame)["image_base64"].get<std::string>());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(jpeg_size(std::string(bytes->begin(), bytes->end())), (std::pair<unsigned, unsigned>{800, 600}));
    EXPECT_EQ(screenshots(), 1u);
    // The frame is kept in the private cache folder while the runner holds it.
    std::size_t files = 0;
    // The permission check covers each entry in the folder, while only names with the frame prefix
    // are counted.
    for (const auto& e : std::filesystem::directory_iterator(app.root() / "cache" / "ferrule-previews")) {
        files += e.path().filename().string().starts_with("frame-");
        EXPECT_EQ(e.status().permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    EXPECT_EQ(files, 1u);

    // Within 2 seconds a second request starts no second screenshot.
    auto again = preview(request());
    ASSERT_TRUE(again);
    // Null and the frame of the same revision are both acceptable answers here; the unchanged
    // screenshot count is the firm requirement.
    EXPECT_TRUE(again->is_null() || (*again)["revision"] == 4);
    EXPECT_EQ(screenshots(), 1u);
}

TEST_F(PreviewAction, ARequestForAnotherRunOrRevisionGetsNullAndNoCapture) {
    struct Case {
        const char* key;
        json value;
    };
    // Each case changes one key of an otherwise matching request. Revision 5 stands for a page
    // state the runner, at 4, has not reached.
    const std::vector<Case> cases = {{"connectionId", "conn-2"}, {"runId", "run-2"},   {"activationId", "act-2"},
                                     {"accountId", "acct-2"},    {"taskId", "task-2"}, {"revision", 5}};
    for (const auto& c : cases) {
        json r = request();
        r[c.key] = c.value;
        auto out = preview(r);
        ASSERT_TRUE(out) << c.key;
        EXPECT_TRUE(out->is_null()) << c.key;
    }
    // A runtime busy with a command, or a runner asked to stop, gives no frame either.
    {
        // The lock is held only inside this block. Left held, it would by itself explain the null
        // answer in the stop check that follows.
        auto held = state.runtime_lock.try_lock();
        ASSERT_TRUE(held);
        EXPECT_TRUE(preview(request())->is_null());
    }
    runner->request_stop_as("finished");
    EXPECT_TRUE(preview(request())->is_null());
    // One check at the end covers the six mismatches, the busy runtime and the stopped runner,
    // since the log only grows.
    EXPECT_EQ(screenshots(), 0u);
}

}  // namespace
}  // namespace desktop::automation::preview
