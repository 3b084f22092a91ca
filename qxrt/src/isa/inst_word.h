// The 8-byte instruction word common to the three marches.
//
// A word is one little-endian 64-bit value; bit n is bit n of that value. On
// "Q5 " and "Q5A" the opcode is bits 58-63 and the other 58 bits are the
// opcode's fields. Words live in streams that promise no alignment, so they
// are always read and written with memcpy, never through a cast pointer.
#ifndef QXRT_ISA_INST_WORD_H_
#define QXRT_ISA_INST_WORD_H_

#include <stdint.h>
#include <string.h>

#include "qxrt/qxrt_core.h"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "instruction words are stored in host byte order, which must be little-endian"
#endif

namespace qxrt {
namespace isa {

constexpr uint32_t kInstWordBytes = 8;

// "Q5 " / "Q5A"
constexpr unsigned kQ5OpcodeShift = 58;
constexpr uint32_t kQ5OpcodeNop = 0;
constexpr uint32_t kQ5OpcodeReturn = 9;
constexpr uint64_t kQ5NopWord = 0;
constexpr uint64_t kQ5ReturnWord = uint64_t{kQ5OpcodeReturn} << kQ5OpcodeShift;

// "R31"
constexpr uint64_t kR31NopWord = 0;
constexpr uint64_t kR31ReturnWord = 15;

inline uint64_t LoadWord(const void* word) {
  uint64_t value;
  memcpy(&value, word, sizeof value);
  return value;
}

inline void StoreWord(void* word, uint64_t value) { memcpy(word, &value, sizeof value); }

inline uint32_t Q5Opcode(uint64_t word) { return static_cast<uint32_t>(word >> kQ5OpcodeShift); }

// Low `width` bits set; width 0 to 64.
constexpr uint64_t LowBits(unsigned width) {
  return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
}

}  // namespace isa
}  // namespace qxrt

#endif  // QXRT_ISA_INST_WORD_H_
