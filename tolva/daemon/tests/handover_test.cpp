// The hand-over pieces that need no second daemon: the replacement's failure note, a
// replacement that may not be started, and a transaction the daemon leaves behind.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tolva/daemon/handover.hpp"
#include "tolva/daemon/paths.hpp"
#include "tolva/daemon/tests/support.hpp"

namespace tolva::daemon {
namespace {

using testing::TempHome;

struct Calls {
    bool stage_handover = false;
    bool lock_released = false;
    std::optional<std::string> failed;
    bool restored = false;
    bool daemon_serving = false;
};

class FakeUpdate final : public handover::PendingUpdate {
public:
    FakeUpdate(Calls& calls, bool restore_ok) : calls_(calls), restore_ok_(restore_ok) {}
    std::string target_version() const override { return "0.5.0"; }
    std::filesystem::path executable() const override { return "/nonexistent/tolva"; }
    std::filesystem::path previous() const override { return "/nonexistent/.tolva.old-1-2"; }
    void set_stage_handover() override { calls_.stage_handover = true; }
    void finish_succeeded(std::uint32_t, std::string) override { ADD_FAILURE() << "no hand-over here succeeds"; }
    std::expected<void, Error> restore_previous() override {
        if (restore_ok_) return {};
        return std::unexpected(Error("move back"));
    }
    void finish_failed(const Error& e, bool restored, bool serving) override {
        calls_.failed = e.chain();
        calls_.restored = restored;
        calls_.daemon_serving = serving;
    }
    void add_resume_failure(const Error&) override {}
    void mark_daemon_serving() override {}
    void release_lock() override { calls_.lock_released = true; }

private:
    Calls& calls_;
    bool restore_ok_;
};

void write_note(std::uint32_t pid, const std::string& text) {
    (void)paths::ensure_tolva_home();
    std::ofstream(*paths::replacement_failure_path(pid), std::ios::binary) << text;
}

TEST(Handover, ReplacementFailureNoteIsTrimmedCappedAndConsumed) {
    TempHome home;
    struct Case {
        std::string note;
        std::string want;
    } cases[] = {
        {"\n\n  acquire daemon lock: busy \n\n", ": acquire daemon lock: busy"},
        {" \n\t ", ""},
        {std::string(10000, 'x'), ": " + std::string(4096, 'x')},
        {"bad \xff byte", ": bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) {
        write_note(4242, c.note);
        EXPECT_EQ(handover::read_replacement_failure(4242), c.want);
        EXPECT_FALSE(std::filesystem::exists(*paths::replacement_failure_path(4242)));
    }
    EXPECT_EQ(handover::read_replacement_failure(4243), "");
}

TEST(Handover, ServerModeNeverStartsAReplacementAndRestores) {
    TempHome home;
    for (bool restore_ok : {true, false}) {
        Calls calls;
        handover::TransactionSlot slot;
        slot.transaction = handover::Transaction{std::make_unique<FakeUpdate>(calls, restore_ok), std::nullopt, 0};
        ForegroundOptions options;
        options.server = ServerConfig{};
        EXPECT_FALSE(handover::start_replacement_job(std::filesystem::path("/bin/true"), options, 4000, slot));
        EXPECT_FALSE(slot.transaction.has_value());
        EXPECT_TRUE(calls.stage_handover);
        EXPECT_EQ(calls.failed, "start the replacement daemon: server restart is managed by the deployment supervisor");
        EXPECT_EQ(calls.restored, restore_ok);
        EXPECT_TRUE(calls.lock_released);
    }
    // Without an executable the error says so.
    Calls calls;
    handover::TransactionSlot slot;
    slot.transaction = handover::Transaction{std::make_unique<FakeUpdate>(calls, true), std::nullopt, 0};
    EXPECT_FALSE(handover::start_replacement_job(std::nullopt, ForegroundOptions{}, 4000, slot));
    EXPECT_EQ(calls.failed, "start the replacement daemon: current executable unknown");
    // An empty slot starts nothing.
    handover::TransactionSlot empty;
    EXPECT_FALSE(handover::start_replacement_job(std::filesystem::path("/bin/true"), ForegroundOptions{}, 4000, empty));
}

// Without a thread to collect it, a replacement that outlived a failed hand-over would stay a
// zombie for the old daemon's whole life: the hand-over fails before anything is started.
TEST(Handover, AHandOverThatCannotHaveAReaperStartsNoReplacement) {
    TempHome home;
    Calls calls;
    handover::TransactionSlot slot;
    slot.transaction = handover::Transaction{std::make_unique<FakeUpdate>(calls, true), std::nullopt, 0};
    test_hooks::refuse_reaper_thread = true;
    bool started = handover::start_replacement_job(std::filesystem::path("/bin/true"), ForegroundOptions{}, 4000, slot);
    test_hooks::refuse_reaper_thread = false;
    EXPECT_FALSE(started);
    EXPECT_FALSE(slot.transaction.has_value());
    ASSERT_TRUE(calls.failed);
    EXPECT_TRUE(calls.failed->starts_with("start the replacement daemon: start the thread that reaps the daemon child"))
        << *calls.failed;
    EXPECT_TRUE(calls.restored);
    EXPECT_TRUE(calls.lock_released);
}

TEST(Handover, AbandonedTransactionStopsTheReplacementAndRestores) {
    TempHome home;
    Calls calls;
    pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    handover::Transaction t{std::make_unique<FakeUpdate>(calls, true), DaemonChild{child, std::nullopt}, 4000};
    handover::abandon_transaction(std::move(t));
    EXPECT_EQ(calls.failed, "handover abandoned: the daemon stopped before handing over");
    EXPECT_TRUE(calls.restored);
    EXPECT_FALSE(calls.daemon_serving);
    EXPECT_TRUE(calls.lock_released);
    EXPECT_EQ(::kill(child, 0), -1);  // killed and reaped
}

}  // namespace
}  // namespace tolva::daemon
