// Test-side builder of raw instruction streams, written bit by bit from the
// reference field table (reference_layouts.h), never through the runtime's
// codec, so that a fault in the codec or in its users cannot hide itself.
//
//   qxrt_isa_testing::RawStream s(kMarchQ5);
//   s.Set(/*slot=*/0, /*reg=*/2, /*size=*/4096, /*offset=*/64)
//       .Async(32, {{4, 1}, {5, 1}})
//       .Check({32})
//       .Ret();
//   const std::vector<uint64_t>& words = s.words();
//
// Fields are numbered from 0 as the debug tools count them: field i is entry
// i + 1 of the reference layout. A value that does not fit its field aborts.
#ifndef QXRT_ISA_TESTING_RAW_STREAM_H_
#define QXRT_ISA_TESTING_RAW_STREAM_H_

#include <stdint.h>
#include <stdlib.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "isa/testing/reference_layouts.h"

namespace qxrt_isa_testing {

// One "Q5 "/"Q5A" word of opcode with the given (field, value) pairs.
inline uint64_t RawQ5Word(uint32_t march, uint32_t opcode,
                          std::initializer_list<std::pair<unsigned, uint32_t>> fields) {
  std::vector<RefField> layout;
  if (!RefQ5Layout(march, opcode, &layout)) abort();
  uint64_t word = uint64_t{opcode} << 58;
  for (const auto& field : fields) {
    if (field.first >= layout.size()) abort();
    const RefField& ref = layout[field.first];
    const uint64_t value = field.second;
    if (ref.width() < 64 && (value >> ref.width()) != 0) abort();
    word = (word & ~ref.mask()) | (value << ref.lo);
  }
  return word;
}

// The check field that waits for an asynchronous opcode (41: field 0).
inline unsigned CheckFieldFor(uint32_t opcode) {
  switch (opcode) {
    case 41:
      return 0;
    case 40:
      return 2;
    case 38:
      return 3;
    case 37:
      return 4;
    case 36:
      return 5;
    case 35:
      return 6;
    case 34:
      return 7;
    case 33:
      return 8;
    case 32:
      return 9;
    default:
      abort();
  }
}

// One "R31" addressing word: kind in bits 0-10, register in 12-15, address
// in 16-byte units in 16-43, bit 44 when no register is used.
inline uint64_t RawR31Addressing(uint32_t kind, uint32_t reg, uint64_t address_units,
                                 bool no_register) {
  if (kind > 0x7FF || reg > 15 || address_units >= (uint64_t{1} << 28)) abort();
  return uint64_t{kind} | uint64_t{reg} << 12 | address_units << 16 |
         (no_register ? uint64_t{1} << 44 : 0);
}

class RawStream {
 public:
  explicit RawStream(uint32_t march) : march_(march) {}

  // Opcode-1 set: field 0 slot, 1 register, 2 size, 3 offset.
  RawStream& Set(uint32_t slot, uint32_t reg, uint32_t size, uint32_t offset = 0) {
    return Word(1, {{0, slot}, {1, reg}, {2, size}, {3, offset}});
  }
  // Synchronous work (opcode 7), all fields 0.
  RawStream& Work7() { return Word(7, {}); }
  // Asynchronous work of opcode with the given fields.
  RawStream& Async(uint32_t opcode, std::initializer_list<std::pair<unsigned, uint32_t>> fields) {
    return Word(opcode, fields);
  }
  // Check waiting for each of the opcodes.
  RawStream& Check(std::initializer_list<uint32_t> opcodes) {
    uint64_t word = RawQ5Word(march_, 8, {});
    for (uint32_t opcode : opcodes) word |= RawQ5Word(march_, 8, {{CheckFieldFor(opcode), 1}});
    words_.push_back(word);
    return *this;
  }
  RawStream& Nop() { return Raw(0); }
  RawStream& Ret() { return Raw(uint64_t{9} << 58); }
  RawStream& Word(uint32_t opcode, std::initializer_list<std::pair<unsigned, uint32_t>> fields) {
    return Raw(RawQ5Word(march_, opcode, fields));
  }
  RawStream& Raw(uint64_t word) {
    words_.push_back(word);
    return *this;
  }

  const std::vector<uint64_t>& words() const { return words_; }
  std::vector<uint64_t>& words() { return words_; }
  uint32_t bytes() const { return static_cast<uint32_t>(words_.size() * 8); }
  uint32_t march() const { return march_; }

 private:
  uint32_t march_;
  std::vector<uint64_t> words_;
};

}  // namespace qxrt_isa_testing

#endif  // QXRT_ISA_TESTING_RAW_STREAM_H_
