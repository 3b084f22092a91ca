// The instruction fields the debug tools read, as indices into the decoded
// object's values (qxrt_inst_object_t). The tools number fields from 0 and
// the codec from 1: tool field i is codec field i + 1, held in values[i], and
// its valid bit in the mask is bit i + 1.
#ifndef QXRT_DEBUG_INST_FIELDS_H_
#define QXRT_DEBUG_INST_FIELDS_H_

#include <stdint.h>

namespace qxrt {
namespace debug {

// Opcodes of the marches "Q5 " and "Q5A".
constexpr uint32_t kOpNop = 0;
constexpr uint32_t kOpSet = 1;
constexpr uint32_t kOpSyncWork = 7;
constexpr uint32_t kOpCheck = 8;
constexpr uint32_t kOpReturn = 9;
constexpr uint32_t kOp32 = 32;  // asynchronous; field 1 = 40 marks a dpp load
constexpr uint32_t kOp33 = 33;  // asynchronous; reads the resizer or pyramid input
constexpr uint32_t kOp34 = 34;  // asynchronous
constexpr uint32_t kOp41 = 41;  // asynchronous dpp instruction

// Opcode 1, set.
constexpr unsigned kSetOperandSlot = 0;  // 1 bit: which operand it sets
constexpr unsigned kSetRegister = 1;     // register index
constexpr unsigned kSetSize = 2;         // bytes (20 bits on "Q5 ", 21 on "Q5A")
constexpr unsigned kSetOffset = 3;       // 32-bit byte offset
constexpr unsigned kSetFieldCount = 4;

// Opcode 32: the set in front addresses (pending size / field 5) x field 4
// bytes (field 5 = 0: the pending size); field 1 = 40 is a dpp load.
constexpr unsigned kOp32Kind = 1;
constexpr unsigned kOp32SizeMultiplier = 4;
constexpr unsigned kOp32SizeDivisor = 5;
constexpr uint32_t kOp32KindDppLoad = 40;

// Opcode 33: field 5 x field 3 bytes; field 6 = 1 splits them over two sets.
constexpr unsigned kOp33SizeFactorA = 3;
constexpr unsigned kOp33SizeFactorB = 5;
constexpr unsigned kOp33TwoOperands = 6;

// Opcode 34: as opcode 32 with fields 5 and 6; field 0 = 1 closes a dpp chain.
constexpr unsigned kOp34ClosesDpp = 0;
constexpr unsigned kOp34Field2 = 2;
constexpr unsigned kOp34SizeDivisor = 5;
constexpr unsigned kOp34SizeMultiplier = 6;

// Opcode 41: field 0 = 0 joins the last checked dpp load.
constexpr unsigned kOp41Standalone = 0;

// Opcode 8, check: ten one-bit fields, each naming the asynchronous opcode it
// waits for. Read in this order; fields 0 and 1 both name 41, which counts
// once.
struct CheckedField {
  unsigned field;
  uint32_t opcode;
};
constexpr unsigned kCheckFieldCount = 10;
constexpr CheckedField kCheckOrder[] = {
    {4, 37}, {9, 32}, {8, 33}, {7, 34}, {3, 38}, {0, 41}, {6, 35}, {5, 36}, {2, 40},
};
constexpr unsigned kCheckSecondDppField = 1;  // read together with field 0

// The check field that names opcode (kCheckFieldCount for none).
constexpr unsigned CheckFieldOf(uint32_t opcode) {
  for (const CheckedField& named : kCheckOrder) {
    if (named.opcode == opcode) return named.field;
  }
  return kCheckFieldCount;
}

// Kinds of opcodes.
constexpr bool IsSetOpcode(uint32_t opcode) {
  return (opcode >= 1 && opcode <= 6) || opcode == 10 || opcode == 11;
}
constexpr bool IsAsyncOpcode(uint32_t opcode) {
  return (opcode >= 32 && opcode <= 38) || opcode == 40 || opcode == 41;
}

}  // namespace debug
}  // namespace qxrt

#endif  // QXRT_DEBUG_INST_FIELDS_H_
