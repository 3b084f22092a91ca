// The constant 20-word sequences of the marches "Q5 " and "Q5A": five
// opcode-36 groups (windows, parameters, pass, check) with fixed values.

#include <string.h>

#include "core/dyn_array.h"
#include "core/report.h"
#include "isa/gen_q5.h"

namespace {

// Both tables and AppendSequence's array-reference parameter use this length, so a table of
// another length does not compile, and sizeof words below is always 20 * 8 = 160 bytes.
constexpr uint32_t kSequenceWords = 20;

// Words as 64-bit values; stored little-endian.
constexpr uint64_t kQ5Sequence[kSequenceWords] = {
    0x0800000000000000, 0x18038000000001FC, 0x9002010001008000, 0x2020000000000000,
    0x0800000000000000, 0x18038010000001FC, 0x9002010001008000, 0x2020000000000000,
    0x08000000081C0000, 0x181F80000E0001FC, 0x9000000001008040, 0x2020000000000000,
    0x08000000481C0000, 0x181F80000E0001FC, 0x9000000001008040, 0x2020000000000000,
    0x0800000088080000, 0x180B80000E0001FC, 0x9000000001008040, 0x2020000000000000,
};
constexpr uint64_t kQ5ASequence[kSequenceWords] = {
    0x0800000000000000, 0x18078000000001FC, 0x9002010001008000, 0x2020000000000000,
    0x0800000000000000, 0x18078010000001FC, 0x9002010001008000, 0x2020000000000000,
    0x0800000002070000, 0x183F80000E0001FC, 0x9000000001008040, 0x2020000000000000,
    0x0800000012070000, 0x183F80000E0001FC, 0x9000000001008040, 0x2020000000000000,
    0x0800000022020000, 0x181780000E0001FC, 0x9000000001008040, 0x2020000000000000,
};
// Cycle estimates added to *cycles each time the matching table is appended.
constexpr uint64_t kQ5SequenceCycles = 37500;
constexpr uint64_t kQ5ASequenceCycles = 47500;

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the sequences are copied as host words, which must be little-endian"
#endif

// Checks the stream, reserves all 20 slots in one append and copies the chosen table into them;
// the little-endian guard above keeps the copied bytes equal to the 64-bit values. A failing check
// or append returns its code before cycles is touched, and a null cycles pointer skips the
// estimate.
enumqxrtError AppendSequence(qxrt_dyn_array_t* stream, uint64_t* cycles,
                             const uint64_t (&words)[kSequenceWords], uint64_t estimate) {
  QXRT_RETURN_IF_ERROR(qxrt::isa::CheckStream(stream));
  void* first = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayAppendN(&first, stream, kSequenceWords));
  memcpy(first, words, sizeof words);
  // Adds rather than assigns, so a caller can total the cycles of several sequences.
  if (cycles != nullptr) *cycles += estimate;
  return qxrtSuccess;
}

}  // namespace

extern "C" {

enumqxrtError qxrt_internal_genFixedSequenceInstQ5(qxrt_dyn_array_t* stream, uint64_t* cycles) {
  return AppendSequence(stream, cycles, kQ5Sequence, kQ5SequenceCycles);
}

enumqxrtError qxrt_internal_genFixedSequenceInstQ5A(qxrt_dyn_array_t* stream, uint64_t* cycles) {
  return AppendSequence(stream, cycles, kQ5ASequence, kQ5ASequenceCycles);
}

// Any nonzero is_q5a selects the Q5A table.
enumqxrtError qxrt_internal_genFixedSequenceInstQ5Q5A(qxrt_dyn_array_t* stream, uint64_t* cycles,
                                                      uint8_t is_q5a) {
  return is_q5a ? qxrt_internal_genFixedSequenceInstQ5A(stream, cycles)
                : qxrt_internal_genFixedSequenceInstQ5(stream, cycles);
}

}  // extern "C"
