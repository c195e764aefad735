#pragma once
// Error plumbing shared by the library store: every operation answers a value or one error
// text, as the front end sees it.
#include <expected>
#include <mutex>
#include <string>
#include <utility>

#include "common/fs/fs.hpp"
#include "desktop/library/db/sqlite.hpp"

namespace desktop::library {

template <class T>
using Result = std::expected<T, std::string>;

inline const std::string& error_text(const std::string& e) { return e; }
inline const std::string& error_text(const db::Error& e) { return e.message; }
inline const std::string& error_text(const common::fs::FsError& e) { return e.message; }

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

// A mutex whose guarded value becomes unusable once a holder leaves by an unhandled
// exception: the value may have been left half-changed, so every later lock fails.
template <class T>
class Guarded {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : lock_(std::move(other.lock_)), owner_(other.owner_), uncaught_(other.uncaught_) {}
        ~Guard() {
            if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) owner_->poisoned_ = true;
        }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

    private:
        friend class Guarded;
        Guard(std::unique_lock<std::mutex> lock, Guarded* owner)
            : lock_(std::move(lock)), owner_(owner), uncaught_(std::uncaught_exceptions()) {}
        std::unique_lock<std::mutex> lock_;
        Guarded* owner_;
        int uncaught_;
    };

    std::expected<Guard, std::string> lock() {
        std::unique_lock<std::mutex> l(mutex_);
        if (poisoned_) return std::unexpected(std::string(kPoisonedLock));
        return Guard(std::move(l), this);
    }

    // Marks the lock broken, as a holder that failed inside would. For tests.
    void poison() {
        std::lock_guard<std::mutex> l(mutex_);
        poisoned_ = true;
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_{};
};

}  // namespace desktop::library

// Unwraps an expected value or returns its error as text from the enclosing function.
#define LIB_TRY(expr)                                                                       \
    ({                                                                                      \
        auto&& lib_try_r_ = (expr);                                                         \
        if (!lib_try_r_) return std::unexpected(std::string(::desktop::library::error_text(lib_try_r_.error()))); \
        std::move(*lib_try_r_);                                                             \
    })

#define LIB_TRY_V(expr)                                                                     \
    do {                                                                                    \
        auto&& lib_try_r_ = (expr);                                                         \
        if (!lib_try_r_) return std::unexpected(std::string(::desktop::library::error_text(lib_try_r_.error()))); \
    } while (0)
