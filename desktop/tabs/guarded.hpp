#pragma once
// A value behind its own mutex, kept as managed application state. Copies
// share the one value, so the state registry can hold it by value.
#include <memory>
#include <mutex>

namespace desktop::tabs {

template <class T>
class Guarded {
 public:
  Guarded() : inner_(std::make_shared<Inner>()) {}
  explicit Guarded(T value) : inner_(std::make_shared<Inner>()) { inner_->value = std::move(value); }

  // Runs `f` with the value while holding the lock; no window or webview work
  // and no waiting belong inside.
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(inner_->mutex);
    return f(inner_->value);
  }

 private:
  struct Inner {
    std::mutex mutex;
    T value{};
  };
  std::shared_ptr<Inner> inner_;
};

}  // namespace desktop::tabs
