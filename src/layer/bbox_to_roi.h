// BBoxtoRoi: box rows [N, R, 6] (score, class, x1, y1, x2, y2) to region rows
// (batch index, x1, y1, x2, y2), row b * R + r from row r of batch b.
#ifndef SRC_LAYER_BBOX_TO_ROI_H_
#define SRC_LAYER_BBOX_TO_ROI_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class BBoxtoRoi : public VantrelLayer {
 public:
  std::string GetType() const override { return "BBoxtoRoi"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;
  using VantrelLayer::Forward;
};

Layer* BBoxtoRoi_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_BBOX_TO_ROI_H_
