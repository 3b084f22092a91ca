#include "layer/where.h"

#include <cstring>

#include "layer/comparison_patterns.h"
#include "layer/layer_registry.h"

namespace vanto {
namespace dnn {
namespace {

// out[i] = c[i] != 0 ? x[i] : y[i] for i < n.
template <typename U>
void Choose(const uint8_t* __restrict c, const U* __restrict x, const U* __restrict y,
            U* __restrict out, size_t n) {
  const size_t main = n & ~size_t{15};
  // A mask instead of a branch, so that the loop vectorises.
  const auto pick = [](uint8_t c, U a, U b) {
    const U mask = static_cast<U>(0) - static_cast<U>(c != 0);
    return static_cast<U>((a & mask) | (b & ~mask));
  };
  for (size_t i = 0; i < main; ++i) out[i] = pick(c[i], x[i], y[i]);
  for (size_t i = main; i < n; ++i) out[i] = pick(c[i], x[i], y[i]);
}

// Selects elements as raw bits of their width (U is uint32_t or uint64_t),
// so NaN payloads and signed zeros pass unchanged.
template <typename U>
void Select(const compare::Plan& p, const uint8_t* cond, const U* x, const U* y, U* out) {
  using compare::Pattern;
  const size_t channels = p.n * p.c;
  const size_t plane = p.h * p.w;
  switch (p.pattern) {
    case Pattern::kSame:
      Choose(cond, x, y, out, p.count);
      return;
    case Pattern::kA:  // one value per channel: whole planes
      for (size_t k = 0; k < channels; ++k) {
        std::memcpy(out + k * plane, (cond[k] != 0 ? x : y) + k * plane, plane * sizeof(U));
      }
      return;
    case Pattern::kC:  // one value per row: whole rows
      for (size_t r = 0; r < channels * p.h; ++r) {
        std::memcpy(out + r * p.w, (cond[r] != 0 ? x : y) + r * p.w, p.w * sizeof(U));
      }
      return;
    case Pattern::kE:  // one row of values per channel, repeated along H
      for (size_t k = 0; k < channels; ++k) {
        const uint8_t* c = cond + k * p.w;
        for (size_t h = 0; h < p.h; ++h) {
          const size_t o = k * plane + h * p.w;
          Choose(c, x + o, y + o, out + o, p.w);
        }
      }
      return;
    default:
      return;
  }
}

// The addresses of X, Y and out (in this order) as T, then the condition
// form, the element counts, and the selection over raw bits U.
template <typename T, typename U>
int WhereTyped(const NDArray& cond_t, const uint8_t* cond, const NDArray& x_t, const NDArray& y_t,
               const NDArray& out_t) {
  const T* x = x_t.Dptr<T>();
  const T* y = y_t.Dptr<T>();
  T* out = out_t.Dptr<T>();
  const compare::Plan p = compare::ResolveWhereCondition(cond_t.Shape(), out_t.Shape());
  if (p.pattern == compare::Pattern::kRefused) {
    VANTO_LOG_TAG(LS_ERROR, kVrErrorTag)
        << "Where operation not support this braod cast mode, output shape: " << out_t.Shape()
        << ", condition shape: " << cond_t.Shape();
    return -1;
  }
  if (x_t.Shape().ProdSize() != p.count || y_t.Shape().ProdSize() != p.count) {
    VANTO_OP_ERROR("Where") << "X, Y and output element counts differ";
    return -1;
  }
  if (cond == nullptr || x == nullptr || y == nullptr || out == nullptr) return -1;
  Select<U>(p, cond, reinterpret_cast<const U*>(x), reinterpret_cast<const U*>(y),
            reinterpret_cast<U*>(out));
  return 0;
}

}  // namespace

int Where::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (inputs.size() < 3 || outputs.empty()) return -1;
  const uint8_t* cond = compare::BoolBytes(*inputs[0]);
  switch (inputs[1]->dtype()) {
    case kFloat32:
      return WhereTyped<float, uint32_t>(*inputs[0], cond, *inputs[1], *inputs[2], *outputs[0]);
    case kInt64:
      return WhereTyped<int64_t, uint64_t>(*inputs[0], cond, *inputs[1], *inputs[2], *outputs[0]);
    default:
      return -1;
  }
}

VANTO_REGISTER_LAYER(Where);

}  // namespace dnn
}  // namespace vanto
