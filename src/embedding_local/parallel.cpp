#include "embedding_local/parallel.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sv::embedding_local {

namespace {

inline void cpu_relax() {
#if defined(__x86_64__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// How long a worker keeps watching for the next job before it sleeps, and how
// long a waiter spins before it sleeps. Searches come in bursts (one pass per
// quota, a query after its neighbour), and a sleeping worker takes tens of
// microseconds to wake; a short watch keeps a burst on running threads.
constexpr auto kWorkerWatch = std::chrono::microseconds(300);
constexpr int kSpinChecks = 2000;

// One job at a time. The caller publishes the job and opens it in `state_`
// (epoch, open bit, count of joined workers), then bumps `epoch_`; workers wake
// on the epoch (futex), join with one compare-and-swap while the job is open,
// and claim indices. The caller returns once every index has finished, the job
// is closed, and every worker that joined has left; a worker that wakes after
// the job closed never touches it, so a late wake-up costs the caller nothing,
// and no lock is taken on the way in or out.
//
// The indices are cut into one contiguous slice per thread (the caller's is
// slice 0). A thread runs its own slice first, then takes what is left of the
// others. So on a quiet machine the same thread scans the same rows on every
// call, and the rows its last scan left in its core's caches are hit again;
// a thread that is late or descheduled has its share taken by the rest.
class Pool {
 public:
  Pool() {
    size_t hw = std::thread::hardware_concurrency();
    width_ = hw == 0 ? 1 : hw;
    slices_ = std::vector<Slice>(width_);
    for (size_t i = 1; i < width_; ++i) threads_.emplace_back([this, i] { loop(i); });
  }
  ~Pool() {
    stop_.store(true);
    epoch_.fetch_add(1);
    epoch_.notify_all();
    for (auto& t : threads_) t.join();
  }

  size_t width() const { return width_; }

  void run(size_t n, const std::function<void(size_t, size_t)>& fn) {
    std::lock_guard<std::mutex> serial(call_mu_);
    const uint32_t e = (epoch_.load() + 1) & kEpochMask;
    fn_ = &fn;
    for (size_t w = 0; w < width_; ++w) {
      slices_[w].next.store(n * w / width_);
      slices_[w].end = n * (w + 1) / width_;
    }
    remaining_.store(static_cast<uint32_t>(n));
    state_.store((uint64_t{e} << kEpochShift) | kOpen);
    epoch_.store(e);
    epoch_.notify_all();
    work(0);
    wait_until([&] { return remaining_.load() == 0; }, remaining_);
    state_.fetch_and(~kOpen);
    wait_until([&] { return (state_.load() & kCountMask) == 0; }, left_);
    fn_ = nullptr;
  }

 private:
  static constexpr uint32_t kEpochMask = (uint32_t{1} << 31) - 1;
  static constexpr int kEpochShift = 33;
  static constexpr uint64_t kOpen = uint64_t{1} << 32;
  static constexpr uint64_t kCountMask = kOpen - 1;

  // Runs the indices of slice `self`, then those left in the others.
  void work(size_t self) {
    for (size_t k = 0; k < width_; ++k) {
      Slice& slice = slices_[(self + k) % width_];
      for (;;) {
        size_t i = slice.next.fetch_add(1);
        if (i >= slice.end) break;
        (*fn_)(i, self);
        if (remaining_.fetch_sub(1) == 1) remaining_.notify_all();
      }
    }
  }

  // Spins a little on `done`, then sleeps on `counter` (a word its changers notify).
  template <class Done, class Counter>
  static void wait_until(Done done, Counter& counter) {
    for (int spin = 0; spin < kSpinChecks; ++spin) {
      if (done()) return;
      cpu_relax();
    }
    for (;;) {
      auto v = counter.load();
      if (done()) return;
      counter.wait(v);
    }
  }

  // Returns the first epoch other than `seen`: watches for a while, then sleeps.
  uint32_t next_epoch(uint32_t seen) {
    const auto until = std::chrono::steady_clock::now() + kWorkerWatch;
    for (int spin = 0;; ++spin) {
      uint32_t e = epoch_.load();
      if (e != seen) return e;
      if ((spin & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
      cpu_relax();
    }
    for (;;) {
      epoch_.wait(seen);
      uint32_t e = epoch_.load();
      if (e != seen) return e;
    }
  }

  // Joins the job of epoch `e` when it is still open.
  bool join(uint32_t e) {
    uint64_t s = state_.load();
    for (;;) {
      if (!(s & kOpen) || (s >> kEpochShift) != e) return false;
      if (state_.compare_exchange_weak(s, s + 1)) return true;
    }
  }

  void loop(size_t self) {
    uint32_t seen = 0;  // the epoch before the first job
    for (;;) {
      seen = next_epoch(seen);
      if (stop_.load()) return;
      if (!join(seen)) continue;
      work(self);
      state_.fetch_sub(1);
      left_.fetch_add(1);
      left_.notify_all();
    }
  }

  size_t width_ = 1;
  std::vector<std::thread> threads_;
  std::mutex call_mu_;
  std::atomic<uint32_t> epoch_{0};
  std::atomic<uint64_t> state_{0};
  std::atomic<bool> stop_{false};
  const std::function<void(size_t, size_t)>* fn_ = nullptr;
  struct alignas(64) Slice {
    std::atomic<size_t> next{0};
    size_t end = 0;
  };
  std::vector<Slice> slices_;
  std::atomic<uint32_t> remaining_{0};
  std::atomic<uint32_t> left_{0};
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: workers may outlive static destruction order
  return *p;
}

}  // namespace

size_t parallel_width() { return pool().width(); }

void parallel_for(size_t n, const std::function<void(size_t)>& fn) {
  parallel_for_slots(n, [&fn](size_t i, size_t) { fn(i); });
}

void parallel_for_slots(size_t n, const std::function<void(size_t, size_t)>& fn) {
  if (n == 0) return;
  if (n == 1 || n > UINT32_MAX) {
    for (size_t i = 0; i < n; ++i) fn(i, 0);
    return;
  }
  pool().run(n, fn);
}

}  // namespace sv::embedding_local
