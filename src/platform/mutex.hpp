// Mutexes that remember a holder which left by an exception: a guard destroyed
// while an exception unwinds past it (more uncaught exceptions than when it was
// made) marks its mutex poisoned, because the guarded data may be half-changed.
// Later lockers still get the lock and learn of the poison through
// was_poisoned(); whoever repairs or takes over the data calls clear_poison().
// On the shared variant only exclusive guards poison; readers change nothing.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>

namespace sv::platform {

namespace detail {

template <class Lock, bool Poisons>
class PoisonGuard {
 public:
  template <class M>
  PoisonGuard(M& m, std::atomic<bool>& poisoned)
      : lock_(m), poisoned_(&poisoned), was_poisoned_(poisoned.load()),
        uncaught_(std::uncaught_exceptions()) {}
  PoisonGuard(PoisonGuard&& o) noexcept
      : lock_(std::move(o.lock_)), poisoned_(o.poisoned_), was_poisoned_(o.was_poisoned_),
        uncaught_(o.uncaught_) {
    o.poisoned_ = nullptr;
  }
  PoisonGuard& operator=(PoisonGuard&&) = delete;
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;
  ~PoisonGuard() {
    if (Poisons && poisoned_ != nullptr && std::uncaught_exceptions() > uncaught_) poisoned_->store(true);
  }

  // True when the mutex was poisoned at the moment this guard took it.
  bool was_poisoned() const { return was_poisoned_; }

 private:
  Lock lock_;
  std::atomic<bool>* poisoned_;
  bool was_poisoned_;
  int uncaught_;
};

}  // namespace detail

class PoisonableMutex {
 public:
  using Guard = detail::PoisonGuard<std::unique_lock<std::mutex>, true>;

  [[nodiscard]] Guard lock() { return Guard(mu_, poisoned_); }
  bool is_poisoned() const { return poisoned_.load(); }
  void clear_poison() { poisoned_.store(false); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
};

class PoisonableSharedMutex {
 public:
  using Guard = detail::PoisonGuard<std::unique_lock<std::shared_mutex>, true>;
  using SharedGuard = detail::PoisonGuard<std::shared_lock<std::shared_mutex>, false>;

  [[nodiscard]] Guard lock() { return Guard(mu_, poisoned_); }
  [[nodiscard]] SharedGuard lock_shared() { return SharedGuard(mu_, poisoned_); }
  bool is_poisoned() const { return poisoned_.load(); }
  void clear_poison() { poisoned_.store(false); }

 private:
  std::shared_mutex mu_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace sv::platform
