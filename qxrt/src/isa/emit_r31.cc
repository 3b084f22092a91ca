// Emitters of the march "R31": one fixed group of words per operation, the
// fixed 18-word sequence, value-block conversions and on-chip positions.

#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <type_traits>

#include "core/config.h"
#include "core/dyn_array.h"
#include "core/report.h"
#include "isa/gen_r31.h"
#include "isa/inst_word.h"

namespace qxrt {
namespace isa {

// Builds R31 instruction streams as groups of fixed-format 64-bit records. Each gen function fills
// a Record array in a set order: an opening word, locations, extents, strides, operation fields
// and a closing Wait. It then passes the array to an Append function, which packs each record as
// the format listed at its index and refuses any whose mask is incomplete. Per-march sizes and the
// SRAM position carry both read the configured march on every call, so they depend on
// configuration done beforehand. The file also writes an 18-word fixed sequence and converts value
// blocks between their narrow and wide forms.
R31Constants R31ConstantsForConfiguredMarch() {
  const uint32_t march = qxrtInternalGetMarch();
  const bool r31 = march == QXRT_MARCH_R31;
  R31Constants c;
  c.r31 = r31;
  // Every constant takes its larger value only when the configured march is exactly R31; any other
  // march gets the smaller one.
  c.column_unit = r31 ? 32 : 16;
  c.piece_limit = r31 ? 128 : 256;
  c.resize_budget = r31 ? 768 : 256;
  c.q = r31 ? 16 : 8;
  c.granule_bytes = r31 ? 262144 : 131072;
  c.granule_units = r31 ? 32 : 16;
  c.max_field = r31 ? 31 : 15;
  c.block_bytes = r31 ? 256 : 128;
  // roi_align_budget has three cases: 768 on R31, 160 on Q5 and Q5A, and 0 on any other march.
  c.roi_align_budget = r31 ? 768 : (march == QXRT_MARCH_Q5 || march == QXRT_MARCH_Q5A) ? 160 : 0;
  return c;
}

// Reserves count in the stream and then returns qxrtErrorInvalidRoi rather than success. Only a
// failed reservation returns a different error, its own.
enumqxrtError FallBackToCpu(qxrt_dyn_array_t* stream, uint32_t count) {
  QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayReserve(stream, count));
  return qxrtErrorInvalidRoi;
}

// Logs at info level 1 and then takes the same path as FallBackToCpu, so it also ends with
// qxrtErrorInvalidRoi.
enumqxrtError FallBackSramTooSmall(qxrt_dyn_array_t* stream, uint32_t count) {
  QXRT_LOG_INFO(
      1, "OPU SRAM is too small to calculate roialign layer. Switch roialign to cpu mode.\n");
  return FallBackToCpu(stream, count);
}

namespace {

using Record = qxrt_r31_inst_fields_t;

// A record of format n: init, the flag, then fields 1, 2, ... from values
// (bool fields take value != 0). A list shorter than the format leaves the
// mask incomplete, which the appender refuses.
#define QXRT_R31_SET_FIELD(n, k, type, lo, hi, dflt)                                         \
  if (k <= values.size()) {                                                                  \
    qxrtInternalR31SetFormat##n##Field##k(record, static_cast<type>(values.begin()[k - 1])); \
  }
// The whole Record union is zeroed with memset, not only the member for format n, so bytes outside
// that member are zero as well. Each value is cast to its field's type, and a bool field becomes
// true for any nonzero value. [[maybe_unused]] keeps a builder that is never called from drawing a
// warning.
#define QXRT_R31_DEFINE_MAKE(n, kind, mask_type)                                             \
  [[maybe_unused]] Record MakeFormat##n(bool flag, std::initializer_list<uint32_t> values) { \
    Record all;                                                                              \
    memset(&all, 0, sizeof all);                                                             \
    qxrt_r31_format##n##_fields_t* record = &all.format##n;                                  \
    qxrtInternalR31InitFormat##n(record);                                                    \
    qxrtInternalR31SetFormat##n##Field0(record, flag);                                       \
    QXRT_R31_FORMAT##n(QXRT_R31_SET_FIELD, n) return all;                                    \
  }
QXRT_R31_FORMATS(QXRT_R31_DEFINE_MAKE)
#undef QXRT_R31_DEFINE_MAKE
#undef QXRT_R31_SET_FIELD

// Packs record as format n into word; complete tells whether its mask is full.
enumqxrtError PackRecord(int format, void* word, const Record& record, bool* complete) {
  // Reads the record's format-n member whatever member was built, so each record must be paired
  // with the format it was made as. The word is packed before completeness is checked. A format
  // number not in QXRT_R31_FORMATS returns qxrtErrorForDeveloper without packing.
  switch (format) {
#define QXRT_R31_PACK_CASE(n, kind, mask_type)             \
  case n:                                                  \
    qxrtInternalR31PackFormat##n(word, &record.format##n); \
    return qxrtInternalR31Format##n##IsComplete(complete, &record.format##n);
    QXRT_R31_FORMATS(QXRT_R31_PACK_CASE)
#undef QXRT_R31_PACK_CASE
    default:
      return qxrtErrorForDeveloper;
  }
}

// Appends one slot per entry of formats and packs words[i] into it as formats[i], so words must
// hold at least as many records as the list has formats. A packing failure or incomplete mask
// returns qxrtErrorForDeveloper without a report. Any slots appended up to that point, the failing
// one included, remain in the stream.
enumqxrtError AppendGroup(qxrt_dyn_array_t* stream, const Record* words,
                          std::initializer_list<int> formats) {
  if (stream == nullptr || stream->element_size != kInstWordBytes || words == nullptr) {
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  const Record* record = words;
  for (const int format : formats) {
    void* slot = nullptr;
    QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayEmplaceBack(&slot, stream));
    bool complete = false;
    if (PackRecord(format, slot, *record++, &complete) != qxrtSuccess || !complete) {
      return qxrtErrorForDeveloper;
    }
  }
  return qxrtSuccess;
}

// The units and their wait words.
constexpr uint32_t kMoveUnit = 3;
constexpr uint32_t kComputeUnit = 4;
constexpr uint32_t kLoadUnit = 5;
constexpr uint32_t kStoreUnit = 6;

// Operand selectors written into Location, Extents and Strides records: 0 describes the
// destination and 1 the source.
constexpr uint32_t kDestination = 0;
constexpr uint32_t kSource = 1;

// Only the low 10 bits of a position's block go into a Location record; any higher bits are
// dropped.
constexpr uint32_t kPositionBlockMask = 0x3FF;

// True when n has at most one bit set. n == 0 also passes, because 0 & 0xFFFFFFFF is 0.
bool IsPowerOfTwo(uint32_t n) { return (n & (n - 1)) == 0; }

// Every gen function starts its group with this record and ends it with Wait for the same unit.
Record Opening(uint32_t unit) { return MakeFormat1(false, {unit, 15, 0, 0, 0}); }

// Fields in order: unit, operand selector, masked block, offset and count, a bool set when count
// is a power of two (or 0), then a fixed 0 and 1.
Record Location(uint32_t unit, uint32_t operand, const qxrt_r31_sram_pos_t& pos, uint32_t count) {
  return MakeFormat2(false, {unit, operand, pos.block & kPositionBlockMask, pos.offset, count,
                             IsPowerOfTwo(count), 0, 1});
}

// Each extent is stored less one, so 1 is written as 0, while 0 wraps to 0xFFFFFFFF before the
// cast to the field's type.
Record Extents(uint32_t unit, uint32_t operand, uint32_t x, uint32_t y, uint32_t z) {
  return MakeFormat3(false, {unit, operand, x - 1, y - 1, z - 1});
}

Record Strides(uint32_t unit, uint32_t operand, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return MakeFormat4(false, {unit, operand, a, b, c, d});
}

// Strides of rows of a elements, b rows to a plane.
Record PlaneStrides(uint32_t unit, uint32_t operand, uint32_t a, uint32_t b) {
  // For a = 16 and b = 8, the strides are 16, 1, 128 and 0.
  return Strides(unit, operand, a, 1, a * b, 0);
}

// Sets exactly one of seven bool fields, the one matching unit 1 to 7; a unit outside that range
// sets none. The last four fields are 0, and flag goes into field 0.
Record Wait(uint32_t unit, bool flag) {
  return MakeFormat5(flag, {unit == 1, unit == 2, unit == 3, unit == 4, unit == 5, unit == 6,
                            unit == 7, 0, 0, 0, 0});
}

// The 16.16 value v split into its low 16 bits and its integer part cut to
// bits bits (two's complement).
uint32_t Low16(uint32_t v) { return v & 0xFFFF; }
// With mask 0x3FF, v = 0x00058000 (5.5) gives 5 here and 0x8000 from Low16. A negative v such as
// 0xFFFF0000 (-1.0) gives 0x3FF.
uint32_t High(uint32_t v, uint32_t mask) { return (v >> 16) & mask; }

// The fixed sequence: two move groups; words 7 and 16 hold the fill value.
constexpr uint64_t kFixedSequence[18] = {
    0x000000000000f003, 0x4000840000000013, 0x00007000f07ff023, 0x0000004000000033,
    0x4000840000020053, 0x0000000000000073, 0x0000000000000113, 0x0000000000003903,
    0x0000000000008800, 0x000000000000f003, 0x40005c0000020013, 0x00007016f07ff023,
    0x000005c002017033, 0x4000840000000053, 0x0000000000000073, 0x0000000000000113,
    0x0000000000003903, 0x0000000000008800,
};
// genFixedSequenceInstR31 writes this word at zero-based indices 6 and 15 whenever its zero
// argument is 0.
constexpr uint64_t kFixedSequenceMinus128 = 0x00000ffffff80113;

}  // namespace
}  // namespace isa
}  // namespace qxrt

using namespace qxrt::isa;  // NOLINT: the file's own namespace

extern "C" {

// Adds n to the offset and carries each full 1024 of offset into block, at 32 blocks per carry on
// R31 and 16 otherwise. On R31, offset 1000 plus n = 100 gives offset 76 and block + 32.
void qxrtInternalR31AdvanceSramPos(qxrt_r31_sram_pos_t* pos, uint32_t n) {
  const uint32_t per_wrap = R31ConstantsForConfiguredMarch().r31 ? 32 : 16;
  pos->offset += n;
  pos->block += (pos->offset / 1024) * per_wrap;
  pos->offset %= 1024;
}

// Each Append function fixes the format order of its group, and the records must come in that same
// order. Here it is 1, 2, 18 to 23 and 5, nine records.
enumqxrtError qxrtInternalR31AppendLoadFeatureWords(qxrt_dyn_array_t* stream,
                                                    const qxrt_r31_inst_fields_t* words) {
  return AppendGroup(stream, words, {1, 2, 18, 19, 20, 21, 22, 23, 5});
}

enumqxrtError qxrtInternalR31AppendFetchImageWords(qxrt_dyn_array_t* stream,
                                                   const qxrt_r31_inst_fields_t* words) {
  return AppendGroup(stream, words, {1, 2, 3, 18, 19, 20, 21, 23, 24, 5});
}

enumqxrtError qxrtInternalR31AppendResizeWords(qxrt_dyn_array_t* stream,
                                               const qxrt_r31_inst_fields_t* words) {
  // The repeated 2, 3, 4 run describes the destination and then the source, matching the record
  // order built in genR31ResizeInst.
  return AppendGroup(stream, words, {1, 2, 3, 4, 2, 3, 4, 16, 15, 17, 5});
}

enumqxrtError qxrtInternalR31AppendStoreFeatureWords(qxrt_dyn_array_t* stream,
                                                     const qxrt_r31_inst_fields_t* words) {
  return AppendGroup(stream, words, {1, 2, 18, 19, 20, 21, 22, 25, 5});
}

enumqxrtError qxrtInternalR31AppendMoveWords(qxrt_dyn_array_t* stream,
                                             const qxrt_r31_inst_fields_t* words, uint32_t count) {
  // The move group has two fixed lengths: 8 for a copy and 9 for a fill, which adds format 13
  // before format 12. Any other count is refused before anything is appended.
  if (count == 8) return AppendGroup(stream, words, {1, 2, 3, 4, 2, 4, 12, 5});
  if (count == 9) return AppendGroup(stream, words, {1, 2, 3, 4, 2, 4, 13, 12, 5});
  return QXRT_REPORT(qxrtErrorForDeveloper);
}

enumqxrtError qxrtInternalR31AppendPoolWords(qxrt_dyn_array_t* stream,
                                             const qxrt_r31_inst_fields_t* words) {
  return AppendGroup(stream, words, {1, 2, 3, 4, 2, 3, 4, 17, 14, 5});
}

// Row and plane pitches are written in 16-byte units. With pitch_elements 64, element_bytes 2 and
// plane_rows 10, pitch_bytes is 128, so the fields get 8 and 1280 >> 4 = 80. A 64-element row of 2
// bytes gives 128 / 16 - 1 = 7.
enumqxrtError qxrt_internal_genR31LoadFeatureInst(qxrt_dyn_array_t* stream, uint32_t count,
                                                  const qxrt_r31_sram_pos_t* dst, uint32_t planes,
                                                  uint32_t row_elements, uint32_t rows,
                                                  uint32_t pitch_elements, uint32_t plane_rows,
                                                  uint32_t element_bytes, uint32_t address,
                                                  uint32_t base_register) {
  // Only dst is checked here; a null or wrongly sized stream is refused later in AppendGroup.
  if (dst == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  const uint32_t u = kLoadUnit;
  const uint32_t w = row_elements;
  const uint32_t h = rows;
  const uint32_t pitch_bytes = pitch_elements * element_bytes;
  const Record words[9] = {
      Opening(u),
      Location(u, kDestination, *dst, count),
      MakeFormat18(false,
                   {u, w - 1, h - 1, planes - 1, R31ConstantsForConfiguredMarch().max_field}),
      MakeFormat19(false, {u, 1, w, w * h}),
      MakeFormat20(false, {u, h - 1, planes - 1, w * element_bytes / 16 - 1}),
      MakeFormat21(false, {u, pitch_bytes >> 4, (pitch_bytes * plane_rows) >> 4}),
      MakeFormat22(false, {u, 0, 0, 0}),
      MakeFormat23(true, {base_register, address, 0, 0, 0, 0}),
      Wait(u, false),
  };
  return qxrtInternalR31AppendLoadFeatureWords(stream, words);
}

// Describes an image fetch with a luma record (format 23) and a chroma record (format 24, which
// carries the flag). Each takes a base register, an offset in 16-byte units and a second register.
// The stride is written in 16-byte units and blocks less one.
enumqxrtError qxrt_internal_genR31FetchImageInst(
    qxrt_dyn_array_t* stream, uint32_t count, const qxrt_r31_sram_pos_t* dst, uint32_t chroma_rows,
    uint32_t blocks, uint32_t /*unused*/, int32_t luma_offset, int32_t chroma_offset,
    uint32_t luma_register, uint32_t chroma_register, uint32_t luma_second_register,
    uint32_t chroma_second_register, uint32_t rows, uint32_t width, uint32_t components,
    uint32_t stride, uint32_t parity, uint8_t nv12) {
  if (dst == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  const uint32_t u = kLoadUnit;
  // Offsets in 16-byte units, rounded toward zero; the field keeps 28 bits
  // of the two's complement.
  const uint32_t luma_units = static_cast<uint32_t>(luma_offset / 16);
  // For example, an offset of -40 gives -40 / 16 = -2, which is 0xFFFFFFFE before the field keeps
  // its low 28 bits.
  const uint32_t chroma_units = static_cast<uint32_t>(chroma_offset / 16);
  // planar is 2 only for an NV12 source with three components; every other combination writes 3.
  const uint32_t planar = (nv12 != 0 && components == 3) ? 2 : 3;
  // Row pairs less one; a single row (an odd image's last) counts as one
  // pair rather than wrapping to the field's maximum.
  const Record words[10] = {
      Opening(u),
      Location(u, kDestination, *dst, count),
      Extents(u, kDestination, rows, width, components),
      MakeFormat18(false,
                   {u, blocks - 1, chroma_rows - 1, 0, R31ConstantsForConfiguredMarch().max_field}),
      MakeFormat19(false, {u, 1, blocks, 0}),
      MakeFormat20(false, {u, std::max(rows / 2, 1u) - 1, 0, width / 2 - 1}),
      MakeFormat21(false, {u, stride >> 4, 0}),
      MakeFormat23(false, {luma_register, luma_units, 0, planar, parity, luma_second_register}),
      MakeFormat24(true, {chroma_register, chroma_units, 0, 1, 0, chroma_second_register}),
      Wait(u, false),
  };
  return qxrtInternalR31AppendFetchImageWords(stream, words);
}

// Builds a compute-unit group that describes the destination and then the source, each with
// location, extents and plane strides. Start (format 16), step (format 15) and flags (format 17)
// follow. Start and step are 16.16 values whose integer parts are cut to 10 and 9 bits. For
// example, x_step 0x00018000 (1.5) becomes 0x8000 and 1.
enumqxrtError qxrt_internal_genR31ResizeInst(
    qxrt_dyn_array_t* stream, const qxrt_r31_sram_pos_t* src, const qxrt_r31_sram_pos_t* dst,
    uint32_t src_stride_a, uint32_t src_stride_b, uint32_t dst_stride_a, uint32_t dst_stride_b,
    uint32_t src_count, uint32_t src_x, uint32_t src_y, uint32_t src_z, uint32_t dst_count,
    uint32_t dst_x, uint32_t dst_y, uint32_t dst_z, uint32_t y_start, uint32_t x_start,
    uint32_t y_step, uint32_t x_step, uint8_t flag_a, uint8_t flag_b, uint8_t flag_c,
    uint8_t flag_d, uint8_t flag_e, uint8_t flag_f, uint32_t offset_a, uint32_t offset_b) {
  if (src == nullptr || dst == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  const uint32_t u = kComputeUnit;
  // Format 17 takes the offsets masked to 8 bits, followed by the flags in the order f, then a
  // fixed 1 and 0, then d, e, c, b, a. Each flag is reduced to 0 or 1.
  const Record words[11] = {
      Opening(u),
      Location(u, kDestination, *dst, dst_count),
      Extents(u, kDestination, dst_x, dst_y, dst_z),
      PlaneStrides(u, kDestination, dst_stride_a, dst_stride_b),
      Location(u, kSource, *src, src_count),
      Extents(u, kSource, src_x, src_y, src_z),
      PlaneStrides(u, kSource, src_stride_a, src_stride_b),
      MakeFormat16(false,
                   {Low16(x_start), Low16(y_start), High(x_start, 0x3FF), High(y_start, 0x3FF)}),
      MakeFormat15(false, {Low16(x_step), Low16(y_step), High(x_step, 0x1FF), High(y_step, 0x1FF)}),
      MakeFormat17(true, {offset_a & 0xFF, offset_b & 0xFF, flag_f != 0, 1, 0, flag_d != 0,
                          flag_e != 0, flag_c != 0, flag_b != 0, flag_a != 0, 0, 0, 0, 0}),
      Wait(u, false),
  };
  return qxrtInternalR31AppendResizeWords(stream, words);
}

// src comes by value, so there is no null check. Memory extents go into format 20 less one, in the
// order b, c, a. Chip and memory strides are written as given, with no shift to 16-byte units.
enumqxrtError qxrt_internal_genR31StoreFeatureInst(
    qxrt_dyn_array_t* stream, uint32_t count, qxrt_r31_sram_pos_t src, uint32_t /*unused*/,
    uint32_t address, uint32_t base_register, uint32_t chip_a, uint32_t chip_b, uint32_t chip_c,
    uint32_t chip_stride_a, uint32_t chip_stride_b, uint32_t chip_stride_c, uint32_t mem_a,
    uint32_t mem_b, uint32_t mem_c, uint32_t mem_stride_a, uint32_t mem_stride_b) {
  const uint32_t u = kStoreUnit;
  const Record words[9] = {
      Opening(u),
      Location(u, kSource, src, count),
      MakeFormat18(false, {u, chip_a - 1, chip_b - 1, chip_c - 1,
                           R31ConstantsForConfiguredMarch().max_field}),
      MakeFormat19(false, {u, chip_stride_a, chip_stride_b, chip_stride_c}),
      MakeFormat20(false, {u, mem_b - 1, mem_c - 1, mem_a - 1}),
      MakeFormat21(false, {u, mem_stride_a, mem_stride_b}),
      MakeFormat22(false, {u, 0, 0, 0}),
      MakeFormat25(true, {base_register, address, 0, 0, 0}),
      Wait(u, false),
  };
  return qxrtInternalR31AppendStoreFeatureWords(stream, words);
}

enumqxrtError qxrt_internal_genR31CopyInst(qxrt_dyn_array_t* stream, uint32_t src_count,
                                           uint32_t dst_count, const qxrt_r31_sram_pos_t* dst,
                                           const qxrt_r31_sram_pos_t* src, uint32_t dst_x,
                                           uint32_t dst_y, uint32_t dst_z, uint32_t dst_stride_a,
                                           uint32_t dst_stride_b, uint32_t src_stride_a,
                                           uint32_t src_stride_b, qxrt_layout_type_t layout) {
  if (src == nullptr || dst == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  const uint32_t u = kMoveUnit;
  // mode is 13 for the two NHCW_2H*W4C layouts and 15 for any other layout.
  const uint32_t mode = (layout == NHCW_2H16W4C || layout == NHCW_2H32W4C) ? 13 : 15;
  // The source has a location and strides but no Extents record, which makes this the eight-record
  // move form.
  const Record words[8] = {
      Opening(u),
      Location(u, kDestination, *dst, dst_count),
      Extents(u, kDestination, dst_x, dst_y, dst_z),
      PlaneStrides(u, kDestination, dst_stride_a, dst_stride_b),
      Location(u, kSource, *src, src_count),
      PlaneStrides(u, kSource, src_stride_a, src_stride_b),
      MakeFormat12(true, {mode, 1, 0, 1, 0, 0, 0, 0, 0, 0}),
      Wait(u, false),
  };
  return qxrtInternalR31AppendMoveWords(stream, words, 8);
}

// A size that is not a multiple of 1024 is refused before any word is built. The value field is 0
// when zero is nonzero and 0xFFFFFF80 (-128 as an int32) otherwise. The closing Wait has its flag
// set.
enumqxrtError qxrt_internal_genR31FillInst(qxrt_dyn_array_t* stream, qxrt_r31_sram_pos_t pos,
                                           uint32_t /*unused*/, uint32_t size, uint8_t zero) {
  if (size % 1024 != 0) return QXRT_REPORT(qxrtErrorForDeveloper);
  const uint32_t u = kMoveUnit;
  const uint32_t doubled = 2 * size;
  const bool wide = doubled > 4096;
  // doubled above 4096 switches to the wide form: extent doubled >> 8 with 4095 and stride 256.
  // Size 4096 gives 8192 >> 8 = 32, written as 31. Size 1024 stays narrow, with 2048 written as
  // 2047 next to 15 and stride 1.
  const uint32_t k = wide ? doubled >> 8 : doubled;
  const uint32_t e = wide ? 4095 : 15;
  const uint32_t f = wide ? 256 : 1;
  const Record words[9] = {
      Opening(u),
      Location(u, kDestination, pos, size),
      // The fill's extents are stored as they are, without the -1.
      MakeFormat3(false, {u, kDestination, k - 1, e, 7}),
      Strides(u, kDestination, 0, 1, f, 0),
      MakeFormat2(false, {u, kSource, pos.block & kPositionBlockMask, pos.offset, 1, 0, 0, 1}),
      Strides(u, kSource, 0, 0, 0, 0),
      MakeFormat13(false, {zero != 0 ? 0u : 0xFFFFFF80u}),
      MakeFormat12(true, {3, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
      Wait(u, true),
  };
  return qxrtInternalR31AppendMoveWords(stream, words, 9);
}

// pos0 is described as the destination and pos1 as the source, like the resize operands. mb's bit
// 0, bits 1 to 4, and bits 5, 6 and 7 go into fields 10 to 14 of format 17, and only bit 0 of mz
// is used.
enumqxrtError qxrt_internal_genR31PoolInst(
    qxrt_dyn_array_t* stream, uint32_t count0, const qxrt_r31_sram_pos_t* pos0, uint32_t x0,
    uint32_t y0, uint32_t z0, uint32_t stride0_a, uint32_t stride0_b, uint32_t count1,
    const qxrt_r31_sram_pos_t* pos1, uint32_t x1, uint32_t y1, uint32_t z1, uint32_t stride1_a,
    uint32_t stride1_b, uint8_t mb, uint8_t mf, uint8_t mv, uint8_t mt, uint8_t mg, uint8_t mh,
    uint8_t mi, uint8_t mj, uint8_t mu, uint8_t mz) {
  if (pos0 == nullptr || pos1 == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  const uint32_t u = kComputeUnit;
  // MB fills bits 35 to 42: fields 10 (bit 35), 11 (36-39), 12, 13 and 14.
  const Record words[10] = {
      Opening(u),
      Location(u, kDestination, *pos0, count0),
      Extents(u, kDestination, x0, y0, z0),
      PlaneStrides(u, kDestination, stride0_a, stride0_b),
      Location(u, kSource, *pos1, count1),
      Extents(u, kSource, x1, y1, z1),
      PlaneStrides(u, kSource, stride1_a, stride1_b),
      MakeFormat17(false, {mv, 0, mf, 0, 0, 0, 0, 0, 0, mb & 1u, (mb >> 1) & 0xFu, (mb >> 5) & 1u,
                           (mb >> 6) & 1u, (mb >> 7) & 1u}),
      MakeFormat14(true, {mz & 1u, mu, mj, mi, mh, mg, mt, 0, 0, 0, 0, 0}),
      Wait(u, false),
  };
  return qxrtInternalR31AppendPoolWords(stream, words);
}

// Appends all 18 slots in one call and then stores each word with StoreWord. A failed AppendN
// returns its error before any word is stored.
enumqxrtError qxrt_internal_genFixedSequenceInstR31(qxrt_dyn_array_t* stream, uint8_t zero) {
  if (stream == nullptr || stream->element_size != kInstWordBytes) {
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  void* first = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayAppendN(&first, stream, 18));
  unsigned char* bytes = static_cast<unsigned char*>(first);
  for (int i = 0; i < 18; ++i) {
    const bool fill_word = i == 6 || i == 15;
    StoreWord(bytes + 8 * i, fill_word && zero == 0 ? kFixedSequenceMinus128 : kFixedSequence[i]);
  }
  return qxrtSuccess;
}

// Copies the three header fields and all 12 values, then sets both flags and the R31 march tag on
// the wide block; NarrowValueBlock requires all three of these.
enumqxrtError qxrtInternalR31WidenValueBlock(qxrt_r31_wide_value_block_t* dst,
                                             const qxrt_r31_value_block_t* src) {
  if (dst == nullptr || src == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  dst->flag_a = 1;
  dst->flag_b = 1;
  dst->march = QXRT_MARCH_R31;
  dst->first = src->first;
  dst->second = src->second;
  dst->third = src->third;
  for (int i = 0; i < 12; ++i) dst->values[i] = src->values[i];
  return qxrtSuccess;
}

enumqxrtError qxrtInternalR31NarrowValueBlock(qxrt_r31_value_block_t* dst,
                                              const qxrt_r31_wide_value_block_t* src) {
  // Refuses a wide block that is not tagged R31 or has either flag clear. first and each value are
  // cast to uint32_t, keeping the low 32 bits of any wider value.
  if (dst == nullptr || src == nullptr || src->march != QXRT_MARCH_R31 || src->flag_b == 0 ||
      src->flag_a == 0) {
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  dst->first = static_cast<uint32_t>(src->first);
  dst->second = src->second;
  dst->third = src->third;
  for (int i = 0; i < 12; ++i) dst->values[i] = static_cast<uint32_t>(src->values[i]);
  return qxrtSuccess;
}

}  // extern "C"
