/*
 * Implements cross-channel LRN for float32 NCHW tensors. Init reads size, alpha, beta and bias and
 * refuses a size below 1. Forward checks the tensors and leases per-instance scratch for one
 * item's sums and padded squares. For each batch item, CrossChannelForward fills the window sums;
 * each sum is then raised to -beta and multiplied by x.
 */
#include "layer/lrn.h"

#include <cmath>
#include <new>

#include "layer/batchnormalization.h"
#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"
#include "util/math_functions.h"

namespace vanto {
namespace dnn {

int LRN::Init(const AttributeMap& attributes) {
  int size = 0;
  if (ReadValue(attributes, &size, "size", "LRN") != 0 ||
      ReadValue(attributes, &alpha_, "alpha", "LRN") != 0 ||
      ReadValue(attributes, &beta_, "beta", "LRN") != 0 ||
      ReadValue(attributes, &bias_, "bias", "LRN") != 0) {
    return -1;
  }
  if (size < 1) {
    VANTO_OP_ERROR("LRN") << "size should be >= 1";
    return -1;
  }
  size_ = static_cast<unsigned int>(size);
  return 0;
}

void LRN::CrossChannelForward(const float* x, float* s, float* q, int64_t channels,
                              int64_t plane) const {
  // pre zero planes precede channel 0 in q, so channel c's window covers planes c to c + size - 1,
  // which is channels c - pre to c + size - 1 - pre: size 3 gives c - 1 to c + 1, and size 4 gives
  // c - 1 to c + 2.
  const int64_t pre = (size_ - 1) / 2;
  const float a = alpha_ / static_cast<float>(size_);
  const unsigned int n = static_cast<unsigned int>(plane);
  for (int64_t c = 0; c < channels; ++c) {
    const float* xc = x + c * plane;
    float* qc = q + (pre + c) * plane;
    for (int64_t i = 0; i < plane; ++i) qc[i] = xc[i] * xc[i];
  }
  std::fill(s, s + plane, bias_);
  for (int64_t i = 0; i < size_; ++i) math::vanto_cpu_axpy<float>(n, a, q + i * plane, s);
  // Each later channel copies the previous sum, adds the entering plane and subtracts the leaving
  // one, so rounding is carried along rather than recomputed.
  for (int64_t c = 1; c < channels; ++c) {
    float* sc = s + c * plane;
    math::vanto_copy<float>(n, sc - plane, sc);
    math::vanto_cpu_axpy<float>(n, a, q + (c + size_ - 1) * plane, sc);
    math::vanto_cpu_axpy<float>(n, -a, q + (c - 1) * plane, sc);
  }
}

int LRN::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  const NDArray& xt = *inputs[0];
  NDArray& yt = *outputs[0];
  if (!norm::AllFloat32("LRN", {&xt, &yt}) || !norm::RankIs("LRN", xt, 4) ||
      !norm::SameShapeAndType("LRN", xt, yt)) {
    return -1;
  }
  const norm::Nchw d(xt.Shape());
  const int64_t items = d.items, channels = d.channels, plane = d.plane, item = d.item;
  // An empty batch or item writes nothing and succeeds.
  if (items == 0 || item == 0) return 0;
  const int64_t q_count = (channels + size_ - 1) * plane;
  InstanceScratch<Scratch>::Lease scratch(&scratch_);
  std::vector<float>& s = scratch->sums;
  std::vector<float>& q = scratch->squares;
  try {
    s.resize(static_cast<size_t>(item));
    // q is zeroed once per call: each item overwrites only the squared planes, so the padding
    // planes stay zero for every item.
    q.assign(static_cast<size_t>(q_count), 0.0f);
  } catch (const std::bad_alloc&) {
    norm::AllocFailed("LRN");
    return -1;
  }
  const float* x = xt.Dptr<float>();
  float* y = yt.Dptr<float>();
  for (int64_t n = 0; n < items; ++n, x += item, y += item) {
    CrossChannelForward(x, s.data(), q.data(), channels, plane);
    for (int64_t i = 0; i < item; ++i) y[i] = x[i] * powf(s[i], -beta_);
  }
  return 0;
}

VANTO_REGISTER_LAYER(LRN);

}  // namespace dnn
}  // namespace vanto
