/*
 * Runs inference batch normalisation over float32 tensors and holds the argument checks that the
 * float32 normalisations share. Forward runs the checks in a fixed order: counts, element type and
 * storage, rank, parameter sizes, then output shape and type. So each refusal logs exactly one
 * record and leaves Y as it was. It then walks every channel, derives its factor once, and hands
 * each (item, channel) run of spatial elements to the fused row kernel.
 */
#include "layer/batchnormalization.h"

#include <cmath>

#include "layer/batchnormalization_kernel.h"
#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"

namespace vanto {
namespace dnn {
namespace norm {

bool CountsAre(const char* label, size_t inputs, size_t want, size_t outputs) {
  if (inputs != want) {
    VANTO_OP_ERROR(label) << "bottom_blobs size != " << want;
    return false;
  }
  if (outputs != 1) {
    VANTO_OP_ERROR(label) << "top_blobs size != 1";
    return false;
  }
  return true;
}

// All dtypes are checked before any storage, so a non-float32 tensor is the one reported; a tensor
// without storage fails with no record at all.
bool AllFloat32(const char* type, std::initializer_list<const NDArray*> tensors) {
  for (const NDArray* t : tensors) {
    if (t->dtype() != kFloat32) {
      LogUnsupportedDtype(type, "float32", t->dtype());
      return false;
    }
  }
  for (const NDArray* t : tensors) {
    if (t->RawData() == nullptr) return false;
  }
  return true;
}

bool RankIs(const char* label, const NDArray& x, uint32_t rank) {
  if (rank == 0 && x.ndim() < 2) {
    VANTO_OP_ERROR(label) << "Input should be at least 2 dimensions";
    return false;
  }
  if (rank != 0 && x.ndim() != rank) {
    VANTO_OP_ERROR(label) << "Input should be 4 dimensions";
    return false;
  }
  return true;
}

bool HoldAtLeast(const char* label, uint64_t count, std::initializer_list<const NDArray*> params) {
  for (const NDArray* t : params) {
    if (t->Shape().ProdSize() < count) {
      VANTO_OP_ERROR(label) << "parameter size is smaller than channels";
      return false;
    }
  }
  return true;
}

bool SameShapeAndType(const char* label, const NDArray& x, const NDArray& y) {
  if (x.dtype() != y.dtype() || !(x.Shape() == y.Shape())) {
    VANTO_OP_ERROR(label) << "output shape or dtype does not match input";
    return false;
  }
  return true;
}

void AllocFailed(const char* label) { VANTO_OP_ERROR(label) << "alloc memory failed!"; }

}  // namespace norm

int BatchNormalization::Init(const AttributeMap& attributes) {
  return ReadValueWithDefault(attributes, &epsilon_, "epsilon", 1e-5f, "BatchNormalization");
}

int BatchNormalization::Forward(const std::vector<NDArray*>& inputs,
                                std::vector<NDArray*>& outputs) {
  // The count, rank, size and shape records carry this label, while the dtype record carries the
  // layer type.
  const char* label = "BathNorm";
  if (!norm::CountsAre(label, inputs.size(), 5, outputs.size())) return -1;
  const NDArray& xt = *inputs[0];
  NDArray& yt = *outputs[0];
  if (!norm::AllFloat32("BatchNormalization",
                        {&xt, inputs[1], inputs[2], inputs[3], inputs[4], &yt}) ||
      !norm::RankIs(label, xt, 0) ||
      !norm::HoldAtLeast(label, xt.Shape()[1], {inputs[1], inputs[2], inputs[3], inputs[4]}) ||
      !norm::SameShapeAndType(label, xt, yt)) {
    return -1;
  }
  const TShape& shape = xt.Shape();
  const int64_t n_items = shape[0], channels = shape[1];
  int64_t spatial = 1;
  // Every axis after the channel folds into one run: shape (2, 2) gives spatial 1, shape (3, 4, 5)
  // gives 5.
  for (uint32_t i = 2; i < shape.ndim(); ++i) spatial *= shape[i];
  const float* x = xt.Dptr<float>();
  const float* scale = inputs[1]->Dptr<float>();
  const float* bias = inputs[2]->Dptr<float>();
  const float* mean = inputs[3]->Dptr<float>();
  const float* var = inputs[4]->Dptr<float>();
  float* y = yt.Dptr<float>();
  for (int64_t c = 0; c < channels; ++c) {
    // One reciprocal square root per channel, reused for all N items; a variance at or below
    // -epsilon gives inf or NaN here rather than a refusal.
    const float inv = 1.0f / sqrtf(var[c] + epsilon_);
    const float m = mean[c], s = scale[c], b = bias[c];
    for (int64_t n = 0; n < n_items; ++n) {
      // Item n, channel c starts at (n x C + c) x spatial: with C = 4 and spatial 5, item 1
      // channel 2 starts at element 30.
      const int64_t at = (n * channels + c) * spatial;
      norm::ScaleShiftRow(x + at, y + at, spatial, inv, m, s, b);
    }
  }
  return 0;
}

VANTO_REGISTER_LAYER(BatchNormalization);

}  // namespace dnn
}  // namespace vanto
