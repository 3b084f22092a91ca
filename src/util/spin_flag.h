// A spin flag for critical sections of a few instructions (the object and id
// pools). No other lock is ever taken while one is held.
#ifndef SRC_UTIL_SPIN_FLAG_H_
#define SRC_UTIL_SPIN_FLAG_H_

#include <atomic>
#include <thread>

namespace vanto {
namespace dnn {

class SpinFlag {
 public:
  // Swaps in true until the old value was false. Between swaps it watches
  // the flag with plain reads, and after a short while it yields between
  // reads: a holder preempted inside its few instructions then gets a
  // processor back instead of its waiters spending their time slices.
  void Lock() {
    for (int reads = 0; flag_.exchange(true, std::memory_order_acquire);) {
      while (flag_.load(std::memory_order_relaxed)) {
        if (++reads > kReadsBeforeYield) std::this_thread::yield();
      }
    }
  }
  void Unlock() { flag_.store(false, std::memory_order_release); }

 private:
  static constexpr int kReadsBeforeYield = 128;
  std::atomic<bool> flag_{false};
};

// Holds a SpinFlag for its scope.
class SpinGuard {
 public:
  explicit SpinGuard(SpinFlag& flag) : flag_(flag) { flag_.Lock(); }
  ~SpinGuard() { flag_.Unlock(); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;

 private:
  SpinFlag& flag_;
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_UTIL_SPIN_FLAG_H_
