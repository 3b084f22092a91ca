// A spin flag for critical sections of a few instructions (the object and id
// pools). No other lock is ever taken while one is held.
#ifndef SRC_UTIL_SPIN_FLAG_H_
#define SRC_UTIL_SPIN_FLAG_H_

#include <atomic>

namespace vanto {
namespace dnn {

class SpinFlag {
 public:
  void Lock() {
    while (flag_.exchange(true, std::memory_order_acquire)) {
    }
  }
  void Unlock() { flag_.store(false, std::memory_order_release); }

 private:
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
