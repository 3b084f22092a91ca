// A host array from the calloc hook (or filled in by a function that
// allocates through the hooks), freed with the free hook on destruction
// unless released.
#ifndef QXRT_DEBUG_HOOK_ARRAY_H_
#define QXRT_DEBUG_HOOK_ARRAY_H_

#include <stddef.h>

#include "core/config.h"

namespace qxrt {
namespace debug {

template <typename T>
class HookArray {
 public:
  HookArray() = default;
  HookArray(const HookArray&) = delete;
  HookArray& operator=(const HookArray&) = delete;
  ~HookArray() { qxrtInternalHookFree(data_); }
  // count zeroed elements; false when the hook fails.
  bool Allocate(size_t count) {
    data_ = static_cast<T*>(qxrtInternalHookCalloc(count, sizeof(T)));
    return data_ != nullptr;
  }
  // Where a function that allocates the array stores it.
  T** out() { return &data_; }
  T* get() const { return data_; }
  T& operator[](size_t i) const { return data_[i]; }
  T* release() {
    T* data = data_;
    data_ = nullptr;
    return data;
  }

 private:
  T* data_ = nullptr;
};

}  // namespace debug
}  // namespace qxrt

#endif  // QXRT_DEBUG_HOOK_ARRAY_H_
