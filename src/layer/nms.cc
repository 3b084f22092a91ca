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

// The first K rows of `order` into the columns of c.
void FillCandidates(const std::vector<const float*>& order, int K, NmsScratch::Candidates* c) {
  for (std::vector<float>* column : {&c->cls, &c->x1, &c->y1, &c->x2, &c->y2, &c->area}) {
    column->resize(static_cast<size_t>(K));
  }
  for (int i = 0; i < K; ++i) {
    const float* r = order[i];
    c->cls[i] = r[BoxRow::kClass];
    c->x1[i] = r[BoxRow::kX1];
    c->y1[i] = r[BoxRow::kY1];
    c->x2[i] = r[BoxRow::kX2];
    c->y2[i] = r[BoxRow::kY2];
    c->area[i] = (c->x2[i] - c->x1[i]) * (c->y2[i] - c->y1[i]);
  }
}

}  // namespace

void DoNMS(const float* rows, int R, int K, int M, int force_suppressed, float nms_thresh,
           float score_thresh, float* out, NmsScratch* scratch) {
  if (R <= 0) return;
  std::vector<const float*>& order = scratch->order;
  order.resize(static_cast<size_t>(R));
  for (int r = 0; r < R; ++r) order[r] = rows + static_cast<size_t>(r) * BoxRow::kSize;
  // Stable by falling score: equal scores keep the rows' order, which is
  // their addresses' (std::stable_sort would take a buffer of its own).
  std::sort(order.begin(), order.end(), [](const float* a, const float* b) {
    if (greater(a, b)) return true;
    return !greater(b, a) && a < b;
  });
  if (K <= 0) return;
  if (R > K) order.resize(static_cast<size_t>(K));
  if (M <= 0 || order[0][BoxRow::kScore] < score_thresh) return;
  // One flag byte per candidate (written or suppressed): the pairwise pass
  // below sets them without a branch, which bits would need.
  scratch->done.assign(static_cast<size_t>(K), 0);
  FillCandidates(order, K, &scratch->candidates);
  // Plain pointers into the kept arrays: the flags' byte stores could
  // otherwise alias the vectors themselves, which live in the instance.
  uint8_t* done = scratch->done.data();
  const NmsScratch::Candidates& columns = scratch->candidates;
  const float* c_cls = columns.cls.data();
  const float* c_x1 = columns.x1.data();
  const float* c_y1 = columns.y1.data();
  const float* c_x2 = columns.x2.data();
  const float* c_y2 = columns.y2.data();
  const float* c_area = columns.area.data();

  int k = 0;
  for (int j = 0;; ++j) {
    if (!done[j]) {
      done[j] = true;
      const float cls = c_cls[j], x1 = c_x1[j], y1 = c_y1[j], x2 = c_x2[j], y2 = c_y2[j];
      const float area = c_area[j];
      // Every later candidate is tested, flagged or not (a flag only ever
      // gets set), and the overlap is divided out even where it is not
      // used: no branch to mispredict where boxes crowd.
      const bool any_class = force_suppressed != 0;
      for (int l = j + 1; l < K; ++l) {
        const float w = std::min(x2, c_x2[l]) - std::max(x1, c_x1[l]);
        const float h = std::min(y2, c_y2[l]) - std::max(y1, c_y1[l]);
        const float inter = h * w;
        const float overlap = inter / ((c_area[l] + area) - inter);
        done[l] |= static_cast<uint8_t>((any_class | (c_cls[l] == cls)) & (inter > 0.0f) &
                                        (w > 0.0f) & (overlap > nms_thresh));
      }
      std::memcpy(out + static_cast<size_t>(k) * BoxRow::kSize, order[j],
                  BoxRow::kSize * sizeof(float));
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
  InstanceScratch<NmsScratch>::Lease scratch(&scratch_);
  for (uint64_t b = 0; b < n_batch; ++b) {
    DoNMS(in + b * rows * BoxRow::kSize, R, K, M, force_suppressed_, nms_thresh_, score_thresh_,
          out + b * static_cast<uint64_t>(M) * BoxRow::kSize, scratch.get());
  }
  return 0;
}

VANTO_REGISTER_LAYER(NMS);

}  // namespace dnn
}  // namespace vanto
