// GridSample: bilinear samples of a 4-D float32 or int8 image (NCHW or NHWC)
// at the points of a grid of normalised (row, column) pairs, zero outside
// the image. The output's spatial size is the "sizes" attribute.
#ifndef SRC_LAYER_GRID_SAMPLE_H_
#define SRC_LAYER_GRID_SAMPLE_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class GridSample : public VantrelLayer {
 public:
  // "data_format" (string, "NCHW" or "NHWC", default "NCHW"), "sizes" (list
  // of int, required: out_h, out_w).
  int Init(const AttributeMap& attributes) override;
  int GetInputCount() const override { return 2; }
  std::string GetType() const override { return "GridSample"; }
  // Pair j of image n sits at grid element (n * out_h * out_w + j) * 2; -1
  // maps to the first row (column), +1 to one past the last. Stores: float32
  // NCHW as computed, float32 NHWC and int8 NHWC rounded half away from zero,
  // int8 NCHW truncated; int8 keeps the low 8 bits.
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  std::vector<int> sizes_;
  std::string data_format_;
};

Layer* GridSample_layer_creator();

// The sampling loop for T = float and signed char.
template <typename T>
void ComputeGridSample(const T* x, const float* grid, const std::string& data_format, int N, int C,
                       int H, int W, int out_h, int out_w, T* y);

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_GRID_SAMPLE_H_
