/*
 * Reads the Normalize attributes and runs its forward pass over each item of a float32 NCHW input.
 * Each item is squared into the leased scratch buffer b, then divided by one norm over the whole
 * item or by per-position norms built with BLAS products, then multiplied by the shared scale or
 * by per-channel scales broadcast through b. The scratch vectors are refilled on every call and
 * kept across calls.
 */
#include "layer/normalize.h"

#include <cmath>
#include <new>

#include "layer/batchnormalization.h"
#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"
#include "util/math_functions.h"

namespace vanto {
namespace dnn {
namespace {

// v holds n copies of value; false when it cannot grow.
bool Filled(std::vector<float>* v, int64_t n, float value) {
  // A bad_alloc from the assignment becomes a false return, so Forward can log and fail instead of
  // throwing.
  try {
    v->assign(static_cast<size_t>(n), value);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

int Normalize::Init(const AttributeMap& attributes) {
  int across_spatial = 0, channel_shared = 0;
  if (ReadValue(attributes, &across_spatial, "across_spatial", "Normalize") != 0 ||
      ReadValue(attributes, &channel_shared, "channel_shared", "Normalize") != 0 ||
      ReadValue(attributes, &eps_, "eps", "Normalize") != 0) {
    return -1;
  }
  // Only the value 1 turns a flag on; 0, 2 or -1 all leave it off.
  across_spatial_ = across_spatial == 1;
  channel_shared_ = channel_shared == 1;
  return 0;
}

int Normalize::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  const char* label = "Normalize";
  const NDArray& xt = *inputs[0];
  const NDArray& st = *inputs[1];
  NDArray& yt = *outputs[0];
  if (!norm::AllFloat32(label, {&xt, &st, &yt}) || !norm::RankIs(label, xt, 4) ||
      !norm::HoldAtLeast(label, channel_shared_ ? 1 : xt.Shape()[1], {&st}) ||
      !norm::SameShapeAndType(label, xt, yt)) {
    return -1;
  }
  const norm::Nchw d(xt.Shape());
  const int64_t items = d.items, channels = d.channels, plane = d.plane, item = d.item;
  // With no items or an empty item this returns before leasing scratch, leaving the output
  // untouched.
  if (items == 0 || item == 0) return 0;
  // B: squares, then per-position norms, then per-channel scales; the
  // norm row r and the two rows of ones of the matrix products.
  InstanceScratch<Scratch>::Lease scratch(&scratch_);
  std::vector<float>& b = scratch->b;
  std::vector<float>& r = scratch->r;
  std::vector<float>& channel_ones = scratch->channel_ones;
  std::vector<float>& plane_ones = scratch->plane_ones;
  if (!Filled(&b, item, 0.0f) || !Filled(&r, plane, eps_) ||
      !Filled(&channel_ones, channels, 1.0f) || !Filled(&plane_ones, plane, 1.0f)) {
    norm::AllocFailed(label);
    return -1;
  }
  const float* x = xt.Dptr<float>();
  const float* scale = st.Dptr<float>();
  float* y = yt.Dptr<float>();
  const int c = static_cast<int>(channels), p = static_cast<int>(plane);
  for (int64_t n = 0; n < items; ++n, x += item, y += item) {
    for (int64_t i = 0; i < item; ++i) b[i] = x[i] * x[i];
    if (across_spatial_) {
      float t = 0.0f;
      for (int64_t i = 0; i < item; ++i) t += b[i];
      const float norm = sqrtf(t + eps_);
      for (int64_t i = 0; i < item; ++i) y[i] = x[i] / norm;
    } else {
      // r is refilled for each item because the product adds onto it (beta 1) and the square root
      // overwrote it; e.g. two channels 3 and 4 at one position with eps 0 give r = 25, norm 5,
      // outputs 0.6 and 0.8.
      std::fill(r.begin(), r.end(), eps_);
      math::vanto_cpu_gemv<float>(CblasTrans, p, c, 1.0f, b.data(), channel_ones.data(), 1.0f,
                                  r.data());
      for (int64_t i = 0; i < plane; ++i) r[i] = sqrtf(r[i]);
      // Outer product of the channel ones and r: every channel row of b becomes the row of norms,
      // and beta 0 discards the squares.
      math::vanto_cpu_gemm<float>(CblasNoTrans, CblasNoTrans, c, p, 1, 1.0f, channel_ones.data(),
                                  r.data(), 0.0f, b.data());
      for (int64_t i = 0; i < item; ++i) y[i] = x[i] / b[i];
    }
    if (channel_shared_) {
      for (int64_t i = 0; i < item; ++i) y[i] = y[i] * scale[0];
    } else {
      // Same broadcast with scale as the column: each channel's row of b holds that channel's
      // scale.
      math::vanto_cpu_gemm<float>(CblasNoTrans, CblasNoTrans, c, p, 1, 1.0f, scale,
                                  plane_ones.data(), 0.0f, b.data());
      for (int64_t i = 0; i < item; ++i) y[i] = y[i] * b[i];
    }
  }
  return 0;
}

VANTO_REGISTER_LAYER(Normalize);

}  // namespace dnn
}  // namespace vanto
