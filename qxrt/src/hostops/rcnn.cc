// RCNN post-processing (type 6): the second stage of a two-stage detector.
// Proposals, class scores and box deltas become up to M boxes, written in
// two record formats straight into the outputs' accelerator memory.
#include <math.h>
#include <string.h>

#include "core/config.h"
#include "core/report.h"
#include "core/sort.h"
#include "hostops/frame.h"
#include "hostops/hostops.h"
#include "vrt/arm_semantics.h"

namespace {

using qxrt::HostBuffer;
using qxrt::Load;
using qxrt::Store;
using qxrt::hostops::Feature;
using qxrt::hostops::SatAdd;
using qxrt::hostops::SatMul;
using qxrt::hostops::View;

constexpr uint32_t kParamsSize = 62;
constexpr uint32_t kRecord0 = 16, kRecord1 = 24;  // bytes per record and header

struct Params {
  float mean[4], scale[4];
  float overlap, threshold;
  uint32_t height, width, classes, max_boxes, max_proposals;
  uint8_t fixed_size, agnostic;
};

// Field offsets in the record: four means at 0, four scales at 16, overlap at 32, threshold at 36,
// five uint32 fields from 40 to 56, then the fixed_size and agnostic bytes at 60 and 61, 62 bytes
// in all.
Params ReadParams(const uint8_t* p) {
  Params r;
  for (int k = 0; k < 4; ++k) {
    r.mean[k] = Load<float>(p, 4 * k);
    r.scale[k] = Load<float>(p, 16 + 4 * k);
  }
  r.overlap = Load<float>(p, 32);
  r.threshold = Load<float>(p, 36);
  r.height = Load<uint32_t>(p, 40);
  r.width = Load<uint32_t>(p, 44);
  r.classes = Load<uint32_t>(p, 48);
  r.max_boxes = Load<uint32_t>(p, 52);
  r.max_proposals = Load<uint32_t>(p, 56);
  r.fixed_size = p[60];
  r.agnostic = p[61];
  return r;
}

// max(0, min(v, bound)).
inline float Clip(float v, float bound) {
  // Examples: Clip(600, 511) gives 511 and Clip(-3, 511) gives 0. A negative bound, such as -1
  // from a width of 0, makes every result 0.
  const float low = v < bound ? v : bound;
  return low > 0.0f ? low : 0.0f;
}

// Low 16 (or 8) bits of a value truncated toward zero.
inline int16_t Fixed16(float v) {
  // The value saturates to int32 first, and then only the low 16 bits are kept. For example,
  // 70000.0 gives 70000, which is stored as 4464.
  return static_cast<int16_t>(static_cast<uint16_t>(vrt::SaturatingCast<int32_t>(v)));
}
// Scores are stored as score*128 in one byte. A score of 1.0 gives 128, or 0x80, and 0.5 gives 64.
inline uint8_t Fixed8(float v) { return static_cast<uint8_t>(vrt::SaturatingCast<int32_t>(v)); }

// Headers for `count` boxes and empty records from `count` up to M.
void Finish(uint8_t* out0, uint8_t* out1, uint32_t count, uint32_t max_boxes) {
  memset(out0, 0, kRecord0);
  // The first int16 of header 0 is the count times 16, with the count taken modulo 4096. Five
  // boxes give 80, and 4096 boxes give 0. The other header bytes stay zero.
  Store<int16_t>(out0, 0, static_cast<int16_t>(static_cast<uint16_t>((count % 4096) * 16)));
  memset(out1, 0, kRecord1);
  // Header 1 holds count*24 as a float, so three boxes give 72.0.
  Store<float>(out1, 0, static_cast<float>(count) * 24.0f);
  // Slots from count up to M-1 are marked empty: record 0 is all 0xFF, so its coordinates read as
  // -1, and record 1 holds -1.0 in all six floats. The 64-bit k keeps the offset arithmetic from
  // wrapping.
  for (uint64_t k = count; k < max_boxes; ++k) {
    uint8_t* r0 = out0 + kRecord0 * (k + 1);
    memset(r0, 0xFF, kRecord0);  // -1 coordinates, 0xFF bytes 8 to 15
    uint8_t* r1 = out1 + kRecord1 * (k + 1);
    for (int f = 0; f < 6; ++f) Store<float>(r1, 4 * f, -1.0f);
  }
}

// Box b goes into slot k of both outputs. Record 0 stores coordinates in quarter pixels as int16
// (x1 = 10.3 gives 41), score*128 as a byte, the class byte and six 0xFF bytes. Record 1 stores
// the same values as floats.
void WriteBox(uint8_t* out0, uint8_t* out1, uint32_t k, const qxrt_rcnn_box_t& b) {
  uint8_t* r0 = out0 + kRecord0 * (uint64_t{k} + 1);
  const float coords[4] = {b.x1, b.y1, b.x2, b.y2};
  for (int f = 0; f < 4; ++f) Store<int16_t>(r0, 2 * f, Fixed16(coords[f] * 4.0f));
  r0[8] = Fixed8(b.score * 128.0f);
  r0[9] = b.class_id;
  memset(r0 + 10, 0xFF, 6);
  uint8_t* r1 = out1 + kRecord1 * (uint64_t{k} + 1);
  for (int f = 0; f < 4; ++f) Store<float>(r1, 4 * f, coords[f]);
  Store<float>(r1, 16, b.score);
  Store<float>(r1, 20, static_cast<float>(b.class_id));
}

// The first three and the last value of a row, at verbosity 4.
void LogValues(const char* what, const float* v, qxrt_dimension_t d) {
  // The element count saturates instead of wrapping. Fewer than three values means nothing is
  // logged, because the format string reads v[0] to v[2].
  const uint64_t n = SatMul(SatMul(d.n, d.h), SatMul(d.w, d.c));
  if (n < 3) return;
  QXRT_LOG_INFO(4, "%s = [%ux%ux%ux%u] (%.3f, %.3f, %.3f, ..., %.3f)\n", what, d.n, d.h, d.w, d.c,
                static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2]),
                static_cast<double>(v[n - 1]));
}

}  // namespace

extern "C" {

// Sort order for candidate boxes: the higher score comes first, and ties fall back to the proposal
// index. The memcpy into locals means the element pointers need no alignment for the struct.
int qxrtInternalCompareRcnnBoxes(const void* a, const void* b, void* context) {
  (void)context;
  qxrt_rcnn_box_t x, y;
  memcpy(&x, a, sizeof x);
  memcpy(&y, b, sizeof y);
  if (x.score > y.score) return -1;
  if (x.score < y.score) return 1;
  // When neither score is greater than the other (they are equal, or one is NaN), the smaller
  // proposal index sorts first.
  return x.index > y.index ? 1 : -1;
}

// The function validates the shapes, pre-fills both outputs, and decodes each proposal whose best
// foreground class reaches the threshold. It then sorts the candidates by score, runs greedy
// per-class suppression, and writes up to M boxes, followed by the headers and the empty slots.
// Each output needs room for M+1 records. *written receives the final box count.
enumqxrtError qxrtCalculateRCNNPostProcess(const float* scores, qxrt_dimension_t score_dims,
                                           const float* deltas, qxrt_dimension_t delta_dims,
                                           const void* proposals, uint32_t count,
                                           uint32_t proposal_type, uint32_t stride,
                                           const uint8_t* params, void* output0, void* output1,
                                           const int32_t* im_info, uint32_t* written) {
  const Params p = ReadParams(params);
  int64_t height = 0, width = 0;
  // The image bounds come from im_info (height, width) when fixed_size is 0, and from the
  // parameter record otherwise.
  if (p.fixed_size == 0) {
    if (im_info == nullptr) {
      QXRT_LOG_ERROR(
          "RCNN POST PROCESS image_size_fixed = false, but im info input is not provided!\n");
      return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
    }
    QXRT_LOG_INFO(3, "RCNN POST PROCESS image_size_fixed = false, iminfo = %dx%d\n", im_info[0],
                  im_info[1]);
    // Sizes below 1 are still accepted. The bounds then become -1 or less, and Clip sends every
    // coordinate to 0.
    if (im_info[0] < 1 || im_info[1] < 1)
      QXRT_LOG_WARN(
          "RCNN POST PROCESS image_size_fixed = false, im_info[0] = %d, im_info[1] = %d, all box "
          "coordinates will goes to zero!\n",
          im_info[0], im_info[1]);
    height = im_info[0];
    width = im_info[1];
  } else {
    // Fixed sizes must lie between 1 and INT32_MAX, so width-1 and height-1 are non-negative
    // bounds.
    if (p.height == 0 || p.width == 0 || p.height > INT32_MAX || p.width > INT32_MAX)
      return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
    height = p.height;
    width = p.width;
  }
  // k1 = K+1 columns per row: column 0 is background, followed by the K foreground classes. Scores
  // must be [N,1,1,K+1] and deltas [N,1,1,4(K+1)].
  const uint64_t k1 = uint64_t{p.classes} + 1;
  if (score_dims.c != k1 || score_dims.h != 1 || score_dims.w != 1 || delta_dims.c != 4 * k1 ||
      delta_dims.h != 1 || delta_dims.w != 1)
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  // Only int16 proposals, in quarter pixels, are decoded.
  if (proposal_type != QXRT_ELEMENT_INT16) return QXRT_REPORT(qxrtErrorFunctionNotImplemented);
  // K must be between 1 and 255 so a class id fits the class byte of record 0. stride must be at
  // least 4 so each proposal row holds four coordinates.
  if (p.classes >= 256 || p.classes == 0 || stride < 4)
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  QXRT_LOG_INFO(4, "Enter qxrtCalculateRCNNPostProcess...\n");
  LogValues("score", scores, score_dims);
  LogValues("delta", deltas, delta_dims);

  uint8_t* out0 = static_cast<uint8_t*>(output0);
  uint8_t* out1 = static_cast<uint8_t*>(output1);
  memset(out0, 0xFF, uint64_t{p.max_boxes} * kRecord0);
  memset(out1, 0xFF, uint64_t{p.max_boxes} * kRecord1);
  *written = 0;
  // With no proposals, only the headers and the M empty slots are written, and *written stays 0.
  if (count == 0) {
    Finish(out0, out1, 0, p.max_boxes);
    return qxrtSuccess;
  }
  const uint8_t* rois = static_cast<const uint8_t*>(proposals);
  // roi(i, f) returns coordinate f of proposal i, located at int16 element i*stride+f. The stride
  // is the row pitch in elements and may exceed 4.
  auto roi = [&](uint64_t i, int f) {
    return Load<int16_t>(rois, static_cast<int64_t>(2 * (i * stride + f)));
  };
  QXRT_LOG_INFO(4, "roi = (%u) [[%d,%d,%d,%d], ..., [%d,%d,%d,%d]]\n", count, roi(0, 0), roi(0, 1),
                roi(0, 2), roi(0, 3), roi(count - 1, 0), roi(count - 1, 1), roi(count - 1, 2),
                roi(count - 1, 3));
  HostBuffer boxes_buffer;
  // Each proposal gets one candidate slot, since at most count proposals can pass the threshold.
  QXRT_RETURN_IF_ERROR(qxrt::hostops::HostMalloc(&boxes_buffer, count, sizeof(qxrt_rcnn_box_t)));
  qxrt_rcnn_box_t* boxes = static_cast<qxrt_rcnn_box_t*>(boxes_buffer.get());
  // A coordinate is clipped to at most width-1 or height-1 pixels.
  const float x_bound = static_cast<float>(width - 1), y_bound = static_cast<float>(height - 1);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const int16_t q[4] = {roi(i, 0), roi(i, 1), roi(i, 2), roi(i, 3)};
    // A proposal with all four coordinates negative ends the scan, and every later row is ignored
    // even if it is valid.
    if (q[0] < 0 && q[1] < 0 && q[2] < 0 && q[3] < 0) break;
    const float* z = scores + uint64_t{i} * k1;
    // The softmax subtracts the row maximum so expf cannot overflow. The largest term is then
    // exactly 1.
    float m = z[0];
    for (uint64_t k = 1; k < k1; ++k)
      if (z[k] > m) m = z[k];
    float sum = 0.0f, best_e = 0.0f;
    uint32_t best = 0;
    for (uint64_t k = 0; k < k1; ++k) {
      const float e = expf(z[k] - m);
      sum = sum + e;
      // Only foreground classes compete. The first foreground class is always taken, and the
      // strict > keeps the lowest class on ties, so logits {0, 3, 3} pick class 1. Background can
      // dominate the sum but is never chosen.
      if (k >= 1 && (best == 0 || e > best_e)) {
        best = static_cast<uint32_t>(k);
        best_e = e;
      }
    }
    // prob = exp(z_best - m) / sum. For example, logits {-200, 200, -200} give exactly 1.0.
    const float prob = best_e / sum;
    // Proposals below the threshold are skipped without using a slot.
    if (prob < p.threshold) continue;
    // Quarter pixels become pixels here: 40 becomes 10.0.
    const float x1 = static_cast<float>(q[0]) * 0.25f, y1 = static_cast<float>(q[1]) * 0.25f;
    const float x2 = static_cast<float>(q[2]) * 0.25f, y2 = static_cast<float>(q[3]) * 0.25f;
    // An inverted proposal aborts the whole call. By then the output views are already pre-filled,
    // but the segment runner returns before either Commit.
    if (x1 > x2 || y1 > y2) return QXRT_REPORT(qxrtErrorInvalidRoi);
    // Sizes count pixels inclusively: a box from 0 to 10 is 11 wide, and its centre is x1 +
    // (w-1)/2 = 5.
    const float w = x2 - x1 + 1.0f, h = y2 - y1 + 1.0f;
    const float cx = (w - 1.0f) * 0.5f + x1, cy = (h - 1.0f) * 0.5f + y1;
    // Row i holds 4(K+1) deltas. Class-specific decoding uses group `best`, and agnostic decoding
    // always uses group 0.
    const float* d = deltas + uint64_t{i} * 4 * k1 + (p.agnostic != 0 ? 0 : 4 * uint64_t{best});
    float dv[4];
    // Each delta component (dx, dy, dw, dh) is denormalized as d*scale + mean.
    for (int k = 0; k < 4; ++k) dv[k] = d[k] * p.scale[k] + p.mean[k];
    const float px = dv[0] * w + cx, py = dv[1] * h + cy;
    // The centre moves by dx*w, and the half-extent is (w*exp(dw) - 1)/2. With zero deltas and w =
    // 11, hw = 5 and px = 5, which gives back the original 0 to 10.
    const float hw = (w * expf(dv[2]) - 1.0f) * 0.5f, hh = (h * expf(dv[3]) - 1.0f) * 0.5f;
    qxrt_rcnn_box_t& b = boxes[kept++];
    b.x1 = Clip(px - hw, x_bound);
    b.y1 = Clip(py - hh, y_bound);
    b.x2 = Clip(px + hw, x_bound);
    b.y2 = Clip(py + hh, y_bound);
    b.score = prob;
    b.class_id = static_cast<uint8_t>(best);
    b.index = i;
  }
  // When every proposal was rejected, only the headers and empty slots are written.
  if (kept == 0) {
    Finish(out0, out1, 0, p.max_boxes);
    return qxrtSuccess;
  }

  qxrtInternalSortWithContext(boxes, kept, sizeof(qxrt_rcnn_box_t), &qxrtInternalCompareRcnnBoxes,
                              nullptr);
  QXRT_LOG_INFO(4, "start nms...\n");
  HostBuffer areas_buffer, suppressed_buffer;
  QXRT_RETURN_IF_ERROR(qxrt::hostops::HostMalloc(&areas_buffer, kept, sizeof(float)));
  // Suppression relies on every flag starting at zero.
  QXRT_RETURN_IF_ERROR(qxrt::hostops::HostCalloc(&suppressed_buffer, kept, 1));
  float* areas = static_cast<float*>(areas_buffer.get());
  uint8_t* suppressed = static_cast<uint8_t*>(suppressed_buffer.get());
  // Areas use the same inclusive +1 convention as the intersection below.
  for (uint32_t k = 0; k < kept; ++k)
    areas[k] = (boxes[k].x2 - boxes[k].x1 + 1.0f) * (boxes[k].y2 - boxes[k].y1 + 1.0f);
  uint32_t out = 0;
  // Greedy suppression: each surviving box in score order is written, then marks any later box of
  // the same class whose IoU with it is too high. The scan stops once M boxes are written. Boxes
  // of different classes never suppress each other.
  for (uint32_t k = 0; k < kept && out < p.max_boxes; ++k) {
    if (suppressed[k] != 0) continue;
    const qxrt_rcnn_box_t& a = boxes[k];
    WriteBox(out0, out1, out++, a);
    for (uint32_t j = k + 1; j < kept; ++j) {
      const qxrt_rcnn_box_t& b = boxes[j];
      if (suppressed[j] != 0 || b.class_id != a.class_id) continue;
      // Disjoint boxes give a negative width or height here, which is clamped to 0.
      float iw = (a.x2 < b.x2 ? a.x2 : b.x2) - (a.x1 > b.x1 ? a.x1 : b.x1) + 1.0f;
      float ih = (a.y2 < b.y2 ? a.y2 : b.y2) - (a.y1 > b.y1 ? a.y1 : b.y1) + 1.0f;
      if (iw < 0.0f) iw = 0.0f;
      if (ih < 0.0f) ih = 0.0f;
      const float inter = iw * ih;
      // The comparison is strict, so an IoU exactly equal to overlap keeps both boxes.
      if (inter / (areas[k] + areas[j] - inter) > p.overlap) suppressed[j] = 1;
    }
  }
  // Finish runs after suppression so both headers carry the final count.
  Finish(out0, out1, out, p.max_boxes);
  *written = out;
  return qxrtSuccess;
}

// Segment entry point. It reads the parameters, checks the input count, and fetches the proposals
// with their 16-byte header. It converts scores and deltas (and im_info) to host arrays, validates
// every size, opens both outputs, runs the computation, then commits (M+1) records to each output.
// Any failure returns before the Commits.
enumqxrtError qxrtRunCpuSegmentRCNNPostProcess(uint32_t ri_id, const uint8_t* segment) {
  using namespace qxrt::hostops;
  const uint8_t* record = nullptr;
  QXRT_RETURN_IF_ERROR(GetParams(&record, segment, kParamsSize));
  const Params p = ReadParams(record);
  // There are three inputs with a fixed size and four when im_info supplies the size.
  if (InputCount(segment) != (p.fixed_size != 0 ? 3u : 4u))
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);

  Feature rois, scores, deltas;
  View roi_view;
  QXRT_RETURN_IF_ERROR(GetInput(&rois, segment, 0));
  QXRT_RETURN_IF_ERROR(roi_view.Fetch(ri_id, rois, rois.aligned_bytes));
  // The proposals are preceded by a 16-byte header that must be present.
  if (roi_view.size() < 16) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  // The header's first uint32 holds count*16. Shifting it right by 4 recovers the count, which is
  // then capped at max_proposals, so a header of 40 with a cap of 32 reads 32.
  uint32_t count = Load<uint32_t>(roi_view.data(), 0) >> 4;
  if (count > p.max_proposals) count = p.max_proposals;
  HostBuffer score_data, delta_data, info_data;
  QXRT_RETURN_IF_ERROR(GetInput(&scores, segment, 1));
  QXRT_RETURN_IF_ERROR(
      FetchConverted(&score_data, ri_id, scores.handle, QXRT_FEATURE_DATA_FLOAT32));
  QXRT_RETURN_IF_ERROR(GetInput(&deltas, segment, 2));
  QXRT_RETURN_IF_ERROR(
      FetchConverted(&delta_data, ri_id, deltas.handle, QXRT_FEATURE_DATA_FLOAT32));
  if (p.fixed_size == 0) {
    Feature info;
    QXRT_RETURN_IF_ERROR(GetInput(&info, segment, 3));
    // im_info must be int32 with two values per row and must have as many batches as the
    // proposals.
    if (info.type != QXRT_ELEMENT_INT32 || info.valid[3] != 2 || info.valid[0] != rois.valid[0])
      return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
    QXRT_RETURN_IF_ERROR(FetchConverted(&info_data, ri_id, info.handle, QXRT_FEATURE_DATA_INT32));
  }
  // Every proposal read lies inside input 0 and has a row of scores and
  // deltas.
  const uint32_t stride = rois.aligned[3];
  // The proposals need 16 + count*stride*2 bytes. The saturating arithmetic makes huge values fail
  // this check instead of wrapping. Every proposal read also needs a score row and a delta row.
  if (stride < 4 || SatAdd(16, SatMul(SatMul(count, stride), 2)) > rois.aligned_bytes ||
      count > scores.valid[0] || count > deltas.valid[0])
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);

  if (OutputCount(segment) < 2) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  Feature out0, out1;
  View view0, view1;
  // Each output holds M+1 records. With M = 8, output 0 needs 144 bytes (72 int16) and output 1
  // needs 216 bytes (54 floats).
  const uint64_t bytes0 = SatMul(uint64_t{p.max_boxes} + 1, kRecord0);
  const uint64_t bytes1 = SatMul(uint64_t{p.max_boxes} + 1, kRecord1);
  QXRT_RETURN_IF_ERROR(GetOutput(&out0, segment, 0));
  // The element-count check keeps the 0xFF fill of every aligned int16 element within
  // aligned_bytes.
  if (out0.type != QXRT_ELEMENT_INT16 || bytes0 > out0.aligned_bytes ||
      SatMul(out0.AlignedCount(), 2) > out0.aligned_bytes)
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  QXRT_RETURN_IF_ERROR(view0.Open(ri_id, out0, out0.aligned_bytes));
  // The whole of output 0 is filled with 0xFF, including any aligned elements beyond the M+1
  // records.
  memset(view0.data(), 0xFF, out0.AlignedCount() * 2);
  QXRT_RETURN_IF_ERROR(GetOutput(&out1, segment, 1));
  if (out1.type != QXRT_ELEMENT_FLOAT32 || bytes1 > out1.aligned_bytes)
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  QXRT_RETURN_IF_ERROR(view1.Open(ri_id, out1, out1.aligned_bytes));

  uint32_t written = 0;
  // The proposal pointer skips the 16-byte header. rois.type is passed on so that non-int16
  // proposals are refused inside the computation with FunctionNotImplemented.
  QXRT_RETURN_IF_ERROR(qxrtCalculateRCNNPostProcess(
      static_cast<const float*>(score_data.get()), scores.ValidDimension(),
      static_cast<const float*>(delta_data.get()), deltas.ValidDimension(), roi_view.data() + 16,
      count, rois.type, stride, record, view0.data(), view1.data(),
      p.fixed_size != 0 ? nullptr : static_cast<const int32_t*>(info_data.get()), &written));
  QXRT_LOG_INFO(4, "start rpp output transfer...\n");
  // The per-slot dump runs only at log level 4 or above.
  if (qxrtInternalGetLogLevel() >= 4) {
    for (uint32_t k = 0; k < p.max_boxes; ++k) {
      const uint8_t* r = view0.data() + kRecord0 * (uint64_t{k} + 1);
      QXRT_LOG_INFO(4, "rpp_out[%u]: l%d, t%d, r%d, b%d\n", k, Load<int16_t>(r, 0),
                    Load<int16_t>(r, 2), Load<int16_t>(r, 4), Load<int16_t>(r, 6));
    }
  }
  QXRT_LOG_INFO(4, "rpp int out copied to opu addr: %lu. size = %u\n",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(view0.device())),
                p.max_boxes * kRecord0);
  // Commit is reached only after the computation succeeds, so a refused or failed run leaves the
  // device memory untouched.
  QXRT_RETURN_IF_ERROR(view0.Commit(static_cast<uint32_t>(bytes0)));
  QXRT_RETURN_IF_ERROR(view1.Commit(static_cast<uint32_t>(bytes1)));
  QXRT_LOG_INFO(4, "exit rpp segment.\n");
  return qxrtSuccess;
}

}  // extern "C"
