// The child runner against the fake tolva: output budget, cancellation, time limits, kill
// after the grace, error shapes, and no child or descriptor left after many runs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/automation/runner.hpp"
#include "desktop/automation/text_pool.hpp"
#include "desktop/automation/tests/support.hpp"

namespace desktop::automation::test {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

// Googletest builds a new fixture for each test, so a test starts with its own app directory and
// state. The tests write a script for the fake executable, run it by entry name, then check the
// result and often what the run left behind.
class Runner : public ::testing::Test {
protected:
    ShortTimings short_timings;
    AppDir app{FAKE_TOLVA_EXE};
    // Members are built top to bottom and destroyed in reverse. The state is built from
    // app.host(), so it must stay below app.
    FerruleState state{app.host()};

    // Blocks until the run has ended and hands back its output or its error. The arguments select
    // the script entry the child plays. The default limit of 10 s is there for tests that are not
    // about time.
    std::expected<ProcessOutput, SkillError> run_args(std::vector<std::string> args, std::chrono::milliseconds limit = 10s,
                                                      Cancel cancel = std::nullopt) {
        return run(state, run_process(command(app.paths(), std::move(args)), limit, cancel));
    }
};

TEST_F(Runner, SixteenMebibytesOverBothStreamsIsTheLimit) {
    // The budget is shared: 10 MiB plus 6 MiB is exactly 16 MiB and passes, though the split is
    // uneven. The other two entries add a single byte, one on each stream, so a limit kept per
    // stream or off by one would show.
    app.script({{"exact", {{"flood_out", 10 << 20}, {"flood_err", 6 << 20}}},
                {"over_out", {{"flood_out", (10 << 20) + 1}, {"flood_err", 6 << 20}}},
                {"over_err", {{"flood_out", 10 << 20}, {"flood_err", (6 << 20) + 1}}}});
    auto ok = run_args({"exact"});
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->stdout_bytes.size(), 10u << 20);
    EXPECT_EQ(ok->stderr_bytes.size(), 6u << 20);
    for (const char* over : {"over_out", "over_err"}) {
        auto r = run_args({over});
        ASSERT_FALSE(r) << over;
        EXPECT_EQ(r.error().code, "output_limit");
        EXPECT_EQ(r.error().message, "Ferrule output exceeded 16 MiB; use a smaller slice or a file export.");
    }
}

// A modest stream keeps a modest buffer. A large output is read in place into pooled room, byte
// for byte whatever the read boundaries cut, and the next large output is read into the room the
// last one gave back, so its pages are already there.
TEST_F(Runner, ALargeOutputIsReadIntoRoomThatTheNextOneReuses) {
    std::string content;
    const std::string seqs[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    // Characters of two, three and four bytes follow runs of 0 to 28 letters. The pattern repeats
    // only after 87 pieces, so the characters fall at shifting offsets and a read boundary can
    // land inside one. The loop stops at most 31 bytes past 3 MiB.
    for (std::size_t i = 0; content.size() < (3u << 20); ++i) content += std::string(i % 29, 'a') + seqs[i % 3];
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a child reads it.
    std::ofstream(app.root() / "big.out", std::ios::binary) << content;
    app.script({{"big", {{"stdout_file", (app.root() / "big.out").string()}, {"flood_err", 64 << 10}}},
                {"small", {{"flood_out", 200 << 10}}}});
    // The pool is reached through a free function, not the fixture, so it may hold buffers from
    // earlier runs. The exact counts of spares below need it to start empty.
    text_pool().clear();
    auto r = run_args({"big"});
    ASSERT_TRUE(r) << r.error().message;
    // Compared as a plain bool because EXPECT_EQ would print both multi-megabyte strings on
    // failure.
    EXPECT_TRUE(r->stdout_bytes == content);
    EXPECT_EQ(r->stderr_bytes.size(), 64u << 10);
    EXPECT_LT(r->stderr_bytes.capacity(), 1u << 20);
    // Kept only as an address to compare. Moving a string this large passes its heap block along,
    // so the same address later proves that the block was reused.
    const char* room = r->stdout_bytes.data();
    text_pool().give(std::move(r->stdout_bytes));
    EXPECT_EQ(text_pool().spares(), 1u);

    // A small output must leave the spare alone: the count stays at 1 and the small buffer stays
    // under 1 MiB. Only the second large run takes the spare, which brings the count to 0.
    auto small = run_args({"small"});
    ASSERT_TRUE(small) << small.error().message;
    EXPECT_EQ(small->stdout_bytes.size(), 200u << 10);
    EXPECT_LT(small->stdout_bytes.capacity(), 1u << 20);
    EXPECT_EQ(text_pool().spares(), 1u);

    auto again = run_args({"big"});
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->stdout_bytes.data(), room);
    EXPECT_TRUE(again->stdout_bytes == content);
    EXPECT_EQ(text_pool().spares(), 0u);
}

TEST_F(Runner, CancellationBeforeAndDuringARun) {
    app.script({{"sleep", {{"sleep_ms", 20000}, {"record", true}}}});
    std::atomic<std::uint64_t> counter{1};
    // The counter is already 1 while the token carries 0, so this run is cancelled before it
    // begins. The later run carries 1, matches the counter, and is cancelled only when the other
    // thread raises it to 2.
    auto early = run_args({"sleep"}, 10s, CancelToken{&counter, 0});
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().code, "cancelled");
    EXPECT_EQ(early.error().message, "Ferrule operation was cancelled.");
    EXPECT_FALSE(std::filesystem::exists(app.home() / "calls.log"));  // no child started

    std::thread bump([&] {
        std::this_thread::sleep_for(200ms);
        ++counter;
    });
    auto start = std::chrono::steady_clock::now();
    // The child would sleep for 20 s and the limit is 10 s, so a return within 3 s can only come
    // from the cancellation.
    auto r = run_args({"sleep"}, 10s, CancelToken{&counter, 1});
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the whole process.
    bump.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "cancelled");
    // The child ignores its input's end: cancelled, then killed after the (shortened) grace.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(count_children(), 0);
}

TEST_F(Runner, TimeoutGivesTheChildItsGraceThenKillsIt) {
    // The polite child leaves by itself once its input closes, while the stubborn one has to be
    // killed. Both must be reported as a timeout, even when the child exits within its grace, and
    // both must be reaped.
    app.script({{"polite", {{"exit_on_stdin_close", true}}}, {"stubborn", {{"sleep_ms", 20000}, {"ignore_term", true}}}});
    for (const char* which : {"polite", "stubborn"}) {
        auto start = std::chrono::steady_clock::now();
        auto r = run_args({which}, 200ms);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "timeout");
        EXPECT_EQ(r.error().message, "Ferrule operation timed out.");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_EQ(count_children(), 0) << which;
    }
}

TEST_F(Runner, ExitCodesAndMessages) {
    std::string long_err(5000, 'e');
    app.script({{"json_fail", {{"stdout", R"({"message":"went wrong","code":"x"})"}, {"exit", 2}}},
                {"num_message", {{"stdout", R"({"message":7})"}, {"stderr", long_err}, {"exit", 1}}},
                {"blank", {{"stdout", R"({"message":"  "})"}, {"exit", 3}}},
                {"killed", {{"signal", SIGKILL}}},
                {"empty", {{"stdout", ""}}},
                {"number", {{"stdout", "42"}}},
                {"--json number", {{"stdout", "42"}}},
                {"--json empty", {{"stdout", ""}}},
                {"--version", {{"stdout", "tolva 0.4.1\n"}}}});
    auto out = run_args({"json_fail"});
    // A child that exits with a failure code is still a completed run, so the result holds its
    // output. Turning that output into an error is the separate job of process_error.
    ASSERT_TRUE(out);
    auto e = process_error(*out);
    EXPECT_EQ(e.code, "command_failed");
    EXPECT_EQ(e.message, "went wrong");
    EXPECT_EQ(e.exit_code, 2);
    EXPECT_EQ(*e.details, json::parse(R"({"message":"went wrong","code":"x"})"));

    // The message here is the number 7, not a string, so the text comes from stderr instead, cut
    // from 5000 to 4096 bytes.
    e = process_error(*run_args({"num_message"}));
    EXPECT_EQ(e.message, std::string(4096, 'e'));
    // A message of spaces counts as none, and stderr is empty too, so the exit status is all that
    // is left to report.
    e = process_error(*run_args({"blank"}));
    EXPECT_EQ(e.message, "Ferrule exited with exit status: 3.");
    // A child ended by a signal has no exit code. The key is then left out of the JSON altogether,
    // not written as null.
    e = process_error(*run_args({"killed"}));
    EXPECT_FALSE(e.exit_code);
    EXPECT_EQ(e.to_json_text().find("exit_code"), std::string::npos);

    // Exit code 0 is not enough: empty output is an error, not a null value. The next case shows
    // that a bare number is accepted, so the result need not be an object.
    auto empty = run(state, tolva_json(app.paths(), {"empty"}, 5s, std::nullopt));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "Ferrule returned invalid JSON.");
    auto number = run(state, tolva_json(app.paths(), {"number"}, 5s, std::nullopt));
    ASSERT_TRUE(number);
    EXPECT_EQ(*number, 42);
    auto version = run(state, tolva_version(app.paths()));
    ASSERT_TRUE(version);
    EXPECT_EQ(*version, "0.4.1");
    // The prefix is case-sensitive and a version must follow it, so each of these fails although
    // the child itself succeeds.
    for (std::string bad : {"Tolva 0.4.1", "tolva"}) {
        app.script({{"--version", {{"stdout", bad}}}});
        auto v = run(state, tolva_version(app.paths()));
        ASSERT_FALSE(v) << bad;
        EXPECT_EQ(v.error().message, "Ferrule returned an invalid version.");
    }
    EXPECT_EQ(SkillError::make("a", "b").to_json_text(), R"({"code":"a","message":"b"})");
}

TEST_F(Runner, EveryChildGetsTheFixedEnvironmentAndNoInheritedDescriptor) {
    int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
    // The child lists its own descriptors once its program runs: looked at from outside, a child
    // just past its exec still holds the libraries its loader is opening.
    app.script({{"env", {{"record", true}, {"list_fds", true}}}});
    ::setenv("TOLVA_AUTO_START", "1", 1);
    auto cmd = command(app.paths(), {"env"});
    ::unsetenv("TOLVA_AUTO_START");
    auto child = spawn_process(cmd);
    ASSERT_TRUE(child);
    // Waiting takes over the child by move, so the local handle must not be used afterwards.
    auto out = run(state, wait_process(std::move(*child), 5s, std::nullopt));
    ASSERT_TRUE(out);
    ::close(leaked);
    EXPECT_TRUE(out->exited() && out->code() == 0);
    // The heading with nothing under it means that the child held only its three standard streams.
    // The descriptor opened above is still open in this process while the child runs, so it would
    // be listed if it had been passed on.
    EXPECT_EQ(out->stdout_bytes, "descriptors above 2:\n");
    bool found = false;
    for (const auto& [k, v] : cmd.env) found = found || (k == "TOLVA_CANCEL_ON_STDIN_CLOSE" && v == "1");
    EXPECT_TRUE(found);
}

TEST_F(Runner, AThousandRunsLeaveNoChildAndNoDescriptor) {
    // Small system programs keep the thousand runs quick: succeeding, failing, and timing out
    // (then killed after a short grace).
    timings().kill_grace = 20ms;
    auto cmd = [](const char* program, std::vector<std::string> args) { return Command{program, std::move(args), {}}; };
    // One run before the count, so that anything opened once on first use belongs to the baseline
    // and is not taken for a leak.
    ASSERT_TRUE(run(state, run_process(cmd("/bin/true", {}), 5s, std::nullopt)));
    const int fds = count_fds();
    for (int i = 0; i < 1000; ++i) {
        // Twenty of the thousand runs are slow (0, 50, 100 and so on). The odd ones echo and the
        // remaining even ones fail with a nonzero exit, which still gives a value, so only the
        // slow runs may return an error.
        const bool slow = i % 50 == 0;
        auto c = slow ? cmd("/bin/sleep", {"5"}) : i % 2 ? cmd("/bin/echo", {"{}"}) : cmd("/bin/false", {});
        auto r = run(state, run_process(c, slow ? 20ms : 5s, std::nullopt));
        ASSERT_EQ(r.has_value(), !slow) << i << ": " << (r ? std::string("ran") : r.error().code + " " + r.error().message);
    }
    EXPECT_EQ(count_fds(), fds);
    EXPECT_EQ(count_children(), 0);
}

// A caller abandoned over and over: every turn of its strand cancels it again, so a cancellation
// reaches each step of a run (the wait, the kill, the closing of the pipes) while that step is
// still queued on the run's own strand or has just ended there.
asio::awaitable<void> keep_cancelling(asio::cancellation_signal* signal, const std::atomic<bool>* done) {
    while (!done->load()) {
        // A cancellation signal is not thread-safe, so it is emitted from the strand on which the
        // cancelled coroutine runs.
        signal->emit(asio::cancellation_type::terminal);
        // Posting gives up the strand between two signals. Without it this loop would never let
        // the runs advance, and done would never be set.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
}

asio::awaitable<int> abandoned_runs(Command cmd, int rounds, std::atomic<bool>* done) {
    // By default a cancelled coroutine throws at its next co_await. Turning that off lets the loop
    // go on after a cancellation and read each outcome from the result.
    co_await asio::this_coro::throw_if_cancelled(false);
    int cancelled = 0;
    for (int i = 0; i < rounds; ++i) {
        auto r = co_await run_process(cmd, 600s, std::nullopt);
        cancelled += !r && r.error().code == "cancelled";
    }
    // Set after the last round, as this is what ends the cancelling loop.
    done->store(true);
    co_return cancelled;
}

TEST_F(Runner, ACallerCancelledAtEveryStepOfItsRunsEndsEachOfThem) {
    ASSERT_TRUE(run(state, run_process(Command{"/bin/true", {}, {}}, 5s, std::nullopt)));
    const int fds = count_fds();
    // Both coroutines share this strand, so they take turns and never run at the same time.
    auto strand = asio::make_strand(state.executor());
    asio::cancellation_signal signal;
    std::atomic<bool> done{false};
    constexpr int kRounds = 200;
    auto runs = asio::co_spawn(strand, abandoned_runs(Command{"/bin/sleep", {"600"}, {}}, kRounds, &done),
                               asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    auto canceller = asio::co_spawn(strand, keep_cancelling(&signal, &done), asio::use_future);
    // The child sleeps as long as the limit allows, 600 s, so every round has to end by
    // cancellation.
    EXPECT_EQ(runs.get(), kRounds);
    // The cancelling loop holds pointers to signal and done, so it must finish before these locals
    // go away.
    canceller.get();
    EXPECT_EQ(count_fds(), fds);
    EXPECT_EQ(count_children(), 0);
}

TEST_F(Runner, AMissingExecutableIsALaunchFailure) {
    // With the executable gone the failure comes from the launch itself, and the system's error
    // number must reach the caller.
    std::filesystem::remove(app.root() / "app" / "tolva");
    auto r = run_args({"anything"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "launch_failed");
    EXPECT_TRUE(r.error().message.starts_with("Cannot launch Ferrule: ")) << r.error().message;
    EXPECT_EQ(r.error().raw_os_error, ENOENT);
}

TEST(CommandLine, EnforcedEstimateStopsAtTheWindowsLimit) {
    // Here n is 32759, so the estimate is 4 + 1 + 32762 = 32767, the largest accepted. One more
    // letter makes 32768, which is refused only when the limit is enforced.
    Command c{"t", {std::string(32767 - 5 - 3, 'a')}, {}};  // (3 + 1) + 1 + (3 + n) = 32767
    EXPECT_TRUE(validate_command_line(c, true));
    c.args[0] += "a";
    EXPECT_FALSE(validate_command_line(c, true));
    EXPECT_TRUE(validate_command_line(c, false));
}

}  // namespace
}  // namespace desktop::automation::test
