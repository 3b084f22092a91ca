/*
 * Registers TopK, which along one axis picks, for each slice, the k entries that come first in
 * Before order. It writes their values and positions into two outputs laid out like the input with
 * that axis cut to k. A heap of k entries holds the candidates, and sort_heap puts the best first.
 */
#include "layer/top_k.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "layer/reduce_axes.h"
#include "util/common.h"

namespace vanto {
namespace dnn {
namespace {

using Entry = TopK::Entry;

// The selection order, a strict weak order also with NaN: a larger value
// first, then a smaller position; NaN after every number.
bool Before(const Entry& a, const Entry& b) {
  const bool a_nan = std::isnan(a.value), b_nan = std::isnan(b.value);
  // Among NaNs the smaller index comes first, and a number beats NaN because Before(number, NaN)
  // returns b_nan, which is true.
  if (a_nan || b_nan) return a_nan == b_nan ? a.index < b.index : b_nan;
  return a.value > b.value || (a.value == b.value && a.index < b.index);
}

}  // namespace

int TopK::Init(const AttributeMap& attributes) {
  return ReadValueWithDefault(attributes, &axis_, "axis", -1, "TopK");
}

int TopK::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  const NDArray& in = *inputs[0];
  const TShape& xs = in.Shape();
  const int rank = static_cast<int>(xs.ndim());
  const int a = in.CanonicalAxis(axis_);
  if (a < 0 || a >= rank) return -1;
  const float* x = in.Dptr<float>();
  const int64_t* k_data = inputs[1]->Dptr<int64_t>();
  float* values = outputs[0]->Dptr<float>();
  int64_t* indices = outputs[1]->Dptr<int64_t>();
  if (x == nullptr || k_data == nullptr || values == nullptr || indices == nullptr) return -1;
  const reduce::AxisSplit s = reduce::SplitAt(xs.begin(), rank, a);
  // An empty K tensor yields k = -1, which the range check refuses. A k of 0 returns 0 with
  // nothing written, before the outputs are checked.
  const int64_t k = inputs[1]->Shape().ProdSize() == 0 ? -1 : k_data[0];
  if (k == 0) return 0;
  if (k < 0 || k > s.extent) {
    VANTO_OP_ERROR("TopK") << "K out of range";
    return -1;
  }
  if (s.outer <= 0 || s.inner <= 0) return 0;
  const int64_t needed = s.outer * k * s.inner;
  if (int64_t{outputs[0]->Shape().ProdSize()} < needed ||
      int64_t{outputs[1]->Shape().ProdSize()} < needed) {
    VANTO_OP_ERROR("TopK") << "output shape error";
    return -1;
  }
  InstanceScratch<std::vector<Entry>>::Lease scratch(&heap_);
  std::vector<Entry>& heap = *scratch;
  heap.reserve(static_cast<size_t>(k));
  for (int64_t o = 0; o < s.outer; ++o) {
    for (int64_t p = 0; p < s.inner; ++p) {
      const float* slice = x + o * s.extent * s.inner + p;
      heap.clear();
      // The heap's top is the entry that comes last: the one to displace.
      for (int64_t l = 0; l < k; ++l) {
        heap.push_back({slice[l * s.inner], static_cast<int32_t>(l)});
        std::push_heap(heap.begin(), heap.end(), Before);
      }
      for (int64_t l = k; l < s.extent; ++l) {
        const Entry e{slice[l * s.inner], static_cast<int32_t>(l)};
        // Ties keep the earlier position, since an equal value at a later l is not Before the
        // front.
        if (Before(e, heap.front())) {
          std::pop_heap(heap.begin(), heap.end(), Before);
          heap.back() = e;
          std::push_heap(heap.begin(), heap.end(), Before);
        }
      }
      std::sort_heap(heap.begin(), heap.end(), Before);
      // With k = 2 and s.inner = 4, the slice at o = 1, p = 3 writes offsets 11 and 15.
      const int64_t base = o * k * s.inner + p;
      for (int64_t i = 0; i < k; ++i) {
        values[base + i * s.inner] = heap[static_cast<size_t>(i)].value;
        indices[base + i * s.inner] = heap[static_cast<size_t>(i)].index;
      }
    }
  }
  return 0;
}

VANTO_REGISTER_LAYER(TopK);

}  // namespace dnn
}  // namespace vanto
