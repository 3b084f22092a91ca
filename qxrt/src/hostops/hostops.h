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
//   5     qxrtRunCpuSegmentFilterPostProcess        post_filter.cc
//   8     qxrtRunCpuSegmentCopyFill                 copy_fill.cc
//   9     qxrtRunCpuSegmentChannelmaxPostProcess    post_filter.cc
//   10    qxrtRunCpuSegmentStepwiseFit              copy_fill.cc
//   12    qxrtRunCpuSegmentSoftmaxArgmaxDivSum      softmax.cc
//   13    qxrtRunCpuSegmentHeatmapPostProcess       post_filter.cc
//
// Kernels work on CPU buffers only and keep no state. Dimensions are the
// valid n, h, w, c of the tensors named.
#ifndef QXRT_HOSTOPS_HOSTOPS_H_
#define QXRT_HOSTOPS_HOSTOPS_H_

#include <stdint.h>

#include "qxrt/qxrt_core.h"
#include "qxrt/qxrt_layout.h"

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

}  // extern "C"

#endif  // QXRT_HOSTOPS_HOSTOPS_H_
