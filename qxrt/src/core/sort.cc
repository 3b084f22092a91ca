// In-place quicksort with a context argument: median-of-three partitioning
// with an explicit stack, ranges of at most four elements left to a final
// insertion pass. The order of equal elements is the one this procedure
// gives; it must not change.
#include "core/sort.h"

#include <stdint.h>
#include <string.h>

namespace {

constexpr ptrdiff_t kMaxThresh = 4;  // elements of a range left to the insertion pass
constexpr int kStackSize = 64;       // pending ranges (the smaller range is always taken first)

class Sorter {
 public:
  Sorter(void* base, size_t size, qxrt_compare_fn_t compare, void* context)
      : base_(static_cast<uint8_t*>(base)),
        size_(static_cast<ptrdiff_t>(size)),
        compare_(compare),
        context_(context) {}

  // Positions are byte offsets from the base, signed so that a cursor may
  // step one element before the first.
  int Compare(ptrdiff_t a, ptrdiff_t b) const { return compare_(base_ + a, base_ + b, context_); }

  void Swap(ptrdiff_t a, ptrdiff_t b) const {
    uint8_t* x = base_ + a;
    uint8_t* y = base_ + b;
    for (ptrdiff_t i = 0; i < size_; ++i) {
      const uint8_t t = x[i];
      x[i] = y[i];
      y[i] = t;
    }
  }

  void Partition(size_t count) const;
  void InsertionPass(size_t count) const;

 private:
  uint8_t* base_;
  ptrdiff_t size_;
  qxrt_compare_fn_t compare_;
  void* context_;
};

void Sorter::Partition(size_t count) const {
  struct Range {
    ptrdiff_t lo;
    ptrdiff_t hi;
  };
  Range stack[kStackSize];
  int depth = 0;
  const ptrdiff_t max_thresh = kMaxThresh * size_;
  ptrdiff_t lo = 0;
  ptrdiff_t hi = size_ * static_cast<ptrdiff_t>(count - 1);
  for (;;) {
    ptrdiff_t mid = lo + size_ * (((hi - lo) / size_) >> 1);
    // Median of three: lo <= mid <= hi.
    if (Compare(mid, lo) < 0) Swap(mid, lo);
    if (Compare(hi, mid) < 0) {
      Swap(mid, hi);
      if (Compare(mid, lo) < 0) Swap(mid, lo);
    }
    ptrdiff_t left = lo + size_;
    ptrdiff_t right = hi - size_;
    do {
      while (Compare(left, mid) < 0) left += size_;
      while (Compare(mid, right) < 0) right -= size_;
      if (left < right) {
        Swap(left, right);
        // Keep mid on the pivot.
        if (mid == left) {
          mid = right;
        } else if (mid == right) {
          mid = left;
        }
        left += size_;
        right -= size_;
      } else if (left == right) {
        left += size_;
        right -= size_;
        break;
      }
    } while (left <= right);

    // Small ranges wait for the insertion pass; of two large ones the larger
    // is pushed and the smaller continues.
    const bool left_small = right - lo <= max_thresh;
    const bool right_small = hi - left <= max_thresh;
    if (left_small && right_small) {
      if (depth == 0) return;
      --depth;
      lo = stack[depth].lo;
      hi = stack[depth].hi;
    } else if (left_small) {
      lo = left;
    } else if (right_small) {
      hi = right;
    } else if (right - lo > hi - left) {
      stack[depth++] = {lo, right};
      lo = left;
    } else {
      stack[depth++] = {left, hi};
      hi = right;
    }
  }
}

void Sorter::InsertionPass(size_t count) const {
  const ptrdiff_t end = size_ * static_cast<ptrdiff_t>(count - 1);
  const ptrdiff_t max_thresh = kMaxThresh * size_;
  // The smallest of the first five elements goes to the front as sentinel.
  const ptrdiff_t thresh = end < max_thresh ? end : max_thresh;
  ptrdiff_t smallest = 0;
  for (ptrdiff_t run = size_; run <= thresh; run += size_) {
    if (Compare(run, smallest) < 0) smallest = run;
  }
  if (smallest != 0) Swap(smallest, 0);

  for (ptrdiff_t run = 2 * size_; run <= end; run += size_) {
    ptrdiff_t at = run - size_;
    while (Compare(run, at) < 0) at -= size_;
    at += size_;
    if (at == run) continue;
    // Rotate [at, run] up by one element, byte by byte from the last byte.
    for (ptrdiff_t trav = run + size_ - 1; trav >= run; --trav) {
      const uint8_t c = base_[trav];
      ptrdiff_t hi = trav;
      for (ptrdiff_t lo = trav - size_; lo >= at; lo -= size_) {
        base_[hi] = base_[lo];
        hi = lo;
      }
      base_[hi] = c;
    }
  }
}

}  // namespace

extern "C" {

void qxrtInternalSortWithContext(void* base, size_t count, size_t element_size,
                                 qxrt_compare_fn_t compare, void* context) {
  if (base == nullptr || compare == nullptr || count < 2 || element_size == 0) return;
  const Sorter sorter(base, element_size, compare, context);
  if (count > static_cast<size_t>(kMaxThresh)) sorter.Partition(count);
  sorter.InsertionPass(count);
}

}  // extern "C"
