/*
 * Turns box rows [N, R, 6] into region rows of five values: the batch index followed by x1, y1,
 * x2, y2, with score and class dropped. Forward checks the input and then the output before
 * writing anything, so a refused call leaves the output as it was. Zero batches or rows return 0
 * without touching the output.
 */
#include "layer/bbox_to_roi.h"

#include "layer/detection_rows.h"
#include "layer/layer_registry.h"
#include "layer/op_records.h"

namespace vanto {
namespace dnn {

namespace {
constexpr char kType[] = "BBoxtoRoi";
}  // namespace

int BBoxtoRoi::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  const NDArray& x = *inputs[0];
  NDArray* y = outputs[0];
  // Requires rank 3 or more, rows of six, and enough elements for N * R rows; the count check also
  // refuses shapes whose element product overflows.
  if (x.ndim() < 3 || x.Shape()[2] != BoxRow::kSize ||
      !Holds(ElementCount64(x.Shape()),
             ElementsNeeded({x.Shape()[0], x.Shape()[1], BoxRow::kSize}))) {
    VANTO_OP_ERROR(kType) << "input shape error!";
    return -1;
  }
  const uint64_t n_batch = x.Shape()[0], rows = x.Shape()[1];
  // Empty work returns before the output shape is checked.
  if (n_batch == 0 || rows == 0) return 0;
  if (!Holds(ElementCount64(y->Shape()), ElementsNeeded({n_batch, rows, RegionRow::kSize}))) {
    VANTO_OP_ERROR(kType) << "output shape error!";
    return -1;
  }
  const float* in = x.Dptr<float>();
  float* out = y->Dptr<float>();
  if (in == nullptr || out == nullptr) return -1;
  for (uint64_t b = 0; b < n_batch; ++b) {
    const float batch = static_cast<float>(static_cast<uint32_t>(b));
    // Input and output advance together, one row each, in batch-major order.
    for (uint64_t r = 0; r < rows; ++r, in += BoxRow::kSize, out += RegionRow::kSize) {
      out[RegionRow::kBatch] = batch;
      out[RegionRow::kX1] = in[BoxRow::kX1];
      out[RegionRow::kY1] = in[BoxRow::kY1];
      out[RegionRow::kX2] = in[BoxRow::kX2];
      out[RegionRow::kY2] = in[BoxRow::kY2];
    }
  }
  return 0;
}

VANTO_REGISTER_LAYER(BBoxtoRoi);

}  // namespace dnn
}  // namespace vanto
