#pragma once
// A wake-up for waiters that re-check a condition: every notification moves an epoch, and a
// waiter that read the epoch before its check sleeps only while the epoch is unchanged, so no
// notification between the check and the wait is lost. A sleeping waiter is woken by the
// notification itself, not by polling.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace desktop::automation {

class Notify {
public:
    Notify() = default;
    Notify(const Notify&) = delete;

    std::uint64_t epoch() const { return epoch_.load(); }
    void notify_all() { wake(); }
    // Leaves one permit for one waiter (kept when nobody waits yet); several notifications
    // before the permit is taken leave one permit.
    void notify_one() {
        permit_.store(true);
        wake();
    }
    bool take_permit() { return permit_.exchange(false); }

    // Until the epoch differs from `seen` or the deadline passes.
    boost::asio::awaitable<void> wait(std::uint64_t seen,
                                      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const;

    struct Waiter;

private:
    void wake();

    std::atomic<std::uint64_t> epoch_{0};
    std::atomic<bool> permit_{false};
    mutable std::mutex mutex_;
    mutable std::vector<std::shared_ptr<Waiter>> waiters_;  // under mutex_
};

}  // namespace desktop::automation
