// NMS: greedy non-maximum suppression per batch over box rows (score, class,
// x1, y1, x2, y2) of an input [N, R, 6]. The best K = min(pre_nms_topn, R)
// rows by score take part; at most M = min(post_nms_topn, K) survivors per
// batch are written, best first, at batch stride M rows into N * M zeroed
// rows. The walk stops at the first row scoring below "score_thresh".
//
// Attributes, in reading order: "pre_nms_topn" (int, required),
// "post_nms_topn" (int, required), "force_suppressed" (int, default 1: any
// box suppresses any other; 0: only boxes of equal class), "nms_thresh"
// (float, required), "score_thresh" (float, default 0.01).
#ifndef SRC_LAYER_NMS_H_
#define SRC_LAYER_NMS_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "layer/instance_scratch.h"
#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

// The working arrays of one batch's suppression, kept by the operator from
// call to call.
struct NmsScratch {
  std::vector<const float*> order;  // the rows by falling score
  std::vector<uint8_t> done;        // written or suppressed, per candidate
  // The K candidates in sorted order, one array per column, so the pairwise
  // pass reads them in sequence instead of chasing row pointers.
  struct Candidates {
    std::vector<float> cls, x1, y1, x2, y2, area;
  } candidates;
};

class NMS : public VantrelLayer {
 public:
  std::string GetType() const override { return "NMS"; }
  int Init(const AttributeMap& attributes) override;
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;
  using VantrelLayer::Forward;
  using VantrelLayer::Init;

 private:
  InstanceScratch<NmsScratch> scratch_;
  int32_t pre_nms_topn_ = 0;
  int32_t post_nms_topn_ = 0;
  int32_t force_suppressed_ = 1;
  float nms_thresh_ = 0.0f;
  float score_thresh_ = 0.01f;
};

// Suppression over the R rows of one batch at `rows`, writing at most M rows
// to `out` (which the caller has zeroed), through the arrays of `scratch`.
// Rows sort by falling score, stably, NaN scores last.
void DoNMS(const float* rows, int R, int K, int M, int force_suppressed, float nms_thresh,
           float score_thresh, float* out, NmsScratch* scratch);

Layer* NMS_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_NMS_H_
