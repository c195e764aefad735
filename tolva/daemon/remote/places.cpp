#include <boost/asio/post.hpp>

#include "tolva/daemon/remote/gateway.hpp"
#include "tolva/daemon/remote/tcp_progress.hpp"

namespace tolva::daemon::remote {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

Places::Admission Places::admit(const std::string& caller, bool shown) {
    Later later;
    Admission out;
    {
        std::lock_guard lock(mutex_);
        out = admit_locked(caller, shown, later);
    }
    later.run();
    return out;
}

Places::Admission Places::admit_locked(const std::string& caller, bool shown, Later& later) {
    Admission out;
    auto& mine = callers_[caller];
    // A newcomer never goes ahead of its own caller's waiting ones; others' wait only while the
    // gateway is full, when no place is free to take here either.
    if (mine.held < rules_.share && total_ < rules_.capacity && mine.waiting.empty()) {
        ++mine.held;
        ++total_;
        out.place = std::make_shared<Place>(shared_from_this(), caller);
        return out;
    }
    if (mine.held < rules_.share && total_ >= rules_.capacity) {
        // Full: a place is taken only from the callers holding the most (of those with a
        // contender), and only when they would still hold at least as many as the newcomer's
        // caller once it is in, so two callers never trade a place back and forth.
        std::size_t most = 0;
        for (const auto& e : entries_) most = std::max(most, callers_.at(e.place->caller_).held);
        if (most >= mine.held + 2) {
            auto victim = least_progress([&](const Entry& e) { return callers_.at(e.place->caller_).held == most; });
            if (victim != entries_.end()) {
                auto from = victim->place->caller_;
                evict(victim);
                ++mine.held;
                --callers_.at(from).held;
                forget_if_idle(from);
                out.place = std::make_shared<Place>(shared_from_this(), caller);
                out.let_go = true;
                return out;
            }
        }
    }
    if (mine.waiting.size() >= rules_.waiting_per_caller) {
        // Its own waiting room is full: the first of them that has still shown nothing gives its
        // turn to the newcomer. A silent flood turns over among itself, while an honest client,
        // whose first bytes follow its TCP handshake at once, shows them long before so many
        // newer ones have come.
        for (auto& w : mine.waiting)
            if (!w->ready_) {
                later.keep.push_back(w);
                later.wake.push_back(w->wake_);
                unqueue(*w, later);
                out.let_go_waiting = true;
                break;
            }
    } else if (waiting_ >= rules_.waiting) {
        // Every waiting room together is full: a turn is taken only from the caller with the most
        // waiting, and only when it would still have at least as many as the newcomer's caller.
        Caller* most = nullptr;
        for (auto& [_, c] : callers_)
            if (!most || c.waiting.size() > most->waiting.size()) most = &c;
        if (most && most->waiting.size() >= mine.waiting.size() + 2) {
            auto victim = std::prev(most->waiting.end());
            for (auto it = most->waiting.rbegin(); it != most->waiting.rend(); ++it)
                if (!(*it)->ready_) {
                    victim = std::prev(it.base());
                    break;
                }
            auto from = (*victim)->caller_;
            later.keep.push_back(*victim);
            // Woken with no place and out of the queue, it ends.
            later.wake.push_back((*victim)->wake_);
            unqueue(**victim, later);
            forget_if_idle(from);
            out.let_go_waiting = true;
        }
    }
    if (mine.waiting.size() >= rules_.waiting_per_caller || waiting_ >= rules_.waiting) {
        out.refusal = mine.waiting.size() < rules_.waiting_per_caller ? Event::Waiting
                      : mine.held >= rules_.share                     ? Event::Share
                                                                      : Event::Full;
        forget_if_idle(caller);
        return out;
    }
    out.waiter = std::make_shared<Waiter>(caller);
    out.waiter->ready_ = shown;
    out.waiter->at_ = mine.waiting.insert(mine.waiting.end(), out.waiter);
    ++waiting_;
    return out;
}

Places::Look Places::look(Waiter& waiter) {
    Look out;
    Later later;
    {
        std::lock_guard lock(mutex_);
        if (waiter.granted_) {
            out.place = std::move(waiter.granted_);
            return out;
        }
        if (!waiter.queued_) return out;
        hand_out(later);
        if (waiter.granted_) {
            out.place = std::move(waiter.granted_);
        } else {
            auto& mine = callers_.at(waiter.caller_);
            // Only the first of a caller's waiters to have shown its first bytes may take the
            // place of a contender that overstayed, so they take them in the order they came.
            if (waiter.ready_ && first_ready(mine) == &waiter) {
                auto now = Clock::now();
                auto overstayed = [&](const Entry& e) {
                    return e.place->caller_ == waiter.caller_ && !e.state->serving &&
                           now - e.state->since >= rules_.ordinary_stage;
                };
                auto victim = least_progress(overstayed);
                if (victim != entries_.end()) {
                    // Of the same caller: its count stays as it was.
                    evict(victim);
                    unqueue(waiter, later);
                    out.place = std::make_shared<Place>(shared_from_this(), waiter.caller_);
                    out.let_go = true;
                } else {
                    for (const auto& e : entries_)
                        if (e.place->caller_ == waiter.caller_ && !e.state->serving)
                            out.until = std::min(out.until, e.state->since + rules_.ordinary_stage);
                }
            }
            if (!out.place) {
                // A token that fired woke this look, which has seen what woke it.
                if (waiter.wake_->cancelled.load()) waiter.wake_ = std::make_shared<AbortInner>();
                out.wake = waiter.wake_;
            }
        }
    }
    later.run();
    return out;
}

void Places::ready(Waiter& waiter) {
    std::lock_guard lock(mutex_);
    waiter.ready_ = true;
}

void Places::withdraw(Waiter& waiter) {
    SharedPlace back;
    Later later;
    {
        std::lock_guard lock(mutex_);
        back = std::move(waiter.granted_);
        if (waiter.queued_) {
            unqueue(waiter, later);
            forget_if_idle(waiter.caller_);
        }
    }
    later.run();
    // `back` goes here, with the mutex free: its place passes to the next waiting newcomer.
}

void Places::release(Place& place) {
    Later later;
    {
        std::lock_guard lock(mutex_);
        if (!place.held_) return;
        place.held_ = false;
        --total_;
        if (auto it = callers_.find(place.caller_); it != callers_.end()) --it->second.held;
        hand_out(later);
        forget_if_idle(place.caller_);
    }
    later.run();
}

void Places::hand_out(Later& later) {
    while (total_ < rules_.capacity && waiting_ > 0) {
        // The caller holding the fewest places of those below their share; of equals, the one
        // whose first waiting newcomer came first.
        Caller* best = nullptr;
        for (auto& [_, c] : callers_) {
            if (c.waiting.empty() || c.held >= rules_.share) continue;
            if (!best || c.held < best->held ||
                (c.held == best->held && c.waiting.front()->arrived_ < best->waiting.front()->arrived_))
                best = &c;
        }
        if (!best) return;
        Waiter* chosen = first_ready(*best);
        if (!chosen) chosen = best->waiting.front().get();
        later.keep.push_back(*chosen->at_);
        unqueue(*chosen, later);
        ++best->held;
        ++total_;
        chosen->granted_ = std::make_shared<Place>(shared_from_this(), chosen->caller_);
        later.wake.push_back(chosen->wake_);
    }
}

void Places::unqueue(Waiter& waiter, Later& later) {
    auto& mine = callers_.at(waiter.caller_);
    bool first = waiter.ready_ && first_ready(mine) == &waiter;
    mine.waiting.erase(waiter.at_);
    waiter.queued_ = false;
    --waiting_;
    if (first)
        if (auto* next = first_ready(mine)) later.wake.push_back(next->wake_);
}

Places::Waiter* Places::first_ready(Caller& caller) {
    for (const auto& w : caller.waiting)
        if (w->ready_) return w.get();
    return nullptr;
}

void Places::forget_if_idle(const std::string& caller) {
    auto it = callers_.find(caller);
    if (it != callers_.end() && it->second.held == 0 && it->second.waiting.empty()) callers_.erase(it);
}

bool Places::Ticket::leave() {
    if (left_) return state_->evicted;
    left_ = true;
    bool evicted;
    {
        std::lock_guard lock(owner_->mutex_);
        evicted = state_->evicted;
        if (!evicted) owner_->entries_.erase(entry_);
    }
    // From here no close posted by an eviction touches the socket.
    state_->finished = true;
    // A connection past its request keeps its place through its other holders, the WebSocket's
    // hand-off among them, and no longer than they do.
    place_.reset();
    return evicted;
}

bool Places::Ticket::next_stage(asio::any_io_executor executor) {
    std::lock_guard lock(owner_->mutex_);
    if (state_->evicted) return false;
    state_->executor = std::move(executor);
    state_->since = Clock::now();
    state_->before = tcp_bytes_received(state_->fd).value_or(0);
    state_->serving = false;
    return true;
}

bool Places::Ticket::serve(asio::any_io_executor executor) {
    std::lock_guard lock(owner_->mutex_);
    if (state_->evicted) return false;
    state_->executor = std::move(executor);
    state_->serving = true;
    return true;
}

std::unique_ptr<Places::Ticket> Places::enter(const SharedPlace& place, asio::any_io_executor executor, tcp::socket* socket,
                                              bool counts_from_accept) {
    auto state = std::make_shared<State>();
    state->executor = std::move(executor);
    state->socket = socket;
    state->fd = socket->native_handle();
    state->since = Clock::now();
    if (!counts_from_accept) state->before = tcp_bytes_received(state->fd).value_or(0);
    std::lock_guard lock(mutex_);
    auto it = entries_.insert(entries_.end(), Entry{place.get(), state});
    return std::make_unique<Ticket>(shared_from_this(), it, std::move(state), place);
}

template <class Chosen>
std::list<Places::Entry>::iterator Places::least_progress(const Chosen& chosen) {
    // Every contender is judged as if it had already sent this much over this long: one just
    // accepted has had no time to show anything (its first bytes may still be on their way behind
    // its TCP handshake), and a fraction of a second is too short to tell a slow sender from a
    // fast one.
    constexpr double CREDIT_BYTES = 64;
    constexpr double CREDIT_SECONDS = 1;
    auto now = Clock::now();
    auto least = entries_.end();
    double least_bytes = 0, least_seconds = 0;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!chosen(*it)) continue;
        double bytes = CREDIT_BYTES;
        auto received = tcp_bytes_received(it->state->fd).value_or(0);
        if (received > it->state->before) bytes += static_cast<double>(received - it->state->before);
        double seconds = CREDIT_SECONDS + std::chrono::duration<double>(now - it->state->since).count();
        // Less delivered per second of the time it has had; of equals, the first to come.
        if (least == entries_.end() || bytes * least_seconds < least_bytes * seconds) {
            least = it;
            least_bytes = bytes;
            least_seconds = seconds;
        }
    }
    return least;
}

void Places::evict(std::list<Entry>::iterator it) {
    auto state = it->state;
    state->evicted = true;
    // The place goes to the newcomer, whose caller is counted for it.
    it->place->held_ = false;
    entries_.erase(it);
    asio::post(state->executor, [state] {
        if (state->finished) return;
        boost::system::error_code ignored;
        state->socket->close(ignored);
    });
}

bool Places::warning_due(Event event) {
    std::lock_guard lock(mutex_);
    return remote::warning_due(last_warning_.at(static_cast<std::size_t>(event)), Clock::now());
}

std::size_t Places::held(const std::string& caller) const {
    std::lock_guard lock(mutex_);
    auto it = callers_.find(caller);
    return it == callers_.end() ? 0 : it->second.held;
}

std::size_t Places::held() const {
    std::lock_guard lock(mutex_);
    return total_;
}

std::size_t Places::contenders() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t Places::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

}  // namespace tolva::daemon::remote
