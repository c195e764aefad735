#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include "tolva/daemon/remote/gateway.hpp"
#include "tolva/daemon/remote/tcp_progress.hpp"
#include "tolva/daemon/remote/waiting.hpp"

namespace tolva::daemon::remote {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

Places::Places(Rules rules) : rules_(rules), departures_(::epoll_create1(EPOLL_CLOEXEC)) {}

Places::~Places() {
    if (departures_ >= 0) ::close(departures_);
}

Places::Admission Places::admit(const std::string& caller, bool shown, int fd, bool plain) {
    Later later;
    Admission out;
    {
        std::lock_guard lock(mutex_);
        out = admit_locked(caller, shown, fd, plain, later);
    }
    later.run();
    return out;
}

void Places::drop_departed(Later& later) {
    if (waiting_ == 0 || departures_ < 0) return;
    epoll_event events[64];
    for (;;) {
        int n = ::epoll_wait(departures_, events, 64, 0);
        for (int i = 0; i < n; ++i) {
            auto* waiter = static_cast<Waiter*>(events[i].data.ptr);
            // Every waiter watched is queued: it leaves the watch as it leaves the queue.
            if (!waiter->queued_) continue;
            // Ended after its whole request, it waits on; from now on only a reset (which the
            // kernel reports whatever is asked) is news of it, so it is judged so once.
            if (waiter->plain_ && !waiter_gone(waiter->fd_, false)) {
                epoll_event reset{};
                reset.data.ptr = waiter;
                if (::epoll_ctl(departures_, EPOLL_CTL_MOD, waiter->fd_, &reset) != 0) {
                    ::epoll_ctl(departures_, EPOLL_CTL_DEL, waiter->fd_, nullptr);
                    waiter->watched_ = false;
                }
                continue;
            }
            auto caller = waiter->caller_;
            later.keep.push_back(*waiter->at_);
            // Woken with no place and out of the queue, it ends.
            later.wake.push_back(waiter->wake_);
            unqueue(*waiter, later);
            forget_if_idle(caller);
        }
        if (n < 64) return;
    }
}

Places::Admission Places::admit_locked(const std::string& caller, bool shown, int fd, bool plain, Later& later) {
    Admission out;
    // A waiter whose peer went is no longer there to take a turn, nor to be let go for this one.
    drop_departed(later);
    auto& mine = caller_of(caller);
    // A newcomer never goes ahead of its own caller's waiting ones; others' wait only while the
    // gateway is full, when no place is free to take here either.
    if (mine.held < rules_.share && total_ < rules_.capacity && mine.waiting.empty()) {
        count_held(mine, true);
        ++total_;
        out.place = std::make_shared<Place>(shared_from_this(), caller);
        return out;
    }
    if (mine.held < rules_.share && total_ >= rules_.capacity) {
        std::size_t level = 0;
        auto victim = displaced_by(mine, level, 2, [](const Entry&) { return true; });
        if (victim != entries_.end()) {
            auto from = victim->place->caller_;
            auto& theirs = callers_.at(from);
            out.let_go_prefix = prefix_at(from, theirs, level);
            evict(victim);
            count_held(mine, true);
            count_held(theirs, false);
            below_share(theirs, later);
            forget_if_idle(from);
            out.place = std::make_shared<Place>(shared_from_this(), caller);
            out.let_go = true;
            out.let_go_caller = from;
            return out;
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
                out.let_go_caller = caller;
                break;
            }
    } else if (waiting_ >= rules_.waiting) {
        // Every waiting room together is full: a turn is taken only from the prefix or caller with
        // the most waiting, and only when it would still have at least as many as the newcomer's.
        std::size_t level = 0;
        if (Caller* most = yielding_turn(mine, level)) {
            auto victim = std::prev(most->waiting.end());
            for (auto it = most->waiting.rbegin(); it != most->waiting.rend(); ++it)
                if (!(*it)->ready_) {
                    victim = std::prev(it.base());
                    break;
                }
            auto from = (*victim)->caller_;
            out.let_go_prefix = prefix_at(from, *most, level);
            later.keep.push_back(*victim);
            // Woken with no place and out of the queue, it ends.
            later.wake.push_back((*victim)->wake_);
            unqueue(**victim, later);
            forget_if_idle(from);
            out.let_go_waiting = true;
            out.let_go_caller = from;
        }
    }
    if (mine.waiting.size() >= rules_.waiting_per_caller || waiting_ >= rules_.waiting) {
        out.refusal = mine.waiting.size() < rules_.waiting_per_caller ? Event::Waiting
                      : mine.held >= rules_.share                     ? Event::Share
                                                                      : Event::Full;
        forget_if_idle(caller);
        return out;
    }
    out.waiter = std::make_shared<Waiter>(caller, fd, plain);
    out.waiter->ready_ = shown;
    if (fd >= 0 && departures_ >= 0) {
        // Only its end: what its peer sends wakes nothing here.
        epoll_event watch{};
        watch.events = EPOLLRDHUP;
        watch.data.ptr = out.waiter.get();
        out.waiter->watched_ = ::epoll_ctl(departures_, EPOLL_CTL_ADD, fd, &watch) == 0;
    }
    out.waiter->at_ = mine.waiting.insert(mine.waiting.end(), out.waiter);
    count_waiting(mine, true);
    ++waiting_;
    return out;
}

Places::Caller& Places::caller_of(const std::string& caller) {
    auto [it, fresh] = callers_.try_emplace(caller);
    if (fresh) {
        auto names = caller_prefixes(caller);
        for (std::size_t i = 0; i < PREFIXES; ++i) {
            it->second.prefixes[i] = groups_[i].try_emplace(std::move(names[i])).first;
            ++it->second.prefixes[i]->second.callers;
        }
    }
    return it->second;
}

void Places::count_held(Caller& caller, bool up) {
    auto step = [up](std::size_t& n) { up ? ++n : --n; };
    step(caller.held);
    for (auto& g : caller.prefixes) step(g->second.held);
}

void Places::count_waiting(Caller& caller, bool up) {
    // The caller's own count is its list's.
    for (auto& g : caller.prefixes) up ? ++g->second.waiting : --g->second.waiting;
}

std::size_t Places::held_at(const Caller& caller, std::size_t level) {
    return level < PREFIXES ? caller.prefixes[level]->second.held : caller.held;
}

std::size_t Places::waiting_at(const Caller& caller, std::size_t level) {
    return level < PREFIXES ? caller.prefixes[level]->second.waiting : caller.waiting.size();
}

bool Places::same_above(const Caller& a, const Caller& b, std::size_t level) {
    for (std::size_t i = 0; i < level && i < PREFIXES; ++i)
        if (a.prefixes[i] != b.prefixes[i]) return false;
    return true;
}

std::string Places::prefix_at(const std::string& key, const Caller& caller, std::size_t level) {
    if (level >= PREFIXES) return {};
    // A caller that is a prefix of its own was counted as itself.
    const auto& name = caller.prefixes[level]->first;
    return name == key ? std::string() : name;
}

template <class Eligible>
std::list<Places::Entry>::iterator Places::displaced_by(const Caller& mine, std::size_t& level, std::size_t margin,
                                                        const Eligible& eligible) {
    for (level = 0; level < LEVELS; ++level) {
        // Of the contenders within the newcomer's wider prefixes, those whose prefix (or caller)
        // at this level holds the most.
        std::vector<std::list<Entry>::iterator> chosen;
        std::size_t most = 0;
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (!eligible(*it)) continue;
            const auto& theirs = callers_.at(it->place->caller_);
            if (!same_above(theirs, mine, level)) continue;
            auto held = held_at(theirs, level);
            if (held < most) continue;
            if (held > most) chosen.clear();
            most = held;
            chosen.push_back(it);
        }
        // Only when it holds `margin` more than the newcomer's: with two, it still holds at least
        // as many once the newcomer is in, so two never trade a place back and forth.
        if (chosen.empty() || most < held_at(mine, level) + margin) continue;
        // Within it, the narrower prefix and then the caller holding the most give the place.
        for (auto deeper = level + 1; deeper < LEVELS; ++deeper) {
            std::size_t top = 0;
            for (auto it : chosen) top = std::max(top, held_at(callers_.at(it->place->caller_), deeper));
            std::erase_if(chosen, [&](auto it) { return held_at(callers_.at(it->place->caller_), deeper) != top; });
        }
        return least_progress(chosen);
    }
    return entries_.end();
}

Places::Caller* Places::yielding_turn(const Caller& mine, std::size_t& level) {
    for (level = 0; level < LEVELS; ++level) {
        std::vector<Caller*> chosen;
        std::size_t most = 0;
        for (auto& [_, c] : callers_) {
            if (c.waiting.empty() || !same_above(c, mine, level)) continue;
            auto waiting = waiting_at(c, level);
            if (waiting < most) continue;
            if (waiting > most) chosen.clear();
            most = waiting;
            chosen.push_back(&c);
        }
        if (chosen.empty() || most < waiting_at(mine, level) + 2) continue;
        for (auto deeper = level + 1; deeper < LEVELS; ++deeper) {
            std::size_t top = 0;
            for (auto* c : chosen) top = std::max(top, waiting_at(*c, deeper));
            std::erase_if(chosen, [&](Caller* c) { return waiting_at(*c, deeper) != top; });
        }
        // Of equals, the one with a waiter that has shown nothing, then the one whose newest came
        // last: the newest turn goes, as of one caller.
        auto order = [](const Caller* c) {
            bool silent = std::any_of(c->waiting.begin(), c->waiting.end(), [](const auto& w) { return !w->ready_; });
            return std::pair{silent, c->waiting.back()->arrived_};
        };
        return *std::max_element(chosen.begin(), chosen.end(),
                                 [&](const Caller* a, const Caller* b) { return order(a) < order(b); });
    }
    return nullptr;
}

Places::Look Places::look(Waiter& waiter) {
    Look out;
    Later later;
    {
        std::lock_guard lock(mutex_);
        // A waiter whose peer went takes no place: it is out of the queue, and told.
        drop_departed(later);
        if (waiter.granted_) {
            out.place = std::move(waiter.granted_);
        } else if (waiter.queued_) {
            look_locked(waiter, out, later);
        }
    }
    later.run();
    return out;
}

void Places::look_locked(Waiter& waiter, Look& out, Later& later) {
    {
        hand_out(later);
        // Its own peer gone meanwhile, it was let go there.
        if (!waiter.queued_ && !waiter.granted_) return;
        if (waiter.granted_) {
            out.place = std::move(waiter.granted_);
        } else {
            auto& mine = callers_.at(waiter.caller_);
            // Only the first of a caller's waiters to have shown its first bytes may take the
            // place of a contender that overstayed, so they take them in the order they came.
            if (waiter.ready_ && first_ready(mine) == &waiter) {
                auto now = Clock::now();
                auto overstayed = [&](const Entry& e) {
                    return !e.state->serving && now - e.state->since >= rules_.ordinary_stage;
                };
                std::vector<std::list<Entry>::iterator> own;
                for (auto it = entries_.begin(); it != entries_.end(); ++it)
                    if (it->place->caller_ == waiter.caller_ && overstayed(*it)) own.push_back(it);
                auto victim = least_progress(own);
                // A full gateway's contender of another caller that overstayed gives its place as
                // well, by the rule a newcomer takes one by, except that its prefix (or caller)
                // need hold only as many as the waiter's: an ordinary client's connection never
                // overstays, so two never trade a place back and forth.
                bool others = mine.held < rules_.share && total_ >= rules_.capacity;
                std::size_t level = LEVELS;
                if (victim == entries_.end() && others)
                    victim = displaced_by(mine, level, 1, [&](const Entry& e) {
                        return e.place->caller_ != waiter.caller_ && overstayed(e);
                    });
                if (victim != entries_.end()) {
                    auto from = victim->place->caller_;
                    bool theirs = from != waiter.caller_;
                    if (theirs) {
                        auto& their = callers_.at(from);
                        out.let_go_prefix = prefix_at(from, their, level);
                        count_held(their, false);
                        count_held(mine, true);
                        below_share(their, later);
                    }
                    // Of the same caller, its count stays as it was.
                    evict(victim);
                    unqueue(waiter, later);
                    if (theirs) forget_if_idle(from);
                    out.place = std::make_shared<Place>(shared_from_this(), waiter.caller_);
                    out.let_go = true;
                    out.let_go_caller = from;
                } else {
                    // A contender that has overstayed already was weighed just now and keeps its
                    // place: time alone never hands it to this waiter, only the counts changing,
                    // which the look within a stage below sees. Its deadline, past, would have the
                    // waiter look again at once, and again, until its wait ran out: a flood whose
                    // callers hold a place each would keep the loop busy with its own waiters.
                    for (const auto& e : entries_)
                        if (!e.state->serving && (others || e.place->caller_ == waiter.caller_) && !overstayed(e))
                            out.until = std::min(out.until, e.state->since + rules_.ordinary_stage);
                    // One of another caller may begin a stage unseen: looked at again within one.
                    if (others) out.until = std::min(out.until, now + rules_.ordinary_stage);
                }
            }
            if (!out.place) {
                // A token that fired woke this look, which has seen what woke it.
                if (waiter.wake_->cancelled.load()) waiter.wake_ = std::make_shared<AbortInner>();
                out.wake = waiter.wake_;
            }
        }
    }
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
        if (auto it = callers_.find(place.caller_); it != callers_.end()) count_held(it->second, false);
        hand_out(later);
        // Found again: handing out may have let go of callers whose waiters had gone.
        if (auto it = callers_.find(place.caller_); it != callers_.end()) below_share(it->second, later);
        forget_if_idle(place.caller_);
    }
    later.run();
}

void Places::hand_out(Later& later) {
    // None of the places goes to a waiter whose peer went.
    drop_departed(later);
    // Of those below their share, the one whose prefixes, widest first, and then itself hold the
    // fewest places; of equals, one with a waiter that has shown its first bytes (as within a
    // caller, a silent one waits behind it), then the one whose first waiting newcomer came first.
    auto order = [this](Caller& c) {
        std::array<std::size_t, LEVELS> held{};
        for (std::size_t level = 0; level < LEVELS; ++level) held[level] = held_at(c, level);
        return std::tuple{held, first_ready(c) == nullptr, c.waiting.front()->arrived_};
    };
    while (total_ < rules_.capacity && waiting_ > 0) {
        Caller* best = nullptr;
        for (auto& [_, c] : callers_) {
            if (c.waiting.empty() || c.held >= rules_.share) continue;
            if (!best || order(c) < order(*best)) best = &c;
        }
        if (!best) return;
        Waiter* chosen = first_ready(*best);
        if (!chosen) chosen = best->waiting.front().get();
        later.keep.push_back(*chosen->at_);
        unqueue(*chosen, later);
        count_held(*best, true);
        ++total_;
        chosen->granted_ = std::make_shared<Place>(shared_from_this(), chosen->caller_);
        later.wake.push_back(chosen->wake_);
    }
}

void Places::unqueue(Waiter& waiter, Later& later) {
    if (waiter.watched_) {
        ::epoll_ctl(departures_, EPOLL_CTL_DEL, waiter.fd_, nullptr);
        waiter.watched_ = false;
    }
    auto& mine = callers_.at(waiter.caller_);
    bool first = waiter.ready_ && first_ready(mine) == &waiter;
    mine.waiting.erase(waiter.at_);
    count_waiting(mine, false);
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

void Places::below_share(Caller& caller, Later& later) {
    // Only just: at its share its waiters looked for no place of another caller's, and nothing
    // else would have them look again.
    if (caller.held + 1 != rules_.share) return;
    if (auto* first = first_ready(caller)) later.wake.push_back(first->wake_);
}

void Places::stage_began(const std::string& caller, Later& later) {
    auto it = callers_.find(caller);
    if (it == callers_.end()) return;
    if (auto* first = first_ready(it->second)) later.wake.push_back(first->wake_);
}

void Places::forget_if_idle(const std::string& caller) {
    auto it = callers_.find(caller);
    if (it == callers_.end() || it->second.held != 0 || !it->second.waiting.empty()) return;
    for (std::size_t i = 0; i < PREFIXES; ++i) {
        auto group = it->second.prefixes[i];
        if (--group->second.callers == 0) groups_[i].erase(group);
    }
    callers_.erase(it);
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
    Later later;
    {
        std::lock_guard lock(owner_->mutex_);
        if (state_->evicted) return false;
        state_->executor = std::move(executor);
        state_->since = Clock::now();
        state_->before = tcp_bytes_received(state_->fd).value_or(0);
        state_->serving = false;
        owner_->stage_began(entry_->place->caller_, later);
    }
    later.run();
    return true;
}

bool Places::Ticket::serve(asio::any_io_executor executor) {
    std::lock_guard lock(owner_->mutex_);
    if (state_->evicted) return false;
    state_->executor = std::move(executor);
    state_->serving = true;
    return true;
}

std::unique_ptr<Places::Ticket> Places::enter(const SharedPlace& place, asio::any_io_executor executor, int fd,
                                              std::function<void()> close, bool counts_from_accept) {
    auto state = std::make_shared<State>();
    state->executor = std::move(executor);
    state->close = std::move(close);
    state->fd = fd;
    state->since = Clock::now();
    if (!counts_from_accept) state->before = tcp_bytes_received(state->fd).value_or(0);
    Later later;
    std::list<Entry>::iterator it;
    {
        std::lock_guard lock(mutex_);
        it = entries_.insert(entries_.end(), Entry{place.get(), state});
        stage_began(place->caller_, later);
    }
    later.run();
    return std::make_unique<Ticket>(shared_from_this(), it, std::move(state), place);
}

std::list<Places::Entry>::iterator Places::least_progress(const std::vector<std::list<Entry>::iterator>& chosen) {
    // Every contender is judged as if it had already sent this much over this long: one just
    // accepted has had no time to show anything (its first bytes may still be on their way behind
    // its TCP handshake), and a fraction of a second is too short to tell a slow sender from a
    // fast one.
    constexpr double CREDIT_BYTES = 64;
    constexpr double CREDIT_SECONDS = 1;
    auto now = Clock::now();
    auto least = entries_.end();
    double least_bytes = 0, least_seconds = 0;
    for (auto it : chosen) {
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
        state->close();
    });
}

std::optional<std::uint64_t> Places::warning_due(Event event) {
    std::lock_guard lock(mutex_);
    auto& w = warnings_.at(static_cast<std::size_t>(event));
    ++w.since;
    if (!remote::warning_due(w.last, Clock::now())) return std::nullopt;
    return std::exchange(w.since, 0);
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
