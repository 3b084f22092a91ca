// The test-side stream checkers, and the fixed 20-word sequences of the
// first two marches read through the codec.

#include "isa/testing/stream_check.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "isa/codec_q5.h"

namespace {

using qxrt_isa_testing::CheckQ5Stream;
using qxrt_isa_testing::CheckR31Groups;

// The return word: opcode 9 placed at bit 58, the same position the bad-opcode case below uses,
// with every field zero. Each well-formed stream here ends with it.
constexpr uint64_t kReturn = 0x2400000000000000ull;

// Builds an instruction object from a sparse map of 1-based field numbers and runs the march's
// encoder on it. Field k goes to values[k - 1], and fields not in the map stay zero from the
// value-initialised object. kind_tag is set to march ^ size ^ opcode from the layout's object
// size.
uint64_t Encode(uint32_t march, uint32_t opcode, const std::map<unsigned, uint32_t>& fields) {
  const qxrt::isa::InstLayout* layout = qxrt::isa::FindInstLayout(march, opcode);
  EXPECT_NE(layout, nullptr);
  qxrt_inst_object_t object = {};
  object.size = layout->object_size;
  object.opcode = static_cast<uint16_t>(opcode);
  object.march = march;
  object.kind_tag = march ^ object.size ^ opcode;
  for (const auto& field : fields) object.values[field.first - 1] = field.second;
  uint64_t word = 0;
  EXPECT_EQ(march == QXRT_MARCH_Q5A ? qxrtInternalQ5AEncodeInst(&word, &object)
                                    : qxrtInternalQ5EncodeInst(&word, &object),
            qxrtSuccess);
  return word;
}

// Feature load: opcode 1, the asynchronous opcode 32, the check waiting for it.
std::vector<uint64_t> LoadPattern(uint32_t march) {
  // Three words: a set instruction (opcode 1) with fields 2 to 4 given, the asynchronous load
  // (32), and the check (8) with field 10 set. The count is odd, so callers must add a word to
  // reach an even length.
  return {Encode(march, 1, {{2, 3}, {3, 4096}, {4, 0x100}}),
          Encode(march, 32, {{1, 5}, {2, 1}, {4, 1}}), Encode(march, 8, {{10, 1}})};
}

TEST(IsaCodecStreamCheck, LoadPatternAndItsFaults) {
  for (const uint32_t march : {QXRT_MARCH_Q5, QXRT_MARCH_Q5A}) {
    std::vector<uint64_t> good = LoadPattern(march);
    // Adding the return gives four words, an even length.
    good.push_back(kReturn);
    EXPECT_TRUE(CheckQ5Stream(good, march));

    std::vector<uint64_t> unchecked = LoadPattern(march);
    unchecked.pop_back();
    // The zero word takes the check's place, so the length stays even but the load is still
    // outstanding when the return arrives.
    unchecked.push_back(0);
    unchecked.push_back(kReturn);
    const auto pending = CheckQ5Stream(unchecked, march);
    EXPECT_FALSE(pending);
    EXPECT_NE(std::string(pending.message()).find("pending at return"), std::string::npos);

    std::vector<uint64_t> twice = LoadPattern(march);
    // Copies the set and load words in front of the check, so the load is issued a second time
    // before anything waits for it.
    twice.insert(twice.begin() + 2, twice.begin(), twice.begin() + 2);
    twice.push_back(kReturn);
    const auto reissue = CheckQ5Stream(twice, march);
    EXPECT_FALSE(reissue);
    EXPECT_NE(std::string(reissue.message()).find("reissue"), std::string::npos);

    std::vector<uint64_t> odd = LoadPattern(march);
    // Three pattern words, a zero word and the return make five words, an odd length.
    odd.push_back(0);
    odd.push_back(kReturn);
    const auto length = CheckQ5Stream(odd, march);
    EXPECT_FALSE(length);
    EXPECT_NE(std::string(length.message()).find("odd length"), std::string::npos);
  }
}

TEST(IsaCodecStreamCheck, OtherFaults) {
  const uint32_t march = QXRT_MARCH_Q5;
  std::vector<uint64_t> stray = LoadPattern(march);
  // Bit 50 lies outside every field of the check instruction.
  stray[2] |= uint64_t{1} << 50;  // no field of the check instruction
  stray.push_back(kReturn);
  EXPECT_FALSE(CheckQ5Stream(stray, march));

  // A check with no asynchronous instruction before it.
  const std::vector<uint64_t> lone_check = {Encode(march, 8, {{10, 1}}), kReturn};
  EXPECT_FALSE(CheckQ5Stream(lone_check, march));

  // A set instruction that no asynchronous instruction consumes.
  const std::vector<uint64_t> lone_set = {Encode(march, 1, {{2, 1}}), kReturn};
  EXPECT_FALSE(CheckQ5Stream(lone_set, march));

  // Even length, but no return word.
  const std::vector<uint64_t> no_return = {0, 0};
  EXPECT_FALSE(CheckQ5Stream(no_return, march));

  const std::vector<uint64_t> bad_opcode = {uint64_t{39} << 58, kReturn};
  EXPECT_FALSE(CheckQ5Stream(bad_opcode, march));
}

// Expected encodings for both marches, with the field values that must decode from them. The
// march-only maps are merged with std::map::insert, which keeps an existing key, so no field may
// appear in both the shared map and a march map.
struct TemplateWord {
  uint64_t q5;
  uint64_t q5a;
  uint32_t opcode;
  std::map<unsigned, uint32_t> fields;     // shared by both marches
  std::map<unsigned, uint32_t> q5_only;    // "Q5 " values
  std::map<unsigned, uint32_t> q5a_only;   // "Q5A" values
};

// The two 20-word fixed sequences, with the field values every word holds.
const std::vector<TemplateWord>& FixedSequences() {
  // Built once as a function-local static. It repeats four-word groups of opcodes 2, 6, 36 and 8.
  // Where field 5 of opcode 6 differs between marches, the Q5A value is twice the Q5 value plus
  // one (7/15, 63/127, 23/47).
  static const std::vector<TemplateWord> words = {
      {0x0800000000000000, 0x0800000000000000, 2, {}, {}, {}},
      {0x18038000000001FC, 0x18078000000001FC, 6, {{1, 127}}, {{5, 7}}, {{5, 15}}},
      {0x9002010001008000, 0x9002010001008000, 36, {{3, 128}, {4, 1}, {5, 128}, {6, 1}}, {}, {}},
      {0x2020000000000000, 0x2020000000000000, 8, {{6, 1}}, {}, {}},
      {0x0800000000000000, 0x0800000000000000, 2, {}, {}, {}},
      {0x18038010000001FC, 0x18078010000001FC, 6, {{1, 127}, {4, 1}}, {{5, 7}}, {{5, 15}}},
      {0x9002010001008000, 0x9002010001008000, 36, {{3, 128}, {4, 1}, {5, 128}, {6, 1}}, {}, {}},
      {0x2020000000000000, 0x2020000000000000, 8, {{6, 1}}, {}, {}},
      {0x08000000081C0000, 0x0800000002070000, 2, {{3, 7}, {5, 2}}, {}, {}},
      {0x181F80000E0001FC, 0x183F80000E0001FC, 6, {{1, 127}, {3, 7}}, {{5, 63}}, {{5, 127}}},
      {0x9000000001008040, 0x9000000001008040, 36, {{1, 1}, {3, 128}, {4, 1}}, {}, {}},
      {0x2020000000000000, 0x2020000000000000, 8, {{6, 1}}, {}, {}},
      {0x08000000481C0000, 0x0800000012070000, 2, {{3, 7}, {5, 18}}, {}, {}},
      {0x181F80000E0001FC, 0x183F80000E0001FC, 6, {{1, 127}, {3, 7}}, {{5, 63}}, {{5, 127}}},
      {0x9000000001008040, 0x9000000001008040, 36, {{1, 1}, {3, 128}, {4, 1}}, {}, {}},
      {0x2020000000000000, 0x2020000000000000, 8, {{6, 1}}, {}, {}},
      {0x0800000088080000, 0x0800000022020000, 2, {{3, 2}, {5, 34}}, {}, {}},
      {0x180B80000E0001FC, 0x181780000E0001FC, 6, {{1, 127}, {3, 7}}, {{5, 23}}, {{5, 47}}},
      {0x9000000001008040, 0x9000000001008040, 36, {{1, 1}, {3, 128}, {4, 1}}, {}, {}},
      {0x2020000000000000, 0x2020000000000000, 8, {{6, 1}}, {}, {}},
  };
  return words;
}

TEST(IsaCodecGolden, FixedSequencesDecode) {
  for (const uint32_t march : {QXRT_MARCH_Q5, QXRT_MARCH_Q5A}) {
    std::vector<uint64_t> stream;
    for (size_t i = 0; i < FixedSequences().size(); ++i) {
      const TemplateWord& t = FixedSequences()[i];
      const uint64_t word = march == QXRT_MARCH_Q5 ? t.q5 : t.q5a;
      // Tags every failure below with the index of the word being checked.
      SCOPED_TRACE("word " + std::to_string(i));
      std::map<unsigned, uint32_t> fields = t.fields;
      for (const auto& f : march == QXRT_MARCH_Q5 ? t.q5_only : t.q5a_only) fields.insert(f);
      qxrt_inst_object_t object;
      ASSERT_EQ(march == QXRT_MARCH_Q5 ? qxrtInternalQ5DecodeInst(&object, &word)
                                       : qxrtInternalQ5ADecodeInst(&object, &word),
                qxrtSuccess);
      ASSERT_EQ(object.opcode, t.opcode);
      // Walks all (size - 16) / 4 fields the decoder reports, not just those in the map, so a
      // nonzero field the table leaves out also fails.
      for (unsigned k = 1; k <= (object.size - 16u) / 4; ++k) {
        const auto expected = fields.find(k);
        EXPECT_EQ(object.values[k - 1], expected == fields.end() ? 0u : expected->second)
            << "field " << k;
      }
      // Encoding the expected fields must give back the exact table word, closing the round trip.
      EXPECT_EQ(Encode(march, t.opcode, fields), word);
      stream.push_back(word);
    }
    // The 20 words plus the return would be 21, an odd length, so a zero word pads the stream
    // first.
    stream.push_back(0);
    stream.push_back(kReturn);
    EXPECT_TRUE(CheckQ5Stream(stream, march));
  }
}

TEST(IsaCodecStreamCheck, R31Groups) {
  // Each word's low four bits name its unit. Both groups here start with unit 3 and end at 0x8800,
  // which is unit 3's wait bit (1 << 15) with bit 11 set. That gives two nine-word groups.
  const std::vector<uint64_t> sequence = {
      0x000000000000f003, 0x4000840000000013, 0x00007000f07ff023, 0x0000004000000033,
      0x4000840000020053, 0x0000000000000073, 0x0000000000000113, 0x0000000000003903,
      0x0000000000008800, 0x000000000000f003, 0x40005c0000020013, 0x00007016f07ff023,
      0x000005c002017033, 0x4000840000000053, 0x0000000000000073, 0x0000000000000113,
      0x0000000000003903, 0x0000000000008800};
  EXPECT_TRUE(CheckR31Groups(sequence));
  std::vector<uint64_t> closed = sequence;
  // A zero pad, then the terminator 15, keeps the length even at 20.
  closed.push_back(0);
  closed.push_back(15);
  EXPECT_TRUE(CheckR31Groups(closed));

  // Only the first group, cut just before its wait word.
  std::vector<uint64_t> no_wait(sequence.begin(), sequence.begin() + 8);
  EXPECT_FALSE(CheckR31Groups(no_wait));
  std::vector<uint64_t> other_unit = sequence;
  // Low bits 4 put a different unit inside a unit-3 group.
  other_unit[3] = 0x0000004000000034;  // a compute-unit word inside a move group
  EXPECT_FALSE(CheckR31Groups(other_unit));
  // A unit-3 group of five words, ending at its wait word 0x8000.
  std::vector<uint64_t> short_group = {0xf003, 0x13, 0x23, 0x33, 0x8000};
  EXPECT_FALSE(CheckR31Groups(short_group));
  std::vector<uint64_t> odd = sequence;
  // The terminator without the zero pad gives 19 words, which must be rejected.
  odd.push_back(15);
  EXPECT_FALSE(CheckR31Groups(odd));
}

}  // namespace
