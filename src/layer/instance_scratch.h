// Scratch that an operator keeps from one Forward to the next, so that a
// Forward on the shapes of the previous one allocates nothing: its buffers
// grow when the shapes need more and are reused after that.
//
// One operator instance may serve several threads at once. The Forward that
// finds the kept scratch free leases it for the call; a call that finds it
// taken leases a scratch of its own, which lives for that call only (and so
// allocates). T is default-constructible without allocating (std::vector,
// NDArray and structs of them are).
//
//   struct Buffers { std::vector<float> row; };
//   InstanceScratch<Buffers> scratch_;          // the operator's member
//   ...
//   InstanceScratch<Buffers>::Lease s(&scratch_);  // in Forward
//   s->row.resize(n);
#ifndef SRC_LAYER_INSTANCE_SCRATCH_H_
#define SRC_LAYER_INSTANCE_SCRATCH_H_

#include <stddef.h>

#include <mutex>
#include <new>
#include <vector>

namespace vanto {
namespace dnn {

template <typename T>
class InstanceScratch {
 public:
  InstanceScratch() = default;
  InstanceScratch(const InstanceScratch&) = delete;
  InstanceScratch& operator=(const InstanceScratch&) = delete;

  // The kept scratch while no other call holds it, else one of this call.
  class Lease {
   public:
    explicit Lease(InstanceScratch* owner)
        : lock_(owner->mutex_, std::try_to_lock),
          scratch_(lock_.owns_lock() ? &owner->kept_ : &own_) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    T* operator->() const { return scratch_; }
    T& operator*() const { return *scratch_; }
    T* get() const { return scratch_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T own_;
    T* scratch_;
  };

 private:
  std::mutex mutex_;
  T kept_;
};

// Resizes a scratch vector to n elements (new ones value-initialised); its
// storage is reallocated only when n passes the capacity. False, with the
// vector unchanged, when n is beyond the vector's reach or the allocation
// fails.
template <typename T>
bool ResizeScratch(std::vector<T>* v, size_t n) {
  if (n > v->max_size()) return false;
  try {
    v->resize(n);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_INSTANCE_SCRATCH_H_
