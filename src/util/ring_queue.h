// A FIFO in one ring buffer that keeps its capacity: once it has held its
// largest backlog, pushing and popping never allocate.
#ifndef SRC_UTIL_RING_QUEUE_H_
#define SRC_UTIL_RING_QUEUE_H_

#include <stddef.h>

#include <utility>
#include <vector>

namespace vanto {
namespace dnn {

template <typename T>
class RingQueue {
 public:
  RingQueue() = default;
  explicit RingQueue(size_t capacity) { slots_.resize(capacity); }

  void push(const T& value) {
    if (size_ == slots_.size()) Grow();
    slots_[(head_ + size_) % slots_.size()] = value;
    ++size_;
  }
  const T& front() const { return slots_[head_]; }
  void pop() {
    head_ = head_ + 1 == slots_.size() ? 0 : head_ + 1;
    --size_;
  }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  void clear() {
    head_ = 0;
    size_ = 0;
  }

 private:
  // Doubles the buffer, laying the queued values out from slot 0.
  void Grow() {
    std::vector<T> bigger(slots_.empty() ? 16 : slots_.size() * 2);
    for (size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<T> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_UTIL_RING_QUEUE_H_
