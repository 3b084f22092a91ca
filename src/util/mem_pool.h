// Fixed pools of pre-built objects, recycled for the life of the process.
#ifndef SRC_UTIL_MEM_POOL_H_
#define SRC_UTIL_MEM_POOL_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <vector>

#include "util/spin_flag.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {

// Mix-in of every pooled object: knows the recycle function of its pool.
class Recyclable {
 public:
  virtual ~Recyclable() = default;
  // Returns the object to the pool that owns it.
  virtual void Free() {
    if (recycle_ != nullptr) (*recycle_)(this);
  }
  // Prepares the object for its next use; called by the pool when it hands
  // the object out.
  virtual void Reset() = 0;

  void SetRecycler(const std::function<void(Recyclable*)>* recycle) { recycle_ = recycle; }

 private:
  const std::function<void(Recyclable*)>* recycle_ = nullptr;
};

// N objects of T (derived from Recyclable) built together once. Alloc hands
// out the most recently freed object first; a fresh pool hands out the last
// built object first.
template <typename T, size_t N>
class MemPool {
 public:
  static MemPool& GetInstance() {
    static MemPool pool;
    return pool;
  }

  MemPool() { Init(N); }
  MemPool(const MemPool&) = delete;
  MemPool& operator=(const MemPool&) = delete;

  // A reset free object, or null when none is free.
  T* Alloc() {
    T* obj = nullptr;
    {
      SpinGuard guard(flag_);
      if (top_ >= 0) {
        obj = free_list_[static_cast<size_t>(top_)];
        obj->Reset();
        --top_;
      }
    }
    if (obj == nullptr) VANTO_LOG(LS_ERROR) << "no more element can be alloc";
    return obj;
  }

  void Free(T* obj) {
    bool full = false;
    {
      SpinGuard guard(flag_);
      if (top_ < static_cast<int64_t>(capacity_) - 1) {
        free_list_[static_cast<size_t>(++top_)] = obj;
      } else {
        full = true;
      }
    }
    if (full) VANTO_LOG(LS_ERROR) << "free list is full, but do double free";
  }

  size_t capacity() const { return capacity_; }

 private:
  void Init(size_t n) {
    capacity_ = n;
    top_ = 0;
    recycle_ = [this](Recyclable* r) { Free(static_cast<T*>(r)); };
    objects_.reset(new T[n]);
    free_list_.resize(n);
    for (size_t i = 0; i < n; ++i) {
      free_list_[i] = &objects_[i];
      objects_[i].SetRecycler(&recycle_);
    }
    top_ = static_cast<int>(n) - 1;
  }

  SpinFlag flag_;
  std::unique_ptr<T[]> objects_;
  std::vector<T*> free_list_;
  uint64_t capacity_ = 0;
  int top_ = -1;  // index of the last free object in free_list_
  std::function<void(Recyclable*)> recycle_;
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_UTIL_MEM_POOL_H_
