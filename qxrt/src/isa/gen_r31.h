// Run-time instruction generation for the march "R31".
//
// Emitters append one fixed group of 8 to 11 words to an instruction stream
// (a qxrt_dyn_array_t of 8-byte words, inst_stream.h): a load from device
// memory into on-chip memory, an NV12 image fetch, a bilinear resize pass, a
// pooling pass, a store back to device memory, an on-chip copy and an
// on-chip fill. Every group opens with a format-1 word naming its unit and
// ends with the unit's wait word. The generators built on them (image ROI
// resize, feature-pyramid resize and ROI align of one region) cut the work
// into blocks of output rows whose on-chip footprint fits a budget, found by
// the row-block searches.
//
// Counts, extents, strides and addresses are uint32; 16.16 starts and steps
// are uint32 holding two's complement values. Every emitter returns 0 or the
// code of a failing stream growth (after its failure report); the words
// appended before a failure stay, so a caller that fails discards the
// stream. A null stream or one whose element size is not 8 gives 57
// (qxrtErrorForDeveloper) with a failure report.
//
// Several constants follow the march of the global configuration (not the
// model's): see R31Constants below.
#ifndef QXRT_ISA_GEN_R31_H_
#define QXRT_ISA_GEN_R31_H_

#include <stdbool.h>
#include <stdint.h>

#include "isa/codec_r31.h"
#include "qxrt/qxrt_core.h"
#include "qxrt/qxrt_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

// A position in on-chip memory: offset stays below 1024.
typedef struct qxrt_r31_sram_pos_t {
  uint32_t block;
  uint32_t offset;
} qxrt_r31_sram_pos_t;

// The compact layout of a value block (64 bytes).
typedef struct qxrt_r31_value_block_t {
  uint32_t first;
  uint32_t second;
  uint32_t third;
  uint32_t reserved;
  uint32_t values[12];
} qxrt_r31_value_block_t;

// The wide layout of a value block (128 bytes); flags are 1 when filled.
typedef struct qxrt_r31_wide_value_block_t {
  uint8_t flag_a;
  uint8_t flag_b;
  uint8_t reserved0[2];
  uint32_t march;
  uint64_t first;
  uint32_t second;
  uint32_t reserved1;
  uint32_t third;
  uint32_t reserved2;
  uint64_t values[12];
} qxrt_r31_wide_value_block_t;

// Advances pos by n offset units: the offset wraps at 1024 and every wrap
// adds 32 blocks on a configured "R31", 16 otherwise.
QXRT_API void qxrtInternalR31AdvanceSramPos(qxrt_r31_sram_pos_t* pos, uint32_t n);

// Appenders: append the group's words from one field record per word, in
// order (the group knows its formats). Per word the stream grows by one,
// the record is packed and its valid-field mask checked: an incomplete
// record stops the appender with 57 and no report. The move appender takes
// the 8 words of a copy or the 9 of a fill, told apart by count.
QXRT_API enumqxrtError qxrtInternalR31AppendLoadFeatureWords(qxrt_dyn_array_t* stream,
                                                             const qxrt_r31_inst_fields_t* words);
QXRT_API enumqxrtError qxrtInternalR31AppendFetchImageWords(qxrt_dyn_array_t* stream,
                                                            const qxrt_r31_inst_fields_t* words);
QXRT_API enumqxrtError qxrtInternalR31AppendResizeWords(qxrt_dyn_array_t* stream,
                                                        const qxrt_r31_inst_fields_t* words);
QXRT_API enumqxrtError qxrtInternalR31AppendStoreFeatureWords(qxrt_dyn_array_t* stream,
                                                              const qxrt_r31_inst_fields_t* words);
QXRT_API enumqxrtError qxrtInternalR31AppendMoveWords(qxrt_dyn_array_t* stream,
                                                      const qxrt_r31_inst_fields_t* words,
                                                      uint32_t count);
QXRT_API enumqxrtError qxrtInternalR31AppendPoolWords(qxrt_dyn_array_t* stream,
                                                      const qxrt_r31_inst_fields_t* words);

// Load unit, 9 words: D planes of H rows of W elements of B bytes from the
// device address A (16-byte units) off register R, pitches PW and PH.
QXRT_API enumqxrtError qxrt_internal_genR31LoadFeatureInst(
    qxrt_dyn_array_t* stream, uint32_t count, const qxrt_r31_sram_pos_t* dst, uint32_t planes,
    uint32_t row_elements, uint32_t rows, uint32_t pitch_elements, uint32_t plane_rows,
    uint32_t element_bytes, uint32_t address, uint32_t base_register);

// Load unit, 10 words: an NV12 (or interleaved) image fetch.
QXRT_API enumqxrtError qxrt_internal_genR31FetchImageInst(
    qxrt_dyn_array_t* stream, uint32_t count, const qxrt_r31_sram_pos_t* dst, uint32_t chroma_rows,
    uint32_t blocks, uint32_t unused, int32_t luma_offset, int32_t chroma_offset,
    uint32_t luma_register, uint32_t chroma_register, uint32_t luma_second_register,
    uint32_t chroma_second_register, uint32_t rows, uint32_t width, uint32_t components,
    uint32_t stride, uint32_t parity, uint8_t nv12);

// Compute unit, 11 words: one bilinear resize pass. Extents X run over rows,
// Y over columns, Z over channels; the x start and step run along a row.
QXRT_API enumqxrtError qxrt_internal_genR31ResizeInst(
    qxrt_dyn_array_t* stream, const qxrt_r31_sram_pos_t* src, const qxrt_r31_sram_pos_t* dst,
    uint32_t src_stride_a, uint32_t src_stride_b, uint32_t dst_stride_a, uint32_t dst_stride_b,
    uint32_t src_count, uint32_t src_x, uint32_t src_y, uint32_t src_z, uint32_t dst_count,
    uint32_t dst_x, uint32_t dst_y, uint32_t dst_z, uint32_t y_start, uint32_t x_start,
    uint32_t y_step, uint32_t x_step, uint8_t flag_a, uint8_t flag_b, uint8_t flag_c,
    uint8_t flag_d, uint8_t flag_e, uint8_t flag_f, uint32_t offset_a, uint32_t offset_b);

// Store unit, 9 words.
QXRT_API enumqxrtError qxrt_internal_genR31StoreFeatureInst(
    qxrt_dyn_array_t* stream, uint32_t count, qxrt_r31_sram_pos_t src, uint32_t unused,
    uint32_t address, uint32_t base_register, uint32_t chip_a, uint32_t chip_b, uint32_t chip_c,
    uint32_t chip_stride_a, uint32_t chip_stride_b, uint32_t chip_stride_c, uint32_t mem_a,
    uint32_t mem_b, uint32_t mem_c, uint32_t mem_stride_a, uint32_t mem_stride_b);

// Move unit, 8 words: an on-chip copy that re-blocks into layout.
QXRT_API enumqxrtError qxrt_internal_genR31CopyInst(
    qxrt_dyn_array_t* stream, uint32_t src_count, uint32_t dst_count,
    const qxrt_r31_sram_pos_t* dst, const qxrt_r31_sram_pos_t* src, uint32_t dst_x, uint32_t dst_y,
    uint32_t dst_z, uint32_t dst_stride_a, uint32_t dst_stride_b, uint32_t src_stride_a,
    uint32_t src_stride_b, qxrt_layout_type_t layout);

// Move unit, 9 words: fills size elements (a multiple of 1024, else 57 with
// a failure report and nothing appended) with 0, or -128 when zero is 0.
QXRT_API enumqxrtError qxrt_internal_genR31FillInst(qxrt_dyn_array_t* stream,
                                                    qxrt_r31_sram_pos_t pos, uint32_t unused,
                                                    uint32_t size, uint8_t zero);

// Compute unit, 10 words: one pooling pass from the second position into
// the first.
QXRT_API enumqxrtError qxrt_internal_genR31PoolInst(
    qxrt_dyn_array_t* stream, uint32_t count0, const qxrt_r31_sram_pos_t* pos0, uint32_t x0,
    uint32_t y0, uint32_t z0, uint32_t stride0_a, uint32_t stride0_b, uint32_t count1,
    const qxrt_r31_sram_pos_t* pos1, uint32_t x1, uint32_t y1, uint32_t z1, uint32_t stride1_a,
    uint32_t stride1_b, uint8_t mb, uint8_t mf, uint8_t mv, uint8_t mt, uint8_t mg, uint8_t mh,
    uint8_t mi, uint8_t mj, uint8_t mu, uint8_t mz);

// Appends the fixed 18-word move sequence (format-13 value 0 when zero is
// set, -128 otherwise).
QXRT_API enumqxrtError qxrt_internal_genFixedSequenceInstR31(qxrt_dyn_array_t* stream,
                                                             uint8_t zero);

// Value-block conversions; 57 with a failure report for a null pointer and,
// when narrowing, for a source not tagged "R31" or whose flag B or flag A is
// clear (tested in that order).
QXRT_API enumqxrtError qxrtInternalR31WidenValueBlock(qxrt_r31_wide_value_block_t* dst,
                                                      const qxrt_r31_value_block_t* src);
QXRT_API enumqxrtError qxrtInternalR31NarrowValueBlock(qxrt_r31_value_block_t* dst,
                                                       const qxrt_r31_wide_value_block_t* src);

// Row-block searches: the number of output rows one block may hold so that
// its on-chip footprint fits budget, 0 when none fits. The footprint (cost
// units of the input) is written through footprint when it is not null.
QXRT_API uint32_t qxrtInternalSearchResizeRowsPerBlock(uint32_t* footprint, uint32_t step,
                                                       uint32_t out_rows, uint32_t out_width,
                                                       uint32_t in_rows, uint32_t in_width,
                                                       uint32_t element_bytes, uint32_t unused,
                                                       uint32_t budget, uint32_t granule);
QXRT_API uint32_t qxrtInternalSearchRowsPerBlockWithPlanes(
    uint32_t* footprint, uint32_t step, uint32_t out_rows, uint32_t out_width, uint32_t shift,
    uint32_t first_row, uint32_t in_width, uint32_t element_bytes, uint32_t plane_mode,
    uint32_t plane_row_bytes, uint32_t budget, uint32_t in_rows, uint32_t granule, uint32_t width_a,
    uint32_t width_b);
QXRT_API uint32_t qxrtInternalSearchRoiAlignRowsPerBlock(
    uint32_t* footprint, uint32_t step, uint32_t out_rows, uint32_t out_width, uint32_t k1,
    uint32_t k2, uint32_t k3, uint8_t even, uint32_t shift, uint32_t first_row, uint32_t in_width,
    uint32_t element_bytes, uint32_t budget, uint32_t in_rows);

// Crops region (start_h T, start_w L, size_h RH, size_w RW) out of an image
// and resizes it bilinearly to out_h x out_w into the output at
// out_register + out_offset. estimate (may be null) is set to 0. Returns 0;
// 42 or 38 for a refused region, size or scale; 57 when no row block fits.
QXRT_API enumqxrtError qxrt_internal_genImageRoiresizeInstR31(
    qxrt_dyn_array_t* stream, uint64_t* estimate, const qxrt_roi_t* region, uint32_t out_h,
    uint32_t out_w, uint32_t out_pitch, uint32_t image_h, uint32_t image_w, uint32_t image_stride,
    uint8_t nv12, uint32_t luma_register, uint32_t chroma_register, uint32_t luma_second_register,
    uint32_t chroma_second_register, uint32_t out_register, uint32_t out_offset, uint32_t pad_mode,
    uint8_t three_components, uint32_t pad_first, uint32_t pad_second, uint8_t flag_e,
    uint8_t clear);

// Cuts a 16.16 region out of a blocked feature map and resizes it to the
// output extents. Pairs hold two uint32 halves, low half first. Returns 0,
// 42 for the CPU fallback (stream as found), 25 for a bad layout, 24 for
// extents the instructions cannot hold.
QXRT_API enumqxrtError qxrt_internal_genFPNResizeInstForOneRoiR31(
    qxrt_dyn_array_t* stream, int32_t x0, int32_t y0, int32_t width, int32_t height,
    uint32_t unused6, uint32_t mode, uint32_t in_register, uint32_t in_offset, uint64_t in_valid_nh,
    uint64_t in_valid_wc, uint64_t in_aligned_nh, uint64_t in_aligned_wc, qxrt_layout_type_t layout,
    uint32_t out_register, uint32_t out_offset, uint64_t out_valid_nh, uint64_t out_valid_wc,
    uint64_t out_aligned_nh, uint64_t out_aligned_wc);

// ROI align of one region: bilinear sampling at 2^n times the pooled size,
// then n halving pooling passes. Returns 0 (*done set to 0), 42 for the CPU
// fallback (stream and *done as found), 24 for parameters the arithmetic
// cannot take.
QXRT_API enumqxrtError qxrt_internal_genRoiAlignInstForOneRoiR31(
    qxrt_dyn_array_t* stream, int32_t x_lo, int32_t y_lo, int32_t x_hi, int32_t y_hi,
    uint32_t fraction_bits, uint32_t step_bits, uint32_t level_cap, int32_t level, uint32_t mode,
    uint32_t row_scale, uint32_t column_scale, uint32_t step_mode, uint32_t unused14,
    uint32_t in_register, uint32_t in_offset, uint64_t in_valid_nh, uint64_t in_valid_wc,
    uint64_t in_aligned_nh, uint64_t in_aligned_wc, uint32_t out_register, uint32_t out_offset,
    uint64_t out_valid_nh, uint64_t out_valid_wc, uint64_t out_aligned_nh, uint64_t out_aligned_wc,
    uint64_t* done);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(qxrt_r31_sram_pos_t) == 8, "two uint32");
static_assert(sizeof(qxrt_r31_value_block_t) == 64, "compact value block");
static_assert(sizeof(qxrt_r31_wide_value_block_t) == 128, "wide value block");

namespace qxrt {
namespace isa {

// The constants that follow the configured march, read once per call.
struct R31Constants {
  bool r31;                   // the configured march is "R31"
  uint32_t column_unit;       // U: 32 / 16 output columns per block
  uint32_t piece_limit;       // output blocks per piece: 128 / 256
  uint32_t resize_budget;     // row-search budget: 768 / 256
  uint32_t q;                 // 16-byte units per block row: 16 / 8
  uint32_t granule_bytes;     // 262144 / 131072
  uint32_t granule_units;     // cost units per granule: 32 / 16
  uint32_t max_field;         // maximum-index field of loads and stores: 31 / 15
  uint32_t block_bytes;       // feature block of the pyramid resize: 256 / 128
  uint32_t roi_align_budget;  // 768 on "R31", 160 on "Q5 "/"Q5A", 0 otherwise
};
R31Constants R31ConstantsForConfiguredMarch();

// The largest extent of a row (12-bit extent fields) and of channels (13 bits).
constexpr uint32_t kR31MaxExtent = 4096;
constexpr uint32_t kR31MaxChannels = 8192;

// The halves of a pair argument: two uint32 values, low half first.
constexpr uint32_t PairLow(uint64_t pair) { return static_cast<uint32_t>(pair); }
constexpr uint32_t PairHigh(uint64_t pair) { return static_cast<uint32_t>(pair >> 32); }

// The CPU fallback of the region generators: cuts the stream back to count
// and returns 42 (qxrtErrorInvalidRoi), or the cut's code after its report.
enumqxrtError FallBackToCpu(qxrt_dyn_array_t* stream, uint32_t count);
// The same after the information line that on-chip memory is too small
// (printed at log level 1 and above).
enumqxrtError FallBackSramTooSmall(qxrt_dyn_array_t* stream, uint32_t count);

// Whether value fits an unsigned field of bits bits.
constexpr bool FitsField(int64_t value, unsigned bits) {
  return value >= 0 && value < (int64_t{1} << bits);
}

// x rounded down / up to a multiple of m > 0 (toward minus / plus infinity).
constexpr int64_t FloorTo(int64_t x, int64_t m) {
  return (x >= 0 ? x / m : -((-x + m - 1) / m)) * m;
}
constexpr int64_t CeilTo(int64_t x, int64_t m) { return -FloorTo(-x, m); }
constexpr int64_t FloorDiv(int64_t x, int64_t m) { return FloorTo(x, m) / m; }

// v x 2^s in two's complement, for negative v too.
constexpr int64_t ShiftLeft(int64_t v, unsigned s) {
  return static_cast<int64_t>(static_cast<uint64_t>(v) << s);
}

// a x b for non-negative a and b, saturating at 2^62 (far beyond any field).
constexpr int64_t SatMul(int64_t a, int64_t b) {
  constexpr int64_t kCap = int64_t{1} << 62;
  return a != 0 && b > kCap / a ? kCap : a * b;
}

// Bytes from an image resize's output address to the end of its last store:
// out_h rows of out_w 4-byte pixels, out_pitch pixels apart, are stored as
// row pairs a pitch of whole column blocks (`unit` pixels) apart, the last
// pair as wide as the output in whole blocks. Saturates as SatMul does.
constexpr int64_t ResizeOutputEnd(int64_t unit, int64_t out_h, int64_t out_w, int64_t out_pitch) {
  const int64_t row_pair = SatMul((out_pitch + unit - 1) / unit, unit * 8);
  return SatMul((out_h + 1) / 2 - 1, row_pair) + unit * ((out_w - 1 + unit) / unit) * 8;
}

}  // namespace isa
}  // namespace qxrt
#endif  // __cplusplus

#endif  // QXRT_ISA_GEN_R31_H_
