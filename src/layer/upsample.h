// Upsample: resizes the two spatial axes of a 4-D float32 NCHW tensor to the
// shape of its output, by nearest neighbour (1), bilinear (2) or bicubic (3)
// interpolation ("mode"). Two input layouts: data and scales ("resize11" 0,
// "Resize10"), or data, region, scales and optional sizes ("resize11" > 0,
// "Resize11"; the region is never read). The scales (or sizes / input
// extents) only steer the coordinate mapping; the output shape is given.
#ifndef SRC_LAYER_UPSAMPLE_H_
#define SRC_LAYER_UPSAMPLE_H_

#include <string>
#include <vector>

#include "layer/instance_scratch.h"
#include "layer/resize_taps.h"
#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

// Output coordinate, scale, output length, input length -> input coordinate.
using CoordinateMapping = float (*)(float x, float scale, float length_out, float length_in);

class Upsample : public VantrelLayer {
 public:
  // "num_inputs" (int, required), "mode" (int, 1), "resize11" (int, 0),
  // "coordinate_transformation_mode" (string; "half_pixel" with resize11,
  // else "asymmetric"), "cubic_coeff_a" (float, -0.75), "nearest_mode"
  // (string, stored only: nearest always rounds down).
  int Init(const AttributeMap& attributes) override;
  int GetInputCount() const override { return num_inputs_; }
  std::string GetType() const override { return "Upsample"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

  // "asymmetric" x / s; "align_corners" (L_in - 1) x / (L_out - 1), 0 for
  // L_out 1; "half_pixel" (x + 0.5) / s - 0.5; any other string the
  // half-pixel form in double, 0 for L_out <= 1. Exact, case-sensitive match.
  static CoordinateMapping GetOriginalCoordinateFromResizedCoordinate(const std::string& mode);

  // The cubic taps of one output coordinate: the four clamped source indices
  // (floor - 1 .. floor + 2) and their coefficients Q(t + 1), P(t),
  // P(1 - t), Q(2 - t), t the fraction, evaluated in float32 as nested
  // polynomials.
  struct CubicTap {
    int64_t index[4];
    float coeff[4];
  };
  // The buffers of one call, kept from call to call.
  struct Scratch {
    resize::Scratch resize;                        // scales and bilinear taps
    std::vector<int64_t> rows, cols;               // nearest: source offsets
    std::vector<CubicTap> cubic_rows, cubic_cols;  // bicubic taps
    std::vector<float> across;                     // bicubic: one plane's row sums
  };

 private:
  InstanceScratch<Scratch> scratch_;
  int mode_ = 0;
  bool resize11_ = false;
  std::string coordinate_transformation_mode_;
  float cubic_coeff_a_ = 0.0f;
  std::string nearest_mode_;
  int num_inputs_ = 0;
  CoordinateMapping mapping_ = nullptr;
};

Layer* Upsample_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_UPSAMPLE_H_
