// The leak check of a program that runs the web engine reports what our code loses under the
// engine's callbacks and leaves out the memory the engine keeps for itself. The same script runs
// in two builds of one program, with the decision (common/sanitizers/engine_memory.cpp) and, as a
// control, without it: the control shows that the run leaves engine memory behind, so that its
// absence from the other run's report is the decision's doing.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Leak {
    std::string head;                 // "Direct leak of 4321 byte(s) in 1 object(s) allocated from:"
    std::vector<std::string> frames;  // "#0 ..." lines, in order
    bool names(const std::string& text) const {
        for (const auto& f : frames) {
            if (f.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // The allocator's direct caller lies in the module.
    bool asked_by(const std::string& module) const {
        return frames.size() > 1 && frames[1].find(module) != std::string::npos;
    }
};

std::vector<Leak> leaks_in(const std::string& report) {
    std::vector<Leak> leaks;
    std::istringstream lines(report);
    std::string line;
    bool in_stack = false;
    while (std::getline(lines, line)) {
        if (line.find(" leak of ") != std::string::npos) {
            leaks.push_back({line, {}});
            in_stack = true;
            continue;
        }
        const auto start = line.find_first_not_of(' ');
        if (in_stack && start != std::string::npos && line[start] == '#') leaks.back().frames.push_back(line.substr(start));
        else in_stack = false;
    }
    return leaks;
}

// Runs `program` with its reports written into a folder of its own; answers what they hold.
// `glib_pages`: without the run's G_SLICE, so that GLib allocates as it does by default.
std::string reports_of(const std::string& program, const std::filesystem::path& folder, bool glib_pages = false) {
    std::filesystem::create_directories(folder);
    std::vector<std::string> settings;
    for (char** e = environ; *e; ++e) {
        std::string setting = *e;
        if (setting.starts_with("ASAN_OPTIONS=") || (glib_pages && setting.starts_with("G_SLICE="))) continue;
        settings.push_back(setting);
    }
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The last setting of a name holds: the run's own folder is replaced for this child alone. The
    // reports' stacks are unwound from the debugging tables, so that they reach through GLib's
    // frames to ours.
    settings.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                       "fast_unwind_on_malloc=0:log_path=" + (folder / "report").string());
    std::vector<char*> env;
    for (auto& s : settings) env.push_back(s.data());
    env.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, env.data()) != 0) return {};
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path());
        all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
}

class EngineMemory : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quillary-engine-memory-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    std::filesystem::path root_;
};

TEST_F(EngineMemory, OurLeaksUnderTheScriptEngineAreReportedAndItsOwnMemoryIsNot) {
    const auto control = leaks_in(reports_of(ENGINE_MEMORY_CHILD_PLAIN, root_ / "plain"));
    const auto sorted = leaks_in(reports_of(ENGINE_MEMORY_CHILD, root_ / "sorted"));
    auto lost = [](const std::vector<Leak>& run, bool text) {
        for (const auto& leak : run) {
            if (!leak.names("lose_blocks")) continue;
            if (text ? leak.names("jsc_value_to_string") : leak.head.find("4321 byte") != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(lost(control, false)) << "without the decision: the block our function lost is not reported";
    EXPECT_TRUE(lost(sorted, false)) << "the block our function lost is not reported";
    // Through GLib's allocator, called by the script engine's API: the engine is not the
    // allocator's direct caller.
    EXPECT_TRUE(lost(sorted, true)) << "the value's text our function lost is not reported";
    int engine_own = 0;
    for (const auto& leak : control) engine_own += leak.asked_by("libjavascriptcoregtk");
    ASSERT_GT(engine_own, 0) << "the script engine left nothing of its own behind: the run shows nothing";
    for (const auto& leak : sorted) {
        EXPECT_FALSE(leak.asked_by("libjavascriptcoregtk")) << leak.head << "\n" << leak.frames[1];
    }
}

// GLib's objects come from GLib's own pages unless the run says otherwise; the run says so, and a
// GVariant and a GObject our code loses are reported like any block.
TEST_F(EngineMemory, GLibObjectsOurCodeLosesAreReported) {
    const char* slices = std::getenv("G_SLICE");
    ASSERT_TRUE(slices && std::string(slices).find("always-malloc") != std::string::npos)
        << "the run does not set G_SLICE=always-malloc for its tests";
    const auto sorted = leaks_in(reports_of(ENGINE_MEMORY_CHILD, root_ / "sorted"));
    bool variant = false, object = false;
    for (const auto& leak : sorted) {
        if (!leak.names("lose_glib_objects")) continue;
        variant = variant || leak.names("g_variant_new_string");
        object = object || leak.names("g_object_new");
    }
    EXPECT_TRUE(variant) << "the GVariant our code lost is not reported";
    EXPECT_TRUE(object) << "the GObject our code lost is not reported";
}

// A program whose GLib hands out its objects from its own pages cannot have them checked: it
// says so in a report of its own, which fails the run, unless its GLib allocates them as blocks of
// their own (GLib 2.76 and later do), when the loss is reported as above.
TEST_F(EngineMemory, AProgramWhoseGLibHidesItsObjectsSaysSo) {
    const std::string report = reports_of(ENGINE_MEMORY_CHILD, root_ / "pages", true);
    bool variant = false;
    for (const auto& leak : leaks_in(report)) variant = variant || leak.names("g_variant_new_string");
    EXPECT_TRUE(variant || report.find("run the program with G_SLICE=always-malloc") != std::string::npos) << report;
}

// What a library loses under one of our calls is left out at that call alone: the copy the named
// function makes there; not a block of ours made meanwhile, nor the same function's copy made
// after the call.
TEST_F(EngineMemory, ALibraryLossIsToldApartAtItsCallAlone) {
    const auto control = leaks_in(reports_of(ENGINE_MEMORY_CHILD_PLAIN, root_ / "plain"));
    const auto sorted = leaks_in(reports_of(ENGINE_MEMORY_CHILD, root_ / "sorted"));
    auto lost = [](const std::vector<Leak>& run, const char* size) {
        for (const auto& leak : run) {
            if (leak.names("lose_around_a_library_loss") && leak.head.find(size) != std::string::npos) return true;
        }
        return false;
    };
    ASSERT_TRUE(lost(control, " 601 byte")) << "without the decision: the library's copy is not reported";
    EXPECT_FALSE(lost(sorted, " 601 byte")) << "the library's own loss at the call is reported";
    EXPECT_TRUE(lost(sorted, " 777 byte")) << "our block made under the call is not reported";
    EXPECT_TRUE(lost(sorted, " 701 byte")) << "the library's copy made after the call is not reported";
}

}  // namespace
