// The host-side segment operators and their kernels.
//
// An operator runs the CPU segment `segment` (a 72-byte segment record of the
// run instance's model) of run instance `ri_id` and returns 0 or the status
// of the failing step, after its failure report. The dispatcher
// (qxrtInternalRunCpuSegment) calls it only for the instance's current
// segment and only when the model's march runs the segment type on the CPU.
//
//   type  operator                                  file
//   1     qxrtRunCpuSegmentSoftmaxOutput            softmax.cc
//   2     RunCpuSegmentMulAddWithShift              mul_add.cc
//   3     qxrtRunCpuSegmentPostProcessDppResult     dpp.cc
//   5     qxrtRunCpuSegmentFilterPostProcess        post_filter.cc
//   7     qxrtRunCpuSegmentDppStableSort            dpp.cc
//   8     qxrtRunCpuSegmentCopyFill                 copy_fill.cc
//   6     qxrtRunCpuSegmentRCNNPostProcess          rcnn.cc
//   9     qxrtRunCpuSegmentChannelmaxPostProcess    post_filter.cc
//   10    qxrtRunCpuSegmentStepwiseFit              copy_fill.cc
//   12    qxrtRunCpuSegmentSoftmaxArgmaxDivSum      softmax.cc
//   13    qxrtRunCpuSegmentHeatmapPostProcess       post_filter.cc
//   16    qxrtRunCpuSegmentDetectionPostProcess     detection_pp.cc
//
// Operators that hand funccalls back to the run loop:
//
//   4     qxrtRunCpuSegmentRoiAlign                 roi_align.cc
//   14    qxrtRunCpuSegmentResizeInput              roi_resize.cc
//
// Kernels work on CPU buffers only and keep no state. Dimensions are the
// valid n, h, w, c of the tensors named.
#ifndef QXRT_HOSTOPS_HOSTOPS_H_
#define QXRT_HOSTOPS_HOSTOPS_H_

#include <stdint.h>

#include "qxrt/qxrt_core.h"
#include "qxrt/qxrt_hostops.h"
#include "qxrt/qxrt_layout.h"
#include "qxrt/qxrt_ri.h"

extern "C" {

// ---- Softmax -----------------------------------------------------------------

// Type 1: float32 probabilities of one int8, int32 or float32 input, written
// straight into a float32 NHWC_NATIVE output whose aligned and valid
// dimensions agree. Parameter record: +0 axis flag, +4 max-only flag, +8
// table flag, +16 int8 exponential table[256], +272 F, +276 E.
QXRT_API enumqxrtError qxrtRunCpuSegmentSoftmaxOutput(uint32_t ri_id, const uint8_t* segment);
// Type 12: y = (t + x0) * s0 / (x1 * s1 + o * s0) from int8 numerators
// (input 0) and int32 sums (input 1, one channel); mode 0 divides every
// channel, mode 1 channel 1 of two. Parameter record: +0 mode, +4 o, +8 t.
QXRT_API enumqxrtError qxrtRunCpuSegmentSoftmaxArgmaxDivSum(uint32_t ri_id, const uint8_t* segment);

// Softmax over groups: with axis set, each position's c values; else each
// batch entry's h*w*c values. One output value per input element.
QXRT_API void qxrtCalculateSoftmaxFloat(const float* input, qxrt_dimension_t dims, float* output,
                                        uint32_t axis);
// Through the exponential table: t_j = table[255 - (max - x_j)], S = F + sum
// t_j, y_j = (t_j + E) / S; with max_only one value per group,
// (table[255] + E) / S. Int32 differences beyond 255 use entry 0.
QXRT_API void qxrtCalculateSoftmaxTableInt8(const int8_t* input, qxrt_dimension_t dims,
                                            float* output, uint32_t axis, uint32_t max_only,
                                            const int8_t* table, int32_t f, int32_t e);
QXRT_API void qxrtCalculateSoftmaxTableInt32(const int32_t* input, qxrt_dimension_t dims,
                                             float* output, uint32_t axis, uint32_t max_only,
                                             const int8_t* table, int32_t f, int32_t e);

// ---- Multiply-add with shifts ----------------------------------------------------

// Type 2: out = ((C >> s2) + (A * B >> s1)) >> s3 per output channel, with
// broadcasting, saturated to the int8, int16 or int32 output. Inputs A, B,
// C, s1, s2, s3 (five inputs: B is A).
QXRT_API enumqxrtError RunCpuSegmentMulAddWithShift(uint32_t ri_id, const uint8_t* segment);
// The int32 kernel over the output's dimensions `out`. Every operand
// dimension is 1 or the output's (A's channel count the output's), else 24.
// 32-bit wrapping arithmetic, shift amounts modulo 32 (a negative amount
// shifts left); a negative s3 stops with 24.
QXRT_API enumqxrtError qxrtCalculateMulAddWithShift(const int32_t* a, qxrt_dimension_t a_dims,
                                                    const int32_t* b, qxrt_dimension_t b_dims,
                                                    const int32_t* c, qxrt_dimension_t c_dims,
                                                    const int8_t* s1, const int8_t* s2,
                                                    const int8_t* s3, int32_t* result,
                                                    qxrt_dimension_t out);

// ---- Filter, channel-max, heatmap ----------------------------------------------------

// Type 5: the accelerator's filtered items (16-byte header per batch block,
// items of row, column and payload) into R records of (row, column, 0,
// payload[L]) per batch entry, in raster order. Parameter record: +0 L,
// +4 R (the output's valid dimension 2).
QXRT_API enumqxrtError qxrtRunCpuSegmentFilterPostProcess(uint32_t ri_id, const uint8_t* segment);
// Type 9: the best of G partial arg-max results per output position.
// Parameter record: +0 G, +4 mode (1 single-channel), +8 index step.
QXRT_API enumqxrtError qxrtRunCpuSegmentChannelmaxPostProcess(uint32_t ri_id,
                                                              const uint8_t* segment);
// Type 13: rows interleaving C_out heatmap channels into channel planes.
QXRT_API enumqxrtError qxrtRunCpuSegmentHeatmapPostProcess(uint32_t ri_id, const uint8_t* segment);

// `input` holds in_dims.n blocks of 16 + H_al*W_al*C_al bytes
// (`input_bytes` in all); `result` the output's valid element count of
// `out_type`, zeroed by the caller.
QXRT_API enumqxrtError qxrtCalculateFilterPostProcess(const uint8_t* input, uint64_t input_bytes,
                                                      uint32_t in_type, uint8_t in_big_endian,
                                                      qxrt_dimension_t in_valid,
                                                      qxrt_dimension_t in_aligned,
                                                      uint32_t payload_length, uint32_t out_type,
                                                      qxrt_dimension_t out_valid, void* result);
// `input` holds the input's aligned element count of int8 values.
QXRT_API enumqxrtError qxrtCalculateChannelmaxPostProcess(
    const int8_t* input, qxrt_dimension_t in_valid, qxrt_dimension_t in_aligned, uint32_t group,
    uint8_t single_channel, int32_t step, qxrt_dimension_t out_valid, int8_t* result);
QXRT_API enumqxrtError qxrtCalculateHeatmapPostProcess(const int8_t* input,
                                                       qxrt_dimension_t in_valid,
                                                       qxrt_dimension_t in_aligned,
                                                       qxrt_dimension_t out_valid, int8_t* result);

// ---- DPP result conversion ---------------------------------------------------

// Type 3: per batch, a header record (C times the box count) and packed
// records of six fields of mixed element types become D boxes of six
// output elements; slots beyond the count take the fill value. Parameter
// record (exactly 36 bytes): fill value, the six field types, D, C.
QXRT_API enumqxrtError qxrtRunCpuSegmentPostProcessDppResult(uint32_t ri_id,
                                                             const uint8_t* segment);
// The kernel over the dense input (valid extents (n, 1, W, 6) of `in_type`,
// fields stored big-endian when `big_endian`) into the dense output (n, 1,
// D, 6) of `out_type`; `counts` receives each batch's box count.
QXRT_API enumqxrtError qxrtCalculatePostProcessDppResult(
    const uint8_t* input, uint32_t in_type, uint8_t big_endian, qxrt_dimension_t in_valid,
    const uint32_t field_types[6], uint32_t out_type, int32_t fill, uint32_t slots,
    qxrt_dimension_t out_valid, uint32_t divisor, uint32_t* counts, void* output);

// ---- DPP stable sort ---------------------------------------------------------

// Type 7: per batch, the boxes of input 0 sorted by score (descending), then
// by a key built from the same record of the reference list (input 1), then
// by position; class-wise suppression; the header and survivors written
// back. Parameter record: +0 overlap threshold t (overlap >= t / 256
// suppresses), +4 smallest score difference, +8 branch count B, +12 row and
// column shift per branch, a key-mode flag word after them.
QXRT_API enumqxrtError qxrtRunCpuSegmentDppStableSort(uint32_t ri_id, const uint8_t* segment);
// The kernel over `batches` blocks of `block` int16 values (records of
// `channels` values, `width` records); `row_shifts` and `column_shifts` hold
// B entries. Each batch's survivor count goes to `counts`.
QXRT_API enumqxrtError qxrtCalculateDppStableSort(const int16_t* boxes, const int16_t* reference,
                                                  uint32_t batches, uint64_t block, uint32_t width,
                                                  uint32_t channels, uint32_t key_mode,
                                                  uint32_t threshold, int32_t score_difference,
                                                  uint32_t branches, const int8_t* row_shifts,
                                                  const int8_t* column_shifts, int16_t* output,
                                                  uint32_t* counts);
// Suppression over one batch's records (header first, boxes sorted by score)
// into `output`: header and survivors; their number goes to `survivors`.
QXRT_API enumqxrtError qxrtInternalDppNms(const int16_t* records, uint32_t width, uint32_t channels,
                                          int16_t* output, uint32_t threshold,
                                          int32_t score_difference, uint32_t* survivors);

// ---- Detection post-processing ------------------------------------------------

// The parsed parameter record of type 16 (arrays point into the record).
typedef struct qxrt_detection_params_t {
  uint32_t inputs;           // X
  int32_t fill;              // fill value of records beyond the kept boxes
  uint32_t overlap;          // NMS threshold in 1/256
  uint32_t max_boxes;        // D
  int32_t score_difference;  // smallest score difference for suppression
  uint32_t centre_shift;     // sc
  int32_t score_threshold;   // default threshold
  int32_t image_height, image_width;
  uint32_t seed;
  uint32_t size_shift;  // ss
  // Arrays A to N: counts and elements.
  uint32_t count[14];
  const uint32_t* array[14];
  uint32_t flags[4];  // G, H, I, J
} qxrt_detection_params_t;

// One head's records: R position records of `stride` bytes after a 16-byte
// header.
typedef struct qxrt_detection_input_t {
  const uint8_t* records;
  uint32_t count;   // R
  uint32_t stride;  // P
} qxrt_detection_input_t;

// One candidate box.
typedef struct qxrt_detection_candidate_t {
  int32_t x1, y1, x2, y2;
  int32_t score;
  int32_t class_id;
} qxrt_detection_candidate_t;

// The operations record of the kernel (built on its stack).
typedef struct qxrt_dpp_nms_t qxrt_dpp_nms_t;
struct qxrt_dpp_nms_t {
  uint8_t* work;  // 4095 x 2048 bytes
  uint32_t (*lfsr_next)(qxrt_dpp_nms_t* self);
  enumqxrtError (*init)(qxrt_dpp_nms_t* self);
  void (*release)(qxrt_dpp_nms_t* self);
  void (*decode_boxes)(const qxrt_dpp_nms_t* self, const int32_t anchor[4], int32_t row,
                       int32_t column, const int8_t deltas[4], const uint32_t* size_table,
                       qxrt_detection_candidate_t* box);
  uint32_t (*nms)(const qxrt_dpp_nms_t* self, qxrt_detection_candidate_t* candidates,
                  uint32_t count, int64_t* areas, uint8_t* suppressed);
  enumqxrtError (*gather_candidates)(qxrt_dpp_nms_t* self, const qxrt_detection_params_t* params,
                                     const qxrt_detection_input_t* input, uint32_t j,
                                     qxrt_detection_candidate_t* candidates, uint32_t* held);
  enumqxrtError (*rank)(const qxrt_dpp_nms_t* self, const qxrt_detection_candidate_t* candidates,
                        uint32_t count, int stable, uint32_t* order, int32_t* scratch);
  int32_t stride_y, stride_x;
  int32_t score_threshold;
  uint32_t overlap;
  int32_t image_height, image_width;
  uint32_t num_anchors;
  uint32_t coordinate_shift, size_shift, centre_shift;
  uint32_t state;
  uint32_t nms_input_bbox_num;
  int32_t score_difference;
  uint8_t clip;
};

// Type 16 ("R31"): per batch, the candidates of every head whose best class
// score passes its threshold, their boxes decoded against the anchor table,
// ranked, suppressed class by class; at most D int16 box records per batch.
QXRT_API enumqxrtError qxrtRunCpuSegmentDetectionPostProcess(uint32_t ri_id,
                                                             const uint8_t* segment);
// The kernel: `batches` batches over the same inputs into `output` ((D + 1)
// records of 16 bytes per batch). 0, 7, or 24 for a head it cannot use.
QXRT_API enumqxrtError qxrtCalculateDetectionPostProcess(const qxrt_detection_input_t* inputs,
                                                         const qxrt_detection_params_t* params,
                                                         uint32_t batches, uint8_t* output);
// The operations of the kernel's record, filled in.
QXRT_API void qxrtInternalInitDppNms(qxrt_dpp_nms_t* nms);

// ---- RCNN post-processing ------------------------------------------------------

// One decoded box between decoding and output.
typedef struct qxrt_rcnn_box_t {
  float x1, y1, x2, y2;  // pixels, clipped to the image
  float score;
  uint8_t class_id;  // 1 .. K
  uint32_t index;    // proposal index
} qxrt_rcnn_box_t;

// Type 6: the best class of each proposal by softmax, its decoded and
// clipped box, class-wise suppression, up to M boxes as int16 records
// (output 0) and float32 records (output 1). Parameter record: +0 means and
// +16 scales of dx, dy, dw, dh, +32 overlap threshold, +36 score threshold,
// +40 image height, +44 width, +48 K, +52 M, +56 proposals read, +60 fixed
// image size, +61 class-agnostic deltas. Inputs: proposals (int16 records
// after a 16-byte header), scores (R, 1, 1, K + 1), deltas (R, 1, 1,
// 4(K + 1)), im_info (height, width; without a fixed image size).
QXRT_API enumqxrtError qxrtRunCpuSegmentRCNNPostProcess(uint32_t ri_id, const uint8_t* segment);
// The kernel: `count` proposals of `stride` int16 values at `proposals`;
// `output0` holds 16 + 16M bytes, `output1` 24 + 24M bytes; `im_info` null
// when the image size is fixed. Stores the number of boxes written.
QXRT_API enumqxrtError qxrtCalculateRCNNPostProcess(
    const float* scores, qxrt_dimension_t score_dims, const float* deltas,
    qxrt_dimension_t delta_dims, const void* proposals, uint32_t count, uint32_t proposal_type,
    uint32_t stride, const uint8_t* params, void* output0, void* output1, const int32_t* im_info,
    uint32_t* written);
// Sort order of the boxes: higher score first; equal or unordered scores,
// smaller proposal index first (equal indexes answer -1). Not a strict weak
// order: only for qxrtInternalSortWithContext.
QXRT_API int qxrtInternalCompareRcnnBoxes(const void* a, const void* b, void* context);

// ---- Copy-fill and stepwise fit ----------------------------------------------------

// Type 8: k consecutive values of input 0 (offset added, converted to input
// 1's type) copied into a copy of input 1, stored as the output. Parameter
// record: +0 source start, +16 destination start, +32 extent (n, h, w, c
// each), +48 offset.
QXRT_API enumqxrtError qxrtRunCpuSegmentCopyFill(uint32_t ri_id, const uint8_t* segment);
// Type 10: every int8 value x of the input (int32 values saturated to int8)
// mapped to table[x + 128] (the 256 int8 at +1020), in stored order.
QXRT_API enumqxrtError qxrtRunCpuSegmentStepwiseFit(uint32_t ri_id, const uint8_t* segment);
// The look-up itself over `count` values.
QXRT_API void qxrtCalculateStepwiseFitInt8(const int8_t* input, uint64_t count, const int8_t* table,
                                           int8_t* output);
// Int32 input of any alignment.
QXRT_API void qxrtCalculateStepwiseFitInt32(const void* input, uint64_t count, const int8_t* table,
                                            int8_t* output);

// ---- ROI align --------------------------------------------------------------------

// The ROI-align parameter block, read field by field from the segment's
// parameter record (at least 116 bytes) and checked: 1 to 5 levels, strides
// powers of two up to 2^20, exponents at most 15, every shift count derived
// from strides and fraction bits in 0..31, a positive canonical size with
// more than one level.
typedef struct qxrt_roi_align_param_t {
  int32_t canonical_size;    // +4
  float aspect;              // +8: height / width of the expanded box
  float expand[4];           // +12 left, +16 right, +20 top, +24 bottom
  uint8_t clip;              // +28
  uint8_t fraction_adjust;   // +29
  uint8_t fraction_bits;     // +30
  uint32_t levels;           // +32: L
  uint32_t stride_y[5];      // +36
  uint32_t stride_x[5];      // +56
  int32_t sampling_exp;      // +76: negative chooses per ROI
  int32_t max_exp;           // +80: negative derives from level 0
  int32_t canonical_level;   // +84
  uint32_t boundary_mode;    // +96: 0..3
  uint32_t pooling_mode;     // +100: 0 average, 1 maximum
  uint8_t expand_box;        // +104
  uint8_t refuse_32bit_r31;  // +105
  uint8_t float_flags;       // +106: 2 float corner boxes, 4 no half-pixel offset
  uint8_t roi_32bit;         // +107
  uint32_t max_rois;         // +108
  uint32_t row_mode;         // +112: 2 reads 16-bit boxes one per row
} qxrt_roi_align_param_t;

// A ROI mapped onto its level: fixed-point box (left, top, right, bottom; for
// 32-bit records x, y, width, height), its level, index and state.
typedef struct qxrt_decorated_roi_t {
  int32_t left, top, right, bottom;
  uint32_t level;
  uint32_t index;
  uint32_t state;
} qxrt_decorated_roi_t;

#define QXRT_ROI_MAPPED 0u
#define QXRT_ROI_DONE 1u
#define QXRT_ROI_INVALID 2u
#define QXRT_ROI_GENERATED 3u
#define QXRT_ROI_ON_CPU 4u

// Reads and checks a parameter block of `size` bytes: 24 (reported) when
// any field is out of range.
QXRT_API enumqxrtError qxrtInternalReadRoiAlignParams(qxrt_roi_align_param_t* params,
                                                      const uint8_t* block, uint32_t size);

// Type 4: maps the ROIs written by an earlier segment onto the pyramid
// levels (inputs 0..L-1; input L holds the ROIs) and hands back one
// generated funccall per level that has ROIs; what the generators refuse,
// and everything on a march without generators, is pooled on the CPU into
// output 0. The array belongs to the run instance.
QXRT_API enumqxrtError qxrtRunCpuSegmentRoiAlign(qxrt_funccall_t** funccalls, uint32_t* count,
                                                 uint32_t ri_id, const uint8_t* segment);

// Mappings of 16-bit boxes (four i16 per ROI), 32-bit integer records and
// 32-bit float boxes; level_counts has L entries, zeroed by the caller.
// levels_valid / levels_aligned hold L dimensions each. 24 when a mapped
// coordinate does not fit 32 bits.
QXRT_API enumqxrtError qxrtInternalMapRoiForRoiAlign(qxrt_decorated_roi_t* rois,
                                                     uint32_t* level_counts, const int16_t* boxes,
                                                     uint32_t count,
                                                     const qxrt_roi_align_param_t* params,
                                                     const qxrt_dimension_t* levels_valid,
                                                     const qxrt_dimension_t* levels_aligned);
QXRT_API enumqxrtError qxrtInternalMapIntRoiForRoiAlign(qxrt_decorated_roi_t* rois,
                                                        uint32_t* level_counts,
                                                        const int32_t* records, uint32_t count,
                                                        const qxrt_roi_align_param_t* params,
                                                        const qxrt_dimension_t* levels_valid);
QXRT_API enumqxrtError qxrtInternalMapFloatRoiForRoiAlign(qxrt_decorated_roi_t* rois,
                                                          uint32_t* level_counts,
                                                          const float* boxes, uint32_t count,
                                                          const qxrt_roi_align_param_t* params,
                                                          const qxrt_dimension_t* levels_valid,
                                                          qxrt_dimension_t output_valid);

// Appends the instructions of every ROI of `level` (ROIs of state 2 have
// their output slot zeroed instead) and the march's return; *estimate is the
// sum of the generators' estimates. 0; 42 when at least one ROI went to the
// CPU (state 4); 51 for a ROI the generator cannot take; other failures.
QXRT_API enumqxrtError qxrt_internal_genRoialignInst(qxrt_dyn_array_t* stream, uint64_t* estimate,
                                                     uint32_t level, const uint8_t* segment,
                                                     uint32_t in_register, uint32_t out_register,
                                                     qxrt_decorated_roi_t* rois, uint32_t count,
                                                     const qxrt_roi_align_param_t* params,
                                                     uint32_t ri_id, uint32_t march);

// Pools the ROIs of state 4 (all ROIs with all != 0) on the CPU and writes
// the whole output 0 of the segment.
QXRT_API enumqxrtError qxrtInternalRoiAlignCpu(uint32_t ri_id, const uint8_t* segment,
                                               qxrt_decorated_roi_t* rois, uint32_t count,
                                               uint32_t all);

// The kernel: output is NHWC over out_aligned, one N-slice per ROI, fully
// rewritten (count slices). levels[k] holds level k's int8 data as NHWC over
// levels_aligned[k]. ROIs of state 2 (and, unless all is set, every ROI not
// of state 4) stay zero. 7, 24, 51.
QXRT_API enumqxrtError qxrtCalculateRoiAlignCPU(int8_t* output, qxrt_dimension_t out_valid,
                                                qxrt_dimension_t out_aligned, uint32_t levels,
                                                const qxrt_dimension_t* levels_valid,
                                                const qxrt_dimension_t* levels_aligned,
                                                const int8_t* const* level_data, uint32_t count,
                                                const qxrt_decorated_roi_t* rois,
                                                const qxrt_roi_align_param_t* params, uint32_t all);

// One halving pass: height x width x channels int8 (rows of width x
// channels) into rows of out_row_stride bytes (width / 2 x channels unless
// last). Mode 0 averages (sum >> 2), 1 takes the maximum; other modes 51.
// Height and width even and non-zero, channels non-zero, else 24.
QXRT_API enumqxrtError qxrtInternalPool2x2(int8_t* dst, const int8_t* src, uint32_t mode,
                                           uint32_t height, uint32_t width, uint32_t channels,
                                           uint32_t out_row_stride, uint32_t last);

// ---- Bilinear ROI resize (workers of qxrt/qxrt_hostops.h) ------------------------

// The image worker with its output row stride (the exported functions pass
// dest_w): argument checks, the run instance, then the crop-and-resize.
QXRT_API enumqxrtError qxrtInternalBilinearRoiResizeImage(
    qxrt_funccall_t** funccalls, uint32_t* funccall_count, const void* y_addr, const void* uv_addr,
    uint32_t image_h, uint32_t image_w, uint32_t image_h_stride, bool has_uv, uint32_t pad_mode,
    const qxrt_roi_t* rois, uint32_t roi_num, uint32_t dest_w, uint32_t dest_h,
    uint32_t output_stride, uint32_t output_layout, void* output_addr, uint32_t ri_id,
    uint32_t march, uint32_t interrupt_num, bool keep_ratio, uint32_t pad_y, uint32_t pad_u,
    uint32_t pad_v);
QXRT_API enumqxrtError qxrtCropAndResizeNV12Image(
    qxrt_funccall_t** funccalls, uint32_t* funccall_count, const void* y_addr, const void* uv_addr,
    uint32_t image_h, uint32_t image_w, uint32_t image_h_stride, bool has_uv, uint32_t pad_mode,
    const qxrt_roi_t* rois, uint32_t roi_num, uint32_t dest_w, uint32_t dest_h,
    uint32_t output_stride, uint32_t output_layout, void* output_addr, uint32_t ri_id,
    uint32_t march, uint32_t interrupt_num, bool keep_ratio, uint32_t pad_y, uint32_t pad_u,
    uint32_t pad_v);
QXRT_API enumqxrtError qxrtInternalBilinearRoiResizeFeatureMap(
    qxrt_funccall_t** funccalls, uint32_t* funccall_count, const void* input_addr,
    qxrt_dimension_t valid_shape, qxrt_dimension_t aligned_shape, uint32_t input_layout,
    const qxrt_roi_t* rois, uint32_t roi_num, uint32_t dest_w, uint32_t dest_h,
    uint32_t output_layout, void* output_addr, uint32_t ri_id, uint32_t march,
    uint32_t interrupt_num, bool keep_ratio);
// The move sequence every resized region may need first: 18 fixed words on
// "R31" (counter untouched), the march's fixed sequence on "Q5 "/"Q5A"
// (estimate added to *cycles); 51 on other marches.
QXRT_API enumqxrtError qxrtInternalAppendResizeFixedSequence(qxrt_dyn_array_t* stream,
                                                             uint64_t* cycles, uint32_t march);

// Test seam: the generators the resize calls (null restores them).
typedef struct qxrt_resize_generators_t {
  enumqxrtError (*image_r31)(qxrt_dyn_array_t*, uint64_t*, const qxrt_roi_t*, uint32_t, uint32_t,
                             uint32_t, uint32_t, uint32_t, uint32_t, uint8_t, uint32_t, uint32_t,
                             uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t, uint32_t,
                             uint32_t, uint8_t, uint8_t);
  enumqxrtError (*mimic_q5)(qxrt_dyn_array_t*, uint32_t*, int32_t, int32_t, uint32_t, int32_t,
                            int32_t, int32_t, int32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                            int32_t, uint8_t, uint32_t, uint8_t, uint64_t*);
  enumqxrtError (*feature_q5)(qxrt_dyn_array_t*, uint32_t*, qxrt_dimension_t, qxrt_dimension_t,
                              uint32_t, int32_t, int32_t, int32_t, int32_t, uint32_t, uint32_t,
                              uint32_t, uint32_t, uint32_t, uint32_t, uint8_t, uint64_t*);
  enumqxrtError (*fixed_r31)(qxrt_dyn_array_t*, uint8_t);
} qxrt_resize_generators_t;
QXRT_API void qxrtInternalSetResizeGeneratorsForTest(const qxrt_resize_generators_t* g);

// ---- Resize input ------------------------------------------------------------------

// Type 14: one funccall record (owned by the run instance) that the resizer
// input of the segment's first input feature needs; count 0 when that
// feature's valid n is 0.
QXRT_API enumqxrtError qxrtRunCpuSegmentResizeInput(qxrt_funccall_t** funccalls, uint32_t* count,
                                                    uint32_t ri_id, const uint8_t* segment);

// Test seam: the per-ROI generators ROI align calls (null restores them).
typedef struct qxrt_roi_align_generators_t {
  enumqxrtError (*q5)(qxrt_dyn_array_t*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                      int32_t, int32_t, int32_t, int32_t, uint32_t, uint32_t, uint32_t,
                      qxrt_dimension_t, qxrt_dimension_t, uint32_t, uint32_t, uint32_t,
                      qxrt_dimension_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t,
                      uint64_t*);
  enumqxrtError (*r31)(qxrt_dyn_array_t*, int32_t, int32_t, int32_t, int32_t, uint32_t, uint32_t,
                       uint32_t, int32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                       uint32_t, uint32_t, uint64_t, uint64_t, uint64_t, uint64_t, uint32_t,
                       uint32_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t*);
  enumqxrtError (*fpn_r31)(qxrt_dyn_array_t*, int32_t, int32_t, int32_t, int32_t, uint32_t,
                           uint32_t, uint32_t, uint32_t, uint64_t, uint64_t, uint64_t, uint64_t,
                           qxrt_layout_type_t, uint32_t, uint32_t, uint64_t, uint64_t, uint64_t,
                           uint64_t);
} qxrt_roi_align_generators_t;
QXRT_API void qxrtInternalSetRoiAlignGeneratorsForTest(const qxrt_roi_align_generators_t* g);

}  // extern "C"

#endif  // QXRT_HOSTOPS_HOSTOPS_H_
