#include "layer/nms.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "layer/detection_rows.h"
#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"

namespace vanto {
namespace dnn {

namespace {

constexpr char kType[] = "NMS";

// Falling score; NaN after every number (and equal to another NaN), so the
// order stays a strict weak one.
bool greater(const float* a, const float* b) {
  return a[BoxRow::kScore] > b[BoxRow::kScore] ||
         (!std::isnan(a[BoxRow::kScore]) && std::isnan(b[BoxRow::kScore]));
}

inline float Area(const float* r) {
  return (r[BoxRow::kX2] - r[BoxRow::kX1]) * (r[BoxRow::kY2] - r[BoxRow::kY1]);
}

}  // namespace

void DoNMS(const float* rows, int R, int K, int M, int force_suppressed, float nms_thresh,
           float score_thresh, float* out) {
  if (R <= 0) return;
  std::vector<const float*> order(static_cast<size_t>(R));
  for (int r = 0; r < R; ++r) order[r] = rows + static_cast<size_t>(r) * BoxRow::kSize;
  std::stable_sort(order.begin(), order.end(), greater);
  if (K <= 0) return;
  if (R > K) order.resize(static_cast<size_t>(K));
  std::vector<bool> done(static_cast<size_t>(K), false);
  std::vector<float> areas(static_cast<size_t>(K));
  for (int i = 0; i < K; ++i) areas[i] = Area(order[i]);
  if (M <= 0 || order[0][BoxRow::kScore] < score_thresh) return;

  int k = 0;
  for (int j = 0;; ++j) {
    const float* a = order[j];
    if (!done[j]) {
      done[j] = true;
      for (int l = j + 1; l < K; ++l) {
        const float* b = order[l];
        if (done[l] || (force_suppressed == 0 && b[BoxRow::kClass] != a[BoxRow::kClass])) continue;
        const float w =
            std::min(a[BoxRow::kX2], b[BoxRow::kX2]) - std::max(a[BoxRow::kX1], b[BoxRow::kX1]);
        const float h =
            std::min(a[BoxRow::kY2], b[BoxRow::kY2]) - std::max(a[BoxRow::kY1], b[BoxRow::kY1]);
        const float inter = h * w;
        if (inter > 0.0f && w > 0.0f) {
          const float overlap = inter / ((areas[l] + areas[j]) - inter);
          if (overlap > nms_thresh) done[l] = true;
        }
      }
      std::memcpy(out + static_cast<size_t>(k) * BoxRow::kSize, a, BoxRow::kSize * sizeof(float));
      ++k;
    }
    if (j + 1 >= K || k >= M || order[j + 1][BoxRow::kScore] < score_thresh) break;
  }
}

int NMS::Init(const AttributeMap& attributes) {
  int status;
  if ((status = ReadValue(attributes, &pre_nms_topn_, "pre_nms_topn", kType)) != 0) return status;
  if ((status = ReadValue(attributes, &post_nms_topn_, "post_nms_topn", kType)) != 0) return status;
  if ((status = ReadValueWithDefault(attributes, &force_suppressed_, "force_suppressed", 1,
                                     kType)) != 0) {
    return status;
  }
  if ((status = ReadValue(attributes, &nms_thresh_, "nms_thresh", kType)) != 0) return status;
  return ReadValueWithDefault(attributes, &score_thresh_, "score_thresh", 0.01f, kType);
}

int NMS::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  const NDArray& x = *inputs[0];
  NDArray* y = outputs[0];
  if (pre_nms_topn_ < 0 || post_nms_topn_ < 0) {
    VANTO_OP_ERROR(kType) << "pre_nms_topn and post_nms_topn should not be negative";
    return -1;
  }
  if (x.ndim() < 2 ||
      ElementCount64(x.Shape()) != ElementsNeeded({x.Shape()[0], x.Shape()[1], BoxRow::kSize})) {
    VANTO_OP_ERROR(kType) << "input shape error!";
    return -1;
  }
  const uint64_t n_batch = x.Shape()[0];
  const uint64_t rows = x.Shape()[1];
  // R fits in int here: the input holds R * 6 elements within 32-bit counts.
  if (rows > static_cast<uint64_t>(INT32_MAX) / BoxRow::kSize) {
    VANTO_OP_ERROR(kType) << "input shape error!";
    return -1;
  }
  const int R = static_cast<int>(rows);
  const int K = std::min(pre_nms_topn_, R);
  const int M = std::min(post_nms_topn_, K);
  const uint64_t written = ElementsNeeded({n_batch, static_cast<uint64_t>(M), BoxRow::kSize});
  if (ElementCount64(y->Shape()) < written) {
    VANTO_OP_ERROR(kType) << "output shape error!";
    return -1;
  }
  if (written == 0) return 0;  // no batch, no row or M = 0: nothing to write
  const float* in = x.Dptr<float>();
  float* out = y->Dptr<float>();
  if (in == nullptr || out == nullptr) return -1;
  std::fill(out, out + written, 0.0f);
  for (uint64_t b = 0; b < n_batch; ++b) {
    DoNMS(in + b * rows * BoxRow::kSize, R, K, M, force_suppressed_, nms_thresh_, score_thresh_,
          out + b * static_cast<uint64_t>(M) * BoxRow::kSize);
  }
  return 0;
}

VANTO_REGISTER_LAYER(NMS);

}  // namespace dnn
}  // namespace vanto
