// Test-side checkers of generated instruction streams.
//
//   EXPECT_TRUE(qxrt_isa_testing::CheckQ5Stream(StreamWords(stream), QXRT_MARCH_Q5A));
//   EXPECT_TRUE(qxrt_isa_testing::CheckR31Groups(StreamWords(stream)));
//
// CheckQ5Stream decodes every word with the runtime's decoders, checks each
// decoded field against the reference layouts and that no bit outside the
// opcode's fields is set, and then the rules of a well-formed stream: every
// set instruction is followed by a work instruction, every flag of a check
// instruction names a pending asynchronous instruction, no asynchronous
// opcode is issued again while pending, nothing is pending at the return,
// and the stream has an even length and ends with a return.
//
// CheckR31Groups splits an "R31" stream (an optional terminator at its end
// aside) into unit groups: each opens with a format-1 word whose field 2 is
// 15 and whose field 1 names the unit u, holds words of unit u only, ends
// with the wait word whose only field is bit 12 + u (the flag may be set) and
// holds 8 to 11 words.
#ifndef QXRT_ISA_TESTING_STREAM_CHECK_H_
#define QXRT_ISA_TESTING_STREAM_CHECK_H_

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "isa/codec_q5.h"
#include "isa/testing/reference_layouts.h"
#include "qxrt/qxrt_core.h"

namespace qxrt_isa_testing {

inline std::vector<uint64_t> StreamWords(const qxrt_dyn_array_t& stream) {
  std::vector<uint64_t> words(stream.count);
  if (stream.count != 0) memcpy(words.data(), stream.data, size_t{stream.count} * 8);
  return words;
}

// The asynchronous opcode that flag k (1-based) of a check instruction waits for.
inline uint32_t AwaitedOpcode(unsigned k) {
  static const uint32_t kAwaited[11] = {0, 41, 41, 40, 38, 37, 36, 35, 34, 33, 32};
  return kAwaited[k];
}

inline bool IsSetOpcode(uint32_t opcode) {
  return (opcode >= 1 && opcode <= 6) || opcode == 10 || opcode == 11;
}
inline bool IsAsyncOpcode(uint32_t opcode) {
  return (opcode >= 32 && opcode <= 38) || opcode == 40 || opcode == 41;
}

inline ::testing::AssertionResult CheckQ5Stream(const std::vector<uint64_t>& words,
                                                uint32_t march) {
  if (march != kMarchQ5 && march != kMarchQ5A) {
    return ::testing::AssertionFailure() << "not a first- or second-march tag";
  }
  if (words.empty() || RefQ5Opcode(words.back()) != 9) {
    return ::testing::AssertionFailure() << "stream does not end with a return";
  }
  if (words.size() % 2 != 0) {
    return ::testing::AssertionFailure() << "odd length " << words.size();
  }
  bool pending[64] = {};
  bool set_waiting = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const uint64_t word = words[i];
    const uint32_t opcode = RefQ5Opcode(word);
    qxrt_inst_object_t object;
    const enumqxrtError status = march == kMarchQ5A ? qxrtInternalQ5ADecodeInst(&object, &word)
                                                    : qxrtInternalQ5DecodeInst(&object, &word);
    if (status != qxrtSuccess) {
      return ::testing::AssertionFailure() << "word " << i << " does not decode: " << status;
    }
    std::vector<RefField> fields;
    RefQ5Layout(march, opcode, &fields);
    if (object.opcode != opcode || object.size != 16 + 4 * fields.size()) {
      return ::testing::AssertionFailure() << "word " << i << " decodes to a wrong header";
    }
    for (unsigned k = 1; k <= fields.size(); ++k) {
      if (object.values[k - 1] != RefReadQ5Field(word, march, opcode, k)) {
        return ::testing::AssertionFailure()
               << "word " << i << " field " << k << " decodes to " << object.values[k - 1]
               << ", reference " << RefReadQ5Field(word, march, opcode, k);
      }
    }
    const uint64_t stray = word & ~(RefQ5FieldBits(march, opcode) | (uint64_t{63} << 58));
    if (stray != 0) {
      return ::testing::AssertionFailure()
             << "word " << i << " has bits outside its fields: 0x" << std::hex << stray;
    }

    if (IsSetOpcode(opcode)) {
      set_waiting = true;
    } else if (opcode == 7 || IsAsyncOpcode(opcode)) {
      set_waiting = false;
    }
    if (IsAsyncOpcode(opcode)) {
      if (pending[opcode]) {
        return ::testing::AssertionFailure()
               << "word " << i << ": reissue of opcode " << opcode << " while pending";
      }
      pending[opcode] = true;
    } else if (opcode == 8) {
      bool cleared[64] = {};
      for (unsigned k = 1; k <= 10; ++k) {
        if (object.values[k - 1] == 0) continue;
        const uint32_t awaited = AwaitedOpcode(k);
        if (!pending[awaited] && !cleared[awaited]) {
          return ::testing::AssertionFailure()
                 << "word " << i << ": check of opcode " << awaited << " without a pending one";
        }
        pending[awaited] = false;
        cleared[awaited] = true;
      }
    } else if (opcode == 9) {
      if (set_waiting) {
        return ::testing::AssertionFailure()
               << "word " << i << ": set instruction without work instruction at return";
      }
      for (uint32_t async = 0; async < 64; ++async) {
        if (pending[async]) {
          return ::testing::AssertionFailure()
                 << "word " << i << ": opcode " << async << " pending at return";
        }
      }
    }
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult CheckR31Groups(const std::vector<uint64_t>& words) {
  size_t end = words.size();
  if (end > 0 && words[end - 1] == 15) {
    if (end % 2 != 0) return ::testing::AssertionFailure() << "odd length " << end;
    --end;
    if (end > 0 && words[end - 1] == 0) --end;
  }
  size_t i = 0;
  while (i < end) {
    const uint64_t open = words[i];
    const uint32_t unit = uint32_t(open & 0xF);
    if ((open & 0x7F0) != 0 || RefReadR31Field(open, 1, 2) != 15 || unit == 0) {
      return ::testing::AssertionFailure() << "word " << i << " does not open a unit group";
    }
    const uint64_t wait = uint64_t{1} << (12 + unit);
    size_t j = i + 1;
    while (j < end && (words[j] & ~(uint64_t{1} << 11)) != wait) {
      if ((words[j] & 0xF) != unit) {
        return ::testing::AssertionFailure()
               << "word " << j << " belongs to another unit than " << unit;
      }
      ++j;
    }
    if (j == end) {
      return ::testing::AssertionFailure() << "group at word " << i << " has no wait word";
    }
    const size_t length = j - i + 1;
    if (length < 8 || length > 11) {
      return ::testing::AssertionFailure() << "group at word " << i << " holds " << length
                                           << " words";
    }
    i = j + 1;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace qxrt_isa_testing

#endif  // QXRT_ISA_TESTING_STREAM_CHECK_H_
