/*
 * Validates convolution attributes and tensors, computes output extents in overflow-checked 64-bit
 * arithmetic, manages the per-call scratch, and moves data between an NCHW image and its column
 * buffer. CheckTensors must run before CheckShapes and PrepareScratch, since both read inputs[2]
 * as a float bias whenever bias_term_ is set. PrepareScratch reuses a column buffer that is
 * already large enough and leaves the BiasStep ready, so AddTo may only follow a Prepare that
 * returned true. Im2col and Col2imAdd share one traversal, ForEachTap, which clips each tap's grid
 * rows and columns to the image with InsideRange so the inner copies need no per-element bounds
 * test.
 */
#include "layer/conv_lowering.h"

#include <algorithm>
#include <cstring>

#include "layer/op_records.h"
#include "util/math_functions.h"
#include "vrt/neon.h"

namespace vanto {
namespace dnn {
namespace conv {

// Each check returns at its first failure, so only one record is logged even when several
// attributes are bad; entries past the second are never looked at.
int CheckAttributes(const char* label, const std::vector<int>& pad, const std::vector<int>& stride,
                    const std::vector<int>& dilate, int num_group) {
  if (pad.size() < 2 || stride.size() < 2 || dilate.size() < 2) {
    VANTO_OP_ERROR(label) << "pad, stride and dilate need 2 entries";
    return -1;
  }
  if (stride[0] < 1 || stride[1] < 1) {
    VANTO_OP_ERROR(label) << "stride should be >= 1";
    return -1;
  }
  if (num_group < 1) {
    VANTO_OP_ERROR(label) << "num_group should be >= 1";
    return -1;
  }
  return 0;
}

// The kernel span, the padded size and their difference go through checked builtins, so a caller
// sees INT64_MIN rather than a wrapped value. Example (in 2, k 3, pad 0, stride 2, dilate 1): span
// 3, padded 2, numerator -1, and -1 / 2 truncates to 0, giving extent 1.
int64_t ConvExtent(int64_t in, int64_t k, int64_t pad, int64_t stride, int64_t dilate) {
  int64_t span = 0, padded = 0, numerator = 0;
  if (__builtin_mul_overflow(k - 1, dilate, &span) || __builtin_add_overflow(span, 1, &span) ||
      __builtin_add_overflow(in, 2 * pad, &padded) ||
      __builtin_sub_overflow(padded, span, &numerator)) {
    return INT64_MIN;
  }
  // The header's precondition stride >= 1 keeps this division defined.
  return numerator / stride + 1;
}

// Example (in 8, k 4, pad 1, stride 2, dilate 1): steps 14, span 3, sum 17, then subtracting 2 * 1
// - 1 gives 16; subtracting 2 * pad - 1 folds the trailing + 1 into the same checked step.
int64_t DeconvExtent(int64_t in, int64_t k, int64_t pad, int64_t stride, int64_t dilate) {
  int64_t steps = 0, span = 0, sum = 0;
  if (__builtin_mul_overflow(in - 1, stride, &steps) ||
      __builtin_mul_overflow(dilate, k - 1, &span) || __builtin_add_overflow(steps, span, &sum) ||
      __builtin_sub_overflow(sum, 2 * pad - 1, &sum)) {
    return INT64_MIN;
  }
  return sum;
}

int ConvolutionLayer::FinishInit(const char* label, int bias_term) {
  // Any value but exactly 1, including 2, leaves the bias off; GetInputCount and CheckTensors both
  // read this flag, and it is set before the attribute checks so it holds even when Init fails.
  bias_term_ = bias_term == 1;
  return CheckAttributes(label, pad_, stride_, dilate_, num_group_);
}

// Only the first mismatch, in the order batch, filters, rows, columns, is named.
const char* ConvolutionLayer::OutputShapeRefusal(const TShape& ys, uint32_t batch, uint64_t filters,
                                                 int64_t ho, int64_t wo) {
  if (ys[0] != batch) return "UnExpected output shape[0]";
  if (ys[1] != filters) return "UnExpected output shape[1]";
  if (ys[2] != ho) return "UnExpected output shape[2]";
  if (ys[3] != wo) return "UnExpected output shape[3]";
  return nullptr;
}

bool ConvolutionLayer::CheckShapes(const char* label, const std::vector<NDArray*>& inputs,
                                   const TShape& ys, uint32_t batch, uint64_t filters, int64_t ho,
                                   int64_t wo, std::initializer_list<ShapeRule> rules) const {
  // The output-shape refusal wins; after it the loop keeps only the earliest refused rule, so the
  // record names the first failure in the documented order.
  const char* refusal = OutputShapeRefusal(ys, batch, filters, ho, wo);
  for (const ShapeRule& rule : rules) {
    if (refusal == nullptr && rule.refused) refusal = rule.message;
  }
  // The bias is checked last and only when present, so a wrong Y shape is reported ahead of a
  // wrong bias.
  if (refusal == nullptr && bias_term_ && !HoldsElements(inputs[2]->Shape(), filters)) {
    refusal = "UnExcepted bias shape";
  }
  if (refusal == nullptr) return true;
  VANTO_OP_ERROR(label) << refusal;
  return false;
}

bool ConvolutionLayer::PrepareScratch(const char* label, const std::vector<NDArray*>& inputs,
                                      uint64_t column_size, bool need_column,
                                      std::initializer_list<uint64_t> gemm_extents,
                                      uint64_t filters, uint64_t spatial, Scratch* scratch) const {
  // The column limit applies even when need_column is false, and every GEMM extent must fit in
  // int32.
  bool fits = column_size <= UINT32_MAX;
  for (uint64_t e : gemm_extents) fits = fits && e <= INT32_MAX;
  // The buffer only grows: a larger one left by an earlier call is reused, and its stale contents
  // do not matter because Im2col writes every entry of the rows it fills.
  if (fits && need_column && scratch->column_capacity < column_size) {
    scratch->column = NDArray(TShape{static_cast<uint32_t>(column_size)}, kFloat32);
    fits = scratch->column.Dptr<float>() != nullptr;
    // A failed allocation resets the capacity to 0, so the next call tries again instead of
    // relying on an empty array.
    scratch->column_capacity = fits ? column_size : 0;
  }
  if (fits && bias_term_) {
    // Prepared on every call, because the bias values can change between calls even when the
    // shapes do not.
    fits = scratch->bias.Prepare(inputs[2]->Dptr<float>(), static_cast<uint32_t>(filters), spatial);
  }
  if (!fits) VANTO_OP_ERROR(label) << "alloc memory failed!";
  return fits;
}

bool ConvolutionLayer::CheckTensors(const char* label, const std::vector<NDArray*>& inputs,
                                    const std::vector<NDArray*>& outputs) const {
  // The expected count follows bias_term_, so three inputs with the bias turned off are refused.
  if (inputs.size() != (bias_term_ ? 3u : 2u)) {
    VANTO_OP_ERROR(label) << "UnExpected bottom blobs size";
    return false;
  }
  if (outputs.size() != 1) {
    VANTO_OP_ERROR(label) << "top_blobs size != 1";
    return false;
  }
  const NDArray& y = *outputs[0];
  const NDArray& x = *inputs[0];
  const NDArray& w = *inputs[1];
  if (x.ndim() != 4 || w.ndim() != 4 || y.ndim() != 4) {
    VANTO_OP_ERROR(label) << "input, weight and output should be 4 dims";
    return false;
  }
  return bias_term_ ? AllFloat32(label, {&x, &w, inputs[2], &y}) : AllFloat32(label, {&x, &w, &y});
}

bool BiasStep::Prepare(const float* bias, uint32_t filters, uint64_t spatial) {
  // Reallocates on a shape change or when either row is empty, which covers the first call (both
  // arrays empty) and any call after a failed allocation.
  if (filters_ != static_cast<int>(filters) || spatial_ != static_cast<int>(spatial) ||
      bias_row_.Dptr<float>() == nullptr || ones_.Dptr<float>() == nullptr) {
    filters_ = static_cast<int>(filters);
    spatial_ = static_cast<int>(spatial);
    bias_row_ = NDArray(TShape{1, filters}, kFloat32);
    ones_ = NDArray(TShape{1, static_cast<uint32_t>(spatial)}, kFloat32);
    if (bias_row_.Dptr<float>() == nullptr || ones_.Dptr<float>() == nullptr) {
      // -1 never equals a requested extent, so the next Prepare retries the allocation.
      filters_ = spatial_ = -1;
      return false;
    }
    // The ones row depends only on spatial, so it is filled only when it is rebuilt.
    math::vanto_set<float>(spatial_, 1.0f, ones_.Dptr<float>());
  }
  math::vanto_copy<float>(filters, bias, bias_row_.Dptr<float>());
  return true;
}

void BiasStep::AddTo(float* y) const {
  // M = filters, N = spatial, K = 1: each y[f * spatial + p] gets bias[f] * 1.0f added to what it
  // already holds (beta 1), so y must already hold the convolution sum of a filters x spatial
  // block.
  math::vanto_cpu_gemm<float>(CblasNoTrans, CblasNoTrans, filters_, spatial_, 1, 1.0f,
                              bias_row_.Dptr<float>(), ones_.Dptr<float>(), 1.0f, y);
}

void InsideRange(int64_t base, int64_t stride, uint64_t limit, uint64_t count, uint64_t* lo,
                 uint64_t* hi) {
  // stride >= 1, so s is never zero in the divisions below.
  const uint64_t s = static_cast<uint64_t>(stride);
  uint64_t first = 0;
  if (base < 0) {
    // first is the smallest o with base + o * s >= 0, that is ceil(-base / s).
    const uint64_t below = static_cast<uint64_t>(-(base + 1)) + 1;  // -base, without overflow
    first = (below + s - 1) / s;
  }
  uint64_t end = 0;
  // When base >= limit, no position is inside and end stays 0, giving an empty range.
  if (base < 0 || static_cast<uint64_t>(base) < limit) {
    // end = ceil((limit - base) / s) is one past the last o with base + o * s < limit. Example
    // base -3, stride 2, limit 5: first = ceil(3 / 2) = 2, span 8, end = 4, so positions 1 and 3
    // at o = 2 and 3.
    const uint64_t span = limit - static_cast<uint64_t>(base);  // limit - base, modulo 2^64
    end = (span + s - 1) / s;
  }
  *lo = std::min(first, count);
  *hi = std::max(*lo, std::min(end, count));
}

namespace {

// The image row or column of grid position o: base + o * stride, computed
// modulo 2^64 (exact for positions InsideRange admits).
inline uint64_t Position(int64_t base, uint64_t o, int32_t stride) {
  return static_cast<uint64_t>(base) + o * static_cast<uint64_t>(stride);
}

// Walks the column-buffer rows in order. For each, clear(row, r_lo, r_hi,
// t_lo, t_hi) gets the grid rows [r_lo, r_hi) and columns [t_lo, t_hi) that
// fall inside the image; then visit(row, r, t_lo, t_hi, image_row, iw) runs
// for each grid row r inside, with the element offset of its image row and
// the image column of grid column t_lo.
template <typename Clear, typename Visit>
void ForEachTap(const Lowering& l, Clear clear, Visit visit) {
  // One channel's element count, in 64 bits so c * plane does not wrap in 32-bit arithmetic.
  const uint64_t plane = uint64_t{l.image_h} * l.image_w;
  // row advances with j, so rows are produced numbered (c * kh + i) * kw + j, as the column-buffer
  // layout requires.
  uint64_t row = 0;
  for (uint32_t c = 0; c < l.channels; ++c) {
    for (uint32_t i = 0; i < l.kernel_h; ++i) {
      const int64_t rbase = int64_t{i} * l.dilate[0] - l.pad[0];
      uint64_t r_lo = 0, r_hi = 0;
      // The inside grid rows depend only on the kernel row, so they are computed once and shared
      // by every kernel column j.
      InsideRange(rbase, l.stride[0], l.image_h, l.grid_h, &r_lo, &r_hi);
      for (uint32_t j = 0; j < l.kernel_w; ++j, ++row) {
        const int64_t cbase = int64_t{j} * l.dilate[1] - l.pad[1];
        uint64_t t_lo = 0, t_hi = 0;
        InsideRange(cbase, l.stride[1], l.image_w, l.grid_w, &t_lo, &t_hi);
        clear(row, r_lo, r_hi, t_lo, t_hi);
        for (uint64_t r = r_lo; r < r_hi; ++r) {
          // Position is exact for r in [r_lo, r_hi), so image_row is the offset of that image
          // row's first element within channel c.
          const uint64_t image_row = c * plane + Position(rbase, r, l.stride[0]) * l.image_w;
          visit(row, r, t_lo, t_hi, image_row, Position(cbase, t_lo, l.stride[1]));
        }
      }
    }
  }
}

}  // namespace

void Im2col(const Lowering& l, const float* image, float* col) {
  const uint64_t gw = l.grid_w;
  const uint64_t grid = uint64_t{l.grid_h} * gw;
  const uint64_t s = static_cast<uint64_t>(l.stride[1]);
  ForEachTap(
      l,
      [&](uint64_t row, uint64_t r_lo, uint64_t r_hi, uint64_t t_lo, uint64_t t_hi) {
        // Grid rows wholly outside the image, then the column margins of
        // the rows inside.
        float* out = col + row * grid;
        // Together with visit, which fills the inside part of each row, these writes cover all
        // grid_h * grid_w entries of the column row, so a reused buffer keeps nothing stale.
        std::memset(out, 0, r_lo * gw * sizeof(float));
        std::memset(out + r_hi * gw, 0, (l.grid_h - r_hi) * gw * sizeof(float));
        for (uint64_t r = r_lo; r < r_hi; ++r) {
          std::memset(out + r * gw, 0, t_lo * sizeof(float));
          std::memset(out + r * gw + t_hi, 0, (gw - t_hi) * sizeof(float));
        }
      },
      [&](uint64_t row, uint64_t r, uint64_t t_lo, uint64_t t_hi, uint64_t image_row, uint64_t iw) {
        float* out = col + row * grid + r * gw;
        // An empty column range copies nothing; iw was computed for t_lo and need not lie inside
        // the image then, so it is not used.
        if (t_hi == t_lo) return;
        const float* in = image + image_row;
        // With column stride 1 the inside entries are contiguous in both image and column, so one
        // memcpy moves them.
        if (s == 1) {
          std::memcpy(out + t_lo, in + iw, (t_hi - t_lo) * sizeof(float));
          return;
        }
        // Otherwise every s-th image element is gathered, starting at image column iw.
        for (uint64_t t = t_lo; t < t_hi; ++t, iw += s) out[t] = in[iw];
      });
}

void Col2imAdd(const Lowering& l, const float* col, float* image) {
  const uint64_t gw = l.grid_w;
  const uint64_t grid = uint64_t{l.grid_h} * gw;
  const uint64_t s = static_cast<uint64_t>(l.stride[1]);
  // No clearing is needed: entries outside the image are simply never read.
  ForEachTap(
      l, [](uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {},
      [&](uint64_t row, uint64_t r, uint64_t t_lo, uint64_t t_hi, uint64_t image_row, uint64_t iw) {
        const float* in = col + row * grid + r * gw + t_lo;
        float* out = image + image_row + iw;
        const uint64_t n = t_hi - t_lo;
        uint64_t i = 0;
        // Strides 1 and 2 four entries at a time; the stride-2 loads and
        // stores of image pairs stay before the run's last element.
        if (s == 1) {
          for (; i + 4 <= n; i += 4)
            vst1q_f32(out + i, vaddq_f32(vld1q_f32(out + i), vld1q_f32(in + i)));
        } else if (s == 2) {
          // With n = 5 the loop runs once: vld2q reads image offsets 0 to 7, adds to the even
          // lanes 0, 2, 4, 6, and stores the odd lanes 1, 3, 5, 7 back unchanged, while the run's
          // last element sits at offset 8.
          for (; i + 5 <= n; i += 4) {
            float32x4x2_t pairs = vld2q_f32(out + 2 * i);
            pairs.val[0] = vaddq_f32(pairs.val[0], vld1q_f32(in + i));
            vst2q_f32(out + 2 * i, pairs);
          }
        }
        // Finishes the vector loop's tail, and handles every run whose stride is neither 1 nor 2
        // element by element.
        for (; i < n; ++i) out[i * s] += in[i];
      });
}

}  // namespace conv
}  // namespace dnn
}  // namespace vanto
