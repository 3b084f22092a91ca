// Run-time instruction generation of the marches "Q5 " and "Q5A".
//
// Operation emitters append one short pattern each to an instruction stream
// (a qxrt_dyn_array_t of 8-byte words, see inst_stream.h): set instructions,
// one asynchronous work instruction and the check instruction that waits for
// it. The generators (ROI resize, ROI align, NV12 loading with padding, the
// resizer-mimicking generator) cut their work into blocks that fit the
// on-chip memory and describe each block to the emitters with SRAM windows
// and shapes (sram.h).
//
// Every emitter exists once per march ("Q5 "/"Q5A"); both names call one
// implementation parameterised by a Q5March descriptor, and a wrapper per
// emitter chooses the twin by the second-march flag (non-zero: "Q5A").
//
// Common rules:
//  * Every value is checked against the width of the field that receives
//    it; a value that does not fit gives a failure report naming
//    "qxrtErrorInvalidField" and the status 57 (qxrtErrorForDeveloper).
//  * A null or non-8-byte stream, or a null out-pointer, gives 57 with a
//    failure report before anything is appended.
//  * Nothing is rolled back: words appended before a failure stay (except
//    the ROI-align generator, which cuts its ROI back when it hands it to
//    the CPU with 42).
//  * Emitters assign their cycle estimate; generators write the sum of their
//    emitters' estimates on success only; fixed sequences add to the counter.
//    Callers turn the sum into microseconds by dividing by 800 on "Q5 " and
//    by 1000 on "Q5A".
#ifndef QXRT_ISA_GEN_Q5_H_
#define QXRT_ISA_GEN_Q5_H_

#include <stdbool.h>
#include <stdint.h>

#include "isa/sram.h"
#include "qxrt/qxrt_core.h"
#include "qxrt/qxrt_isa.h"
#include "qxrt/qxrt_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Operation emitters (first march; second-march twin) ------------------

// Feature load: size bytes at (base register + offset) into the window dst.
// Row length and pitch 0 mean one contiguous block; else row length <= row
// pitch (57). Window unit 8 or 64, else 25 (after the opcode-1 word).
// Cycles = size / 10 + 208.
QXRT_API enumqxrtError qxrt_internal_genQ5LoadFeatureInst(qxrt_dyn_array_t* stream, uint32_t offset,
                                                          uint32_t base_reg, uint32_t size,
                                                          qxrt_sram_region_t dst,
                                                          uint32_t row_length, uint32_t row_pitch,
                                                          uint32_t ignored, uint64_t* cycles);
QXRT_API enumqxrtError qxrt_internal_genQ5ALoadFeatureInst(qxrt_dyn_array_t* stream,
                                                           uint32_t offset, uint32_t base_reg,
                                                           uint32_t size, qxrt_sram_region_t dst,
                                                           uint32_t row_length, uint32_t row_pitch,
                                                           uint32_t ignored, uint64_t* cycles);

// Feature store: size bytes of the window src to (base register + offset).
// Cycles = size / 9 + 108.
QXRT_API enumqxrtError qxrt_internal_genQ5StoreFeatureInst(qxrt_dyn_array_t* stream,
                                                           uint32_t offset, uint32_t base_reg,
                                                           uint32_t size, qxrt_sram_region_t src,
                                                           uint32_t row_length, uint32_t row_pitch,
                                                           uint32_t ignored, uint64_t* cycles);
QXRT_API enumqxrtError qxrt_internal_genQ5AStoreFeatureInst(qxrt_dyn_array_t* stream,
                                                            uint32_t offset, uint32_t base_reg,
                                                            uint32_t size, qxrt_sram_region_t src,
                                                            uint32_t row_length, uint32_t row_pitch,
                                                            uint32_t ignored, uint64_t* cycles);

// Image fetch of rows of an NV12 image (Y plane and interleaved UV plane)
// into dst. Rows wider than 3840 bytes with UV, or a stride above 4095, are
// fetched row by row in parts of at most 3840 bytes (0 rows: nothing, 0
// cycles). Otherwise one fetch: Y and UV offsets and the width multiples of
// 16, rows 1 or even (25).
QXRT_API enumqxrtError qxrt_internal_genQ5FetchImageInst(
    qxrt_dyn_array_t* stream, uint32_t y_base_reg, uint32_t y_offset, uint32_t uv_base_reg,
    uint32_t uv_offset, uint32_t size, uint32_t rows, uint32_t width, uint32_t row_stride,
    qxrt_sram_region_t dst, uint8_t uv_flag, int32_t ignored, uint64_t* cycles);
QXRT_API enumqxrtError qxrt_internal_genQ5AFetchImageInst(
    qxrt_dyn_array_t* stream, uint32_t y_base_reg, uint32_t y_offset, uint32_t uv_base_reg,
    uint32_t uv_offset, uint32_t size, uint32_t rows, uint32_t width, uint32_t row_stride,
    qxrt_sram_region_t dst, uint8_t uv_flag, int32_t ignored, uint64_t* cycles);

// In-place space-to-depth conversion of count 32-byte elements of window.
// Cycles = (count + 2) x 2.
QXRT_API enumqxrtError qxrt_internal_genQ5SpaceToDepthInst(qxrt_dyn_array_t* stream,
                                                           qxrt_sram_region_t window,
                                                           uint32_t count, uint32_t groups,
                                                           uint8_t flag_a, uint8_t flag_b,
                                                           int32_t ignored, uint64_t* cycles);
QXRT_API enumqxrtError qxrt_internal_genQ5ASpaceToDepthInst(qxrt_dyn_array_t* stream,
                                                            qxrt_sram_region_t window,
                                                            uint32_t count, uint32_t groups,
                                                            uint8_t flag_a, uint8_t flag_b,
                                                            int32_t ignored, uint64_t* cycles);

// Opcode-38 pass (2x2 pooling) from window a (shape c) to window b (shape
// d). The two windows may hold 160 budget units together (24).
QXRT_API enumqxrtError qxrt_internal_genQ5Op38Inst(qxrt_dyn_array_t* stream, qxrt_sram_region_t a,
                                                   qxrt_sram_region_t b, qxrt_sram_shape_t c,
                                                   qxrt_sram_shape_t d, uint8_t flag,
                                                   uint32_t ignored, uint64_t* cycles);
QXRT_API enumqxrtError qxrt_internal_genQ5AOp38Inst(qxrt_dyn_array_t* stream, qxrt_sram_region_t a,
                                                    qxrt_sram_region_t b, qxrt_sram_shape_t c,
                                                    qxrt_sram_shape_t d, uint8_t flag,
                                                    uint32_t ignored, uint64_t* cycles);

// Opcode-36 pass (row compaction) over window a, from shape b to shape c.
QXRT_API enumqxrtError qxrt_internal_genQ5Op36Inst(qxrt_dyn_array_t* stream, qxrt_sram_region_t a,
                                                   qxrt_sram_shape_t b, qxrt_sram_shape_t c,
                                                   uint32_t value_a, uint32_t length,
                                                   uint32_t factor, uint32_t count,
                                                   uint32_t ignored, uint64_t* cycles);
QXRT_API enumqxrtError qxrt_internal_genQ5AOp36Inst(qxrt_dyn_array_t* stream, qxrt_sram_region_t a,
                                                    qxrt_sram_shape_t b, qxrt_sram_shape_t c,
                                                    uint32_t value_a, uint32_t length,
                                                    uint32_t factor, uint32_t count,
                                                    uint32_t ignored, uint64_t* cycles);

// Bilinear ROI resize from window src (shape s) into window dst (shape d);
// steps and x start with 8 fraction bits, y fraction 0-255, x start 0-2047
// (the first sample inside its 8-pixel word). A block whose x span would
// reach 2048 source pixels, or wider than 2048 columns, is split into
// sub-blocks; wider than 8192 columns is refused (57). Windows above 160
// budget units together: 24.
QXRT_API enumqxrtError qxrt_internal_genQ5RoiresizeInst(
    qxrt_dyn_array_t* stream, qxrt_sram_region_t src, qxrt_sram_region_t dst, qxrt_sram_shape_t s,
    qxrt_sram_shape_t d, uint32_t y_step, uint32_t x_step, uint32_t y_frac, uint32_t x_start,
    int32_t mode, int32_t reserved, uint64_t* cycles);
QXRT_API enumqxrtError qxrt_internal_genQ5ARoiresizeInst(
    qxrt_dyn_array_t* stream, qxrt_sram_region_t src, qxrt_sram_region_t dst, qxrt_sram_shape_t s,
    qxrt_sram_shape_t d, uint32_t y_step, uint32_t x_step, uint32_t y_frac, uint32_t x_start,
    int32_t mode, int32_t reserved, uint64_t* cycles);

// ---- March wrappers: records by pointer (copied), flag last ----------------

// Refuses a size or row length that is not a multiple of 16 with 25 before
// appending anything.
QXRT_API enumqxrtError qxrt_internal_genLoadFeatureInstQ5Q5A(
    qxrt_dyn_array_t* stream, uint64_t* cycles, uint32_t offset, uint32_t base_reg, uint32_t size,
    const qxrt_sram_region_t* dst, uint32_t row_length, uint32_t row_pitch, uint32_t ignored,
    uint8_t is_q5a);
QXRT_API enumqxrtError qxrt_internal_genStoreFeatureInstQ5Q5A(
    qxrt_dyn_array_t* stream, uint64_t* cycles, uint32_t offset, uint32_t base_reg, uint32_t size,
    const qxrt_sram_region_t* src, uint32_t row_length, uint32_t row_pitch, uint32_t ignored,
    uint8_t is_q5a);
QXRT_API enumqxrtError qxrt_internal_genFetchImageInstQ5Q5A(
    qxrt_dyn_array_t* stream, uint64_t* cycles, uint32_t y_base_reg, uint32_t y_offset,
    uint32_t uv_base_reg, uint32_t uv_offset, uint32_t size, uint32_t rows, uint32_t width,
    uint32_t row_stride, const qxrt_sram_region_t* dst, uint8_t uv_flag, int32_t ignored,
    uint8_t is_q5a);
QXRT_API enumqxrtError qxrt_internal_genSpaceToDepthInstQ5Q5A(
    qxrt_dyn_array_t* stream, uint64_t* cycles, const qxrt_sram_region_t* window, uint32_t count,
    uint32_t groups, uint8_t flag_a, uint8_t flag_b, int32_t ignored, uint8_t is_q5a);
QXRT_API enumqxrtError qxrt_internal_genOp38InstQ5Q5A(qxrt_dyn_array_t* stream, uint64_t* cycles,
                                                      const qxrt_sram_region_t* a,
                                                      const qxrt_sram_region_t* b,
                                                      const qxrt_sram_shape_t* c,
                                                      const qxrt_sram_shape_t* d, uint8_t flag,
                                                      uint32_t ignored, uint8_t is_q5a);
QXRT_API enumqxrtError qxrt_internal_genOp36InstQ5Q5A(
    qxrt_dyn_array_t* stream, uint64_t* cycles, const qxrt_sram_region_t* a,
    const qxrt_sram_shape_t* b, const qxrt_sram_shape_t* c, uint32_t value_a, uint32_t length,
    uint32_t factor, uint32_t count, uint32_t ignored, uint8_t is_q5a);
QXRT_API enumqxrtError qxrt_internal_genRoiresizeInstQ5Q5A(
    qxrt_dyn_array_t* stream, uint64_t* cycles, const qxrt_sram_region_t* src,
    const qxrt_sram_region_t* dst, const qxrt_sram_shape_t* s, const qxrt_sram_shape_t* d,
    uint32_t y_step, uint32_t x_step, uint32_t y_frac, uint32_t x_start, int32_t mode,
    int32_t reserved, uint8_t is_q5a);

// ---- Edge-sample tests --------------------------------------------------------

// Whether a resize of count columns from x start (8 fraction bits) with the
// given step keeps its first samples inside size source columns: true when
// step is 0; else with f = ceil((256 x size - start) / step) (unsigned 32
// bits), true when f >= count, f < count - ((count - 1) mod 4), or
// start + step x min(f, 3) < 1792.
QXRT_API bool qxrt_internal_checkEdgeSamples(uint32_t size, uint32_t count, uint32_t start,
                                             uint32_t step);
// The second-march form: size = last + 1, count = count_minus_one + 1, and
// true at once when keep is 0 and count_minus_one < (wide ? 16 : 8).
QXRT_API bool qxrt_internal_checkEdgeSamplesQ5A(uint32_t start, uint32_t step, uint32_t last,
                                                uint32_t keep, uint32_t wide,
                                                uint32_t count_minus_one);
// (256 x size - start + step - 1) / step + 4, unsigned 32 bits.
QXRT_API uint32_t qxrt_internal_calcSamplesWithMargin(uint32_t size, uint32_t start, uint32_t step);

// ---- Fixed-point helpers of the ROI generators ------------------------------

// max(0, round(log2(((y1 - y0) / (4 sy) + 1) / ny)), same in x), in single
// precision, ties away from zero; lowered to maximum when that is positive
// and smaller.
QXRT_API int32_t qxrt_internal_calcRoiScaleLevel(int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                                 int32_t sy, int32_t sx, uint32_t ny, uint32_t nx,
                                                 int32_t maximum);
// Step between count samples spanning end - start (flag 0) or end - start
// plus one pixel (flag set), both with s fraction bits; wraps; x / 0 = 0.
QXRT_API int32_t qxrt_internal_calcRoiStep(int32_t end, int32_t start, uint32_t s, int32_t count,
                                           uint32_t pixel_flag);
// ((end - start) 2^s + (round ? (count - 1) / 2 : 0)) / (count - 1).
QXRT_API int32_t qxrt_internal_calcRoundedStep(int32_t end, int32_t start, int32_t count,
                                               uint32_t s, uint32_t round_flag);
// ceil(((count - 1) step + start) / 2^s), lowered to a + b - 1 when >= a + b.
QXRT_API int32_t qxrt_internal_calcLastInputIndex(int32_t count, int32_t step, int32_t start,
                                                  uint32_t s, int32_t a, int32_t b);
// cap for a step of at most one pixel, else min(floor8((2044 << s) / step), cap).
QXRT_API uint32_t qxrt_internal_calcColsPerBlock(uint32_t step, uint32_t s, uint32_t cap);
// The largest row count k <= n_max whose input strip and output block fit
// the SRAM budget (see roi_resize_q5.cc); 0 when none does. in_units, when
// not null, receives the strip's budget units of the result.
QXRT_API uint32_t qxrt_internal_searchRowsPerBlock(uint32_t* in_units, int32_t step, uint32_t n_max,
                                                   uint32_t out_width, uint32_t granule, uint32_t c,
                                                   uint32_t even, uint32_t s, uint32_t height_limit,
                                                   uint32_t row_width, uint32_t channels,
                                                   uint32_t pool_shift, uint32_t out_row,
                                                   uint32_t pooled_row_bytes, uint32_t budget,
                                                   uint32_t extra_limit);

// ---- Fixed sequences ---------------------------------------------------------

// Append the march's constant 20-word sequence; cycles (may be null) grows
// by 37500 ("Q5 ") or 47500 ("Q5A").
QXRT_API enumqxrtError qxrt_internal_genFixedSequenceInstQ5(qxrt_dyn_array_t* stream,
                                                            uint64_t* cycles);
QXRT_API enumqxrtError qxrt_internal_genFixedSequenceInstQ5A(qxrt_dyn_array_t* stream,
                                                             uint64_t* cycles);
QXRT_API enumqxrtError qxrt_internal_genFixedSequenceInstQ5Q5A(qxrt_dyn_array_t* stream,
                                                               uint64_t* cycles, uint8_t is_q5a);

// ---- ROI resize of feature maps -----------------------------------------------

// One ROI (inclusive, input pixels) of a layout-14 feature map (base
// register 3 + input offset) resized to output width x height into layout 14
// or 15 (else 25 with a report) at base register 1 + output offset. 42
// without a report for a ROI outside the aligned map or negative; 38 for
// scale limits. cpu_fallback is set to 0 on success.
QXRT_API enumqxrtError qxrt_internal_genFeatureMapRoiResizeInstQ5Q5A(
    qxrt_dyn_array_t* stream, uint32_t* cpu_fallback, qxrt_dimension_t in_valid,
    qxrt_dimension_t in_aligned, uint32_t in_offset, int32_t x_min, int32_t y_min, int32_t x_max,
    int32_t y_max, uint32_t out_width, uint32_t out_height, uint32_t out_layout,
    uint32_t out_offset, uint32_t out_buffer_width, uint32_t ri_id, uint8_t is_q5a,
    uint64_t* cycles);

// The generator behind the entry; unused_out and unread are not touched.
QXRT_API enumqxrtError qxrt_internal_genRoiResizeInstForOneRoiQ5Q5A(
    qxrt_dyn_array_t* stream, uint32_t* unused_out, int32_t x_min, int32_t y_min, int32_t x_max,
    int32_t y_max, int32_t mode, uint32_t ri_id, uint32_t in_base_reg, uint32_t in_offset,
    qxrt_dimension_t in_valid, qxrt_dimension_t in_aligned, uint32_t unread, uint32_t out_base_reg,
    uint32_t out_offset, qxrt_dimension_t out_valid, qxrt_dimension_t out_aligned,
    uint32_t out_layout, uint32_t out_buffer_width, uint8_t is_q5a, uint64_t* cycles);

// ---- ROI align -----------------------------------------------------------------

// One ROI (fixed point with floor(log2 stride) + 2 fraction bits) sampled
// onto a (ph 2^L) x (pw 2^L) grid and pooled L times to the output. 0 when
// appended; 42 when the ROI is to be computed on the CPU (the stream back at
// its entry length); 25 for an output layout above 300; 24 for strides the
// generator cannot use; other codes for failures.
QXRT_API enumqxrtError qxrt_internal_genRoiAlignInstForOneRoiQ5Q5A(
    qxrt_dyn_array_t* stream, int32_t xb, int32_t yb, int32_t xe, int32_t ye, int32_t max_level,
    int32_t level, int32_t pooling_mode, int32_t sy, int32_t sx, int32_t mode, uint32_t ri_id,
    uint32_t in_base_reg, uint32_t in_offset, qxrt_dimension_t feat_valid,
    qxrt_dimension_t feat_aligned, uint32_t in_layout, uint32_t out_base_reg, uint32_t out_offset,
    qxrt_dimension_t out_valid, uint32_t out_aligned_n, uint32_t out_aligned_h,
    uint32_t out_aligned_w, uint32_t out_aligned_c, uint32_t out_layout, uint8_t is_q5a,
    uint64_t* cycles);

// ---- NV12 load with padding ------------------------------------------------------

// Brings rows r0..r1 and columns c0..c1 (inclusive, c0 a multiple of 16) of
// an NV12 image into dst in layout 14, padding outside the image with the
// 32-byte pattern at the pad base register (modes 0 and 2) or the nearest
// edge pixels (mode 1; 51 after an error line for any other mode).
QXRT_API enumqxrtError qxrt_internal_genLoadNV12WithPadInst(
    qxrt_dyn_array_t* stream, uint32_t y_base, uint32_t uv_base, uint32_t pad_base, int32_t height,
    int32_t width, uint32_t stride, int32_t r0, int32_t c0, int32_t r1, int32_t c1,
    qxrt_sram_region_t dst, int32_t pad_mode, uint8_t uv_flag, uint8_t is_q5a, uint64_t* cycles);
QXRT_API enumqxrtError qxrt_internal_genLoadNV12WithConstPadInst(
    qxrt_dyn_array_t* stream, uint32_t y_base, uint32_t uv_base, uint32_t pad_base, int32_t height,
    int32_t width, uint32_t stride, int32_t r0, int32_t c0, int32_t r1, int32_t c1,
    qxrt_sram_region_t dst, uint8_t uv_flag, uint8_t is_q5a, uint64_t* cycles);
QXRT_API enumqxrtError qxrt_internal_genLoadNV12WithNearestPadInst(
    qxrt_dyn_array_t* stream, uint32_t y_base, uint32_t uv_base, int32_t height, int32_t width,
    uint32_t stride, int32_t r0, int32_t c0, int32_t r1, int32_t c1, qxrt_sram_region_t dst,
    uint8_t uv_flag, uint8_t is_q5a, uint64_t* cycles);

// ---- Resizer mimicking ----------------------------------------------------------

// The hardware resizer's crop-and-resize of one ROI of an NV12 image (Y base
// register 3, UV 4, pad pattern 0) into layout 14 or 15 at base register 1 +
// out_offset. Outputs wider than 4079 columns are cut into pieces of 4080.
// unsupported is set to 0 on success.
QXRT_API enumqxrtError qxrt_internal_genMimicResizerInstQ5Q5A(
    qxrt_dyn_array_t* stream, uint32_t* unsupported, int32_t height, int32_t width, uint32_t stride,
    int32_t x_min, int32_t y_min, int32_t x_max, int32_t y_max, uint32_t out_width,
    uint32_t out_height, uint32_t out_layout, uint32_t out_offset, int32_t pad_mode,
    uint8_t uv_flag, uint32_t out_stride, uint8_t is_q5a, uint64_t* cycles);
// One piece; phase, zero and sixteen are not read.
QXRT_API enumqxrtError qxrt_internal_genMimicResizerInstQ5Q5A_imp(
    qxrt_dyn_array_t* stream, uint32_t* unsupported, int32_t height, int32_t width, uint32_t stride,
    int32_t x_min, int32_t y_min, int32_t x_max, int32_t y_max, uint32_t out_width,
    uint32_t out_height, uint32_t out_layout, uint32_t out_offset, int32_t pad_mode,
    uint8_t uv_flag, uint32_t out_stride, uint8_t is_q5a, uint32_t phase, uint32_t zero,
    uint32_t sixteen, uint64_t* cycles);

#ifdef __cplusplus
}  // extern "C"

namespace qxrt {
namespace isa {

// What differs between the two first marches.
struct Q5March {
  uint32_t tag;         // QXRT_MARCH_Q5 / QXRT_MARCH_Q5A
  uint32_t bank_bytes;  // SRAM bank
  uint32_t bank_words;  // 32-byte words per bank
  enumqxrtError (*encode)(void* raw, const qxrt_inst_object_t* object);
};

extern const Q5March kQ5March;
extern const Q5March kQ5AMarch;

inline const Q5March& SelectQ5March(uint8_t is_q5a) { return is_q5a ? kQ5AMarch : kQ5March; }

// The emitters, one implementation for both marches.
enumqxrtError EmitLoadFeature(const Q5March& march, qxrt_dyn_array_t* stream, uint32_t offset,
                              uint32_t base_reg, uint32_t size, const qxrt_sram_region_t& dst,
                              uint32_t row_length, uint32_t row_pitch, uint64_t* cycles);
enumqxrtError EmitStoreFeature(const Q5March& march, qxrt_dyn_array_t* stream, uint32_t offset,
                               uint32_t base_reg, uint32_t size, const qxrt_sram_region_t& src,
                               uint32_t row_length, uint32_t row_pitch, uint64_t* cycles);
enumqxrtError EmitFetchImage(const Q5March& march, qxrt_dyn_array_t* stream, uint32_t y_base_reg,
                             uint32_t y_offset, uint32_t uv_base_reg, uint32_t uv_offset,
                             uint32_t size, uint32_t rows, uint32_t width, uint32_t row_stride,
                             const qxrt_sram_region_t& dst, uint8_t uv_flag, uint64_t* cycles);
enumqxrtError EmitSpaceToDepth(const Q5March& march, qxrt_dyn_array_t* stream,
                               const qxrt_sram_region_t& window, uint32_t count, uint32_t groups,
                               uint8_t flag_a, uint8_t flag_b, uint64_t* cycles);
enumqxrtError EmitOp38(const Q5March& march, qxrt_dyn_array_t* stream, const qxrt_sram_region_t& a,
                       const qxrt_sram_region_t& b, const qxrt_sram_shape_t& c,
                       const qxrt_sram_shape_t& d, uint8_t flag, uint64_t* cycles);
enumqxrtError EmitOp36(const Q5March& march, qxrt_dyn_array_t* stream, const qxrt_sram_region_t& a,
                       const qxrt_sram_shape_t& b, const qxrt_sram_shape_t& c, uint32_t value_a,
                       uint32_t length, uint32_t factor, uint32_t count, uint64_t* cycles);
enumqxrtError EmitRoiresize(const Q5March& march, qxrt_dyn_array_t* stream,
                            const qxrt_sram_region_t& src, const qxrt_sram_region_t& dst,
                            const qxrt_sram_shape_t& s, const qxrt_sram_shape_t& d, uint32_t y_step,
                            uint32_t x_step, uint32_t y_frac, uint32_t x_start, int32_t mode,
                            uint64_t* cycles);

// 57 with a failure report for a null stream or one whose elements are not
// 8-byte words.
enumqxrtError CheckStream(const qxrt_dyn_array_t* stream);

// Window advanced by m words within its banks (resize form: the bank
// grows) or across bank pairs (fetch form: the base grows by 2 per bank).
inline qxrt_sram_region_t AdvanceResizeWindow(qxrt_sram_region_t w, uint32_t m,
                                              uint32_t bank_words) {
  const uint32_t at = w.offset + m;
  w.offset = at % bank_words;
  w.bank += at / bank_words;
  return w;
}
inline qxrt_sram_region_t AdvanceFetchWindow(qxrt_sram_region_t w, uint32_t m,
                                             uint32_t bank_words) {
  const uint32_t at = w.offset + m;
  w.offset = at % bank_words;
  w.base += 2 * (at / bank_words);
  return w;
}

}  // namespace isa
}  // namespace qxrt
#endif  // __cplusplus

#endif  // QXRT_ISA_GEN_Q5_H_
