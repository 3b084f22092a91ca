// RoiAlign: for every region (x1, y1, x2, y2) of input 1 and its image index
// (int64 input 2), averages (or takes the maximum of) bilinear samples of the
// float32 or float64 [N, C, H, W] map of input 0 on a regular grid inside
// each of output_height x output_width bins.
#ifndef SRC_LAYER_ROIALIGN_H_
#define SRC_LAYER_ROIALIGN_H_

#include <string>
#include <vector>

#include "layer/instance_scratch.h"
#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {
namespace roialign {

// The interpolation of one sampling point; `inside` false for a point
// outside the map, which adds 0.
template <typename T>
struct Sample {
  bool inside;
  int64_t pos[4];
  T w[4];
};

// A scaled region and its per-bin sampling grid.
template <typename T>
struct Region {
  T start_h, start_w, bin_h, bin_w;
  int64_t grid_h, grid_w;
};

// The regions of one call and the samples of one bin.
template <typename T>
struct Buffers {
  std::vector<Region<T>> regions;
  std::vector<Sample<T>> samples;
};

// The buffers of either element type, kept by the operator from call to call.
struct Scratch {
  Buffers<float> f32;
  Buffers<double> f64;
  template <typename T>
  Buffers<T>& Of();
};
template <>
inline Buffers<float>& Scratch::Of<float>() {
  return f32;
}
template <>
inline Buffers<double>& Scratch::Of<double>() {
  return f64;
}

}  // namespace roialign

class RoiAlign : public VantrelLayer {
 public:
  // "mode" ("avg"), "output_height", "output_width" (1), "sampling_ratio"
  // (0: adaptive), "spatial_scale" (1.0). The mode is checked in Forward.
  int Init(const AttributeMap& attributes) override;
  int GetInputCount() const override { return 3; }
  std::string GetType() const override { return "RoiAlign"; }
  // Every check (shapes, types, batch indices, grid sizes) runs before the
  // first write. Samples outside the map add 0 without reading it.
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  template <typename T>
  int Run(const std::vector<NDArray*>& inputs, NDArray* output) const;

  mutable InstanceScratch<roialign::Scratch> scratch_;
  std::string mode_;
  int output_height_ = 0;
  int output_width_ = 0;
  int sampling_ratio_ = 0;
  float spatial_scale_ = 0.0f;
};

Layer* RoiAlign_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_ROIALIGN_H_
