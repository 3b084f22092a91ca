// Scratch that an operator keeps in its instance, grown when shapes change
// and reused afterwards, so that a steady-state Forward allocates nothing.
// One instance serves any number of threads at once: a Forward takes the
// instance's scratch with a try-lock and, while another thread holds it,
// works on a scratch of its own call instead of waiting.
#ifndef SRC_LAYER_INSTANCE_SCRATCH_H_
#define SRC_LAYER_INSTANCE_SCRATCH_H_

#include <mutex>

namespace vanto {
namespace dnn {

// T must be default-constructible without allocating.
template <typename T>
class ScratchLease {
 public:
  ScratchLease(std::mutex& mutex, T& instance_scratch)
      : lock_(mutex, std::try_to_lock), scratch_(lock_.owns_lock() ? &instance_scratch : &own_) {}
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  T* operator->() { return scratch_; }
  T& operator*() { return *scratch_; }
  T* get() { return scratch_; }

 private:
  std::unique_lock<std::mutex> lock_;
  T own_;
  T* scratch_;
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_INSTANCE_SCRATCH_H_
