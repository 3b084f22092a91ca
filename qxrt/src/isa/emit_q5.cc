// Operation emitters of the marches "Q5 " and "Q5A", their march wrappers and
// the edge-sample tests.

#include <string.h>

#include <initializer_list>
#include <utility>

#include "core/dyn_array.h"
#include "core/report.h"
#include "isa/codec_q5.h"
#include "isa/gen_q5.h"
#include "isa/inst_word.h"
#include "vrt/arm_semantics.h"

namespace qxrt {
namespace isa {

// Builds instruction streams for two march variants, each a constant that bundles a tag, SRAM bank
// sizes and the encoder that Inst::AppendTo calls. Each public emitter first checks its stream and
// output pointer. It then appends its words through Inst: an operand, window or shape setup where
// the operation needs one, then the main opcode, then an opcode 8 check word. Last it writes a
// cycle estimate. Fetch and resize split wide requests and call themselves or EmitFetchDirect per
// part, moving windows by the march's bank_words. Extern C wrappers bind the emitters to one
// march, or pick one from is_q5a, and the edge-sample helpers at the end are pure arithmetic on
// size, start and step.
const Q5March kQ5March = {QXRT_MARCH_Q5, kQ5SramBankBytes, kQ5SramBankWords,
                          qxrtInternalQ5EncodeInst};
const Q5March kQ5AMarch = {QXRT_MARCH_Q5A, kQ5ASramBankBytes, kQ5ASramBankWords,
                           qxrtInternalQ5AEncodeInst};

// Every public emitter calls this first. A null stream, or one whose elements are not
// instruction-word sized, is a developer error, because AppendTo stores one instruction word into
// each emplaced slot.
enumqxrtError CheckStream(const qxrt_dyn_array_t* stream) {
  if (stream == nullptr || stream->element_size != kInstWordBytes) {
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  return qxrtSuccess;
}

namespace {

// One instruction object under construction. Fields are checked against
// their widths as they are set; the object is appended only when complete.
class Inst {
 public:
  // InitInstObject prepares object_ for the march tag and opcode and returns its field layout,
  // which Set tests for null. march_ is held by reference, so the march must outlive the Inst.
  Inst(const Q5March& march, uint32_t opcode)
      : march_(march), layout_(InitInstObject(&object_, march.tag, opcode)) {}

  // Sets fields in the order given; false (after the InvalidField report)
  // at the first value that does not fit its field.
  bool Set(std::initializer_list<std::pair<unsigned, uint64_t>> fields) {
    // Fields are numbered from 1, and values[k - 1] holds field k. The slot just past the last
    // field, values[field_count], is a bitmask with bit k set once field k has been given a value.
    // Setting a field twice overwrites its value. Fields set before a refused one keep their
    // values.
    for (const auto& field : fields) {
      const unsigned k = field.first;
      if (layout_ == nullptr || k == 0 || k > layout_->field_count ||
          field.second > LowBits(layout_->fields[k - 1].width)) {
        QXRT_REPORT(qxrtErrorInvalidField);
        return false;
      }
      object_.values[k - 1] = static_cast<uint32_t>(field.second);
      object_.values[layout_->field_count] |= uint32_t{1} << k;
    }
    return true;
  }

  // Encodes the complete object and appends its word to the stream.
  enumqxrtError AppendTo(qxrt_dyn_array_t* stream) const {
    // LowBits(field_count) shifted left by one lines up with bit k for fields 1..field_count; bit
    // 0 is never set by Set. Every field must have been set at least once, or nothing is encoded
    // or appended.
    const uint32_t full = static_cast<uint32_t>(LowBits(layout_->field_count)) << 1;
    if ((object_.values[layout_->field_count] & full) != full) {
      return QXRT_REPORT(qxrtErrorForDeveloper);
    }
    uint64_t word = 0;
    // The word is encoded before a slot is emplaced, so an encoding failure leaves the stream as
    // it was.
    QXRT_RETURN_IF_ERROR(march_.encode(&word, &object_));
    void* slot = nullptr;
    QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayEmplaceBack(&slot, stream));
    StoreWord(slot, word);
    return qxrtSuccess;
  }

 private:
  const Q5March& march_;
  qxrt_inst_object_t object_;
  const InstLayout* layout_;
};

// A field value that does not fit: the report was written by Inst::Set.
constexpr enumqxrtError kFieldRefused = qxrtErrorForDeveloper;

// Returns kFieldRefused from the enclosing emitter when Set refuses a value. Words that the
// emitter appended earlier stay in the stream.
#define QXRT_SET_OR_REFUSE(inst, ...)                     \
  do {                                                    \
    if (!(inst).Set({__VA_ARGS__})) return kFieldRefused; \
  } while (0)

// The check instruction that waits for the opcode behind flag k.
enumqxrtError AppendCheck(const Q5March& march, qxrt_dyn_array_t* stream, unsigned flag) {
  // All ten fields are set, with only field flag set to 1. For example, flag 10 (the load) gives
  // fields 1 to 9 the value 0 and field 10 the value 1. The emitters use flags 10, 8, 9, 7, 4, 6
  // and 3.
  Inst check(march, 8);
  for (unsigned k = 1; k <= 10; ++k) QXRT_SET_OR_REFUSE(check, {k, k == flag ? 1u : 0u});
  return check.AppendTo(stream);
}

// The 2-bit code of a window's unit: 8 gives 1, 64 gives 2.
enumqxrtError UnitCode(uint32_t unit, uint32_t* code) {
  // Any unit other than 8 or 64 is refused with IllegalLayout before any field receives a code.
  if (unit == 8) {
    *code = 1;
  } else if (unit == 64) {
    *code = 2;
  } else {
    return QXRT_REPORT(qxrtErrorIllegalLayout);
  }
  return qxrtSuccess;
}

// Opcode 1: a memory operand (base register + offset, size bytes).
enumqxrtError AppendOperand(const Q5March& march, qxrt_dyn_array_t* stream, uint32_t kind,
                            uint32_t base_reg, uint32_t offset, uint64_t size) {
  // kind is 0 for the main operand of each emitter and 1 for the UV operand of a fetch.
  Inst op1(march, 1);
  QXRT_SET_OR_REFUSE(op1, {2, base_reg}, {4, offset}, {3, size}, {1, kind});
  return op1.AppendTo(stream);
}

// Budget units of two windows together (64-bit, so no product wraps).
uint64_t WindowUnits(const qxrt_sram_region_t& a, const qxrt_sram_region_t& b) {
  // Each product is widened before multiplying, and callers compare the sum with kSramBudgetUnits
  // before they append anything.
  return uint64_t{a.unit} * a.count + uint64_t{b.unit} * b.count;
}

// Opcode 2 with two windows: destination fields 1, 3, 5, 6; source 2, 4, 7, 8.
enumqxrtError AppendWindows(const Q5March& march, qxrt_dyn_array_t* stream,
                            const qxrt_sram_region_t& src, const qxrt_sram_region_t& dst) {
  // Counts are stored minus one, so a zero count becomes 0xFFFFFFFF, which Set refuses unless the
  // field is that wide.
  Inst op2(march, 2);
  QXRT_SET_OR_REFUSE(op2, {8, src.offset}, {7, src.base}, {6, dst.offset}, {5, dst.base},
                     {4, src.count - 1u}, {3, dst.count - 1u}, {2, src.bank}, {1, dst.bank});
  return op2.AppendTo(stream);
}

// Opcode 3: a source shape.
enumqxrtError AppendSourceShape(const Q5March& march, qxrt_dyn_array_t* stream,
                                const qxrt_sram_shape_t& s) {
  // groups, width and height are stored minus one; pitch and blocks are stored as given.
  Inst op3(march, 3);
  QXRT_SET_OR_REFUSE(op3, {5, s.groups - 1u}, {4, s.width - 1u}, {3, s.height - 1u}, {2, s.pitch},
                     {1, s.blocks});
  return op3.AppendTo(stream);
}

// dd is groups × height × the destination width rounded up to fours, taken in 32 bits. Example:
// s.width 64, d.width 16, groups 1, height 8 gives dd 32 and ratio 4, so x = 128 + 15 = 143 and
// the result is (429 >> 1) + 16 = 230. At a ratio of 2 or less, x is 2·dd + 15.
uint64_t ResizeCycles(const qxrt_sram_shape_t& s, const qxrt_sram_shape_t& d) {
  const uint32_t dd = d.groups * d.height * ((d.width + 3) >> 2);
  const float ratio = static_cast<float>(s.width) / static_cast<float>(d.width);
  const uint64_t x = ratio > 2.0f
                         ? vrt::SaturatingCast<uint64_t>(static_cast<float>(dd) * ratio) + 15
                         : 2 * uint64_t{dd} + 15;
  return ((3 * x) >> 1) + 16;
}

// Widest destination a ROI resize takes: the width field holds 2048, and a
// split into at most four such parts serves every generator.
constexpr uint32_t kResizeFieldColumns = 2048;
// Four times the field width; EmitRoiresize refuses any wider destination before it appends
// anything.
constexpr uint32_t kResizeMaxColumns = 8192;

}  // namespace

// Appends a kind 0 operand, an opcode 32 word and a check on flag 10. The unit code is validated
// only after four fields are set. An error after the operand is appended leaves that word in the
// stream. Example estimate: size 1000 gives 100 + 208 = 308 cycles.
enumqxrtError EmitLoadFeature(const Q5March& march, qxrt_dyn_array_t* stream, uint32_t offset,
                              uint32_t base_reg, uint32_t size, const qxrt_sram_region_t& dst,
                              uint32_t row_length, uint32_t row_pitch, uint64_t* cycles) {
  QXRT_RETURN_IF_ERROR(CheckStream(stream));
  if (cycles == nullptr || row_length > row_pitch) return QXRT_REPORT(qxrtErrorForDeveloper);
  QXRT_RETURN_IF_ERROR(AppendOperand(march, stream, 0, base_reg, offset, size));
  Inst op32(march, 32);
  uint32_t unit = 0;
  // Fields 3 and 7 are always 0 here.
  QXRT_SET_OR_REFUSE(op32, {3, 0}, {7, 0}, {6, row_length}, {5, row_pitch});
  QXRT_RETURN_IF_ERROR(UnitCode(dst.unit, &unit));
  QXRT_SET_OR_REFUSE(op32, {4, unit}, {1, dst.offset}, {2, dst.base});
  QXRT_RETURN_IF_ERROR(op32.AppendTo(stream));
  QXRT_RETURN_IF_ERROR(AppendCheck(march, stream, 10));
  *cycles = size / 10 + 208;
  return qxrtSuccess;
}

// Like the load, but with opcode 34 and check flag 8, and with no test of row_length against
// row_pitch. Example estimate: size 900 gives 100 + 108 = 208 cycles.
enumqxrtError EmitStoreFeature(const Q5March& march, qxrt_dyn_array_t* stream, uint32_t offset,
                               uint32_t base_reg, uint32_t size, const qxrt_sram_region_t& src,
                               uint32_t row_length, uint32_t row_pitch, uint64_t* cycles) {
  QXRT_RETURN_IF_ERROR(CheckStream(stream));
  if (cycles == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  QXRT_RETURN_IF_ERROR(AppendOperand(march, stream, 0, base_reg, offset, size));
  Inst op34(march, 34);
  uint32_t unit = 0;
  QXRT_SET_OR_REFUSE(op34, {1, 0}, {4, 0}, {8, 0}, {6, row_length}, {7, row_pitch});
  QXRT_RETURN_IF_ERROR(UnitCode(src.unit, &unit));
  QXRT_SET_OR_REFUSE(op34, {5, unit}, {2, src.offset}, {3, src.base});
  QXRT_RETURN_IF_ERROR(op34.AppendTo(stream));
  QXRT_RETURN_IF_ERROR(AppendCheck(march, stream, 8));
  *cycles = size / 9 + 108;
  return qxrtSuccess;
}

namespace {

// One image fetch without splitting.
enumqxrtError EmitFetchDirect(const Q5March& march, qxrt_dyn_array_t* stream, uint32_t y_base_reg,
                              uint32_t y_offset, uint32_t uv_base_reg, uint32_t uv_offset,
                              uint32_t size, uint32_t rows, uint32_t width, uint32_t row_stride,
                              const qxrt_sram_region_t& dst, uint8_t uv_flag, uint64_t* cycles) {
  // Y and UV offsets must be multiples of 16, rows must be 1 or even, and width must be a multiple
  // of 16. Each test sits just before the fields it guards, so a failure can leave the Y operand
  // already appended.
  if (y_offset % 16 != 0) return QXRT_REPORT(qxrtErrorIllegalLayout);
  QXRT_RETURN_IF_ERROR(AppendOperand(march, stream, 0, y_base_reg, y_offset, size));
  Inst uv(march, 1);
  // size × 2 is computed in 64 bits, so an oversized product reaches Set's width check instead of
  // wrapping.
  QXRT_SET_OR_REFUSE(uv, {3, uint64_t{size} * 2}, {4, uv_offset});
  if (uv_offset % 16 != 0) return QXRT_REPORT(qxrtErrorIllegalLayout);
  QXRT_SET_OR_REFUSE(uv, {2, uv_base_reg}, {1, 1});
  QXRT_RETURN_IF_ERROR(uv.AppendTo(stream));

  Inst op33(march, 33);
  QXRT_SET_OR_REFUSE(op33, {7, uv_flag}, {8, 0});
  if (rows != 1 && rows % 2 != 0) return QXRT_REPORT(qxrtErrorIllegalLayout);
  QXRT_SET_OR_REFUSE(op33, {6, rows});
  if (width % 16 != 0) return QXRT_REPORT(qxrtErrorIllegalLayout);
  // With a single row the stride field takes width instead of row_stride.
  QXRT_SET_OR_REFUSE(op33, {5, width}, {4, rows == 1 ? width : row_stride}, {3, 0}, {2, dst.base},
                     {1, dst.offset});
  QXRT_RETURN_IF_ERROR(op33.AppendTo(stream));
  QXRT_RETURN_IF_ERROR(AppendCheck(march, stream, 9));
  // The estimate's product is taken in 32 bits, as the accelerator's tools do.
  const uint32_t bytes = uv_flag ? size + width * ((rows + 1) / 2) : size;
  *cycles = (7u * bytes) / 10 + 312;
  return qxrtSuccess;
}

// Widest Y piece that one split fetch emits per row.
constexpr uint32_t kFetchPartBytes = 3840;

}  // namespace

enumqxrtError EmitFetchImage(const Q5March& march, qxrt_dyn_array_t* stream, uint32_t y_base_reg,
                             uint32_t y_offset, uint32_t uv_base_reg, uint32_t uv_offset,
                             uint32_t size, uint32_t rows, uint32_t width, uint32_t row_stride,
                             const qxrt_sram_region_t& dst, uint8_t uv_flag, uint64_t* cycles) {
  QXRT_RETURN_IF_ERROR(CheckStream(stream));
  if (cycles == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  // A fetch is emitted directly unless width exceeds 3840 with UV enabled, or row_stride exceeds
  // 4095. In the second case with a narrow row, first equals width and rest is 0, so each row
  // becomes one single-row fetch.
  if (!((width > kFetchPartBytes && uv_flag) || row_stride > 4095)) {
    return EmitFetchDirect(march, stream, y_base_reg, y_offset, uv_base_reg, uv_offset, size, rows,
                           width, row_stride, dst, uv_flag, cycles);
  }
  // Row by row, each row in a first part of at most 3840 bytes and the rest;
  // two Y rows share one UV row.
  const uint32_t first = width < kFetchPartBytes ? width : kFetchPartBytes;
  // Example: width 5000 gives first 3840 and rest 1160. Since 3840 is a multiple of 16, aligned
  // offsets stay aligned for the rest piece.
  const uint32_t rest = width - first;
  uint64_t total = 0;
  uint32_t yi = y_offset;
  uint32_t vi = uv_offset;
  qxrt_sram_region_t row_window = dst;
  for (uint32_t i = 0; i < rows; ++i) {
    uint64_t part = 0;
    // Each part is a single-row fetch whose size and width are both first. The caller's size and
    // row_stride do not reach any field on this path.
    QXRT_RETURN_IF_ERROR(EmitFetchDirect(march, stream, y_base_reg, yi, uv_base_reg, vi, first, 1,
                                         first, first, row_window, uv_flag, &part));
    total += part;
    if (rest > 0) {
      // The window for the rest of the row is moved by first / 8 (480 for a 3840-byte first part),
      // using the march's bank_words.
      const qxrt_sram_region_t rest_window =
          AdvanceFetchWindow(row_window, first / 8, march.bank_words);
      QXRT_RETURN_IF_ERROR(EmitFetchDirect(march, stream, y_base_reg, yi + first, uv_base_reg,
                                           vi + first, rest, 1, rest, rest, rest_window, uv_flag,
                                           &part));
      total += part;
    }
    yi += row_stride;
    // The UV offset advances only after odd rows, so rows 0 and 1 read the same UV row, as do rows
    // 2 and 3.
    if (i % 2 == 1) vi += row_stride;
    // The next row's window is moved from the start of this row's window by the full width / 8,
    // not from rest_window.
    row_window = AdvanceFetchWindow(row_window, width / 8, march.bank_words);
  }
  *cycles = total;
  return qxrtSuccess;
}

// Appends one opcode 35 word and a check on flag 7. count and groups are stored minus one. Example
// estimate: count 10 gives (10 + 2) × 2 = 24 cycles.
enumqxrtError EmitSpaceToDepth(const Q5March& march, qxrt_dyn_array_t* stream,
                               const qxrt_sram_region_t& window, uint32_t count, uint32_t groups,
                               uint8_t flag_a, uint8_t flag_b, uint64_t* cycles) {
  QXRT_RETURN_IF_ERROR(CheckStream(stream));
  if (cycles == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  Inst op35(march, 35);
  QXRT_SET_OR_REFUSE(op35, {6, flag_a}, {7, flag_b}, {5, window.base}, {4, window.offset},
                     {3, count - 1u}, {2, groups - 1u}, {1, window.bank});
  QXRT_RETURN_IF_ERROR(op35.AppendTo(stream));
  QXRT_RETURN_IF_ERROR(AppendCheck(march, stream, 7));
  *cycles = (uint64_t{count} + 2) * 2;
  return qxrtSuccess;
}

// Checks the budget of windows a and b, appends them with a as source and b as destination,
// appends shape c as the source shape, then opcode 38 built from d, and a check on flag 4. Nothing
// is appended when the budget check fails.
enumqxrtError EmitOp38(const Q5March& march, qxrt_dyn_array_t* stream, const qxrt_sram_region_t& a,
                       const qxrt_sram_region_t& b, const qxrt_sram_shape_t& c,
                       const qxrt_sram_shape_t& d, uint8_t flag, uint64_t* cycles) {
  QXRT_RETURN_IF_ERROR(CheckStream(stream));
  if (cycles == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  if (WindowUnits(a, b) > kSramBudgetUnits) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  QXRT_RETURN_IF_ERROR(AppendWindows(march, stream, a, b));
  QXRT_RETURN_IF_ERROR(AppendSourceShape(march, stream, c));
  Inst op38(march, 38);
  // Layouts 16 and 17 set field 5.
  const bool wide = d.layout == 16 || d.layout == 17;
  QXRT_SET_OR_REFUSE(op38, {5, wide ? 1u : 0u}, {6, flag}, {7, 0}, {4, d.blocks}, {3, d.pitch},
                     {1, 0}, {2, 0});
  QXRT_RETURN_IF_ERROR(op38.AppendTo(stream));
  QXRT_RETURN_IF_ERROR(AppendCheck(march, stream, 4));
  // Computed in 32 bits. Example: c.width 20, c.groups 2 and d.height 4 give 3 × 2 × 4 + 10 = 34,
  // and 34 + 12 = 46 cycles.
  const uint32_t work = (c.width + 7) / 8 * c.groups * d.height + 10;
  *cycles = uint64_t{work} + 12;
  return qxrtSuccess;
}

// Uses window a as both source and destination, without a budget check. It appends opcode 6 with
// the length and count values, then opcode 36 with the blocks and pitch of b and c, then a check
// on flag 6.
enumqxrtError EmitOp36(const Q5March& march, qxrt_dyn_array_t* stream, const qxrt_sram_region_t& a,
                       const qxrt_sram_shape_t& b, const qxrt_sram_shape_t& c, uint32_t value_a,
                       uint32_t length, uint32_t factor, uint32_t count, uint64_t* cycles) {
  QXRT_RETURN_IF_ERROR(CheckStream(stream));
  if (cycles == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  QXRT_RETURN_IF_ERROR(AppendWindows(march, stream, a, a));
  Inst op6(march, 6);
  QXRT_SET_OR_REFUSE(op6, {2, factor}, {1, count}, {5, b.height - 1u}, {4, value_a},
                     {3, length - 1u});
  QXRT_RETURN_IF_ERROR(op6.AppendTo(stream));
  Inst op36(march, 36);
  QXRT_SET_OR_REFUSE(op36, {6, b.blocks}, {5, b.pitch}, {4, c.blocks}, {3, c.pitch}, {1, 0},
                     {2, b.layout == 16 ? 1u : 0u});
  QXRT_RETURN_IF_ERROR(op36.AppendTo(stream));
  QXRT_RETURN_IF_ERROR(AppendCheck(march, stream, 6));
  // Example with length 32, count 2 and b.height 4: layout 14 gives 4 × 2 × 4 + 23 = 55 (67
  // cycles), and any other layout gives 2 × 2 × 4 × 8 + 23 = 151 (163 cycles). The work is
  // computed in 32 bits.
  const uint32_t work = b.layout == 14 ? (length + 7) / 8 * count * b.height + 23
                                       : (length + 15) / 16 * count * b.height * 8 + 23;
  *cycles = uint64_t{work} + 12;
  return qxrtSuccess;
}

// Either emits one resize (windows, source shape, opcode 5, opcode 40, check on flag 3) or splits
// the destination columns into sub-blocks and calls itself once per sub-block.
enumqxrtError EmitRoiresize(const Q5March& march, qxrt_dyn_array_t* stream,
                            const qxrt_sram_region_t& src, const qxrt_sram_region_t& dst,
                            const qxrt_sram_shape_t& s, const qxrt_sram_shape_t& d, uint32_t y_step,
                            uint32_t x_step, uint32_t y_frac, uint32_t x_start, int32_t mode,
                            uint64_t* cycles) {
  QXRT_RETURN_IF_ERROR(CheckStream(stream));
  if (cycles == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  if (WindowUnits(src, dst) > kSramBudgetUnits) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  if (d.width > kResizeMaxColumns) {
    QXRT_REPORT(qxrtErrorInvalidField);
    // The report carries InvalidField while the returned status is ForDeveloper.
    return qxrtErrorForDeveloper;
  }
  // The x span of one instruction must stay below 2048 source pixels
  // (8 fraction bits), and its width within the 2048-column field.
  const int64_t reach = int64_t{x_start} + (int64_t{d.width} + 3) * x_step;
  if (reach <= 524287 && d.width <= kResizeFieldColumns) {
    QXRT_RETURN_IF_ERROR(AppendWindows(march, stream, src, dst));
    QXRT_RETURN_IF_ERROR(AppendSourceShape(march, stream, s));
    Inst op5(march, 5);
    // s2d is set for layouts 15 and 17, and wide for layouts 16 and 17; a wide layout stores 2 in
    // both fields 5 and 6.
    const bool s2d = d.layout == 15 || d.layout == 17;
    const bool wide = d.layout == 16 || d.layout == 17;
    QXRT_SET_OR_REFUSE(op5, {1, 0}, {2, 0}, {3, 0}, {4, s2d ? 1u : 0u}, {5, wide ? 2u : 0u},
                       {6, wide ? 2u : 0u}, {7, d.pitch}, {8, d.blocks}, {9, d.height - 1u},
                       {10, d.width - 1u});
    QXRT_RETURN_IF_ERROR(op5.AppendTo(stream));
    Inst op40(march, 40);
    // Field 1 is 1 for every mode except 1.
    QXRT_SET_OR_REFUSE(op40, {1, mode != 1 ? 1u : 0u}, {2, x_start}, {3, y_frac}, {4, x_step},
                       {5, y_step});
    QXRT_RETURN_IF_ERROR(op40.AppendTo(stream));
    QXRT_RETURN_IF_ERROR(AppendCheck(march, stream, 3));
    *cycles = ResizeCycles(s, d);
    return qxrtSuccess;
  }

  // Split into sub-blocks of L columns whose span stays within 2040 pixels.
  uint32_t part = kResizeFieldColumns;
  if (x_step != 0) {
    // part is the largest multiple of 8 not above per_step − 3, capped at 2048; per_step below 11
    // gives 0. Example: x_step 256 gives per_step 2040 and part 2032. A zero x_step keeps part at
    // 2048.
    const uint32_t per_step = 522240u / x_step;
    part = per_step < 11 ? 0 : (per_step - 3) & ~7u;
    if (part > kResizeFieldColumns) part = kResizeFieldColumns;
  }
  if (part == 0) {
    QXRT_LOG_ERROR(
        "roiresize step w too large, can not generate one block output at ont inst. step = %d\n",
        static_cast<int>(x_step));
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  // Example: d.width 4096 with part 2032 gives n = 3, with widths 2032, 2032 and 32.
  const uint32_t n = (d.width + part - 1) / part;
  uint64_t total = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // t is the source advance for sub-block i, taken in 32 bits. The source window moves by
    // (x_start + t) >> 11 and the source width shrinks by (t >> 11) × 8. Example: i 1, x_step 256
    // and part 2032 give t = 520192, an advance of 254 and a width reduction of 2032.
    const uint32_t t = i * x_step * part;
    const uint32_t u = i * part;
    const qxrt_sram_region_t sub_src =
        AdvanceResizeWindow(src, (x_start + t) >> 11, march.bank_words);
    const qxrt_sram_region_t sub_dst = AdvanceResizeWindow(dst, u / 8, march.bank_words);
    qxrt_sram_shape_t sub_s = s;
    sub_s.width = s.width - ((t >> 11) * 8);
    qxrt_sram_shape_t sub_d = d;
    sub_d.width = (i + 1 == n && d.width % part != 0) ? d.width % part : part;
    uint64_t sub = 0;
    // Each sub-call has a width of at most part and a start below 2048, so its reach is at most
    // 2047 + per_step × x_step ≤ 2047 + 522240 = 524287. Every sub-call therefore takes the direct
    // path and repeats the budget check on its advanced windows.
    QXRT_RETURN_IF_ERROR(EmitRoiresize(march, stream, sub_src, sub_dst, sub_s, sub_d, y_step,
                                       x_step, y_frac, (x_start + t) & 2047, mode, &sub));
    total += sub;
  }
  *cycles = total;
  return qxrtSuccess;
}

}  // namespace isa
}  // namespace qxrt

using qxrt::isa::kQ5AMarch;
using qxrt::isa::kQ5March;
using qxrt::isa::SelectQ5March;

namespace {

// A status passed on from a callee, with this level's report.
enumqxrtError PassOn(enumqxrtError status) {
  // Success passes through unchanged. Any failure keeps its code and gains a report at this level.
  return status == qxrtSuccess ? status : QXRT_REPORT(status);
}

}  // namespace

// Defines seven extern C entry points for one march. Each takes its regions and shapes by value
// and ignores one unnamed parameter.
#define QXRT_DEFINE_Q5_EMITTERS(march_name, march)                                                 \
  enumqxrtError qxrt_internal_gen##march_name##LoadFeatureInst(                                    \
      qxrt_dyn_array_t* stream, uint32_t offset, uint32_t base_reg, uint32_t size,                 \
      qxrt_sram_region_t dst, uint32_t row_length, uint32_t row_pitch, uint32_t,                   \
      uint64_t* cycles) {                                                                          \
    return qxrt::isa::EmitLoadFeature(march, stream, offset, base_reg, size, dst, row_length,      \
                                      row_pitch, cycles);                                          \
  }                                                                                                \
  enumqxrtError qxrt_internal_gen##march_name##StoreFeatureInst(                                   \
      qxrt_dyn_array_t* stream, uint32_t offset, uint32_t base_reg, uint32_t size,                 \
      qxrt_sram_region_t src, uint32_t row_length, uint32_t row_pitch, uint32_t,                   \
      uint64_t* cycles) {                                                                          \
    return qxrt::isa::EmitStoreFeature(march, stream, offset, base_reg, size, src, row_length,     \
                                       row_pitch, cycles);                                         \
  }                                                                                                \
  enumqxrtError qxrt_internal_gen##march_name##FetchImageInst(                                     \
      qxrt_dyn_array_t* stream, uint32_t y_base_reg, uint32_t y_offset, uint32_t uv_base_reg,      \
      uint32_t uv_offset, uint32_t size, uint32_t rows, uint32_t width, uint32_t row_stride,       \
      qxrt_sram_region_t dst, uint8_t uv_flag, int32_t, uint64_t* cycles) {                        \
    return qxrt::isa::EmitFetchImage(march, stream, y_base_reg, y_offset, uv_base_reg, uv_offset,  \
                                     size, rows, width, row_stride, dst, uv_flag, cycles);         \
  }                                                                                                \
  enumqxrtError qxrt_internal_gen##march_name##SpaceToDepthInst(                                   \
      qxrt_dyn_array_t* stream, qxrt_sram_region_t window, uint32_t count, uint32_t groups,        \
      uint8_t flag_a, uint8_t flag_b, int32_t, uint64_t* cycles) {                                 \
    return qxrt::isa::EmitSpaceToDepth(march, stream, window, count, groups, flag_a, flag_b,       \
                                       cycles);                                                    \
  }                                                                                                \
  enumqxrtError qxrt_internal_gen##march_name##Op38Inst(                                           \
      qxrt_dyn_array_t* stream, qxrt_sram_region_t a, qxrt_sram_region_t b, qxrt_sram_shape_t c,   \
      qxrt_sram_shape_t d, uint8_t flag, uint32_t, uint64_t* cycles) {                             \
    return qxrt::isa::EmitOp38(march, stream, a, b, c, d, flag, cycles);                           \
  }                                                                                                \
  enumqxrtError qxrt_internal_gen##march_name##Op36Inst(                                           \
      qxrt_dyn_array_t* stream, qxrt_sram_region_t a, qxrt_sram_shape_t b, qxrt_sram_shape_t c,    \
      uint32_t value_a, uint32_t length, uint32_t factor, uint32_t count, uint32_t,                \
      uint64_t* cycles) {                                                                          \
    return qxrt::isa::EmitOp36(march, stream, a, b, c, value_a, length, factor, count, cycles);    \
  }                                                                                                \
  enumqxrtError qxrt_internal_gen##march_name##RoiresizeInst(                                      \
      qxrt_dyn_array_t* stream, qxrt_sram_region_t src, qxrt_sram_region_t dst,                    \
      qxrt_sram_shape_t s, qxrt_sram_shape_t d, uint32_t y_step, uint32_t x_step, uint32_t y_frac, \
      uint32_t x_start, int32_t mode, int32_t, uint64_t* cycles) {                                 \
    const enumqxrtError status = qxrt::isa::EmitRoiresize(march, stream, src, dst, s, d, y_step,   \
                                                          x_step, y_frac, x_start, mode, cycles);  \
    return status == qxrtErrorInvalidField ? qxrtErrorForDeveloper : status;                       \
  }

extern "C" {

// Instantiated once for each march, giving fourteen per-march functions.
QXRT_DEFINE_Q5_EMITTERS(Q5, kQ5March)
QXRT_DEFINE_Q5_EMITTERS(Q5A, kQ5AMarch)

enumqxrtError qxrt_internal_genLoadFeatureInstQ5Q5A(qxrt_dyn_array_t* stream, uint64_t* cycles,
                                                    uint32_t offset, uint32_t base_reg,
                                                    uint32_t size, const qxrt_sram_region_t* dst,
                                                    uint32_t row_length, uint32_t row_pitch,
                                                    uint32_t, uint8_t is_q5a) {
  // Only this wrapper requires size and row_length to be multiples of 16; the per-march load entry
  // does not check them.
  if (dst == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  if (size % 16 != 0 || row_length % 16 != 0) return QXRT_REPORT(qxrtErrorIllegalLayout);
  // The region is copied before EmitLoadFeature takes it by const reference. The copies in the
  // wrappers below do the same.
  const qxrt_sram_region_t copy = *dst;
  return PassOn(qxrt::isa::EmitLoadFeature(SelectQ5March(is_q5a), stream, offset, base_reg, size,
                                           copy, row_length, row_pitch, cycles));
}

enumqxrtError qxrt_internal_genStoreFeatureInstQ5Q5A(qxrt_dyn_array_t* stream, uint64_t* cycles,
                                                     uint32_t offset, uint32_t base_reg,
                                                     uint32_t size, const qxrt_sram_region_t* src,
                                                     uint32_t row_length, uint32_t row_pitch,
                                                     uint32_t, uint8_t is_q5a) {
  if (src == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  const qxrt_sram_region_t copy = *src;
  return PassOn(qxrt::isa::EmitStoreFeature(SelectQ5March(is_q5a), stream, offset, base_reg, size,
                                            copy, row_length, row_pitch, cycles));
}

enumqxrtError qxrt_internal_genFetchImageInstQ5Q5A(
    qxrt_dyn_array_t* stream, uint64_t* cycles, uint32_t y_base_reg, uint32_t y_offset,
    uint32_t uv_base_reg, uint32_t uv_offset, uint32_t size, uint32_t rows, uint32_t width,
    uint32_t row_stride, const qxrt_sram_region_t* dst, uint8_t uv_flag, int32_t, uint8_t is_q5a) {
  // A null dst is refused here, before SelectQ5March chooses the march from is_q5a.
  if (dst == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  const qxrt_sram_region_t copy = *dst;
  return PassOn(qxrt::isa::EmitFetchImage(SelectQ5March(is_q5a), stream, y_base_reg, y_offset,
                                          uv_base_reg, uv_offset, size, rows, width, row_stride,
                                          copy, uv_flag, cycles));
}

enumqxrtError qxrt_internal_genSpaceToDepthInstQ5Q5A(qxrt_dyn_array_t* stream, uint64_t* cycles,
                                                     const qxrt_sram_region_t* window,
                                                     uint32_t count, uint32_t groups,
                                                     uint8_t flag_a, uint8_t flag_b, int32_t,
                                                     uint8_t is_q5a) {
  if (window == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  const qxrt_sram_region_t copy = *window;
  return PassOn(qxrt::isa::EmitSpaceToDepth(SelectQ5March(is_q5a), stream, copy, count, groups,
                                            flag_a, flag_b, cycles));
}

enumqxrtError qxrt_internal_genOp38InstQ5Q5A(qxrt_dyn_array_t* stream, uint64_t* cycles,
                                             const qxrt_sram_region_t* a,
                                             const qxrt_sram_region_t* b,
                                             const qxrt_sram_shape_t* c, const qxrt_sram_shape_t* d,
                                             uint8_t flag, uint32_t, uint8_t is_q5a) {
  // All four pointers must be non-null before any are copied.
  if (a == nullptr || b == nullptr || c == nullptr || d == nullptr) {
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  const qxrt_sram_region_t a_copy = *a, b_copy = *b;
  const qxrt_sram_shape_t c_copy = *c, d_copy = *d;
  return PassOn(qxrt::isa::EmitOp38(SelectQ5March(is_q5a), stream, a_copy, b_copy, c_copy, d_copy,
                                    flag, cycles));
}

enumqxrtError qxrt_internal_genOp36InstQ5Q5A(qxrt_dyn_array_t* stream, uint64_t* cycles,
                                             const qxrt_sram_region_t* a,
                                             const qxrt_sram_shape_t* b, const qxrt_sram_shape_t* c,
                                             uint32_t value_a, uint32_t length, uint32_t factor,
                                             uint32_t count, uint32_t, uint8_t is_q5a) {
  // a, b and c must be non-null; the two shapes are copied along with the region.
  if (a == nullptr || b == nullptr || c == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  const qxrt_sram_region_t a_copy = *a;
  const qxrt_sram_shape_t b_copy = *b, c_copy = *c;
  return PassOn(qxrt::isa::EmitOp36(SelectQ5March(is_q5a), stream, a_copy, b_copy, c_copy, value_a,
                                    length, factor, count, cycles));
}

enumqxrtError qxrt_internal_genRoiresizeInstQ5Q5A(
    qxrt_dyn_array_t* stream, uint64_t* cycles, const qxrt_sram_region_t* src,
    const qxrt_sram_region_t* dst, const qxrt_sram_shape_t* s, const qxrt_sram_shape_t* d,
    uint32_t y_step, uint32_t x_step, uint32_t y_frac, uint32_t x_start, int32_t mode,
    int32_t reserved, uint8_t is_q5a) {
  if (src == nullptr || dst == nullptr || s == nullptr || d == nullptr) {
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  // Goes through the per-march entry, not EmitRoiresize, so the InvalidField mapping applies.
  // reserved reaches that entry's ignored parameter.
  const auto emit = is_q5a ? qxrt_internal_genQ5ARoiresizeInst : qxrt_internal_genQ5RoiresizeInst;
  return PassOn(
      emit(stream, *src, *dst, *s, *d, y_step, x_step, y_frac, x_start, mode, reserved, cycles));
}

// f is the rounded-up quotient (256 × size − start) / step, in 32 bits. The result is true when f
// covers count, falls before the last group of up to four samples, or start + step × min(f, 3)
// stays below 1792. Example: size 22, start 0, step 640 and count 10 give f = 9, and 9 < 9 and
// 1920 < 1792 both fail, so the result is false.
bool qxrt_internal_checkEdgeSamples(uint32_t size, uint32_t count, uint32_t start, uint32_t step) {
  if (step == 0) return true;
  const uint32_t f = (256u * size - start - 1u + step) / step;
  const uint32_t first3 = f < 3 ? f : 3;
  return f >= count || f < count - ((count - 1u) % 4) || start + step * first3 < 1792;
}

// Matches qxrt_internal_checkEdgeSamples with size = last + 1 and count = count_minus_one + 1. It
// also returns true early when keep is 0 and count_minus_one is below 16 (wide) or 8.
bool qxrt_internal_checkEdgeSamplesQ5A(uint32_t start, uint32_t step, uint32_t last, uint32_t keep,
                                       uint32_t wide, uint32_t count_minus_one) {
  if (step == 0) return true;
  if (keep == 0 && count_minus_one < (wide ? 16u : 8u)) return true;
  const uint32_t f = ((last + 1u) * 256u - start + step - 1u) / step;
  const uint32_t first3 = f < 3 ? f : 3;
  return f >= count_minus_one + 1u || f < count_minus_one + 1u - (count_minus_one % 4) ||
         start + step * first3 <= 1791;
}

// The same rounded-up quotient as qxrt_internal_checkEdgeSamples, plus 4, divided through
// DivNoTrap. Example: size 8, start 0 and step 256 give 2303 / 256 = 8, so the result is 12.
uint32_t qxrt_internal_calcSamplesWithMargin(uint32_t size, uint32_t start, uint32_t step) {
  return vrt::DivNoTrap(256u * size - start + step - 1u, step) + 4;
}

}  // extern "C"
