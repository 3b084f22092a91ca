// BatchNormalization (inference): y = fma(inv_c, (x - mean_c) * scale_c,
// bias_c) with inv_c = 1 / sqrtf(var_c + epsilon), over float32 X of shape
// (N, C, ...) of rank 2 or more. The statistics inputs are only read.
//
// Also the checks shared by the float32 normalisations (namespace norm).
#ifndef SRC_LAYER_BATCHNORMALIZATION_H_
#define SRC_LAYER_BATCHNORMALIZATION_H_

#include <initializer_list>
#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class BatchNormalization : public VantrelLayer {
 public:
  // "epsilon" (float, 1e-5).
  int Init(const AttributeMap& attributes) override;
  int GetInputCount() const override { return 5; }
  std::string GetType() const override { return "BatchNormalization"; }
  // Inputs X, scale, bias, mean, variance; the four parameters hold at
  // least C values.
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  float epsilon_ = 1e-5f;
};

Layer* BatchNormalization_layer_creator();

namespace norm {

// Exactly `want` inputs ("bottom_blobs size != <want>") and one output
// ("top_blobs size != 1").
bool CountsAre(const char* label, size_t inputs, size_t want, size_t outputs);

// Extents of a 4-D (N, C, H, W) tensor: items, channels, plane = H x W and
// item = C x plane elements.
struct Nchw {
  int64_t items, channels, plane, item;
  explicit Nchw(const TShape& s)
      : items(s[0]), channels(s[1]), plane(int64_t{s[2]} * s[3]), item(channels * plane) {}
};

// Every tensor float32 ("op_name: <type>. msg: dtype only support float32.
// Given dtype: <code>" for the first that is not) and with storage.
bool AllFloat32(const char* type, std::initializer_list<const NDArray*> tensors);
// X of rank `rank` ("Input should be 4 dimensions") or at least 2 when
// `rank` is 0 ("Input should be at least 2 dimensions").
bool RankIs(const char* label, const NDArray& x, uint32_t rank);
// Each parameter holds at least `count` values ("parameter size is smaller
// than channels").
bool HoldAtLeast(const char* label, uint64_t count, std::initializer_list<const NDArray*> params);
// Y of X's shape and type ("output shape or dtype does not match input").
bool SameShapeAndType(const char* label, const NDArray& x, const NDArray& y);
// The record of a temporary that could not be had ("alloc memory failed!").
void AllocFailed(const char* label);

}  // namespace norm
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_BATCHNORMALIZATION_H_
