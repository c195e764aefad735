#pragma once
// Awaits work that runs on a strand, from a coroutine on any executor. The awaiting coroutine's
// cancellation reaches the work on the strand, and only there. Every co_spawn onto another
// executor that a cancellable coroutine awaits goes through here, a pool's included.
//
// co_spawn onto the strand forwards it too, but Boost 1.81 does it by posting to the strand a
// plain pointer to a signal kept in the awaiting coroutine's cancellation slot: when the work
// ends first, the awaiting coroutine resumes and lets its slot go, and the post then writes into
// freed memory or into whatever took that memory since. Here the signal is shared by the
// forwarding and the work, and is emitted on the strand alone.
//
// Asio's cancellation slots are not thread-safe either: a slot must be emitted where the
// operation waiting on it runs. `a || b` emits into one side from the thread that finished the
// other, so on the multi-threaded runtime the whole race runs here, on a strand of its own, and
// everything below it (every nested race, every wait) with it.
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace common::async {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

namespace strand_detail {

struct Link {
    explicit Link(Strand s) : strand(std::move(s)) {}
    Strand strand;
    // Touched on the strand only. The work's own cancellation state lives in the signal's handler.
    boost::asio::cancellation_signal signal;
    bool started = false;
    boost::asio::cancellation_type pending = boost::asio::cancellation_type::none;
};

// Sits in the awaiting coroutine's slot. A cancellation that comes before the work has started
// on the strand is kept until it has: one emitted into a coroutine that has not yet begun makes
// co_spawn's own entry point throw out of the program.
struct Forward {
    std::shared_ptr<Link> link;
    void operator()(boost::asio::cancellation_type type) const {
        if (type == boost::asio::cancellation_type::none) return;
        boost::asio::post(link->strand, [l = link, type] {
            if (l->started) l->signal.emit(type);
            else l->pending = l->pending | type;
        });
    }
};

// The work's completion, on the awaiting coroutine's own executor.
template <class Handler>
struct Done {
    Handler handler;
    std::shared_ptr<Link> link;
    using executor_type = boost::asio::associated_executor_t<Handler>;
    executor_type get_executor() const noexcept { return boost::asio::get_associated_executor(handler); }
    template <class... Args>
    void operator()(Args&&... args) {
        std::move(handler)(std::forward<Args>(args)...);
    }
};

// Runs on the strand: the work's handler goes into the signal where the signal is emitted.
template <class T, class Handler>
struct Start {
    std::shared_ptr<Link> link;
    boost::asio::awaitable<T> work;
    Handler handler;
    void operator()() {
        auto l = link;
        boost::asio::co_spawn(l->strand, std::move(work),
                              boost::asio::bind_cancellation_slot(l->signal.slot(), Done<Handler>{std::move(handler), l}));
        // The work has run up to its first wait (or to its end) inside co_spawn.
        l->started = true;
        if (l->pending != boost::asio::cancellation_type::none) l->signal.emit(l->pending);
    }
};

// Holds only plain pointers: GCC 12 destroys what a co_await's initiation holds twice.
template <class T>
struct Init {
    std::shared_ptr<Link>* link;
    boost::asio::awaitable<T>* work;
    template <class Handler>
    void operator()(Handler handler) const {
        // Installed before the work can end: work that ends at once resumes the awaiting
        // coroutine from inside this call, which then lets its slot go.
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<Forward>(*link);
        auto l = *link;
        boost::asio::dispatch(l->strand, Start<T, Handler>{l, std::move(*work), std::move(handler)});
    }
};

template <class T>
struct Signature {
    using type = void(std::exception_ptr, T);
};
template <>
struct Signature<void> {
    using type = void(std::exception_ptr);
};

}  // namespace strand_detail

// The work's result, or its exception rethrown.
template <class T>
boost::asio::awaitable<T> on_strand(Strand strand, boost::asio::awaitable<T> work) {
    auto link = std::make_shared<strand_detail::Link>(std::move(strand));
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, typename strand_detail::Signature<T>::type>(
        strand_detail::Init<T>{&link, &work}, boost::asio::use_awaitable);
}

// The work on a new strand of `executor`. For a pool of threads (the blocking pool) the strand is
// what makes the forwarding safe: its handlers run one at a time, so the cancellation is emitted
// where the work runs and never beside it.
template <class T>
boost::asio::awaitable<T> on_new_strand(boost::asio::any_io_executor executor, boost::asio::awaitable<T> work) {
    co_return co_await on_strand(boost::asio::make_strand(std::move(executor)), std::move(work));
}

// The work on a new strand of the awaiting coroutine's executor: where a race (`a || b`) runs,
// so that the side that ends first cancels the other on the thread the other runs on.
template <class T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> work) {
    co_return co_await on_new_strand(co_await boost::asio::this_coro::executor, std::move(work));
}

}  // namespace common::async
