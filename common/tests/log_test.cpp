// The logging facility: filter directives, the two line forms, the daily file and the queue.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/log/log.hpp"

namespace common::log {
namespace {

using namespace std::chrono_literals;

// A target directive covers whole path segments: `tolva::daemon::ipc` applies to
// `tolva::daemon::ipc::unix` but not to `tolva::daemon::ipcx`, which falls back to the bare level.
// Without a bare level, other targets pass errors and nothing at Info, and `off` blocks even
// errors.
TEST(LogFilter, Directives) {
    struct Case {
        const char* text;
        Level level;
        const char* target;
        bool passes;
    };
    for (const auto& c : std::vector<Case>{
             {"info", Level::Info, "tolva::daemon::start", true},
             {"info", Level::Debug, "tolva::daemon::start", false},
             {"debug", Level::Debug, "x", true},
             {"warn,tolva::daemon::ipc=trace", Level::Trace, "tolva::daemon::ipc::unix", true},
             {"warn,tolva::daemon::ipc=trace", Level::Info, "tolva::daemon::start", false},
             {"warn,tolva::daemon::ipc=trace", Level::Info, "tolva::daemon::ipcx", false},
             {"tolva=off", Level::Error, "tolva::daemon", false},
             {"tolva::daemon=debug", Level::Info, "other", false},
             {"tolva::daemon=debug", Level::Error, "other", true},
             {"INFO", Level::Info, "a", true},
         }) {
        auto f = Filter::parse(c.text);
        ASSERT_TRUE(f) << c.text;
        EXPECT_EQ(f->allows(c.level, c.target), c.passes) << c.text << " " << c.target;
    }
    for (const char* bad : {"", "lo ud", "a=b=c", "tolva=verbose", "x y=info"}) EXPECT_FALSE(Filter::parse(bad)) << bad;
    ::setenv("TEST_LOG_FILTER", "nonsense=", 1);
    // The variable holds a directive that does not parse. from_env still returns a usable filter,
    // one that lets Info through and stops Debug.
    EXPECT_TRUE(Filter::from_env("TEST_LOG_FILTER").allows(Level::Info, "a"));
    EXPECT_FALSE(Filter::from_env("TEST_LOG_FILTER").allows(Level::Debug, "a"));
}

TEST(LogLines, JsonAndTextForms) {
    // The 1234 microseconds must come out as .001234, padded to six digits. The seconds are 20804
    // whole days plus 6234 seconds, which is 01:43:54.
    auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1797471834)) + 1234us;
    // The message comes first inside `fields`, followed by the caller's fields in the order given.
    // Numbers and booleans stay unquoted, and strings are escaped.
    auto json_line = format_json_line(t, Level::Info, "tolva::daemon::start", "daemon ready",
                                      {{"pid", 42u}, {"ok", true}, {"error", "disk \"full\""}, {"ratio", 1.5}});
    EXPECT_EQ(json_line,
              "{\"timestamp\":\"2026-12-17T01:43:54.001234Z\",\"level\":\"INFO\",\"fields\":{\"message\":\"daemon "
              "ready\",\"pid\":42,\"ok\":true,\"error\":\"disk \\\"full\\\"\",\"ratio\":1.5},\"target\":\"tolva::"
              "daemon::start\"}\n");
    EXPECT_NO_THROW((void)nlohmann::json::parse(json_line));
    auto plain = format_text_line(t, Level::Warn, "t", "m", {{"pid", 1}}, false);
    // The level is right-aligned to five characters, so WARN has two spaces before it: the
    // separator and one of padding.
    EXPECT_EQ(plain, "2026-12-17T01:43:54.001234Z  WARN t: m pid=1\n");
    auto styled = format_text_line(t, Level::Warn, "t", "m", {}, true);
    EXPECT_NE(styled.find("\x1b["), std::string::npos);
}

// Callers log what peers sent them; whatever it holds, one event stays one line in both forms and
// cannot drive the terminal that shows standard error.
TEST(LogLines, ControlCharactersAreEscapedInEveryText) {
    auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1797471834));
    // Holds a line break followed by a fake event, a terminal sequence, DEL, two C1 controls and a
    // tab. The doubled backslash puts the four characters `\x0a` into the text as they stand, to
    // be told apart from a newline that was escaped.
    const std::string forged = "a\r\n2026-12-17T01:43:54.000000Z ERROR forged: b\x1b[2J\x7f\u0085\u009b\\x0a\tc";
    // Each byte is escaped by itself, so U+0085 becomes `\xc2\x85`. A backslash already in the
    // text is doubled, which keeps `\\x0a` distinct from an escaped newline.
    const std::string escaped = "a\\x0d\\x0a2026-12-17T01:43:54.000000Z ERROR forged: b\\x1b[2J\\x7f\\xc2\\x85\\xc2\\x9b\\\\x0a\\x09c";
    EXPECT_EQ(escape_control(forged), escaped);
    // Text that needs nothing stays as it is, other non-ASCII characters included.
    EXPECT_EQ(escape_control("route /app?q=\u00e9\u4e2d"), "route /app?q=\u00e9\u4e2d");

    // The hostile text is put in the target, the message, a field's key and its value, because
    // each of them could break the line.
    auto text = format_text_line(t, Level::Info, "t\nx", forged, {{"k\r", forged}}, true);
    // The first newline found must also be the last character, which proves that the event is a
    // single line.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find("\u0085"), std::string::npos);
    EXPECT_EQ(text.find("\u009b"), std::string::npos);
    EXPECT_NE(text.find("t\\x0ax:"), std::string::npos);
    EXPECT_NE(text.find(" " + escaped), std::string::npos);
    EXPECT_NE(text.find("k\\x0d"), std::string::npos);
    // Only the styling this logger adds remains as escape sequences.
    EXPECT_EQ(format_text_line(t, Level::Info, "t", forged, {}, false).find('\x1b'), std::string::npos);

    auto json_line = format_json_line(t, Level::Info, "t\nx", forged, {{"k\r", forged}});
    EXPECT_EQ(json_line.find('\n'), json_line.size() - 1);
    // This goes beyond what JSON demands: DEL and the C1 controls may stand unescaped in a JSON
    // string, and cj::append_escaped leaves DEL as it is.
    for (const char* raw : {"\r", "\x1b", "\x7f", "\u0085", "\u009b"}) EXPECT_EQ(json_line.find(raw), std::string::npos) << raw;
    auto read = nlohmann::json::parse(json_line);
    // Unlike the text form, the JSON form loses nothing: a parser gets the original bytes back, in
    // keys as well as in values.
    EXPECT_EQ(read["fields"]["message"], forged);
    EXPECT_EQ(read["fields"]["k\r"], forged);
    EXPECT_EQ(read["target"], "t\nx");
}

TEST(LogFile, OneLinePerEventInTheDaysFileAndNothingBelowTheFilter) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/logt-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    // Removes the folder even when an ASSERT returns early. It only refers to dir, which must
    // therefore be declared before it, and it uses the error_code overload because an exception
    // leaving a destructor would end the program.
    struct Gone {
        const std::filesystem::path& dir;
        ~Gone() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } gone{dir};
    int devnull = ::open("/dev/null", O_WRONLY);
    // Each line goes to the file of the UTC day it is written on: the days read before and after
    // the writes are the only names its file can have, and a run across midnight may use both.
    const std::string first_day = utc_date(std::chrono::system_clock::now());
    {
        // The block ends the guard and the local pipeline handle before the descriptor is closed
        // and the folder is listed, since the checks below expect both lines to be in the file by
        // then.
        Config c;
        c.filter = Filter::level(Level::Info);
        c.file = FileOutput{dir, "daemon.log"};
        c.stderr_fd = devnull;
        auto p = make_pipeline(c);
        Guard g(p);
        emit(*p, Level::Info, "tolva::daemon::start", "daemon ready", {{"pid", 7}});
        // Below the filter's level, so only two of the three events may reach the file.
        emit(*p, Level::Debug, "tolva::daemon::start", "hidden", {});
        emit(*p, Level::Error, "tolva::daemon::start", "daemon stopped with an error", {{"error", "x: y"}});
    }
    const std::string last_day = utc_date(std::chrono::system_clock::now());
    ::close(devnull);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());  // day order
    ASSERT_FALSE(names.empty());
    std::vector<nlohmann::json> lines;
    for (const auto& name : names) {
        EXPECT_TRUE(name == "daemon.log." + first_day || name == "daemon.log." + last_day) << name;
        std::ifstream in(dir / name);
        // nlohmann's parse throws on a broken line, so a torn or merged line fails the test here.
        for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    }
    // Must stop the test on a mismatch, because the lines below index the vector without a check.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["fields"]["pid"], 7);
    EXPECT_EQ(lines[1]["level"], "ERROR");
    EXPECT_EQ(lines[1]["fields"]["error"], "x: y");
}

TEST(LogFile, AFullQueueDropsInsteadOfBlocking) {
    char tmpl[] = "/tmp/logq-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(tmpl);
    Config c;
    c.to_stderr = false;
    // A folder that cannot hold the file: the writer loses lines but never blocks emitters.
    c.file = FileOutput{dir / "missing" / "deeper", "daemon.log", 4};
    auto p = make_pipeline(c);
    Guard g(p);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100000; ++i) emit(*p, Level::Info, "t", "m", {{"i", i}});
    // Measured on the steady clock, which a change of the system time does not move. The limit is
    // generous, as it is meant to catch emitters that wait and not to measure speed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // The loss has to be visible: dropped events are counted, and the count is read while the
    // guard is still alive.
    EXPECT_GT(g.dropped(), 0u);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace common::log
