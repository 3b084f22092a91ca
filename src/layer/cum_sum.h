// CumSum: running float32 sums along one axis, the axis being the first
// int32 of input 1 at every run. "exclusive" leaves the current element out,
// "reverse" sums from the back; sums round in walking order.
#ifndef SRC_LAYER_CUM_SUM_H_
#define SRC_LAYER_CUM_SUM_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class CumSum : public VantrelLayer {
 public:
  // "exclusive", "reverse" (int, default 0; non-zero means on).
  int Init(const AttributeMap& attributes) override;
  int GetInputCount() const override { return 2; }
  std::string GetType() const override { return "CumSum"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

  // Lines of n elements, inner apart, `stride` = n * inner from one outer
  // block to the next; front to back or back to front.
  void ForwardHelper(const float* x, float* y, int outer, int inner, int stride, int n) const;
  void ReverseHelper(const float* x, float* y, int outer, int inner, int stride, int n) const;

 private:
  int exclusive_ = 0;
  int reverse_ = 0;
};

Layer* CumSum_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_CUM_SUM_H_
