/*
 * Tests the "Q5 " and "Q5A" codecs against a separate reference of each field's bit range, reached
 * through RefQ5Layout and RefQ5FieldBits. Two tables drive the tests: kMarches holds each march's
 * dispatchers and header operations, and kOpcodeCodecs, built from the same opcode X-macros as the
 * declarations, holds every per-opcode decoder and encoder. MakeObject builds a header with the
 * reference's size and the kind tag march ^ size ^ opcode, and tests then fill in values or spoil
 * one header field to reach a chosen check. Cases cover layouts, random round trips, bytes
 * written, alignment, cutting of wide values, refused objects and words, null pointers and the
 * field mask.
 */
#include "isa/codec_q5.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <vector>

#include "isa/testing/reference_layouts.h"

namespace {

using qxrt_isa_testing::RefField;
using qxrt_isa_testing::RefQ5FieldBits;
using qxrt_isa_testing::RefQ5Layout;

// Bits 58-63, where the 6-bit opcode sits; tests clear them before putting in an opcode of their
// own.
constexpr uint64_t kOpcodeBits = uint64_t{63} << 58;

// One march's dispatch and header functions, so each test can run the same steps on "Q5 " and
// "Q5A".
struct March {
  const char* name;
  uint32_t tag;
  enumqxrtError (*decode)(qxrt_inst_object_t*, const void*);
  enumqxrtError (*encode)(void*, const qxrt_inst_object_t*);
  enumqxrtError (*validate)(qxrt_inst_object_t*);
  enumqxrtError (*is_complete)(bool*, const qxrt_inst_object_t*);
  bool (*is_valid_opcode)(uint32_t);
};

const March kMarches[] = {
    {"Q5", QXRT_MARCH_Q5, qxrtInternalQ5DecodeInst, qxrtInternalQ5EncodeInst,
     qxrtInternalQ5ValidateInstObject, qxrtInternalQ5InstObjectIsComplete,
     qxrtInternalQ5IsValidOpcode},
    {"Q5A", QXRT_MARCH_Q5A, qxrtInternalQ5ADecodeInst, qxrtInternalQ5AEncodeInst,
     qxrtInternalQ5AValidateInstObject, qxrtInternalQ5AInstObjectIsComplete,
     qxrtInternalQ5AIsValidOpcode},
};

const uint32_t kOpcodes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 32, 33, 34, 35, 36, 37, 38, 40, 41};

// The per-opcode functions of one march, by opcode.
struct OpcodeCodec {
  uint32_t march;
  uint32_t opcode;
  enumqxrtError (*decode)(qxrt_inst_object_t*, const void*);
  enumqxrtError (*encode)(void*, const qxrt_inst_object_t*);
};

#define Q5_ENTRY(opcode, layout) \
  {QXRT_MARCH_Q5, opcode, qxrtInternalQ5DecodeInstOp##opcode, qxrtInternalQ5EncodeInstOp##opcode},
#define Q5A_ENTRY(opcode, layout)                                     \
  {QXRT_MARCH_Q5A, opcode, qxrtInternalQ5ADecodeInstOp##opcode,       \
   qxrtInternalQ5AEncodeInstOp##opcode},
// Both X-macro lists expand here, "Q5 " first, giving 42 entries; an opcode added to the table
// header shows up here and in every loop over this array.
const OpcodeCodec kOpcodeCodecs[] = {QXRT_Q5_OPCODES(Q5_ENTRY) QXRT_Q5A_OPCODES(Q5A_ENTRY)};
#undef Q5_ENTRY
#undef Q5A_ENTRY

// Linear search over kOpcodeCodecs; a march and opcode with no entry aborts the test binary
// instead of returning a reference to nothing.
const OpcodeCodec& CodecOf(uint32_t march, uint32_t opcode) {
  for (const OpcodeCodec& codec : kOpcodeCodecs) {
    if (codec.march == march && codec.opcode == opcode) return codec;
  }
  abort();
}

// A header written the way the emitters write it.
qxrt_inst_object_t MakeObject(uint32_t march, uint32_t opcode) {
  std::vector<RefField> fields;
  // The reference decides the field count; for an opcode it lacks, fields stays empty, the object
  // is 16 bytes and the failure is recorded.
  EXPECT_TRUE(RefQ5Layout(march, opcode, &fields));
  qxrt_inst_object_t object;
  memset(&object, 0, sizeof object);
  object.size = static_cast<uint16_t>(16 + 4 * fields.size());
  object.opcode = static_cast<uint16_t>(opcode);
  object.march = march;
  // The same formula the decoded headers are checked against in DecodedHeaderAndMask.
  object.kind_tag = march ^ object.size ^ opcode;
  return object;
}

TEST(IsaCodecQ5, LayoutsMatchTheReference) {
  for (const March& march : kMarches) {
    // All 64 values a 6-bit opcode can take, so numbers that are no opcode must give null from
    // FindInstLayout just as they do in the reference.
    for (uint32_t opcode = 0; opcode < 64; ++opcode) {
      SCOPED_TRACE(std::string(march.name) + " opcode " + std::to_string(opcode));
      std::vector<RefField> fields;
      const bool exists = RefQ5Layout(march.tag, opcode, &fields);
      const qxrt::isa::InstLayout* layout = qxrt::isa::FindInstLayout(march.tag, opcode);
      ASSERT_EQ(exists, layout != nullptr);
      if (!exists) continue;
      ASSERT_EQ(layout->field_count, fields.size());
      EXPECT_EQ(layout->object_size, 16 + 4 * fields.size());
      for (size_t k = 0; k < fields.size(); ++k) {
        EXPECT_EQ(layout->fields[k].lowest_bit, fields[k].lo) << "field " << k + 1;
        EXPECT_EQ(layout->fields[k].width, fields[k].width()) << "field " << k + 1;
      }
    }
  }
  EXPECT_EQ(qxrt::isa::FindInstLayout(QXRT_MARCH_R31, 1), nullptr);
}

TEST(IsaCodecQ5, OpcodeTest) {
  for (const March& march : kMarches) {
    for (uint32_t opcode = 0; opcode < 64; ++opcode) {
      const bool expected = opcode <= 11 || (opcode >= 32 && opcode <= 38) || opcode == 40 ||
                            opcode == 41;
      EXPECT_EQ(march.is_valid_opcode(opcode), expected) << march.name << " " << opcode;
    }
    // Values above 63 must be refused outright, not masked to six bits, where 65 would turn into
    // the valid opcode 1.
    EXPECT_FALSE(march.is_valid_opcode(0xFFFFFFFFu));
    EXPECT_FALSE(march.is_valid_opcode(64 + 1));
  }
}

// Every opcode of both marches: random words decode to the reference's
// reading of each field and encode back to the word with every bit outside
// the opcode's fields cleared, through the per-opcode functions and the
// dispatchers alike.
TEST(IsaCodecQ5, RandomWordsRoundTrip) {
  std::mt19937_64 random(20240611);
  for (const OpcodeCodec& codec : kOpcodeCodecs) {
    SCOPED_TRACE("march " + std::to_string(codec.march) + " opcode " +
                 std::to_string(codec.opcode));
    std::vector<RefField> fields;
    ASSERT_TRUE(RefQ5Layout(codec.march, codec.opcode, &fields));
    // The bits an encoder may set are the opcode's fields plus the opcode itself; every other bit
    // must come back as zero.
    const uint64_t kept = RefQ5FieldBits(codec.march, codec.opcode) | kOpcodeBits;
    const March& march = codec.march == QXRT_MARCH_Q5 ? kMarches[0] : kMarches[1];
    for (int i = 0; i < 100000; ++i) {
      // Random bits everywhere but the opcode, so the bits outside the fields also carry noise
      // that the encoder must drop.
      const uint64_t word = (random() & ~kOpcodeBits) | uint64_t{codec.opcode} << 58;
      qxrt_inst_object_t object;
      ASSERT_EQ(codec.decode(&object, &word), qxrtSuccess);
      for (size_t k = 0; k < fields.size(); ++k) {
        // Value k is field k shifted down to bit 0; for "Q5 " opcode 1, field 2 is (word >> 3) &
        // 7.
        ASSERT_EQ(object.values[k], (word & fields[k].mask()) >> fields[k].lo) << "field " << k + 1;
      }
      // Starting from the complement of word makes any kept bit that the encoder leaves unwritten
      // show up as a mismatch.
      uint64_t encoded = ~word;
      ASSERT_EQ(codec.encode(&encoded, &object), qxrtSuccess);
      ASSERT_EQ(encoded, word & kept);
      // Only the first 100 words also go through the dispatchers, whose decoded object must match
      // the per-opcode one over object.size bytes.
      if (i < 100) {
        qxrt_inst_object_t dispatched;
        ASSERT_EQ(march.decode(&dispatched, &word), qxrtSuccess);
        ASSERT_EQ(memcmp(&dispatched, &object, object.size), 0);
        encoded = ~word;
        ASSERT_EQ(march.encode(&encoded, &object), qxrtSuccess);
        ASSERT_EQ(encoded, word & kept);
      }
    }
  }
}

TEST(IsaCodecQ5, DecodedHeaderAndMask) {
  for (const March& march : kMarches) {
    const uint64_t word = uint64_t{37} << 58 | 0x123456789ull;
    qxrt_inst_object_t object;
    ASSERT_EQ(march.decode(&object, &word), qxrtSuccess);
    // Opcode 37 has 14 fields on "Q5 " and 13 on "Q5A", so 16 + 4 * 14 = 72 and 16 + 4 * 13 = 68.
    const uint16_t size = march.tag == QXRT_MARCH_Q5 ? 72 : 68;
    const unsigned fields = (size - 16) / 4;
    EXPECT_EQ(object.size, size);
    EXPECT_EQ(object.opcode, 37);
    EXPECT_EQ(object.march, march.tag);
    EXPECT_EQ(object.kind_tag, march.tag ^ size ^ 37u);
    // The mask follows the last field value, with bit k for field k; a decoder sets bits 1 to N,
    // so for "Q5 " ((1 << 14) - 1) << 1 is 0x7FFE.
    EXPECT_EQ(object.values[fields], ((1u << fields) - 1) << 1);
  }
}

TEST(IsaCodecQ5, NopDecodesFromAnyWordWithOpcodeZero) {
  for (const March& march : kMarches) {
    // All zero, every bit below the opcode set, and a small pattern; each has opcode 0 and must
    // decode the same way.
    for (const uint64_t word : {uint64_t{0}, uint64_t{0x03FFFFFFFFFFFFFF}, uint64_t{0x1234}}) {
      unsigned char buffer[17];
      memset(buffer, 0xAB, sizeof buffer);
      auto* object = reinterpret_cast<qxrt_inst_object_t*>(buffer);
      ASSERT_EQ(march.decode(object, &word), qxrtSuccess);
      EXPECT_EQ(object->size, 16);
      EXPECT_EQ(object->opcode, 0);
      EXPECT_EQ(object->kind_tag, march.tag ^ 16u);
      EXPECT_EQ(object->values[0], 0u) << "mask";
      EXPECT_EQ(buffer[16], 0xAB);
      uint64_t encoded = ~uint64_t{0};
      ASSERT_EQ(march.encode(&encoded, object), qxrtSuccess);
      // Opcode 0 has no fields, so every bit outside the opcode is dropped and the word encodes to
      // zero.
      EXPECT_EQ(encoded, 0u);
    }
    const uint64_t ret = uint64_t{9} << 58 | 0xFFFF;
    qxrt_inst_object_t object;
    ASSERT_EQ(march.decode(&object, &ret), qxrtSuccess);
    uint64_t encoded = 0;
    ASSERT_EQ(march.encode(&encoded, &object), qxrtSuccess);
    // 9 << 58 is 0x2400000000000000; written little-endian, its top byte 0x24 is the last of the
    // eight.
    const unsigned char expected[8] = {0, 0, 0, 0, 0, 0, 0, 0x24};
    EXPECT_EQ(memcmp(&encoded, expected, 8), 0);
  }
}

TEST(IsaCodecQ5, CheckInstructionLeavesBitFiftyOut) {
  for (const March& march : kMarches) {
    // Every bit outside the opcode is set for opcode 8, so the round trip shows exactly which bits
    // belong to fields.
    const uint64_t word = ~kOpcodeBits | uint64_t{8} << 58;
    qxrt_inst_object_t object;
    ASSERT_EQ(march.decode(&object, &word), qxrtSuccess);
    uint64_t encoded = 0;
    ASSERT_EQ(march.encode(&encoded, &object), qxrtSuccess);
    // The fields of opcode 8 are bits 47-57 without bit 50, so bits 0-46 and bit 50 drop out.
    EXPECT_EQ(encoded, word & ~((uint64_t{1} << 47) - 1) & ~(uint64_t{1} << 50));
  }
}

TEST(IsaCodecQ5, DecodersWriteNoByteBeyondTheObject) {
  std::mt19937_64 random(7);
  for (const OpcodeCodec& codec : kOpcodeCodecs) {
    std::vector<RefField> fields;
    ASSERT_TRUE(RefQ5Layout(codec.march, codec.opcode, &fields));
    const size_t size = 16 + 4 * fields.size();
    // One guard byte past the object's size, which decoding must leave at 0x5A.
    std::vector<unsigned char> buffer(size + 1, 0x5A);
    const uint64_t word = (random() & ~kOpcodeBits) | uint64_t{codec.opcode} << 58;
    ASSERT_EQ(codec.decode(reinterpret_cast<qxrt_inst_object_t*>(buffer.data()), &word),
              qxrtSuccess);
    EXPECT_EQ(buffer[size], 0x5A) << "opcode " << codec.opcode;
    uint64_t encoded = 0;
    EXPECT_EQ(codec.encode(&encoded, reinterpret_cast<qxrt_inst_object_t*>(buffer.data())),
              qxrtSuccess);
  }
}

TEST(IsaCodecQ5, UnalignedWords) {
  // Offsets 1 and 9 are odd, so neither word sits on an 8-byte boundary.
  unsigned char bytes[9 + 8];
  const uint64_t word = uint64_t{3} << 58 | 0x00ABCDEF12345678ull;
  memcpy(bytes + 1, &word, 8);
  qxrt_inst_object_t object;
  ASSERT_EQ(qxrtInternalQ5DecodeInstOp3(&object, bytes + 1), qxrtSuccess);
  ASSERT_EQ(qxrtInternalQ5EncodeInstOp3(bytes + 9, &object), qxrtSuccess);
  uint64_t encoded;
  memcpy(&encoded, bytes + 9, 8);
  EXPECT_EQ(encoded, word & (RefQ5FieldBits(QXRT_MARCH_Q5, 3) | kOpcodeBits));
}

// Values wider than their field are cut to the field, so they reach neither
// a neighbouring field nor the opcode.
TEST(IsaCodecQ5, WideValuesAreCutToTheirField) {
  for (const March& march : kMarches) {
    qxrt_inst_object_t object = MakeObject(march.tag, 1);
    for (int k = 0; k < 4; ++k) object.values[k] = 0xFFFFFFFFu;
    uint64_t word = 0;
    ASSERT_EQ(CodecOf(march.tag, 1).encode(&word, &object), qxrtSuccess);
    const uint64_t low = march.tag == QXRT_MARCH_Q5 ? 2 : 1;
    // All-ones values, cut to each field, fill bits low to 57 where low is field 1's lowest bit (2
    // on "Q5 ", 1 on "Q5A"); bit 58 is opcode 1.
    EXPECT_EQ(word, (uint64_t{1} << 58 | ((uint64_t{1} << 58) - 1)) & ~((uint64_t{1} << low) - 1))
        << march.name;
  }
  // 1 << 20 needs 21 bits: "Q5A" field 3 (bits 5-25) keeps it at bit 25, while "Q5 " field 3 (bits
  // 6-25, 20 bits) cuts it to zero.
  qxrt_inst_object_t object = MakeObject(QXRT_MARCH_Q5A, 1);
  object.values[2] = 1u << 20;
  uint64_t word = 0;
  ASSERT_EQ(qxrtInternalQ5AEncodeInstOp1(&word, &object), qxrtSuccess);
  EXPECT_EQ(word, uint64_t{1} << 58 | uint64_t{1} << 25);
  object = MakeObject(QXRT_MARCH_Q5, 1);
  object.values[2] = 1u << 20;
  ASSERT_EQ(qxrtInternalQ5EncodeInstOp1(&word, &object), qxrtSuccess);
  // word still holds the "Q5A" result, so this also shows that the encoder writes the whole word
  // instead of or-ing into it.
  EXPECT_EQ(word, uint64_t{1} << 58);
}

// Objects that do not belong to the encoder are refused and the raw word
// is left as it was.
TEST(IsaCodecQ5, ForeignObjectsAreRefused) {
  struct Case {
    const char* what;
    qxrt_inst_object_t object;
    enumqxrtError (*encode)(void*, const qxrt_inst_object_t*);
  };
  std::vector<Case> cases;
  cases.push_back({"Q5 object, Q5A encoder", MakeObject(QXRT_MARCH_Q5, 1),
                   qxrtInternalQ5AEncodeInstOp1});
  cases.push_back({"Q5A object, Q5 encoder", MakeObject(QXRT_MARCH_Q5A, 3),
                   qxrtInternalQ5EncodeInstOp3});
  cases.push_back({"Q5 object, Q5A dispatcher", MakeObject(QXRT_MARCH_Q5, 8),
                   qxrtInternalQ5AEncodeInst});
  qxrt_inst_object_t op4 = MakeObject(QXRT_MARCH_Q5A, 4);
  // 48 is the "Q5 " size of opcode 4; the tag is redone so only the size is wrong for "Q5A", whose
  // opcode 4 is 44 bytes.
  op4.size = 48;
  op4.kind_tag = QXRT_MARCH_Q5A ^ 48u ^ 4u;
  cases.push_back({"Q5A op 4 of size 48", op4, qxrtInternalQ5AEncodeInstOp4});
  cases.push_back({"Q5A op 4 of size 48, dispatcher", op4, qxrtInternalQ5AEncodeInst});
  qxrt_inst_object_t tag = MakeObject(QXRT_MARCH_Q5, 2);
  tag.kind_tag += 1;
  cases.push_back({"kind tag off by one", tag, qxrtInternalQ5EncodeInstOp2});
  // Opcode 7 of size 40 and opcode 11 of size 36 share their kind tag.
  qxrt_inst_object_t twin = MakeObject(QXRT_MARCH_Q5, 11);
  // 36 ^ 11 and 40 ^ 7 are both 47, so the tag still matches and only the size, 36 against opcode
  // 7's 40, tells the two apart.
  twin.opcode = 7;
  cases.push_back({"op 7 with op 11's size and tag", twin, qxrtInternalQ5EncodeInstOp7});
  cases.push_back({"op 11 object, op 7 encoder", MakeObject(QXRT_MARCH_Q5, 11),
                   qxrtInternalQ5EncodeInstOp7});
  qxrt_inst_object_t op39 = MakeObject(QXRT_MARCH_Q5, 38);
  op39.opcode = 39;
  // Tag and size agree with opcode 39, so the object can be refused only because 39 is no opcode.
  op39.kind_tag = QXRT_MARCH_Q5 ^ op39.size ^ 39u;
  cases.push_back({"opcode 39, dispatcher", op39, qxrtInternalQ5EncodeInst});
  qxrt_inst_object_t op12 = MakeObject(QXRT_MARCH_Q5A, 0);
  // The tag is left as computed for opcode 0, so this header is wrong in both opcode and tag.
  op12.opcode = 12;
  cases.push_back({"opcode 12, dispatcher", op12, qxrtInternalQ5AEncodeInst});

  for (const Case& c : cases) {
    // A refused encode must leave every byte of this pattern as it was.
    uint64_t raw = 0x0123456789ABCDEFull;
    EXPECT_EQ(c.encode(&raw, &c.object), qxrtErrorInvalidInstruction) << c.what;
    EXPECT_EQ(raw, 0x0123456789ABCDEFull) << c.what;
  }
}

TEST(IsaCodecQ5, WordsOfAnotherOpcodeAreRefused) {
  for (const March& march : kMarches) {
    // None is an opcode of either march: 12, 31 and 39 fall in the table's gaps, 42 and 63 above
    // it.
    for (const uint32_t opcode : {12u, 31u, 39u, 42u, 63u}) {
      const uint64_t word = uint64_t{opcode} << 58;
      unsigned char object[72];
      memset(object, 0xEE, sizeof object);
      EXPECT_EQ(march.decode(reinterpret_cast<qxrt_inst_object_t*>(object), &word),
                qxrtErrorInvalidInstruction);
      // A refused decode writes nothing, checked on the first byte here and on all 32 bytes below.
      EXPECT_EQ(object[0], 0xEE);
    }
  }
  const uint64_t op2 = uint64_t{2} << 58;
  unsigned char object[32];
  memset(object, 0xEE, sizeof object);
  // A valid opcode handed to the wrong per-opcode decoder is refused like an invalid one.
  EXPECT_EQ(qxrtInternalQ5DecodeInstOp1(reinterpret_cast<qxrt_inst_object_t*>(object), &op2),
            qxrtErrorInvalidInstruction);
  for (const unsigned char byte : object) EXPECT_EQ(byte, 0xEE);
}

TEST(IsaCodecQ5, NullPointers) {
  for (const March& march : kMarches) {
    qxrt_inst_object_t object = MakeObject(march.tag, 1);
    const uint64_t word = uint64_t{1} << 58;
    uint64_t raw = 0;
    bool flag = true;
    const OpcodeCodec& op1 = CodecOf(march.tag, 1);
    EXPECT_EQ(op1.decode(nullptr, &word), qxrtErrorForDeveloper);
    EXPECT_EQ(op1.decode(&object, nullptr), qxrtErrorForDeveloper);
    EXPECT_EQ(op1.encode(nullptr, &object), qxrtErrorForDeveloper);
    // A per-opcode encoder returns 60 for a null object, while the dispatcher below returns 57.
    EXPECT_EQ(op1.encode(&raw, nullptr), qxrtErrorInvalidInstruction);
    EXPECT_EQ(march.decode(nullptr, &word), qxrtErrorForDeveloper);
    EXPECT_EQ(march.decode(&object, nullptr), qxrtErrorForDeveloper);
    EXPECT_EQ(march.encode(&raw, nullptr), qxrtErrorForDeveloper);
    EXPECT_EQ(march.encode(nullptr, &object), qxrtErrorForDeveloper);
    EXPECT_EQ(march.validate(nullptr), qxrtErrorForDeveloper);
    EXPECT_EQ(march.is_complete(&flag, nullptr), qxrtErrorInvalidInstruction);
    EXPECT_EQ(march.is_complete(nullptr, &object), qxrtErrorForDeveloper);
    // With both pointers null the status is 57, so the flag pointer is checked before the object.
    EXPECT_EQ(march.is_complete(nullptr, nullptr), qxrtErrorForDeveloper);
    EXPECT_TRUE(flag);
  }
}

TEST(IsaCodecQ5, MaskIsIgnoredByEncodersAndKeptByMarking) {
  for (const March& march : kMarches) {
    qxrt_inst_object_t object = MakeObject(march.tag, 1);
    object.values[0] = 1;                  // field 1
    // The mask is values[4] because opcode 1 has four fields; bits 2-4 mark fields 2-4 and bit 31
    // lies beyond every field.
    object.values[4] = (1u << 2) | (1u << 3) | (1u << 4) | (1u << 31);  // mask: fields 2-4, bit 31
    uint64_t word = 0;
    ASSERT_EQ(CodecOf(march.tag, 1).encode(&word, &object), qxrtSuccess);
    // Field 1 is encoded although its mask bit 1 is clear, so encoders do not look at the mask.
    EXPECT_EQ(word, uint64_t{1} << 58 | uint64_t{1} << (march.tag == QXRT_MARCH_Q5 ? 2 : 1));
    bool complete = true;
    ASSERT_EQ(march.is_complete(&complete, &object), qxrtSuccess);
    // Bit 1, for field 1, is missing, so the object is incomplete.
    EXPECT_FALSE(complete);
    ASSERT_EQ(march.validate(&object), qxrtSuccess);
    // Marking adds bits 1-4 (0x1E) and leaves bit 31 as it was.
    EXPECT_EQ(object.values[4], 0x1Eu | (1u << 31));
    ASSERT_EQ(march.is_complete(&complete, &object), qxrtSuccess);
    EXPECT_TRUE(complete);
  }
  // Bits 0 and above N do not count.
  qxrt_inst_object_t object = MakeObject(QXRT_MARCH_Q5, 36);
  // 0x7E is bits 1-6, one for each field of opcode 36, with bit 0 clear.
  object.values[6] = 0x7E;
  bool complete = false;
  ASSERT_EQ(qxrtInternalQ5InstObjectIsComplete(&complete, &object), qxrtSuccess);
  EXPECT_TRUE(complete);
  // Only field 3's bit is clear; bit 0 and bits 7-31 being set do not make up for it.
  object.values[6] = 0xFFFFFFFFu & ~(1u << 3);
  ASSERT_EQ(qxrtInternalQ5InstObjectIsComplete(&complete, &object), qxrtSuccess);
  EXPECT_FALSE(complete);
}

TEST(IsaCodecQ5, NopAndReturnObjectsAreComplete) {
  for (const March& march : kMarches) {
    for (const uint32_t opcode : {0u, 9u}) {
      // Only the 16-byte header exists for these opcodes without fields.
      unsigned char buffer[16];
      qxrt_inst_object_t header = MakeObject(march.tag, opcode);
      memcpy(buffer, &header, sizeof buffer);
      auto* object = reinterpret_cast<qxrt_inst_object_t*>(buffer);
      bool complete = false;
      ASSERT_EQ(march.is_complete(&complete, object), qxrtSuccess);
      EXPECT_TRUE(complete);
      EXPECT_EQ(march.validate(object), qxrtSuccess);
      EXPECT_EQ(object->values[0], 0u);
    }
  }
}

TEST(IsaCodecQ5, WrongHeadersLeaveFlagAndMaskAlone) {
  for (const March& march : kMarches) {
    const uint32_t other = march.tag == QXRT_MARCH_Q5 ? QXRT_MARCH_Q5A : QXRT_MARCH_Q5;
    std::vector<qxrt_inst_object_t> objects;
    objects.push_back(MakeObject(other, 2));
    qxrt_inst_object_t bad_size = MakeObject(march.tag, 2);
    // Opcode 2 has eight fields and 48 bytes on both marches; the tag is left as computed for 48.
    bad_size.size = 44;
    objects.push_back(bad_size);
    qxrt_inst_object_t bad_tag = MakeObject(march.tag, 2);
    bad_tag.kind_tag ^= 0x100;
    objects.push_back(bad_tag);
    qxrt_inst_object_t op39 = MakeObject(march.tag, 38);
    // Opcode 39 keeps opcode 38's size and tag, which no longer match it.
    op39.opcode = 39;
    objects.push_back(op39);
    for (qxrt_inst_object_t& object : objects) {
      const qxrt_inst_object_t before = object;
      bool flag = true;
      EXPECT_EQ(march.is_complete(&flag, &object), qxrtErrorInvalidInstruction);
      // Run with the flag true and then false to show that a refused call leaves either value in
      // place.
      EXPECT_TRUE(flag);
      flag = false;
      EXPECT_EQ(march.is_complete(&flag, &object), qxrtErrorInvalidInstruction);
      EXPECT_FALSE(flag);
      EXPECT_EQ(march.validate(&object), qxrtErrorInvalidInstruction);
      // Marking must not change the object at all when its header is refused.
      EXPECT_EQ(memcmp(&before, &object, sizeof object), 0);
    }
  }
}

// Hand-assembled words: the check waiting for opcode 32 and an opcode-1
// set instruction of each march.
TEST(IsaCodecQ5, HandAssembledWords) {
  qxrt_inst_object_t check = MakeObject(QXRT_MARCH_Q5, 8);
  // Field 10 is the flag for opcode 32 and sits at bit 57.
  check.values[9] = 1;
  uint64_t word = 0;
  ASSERT_EQ(qxrtInternalQ5EncodeInstOp8(&word, &check), qxrtSuccess);
  // 8 << 58 is 0x2000000000000000 and bit 57 adds 0x0200000000000000.
  EXPECT_EQ(word, 0x2200000000000000ull);

  // Operand 1, register 5, size 0x12345, offset 0x89ABCDEF.
  const auto set_of = [](uint32_t march) {
    qxrt_inst_object_t set = MakeObject(march, 1);
    set.values[0] = 1;
    set.values[1] = 5;
    set.values[2] = 0x12345;
    set.values[3] = 0x89ABCDEF;
    return set;
  };
  qxrt_inst_object_t set = set_of(QXRT_MARCH_Q5);
  ASSERT_EQ(qxrtInternalQ5EncodeInstOp1(&word, &set), qxrtSuccess);
  // Fields start at bits 2, 3, 6 and 26: 4 + (5 << 3) + (0x12345 << 6) = 0x48D16C, and (0x89ABCDEF
  // << 26) + (1 << 58) = 0x0626AF37BC000000.
  EXPECT_EQ(word, 0x0626AF37BC48D16Cull);
  set = set_of(QXRT_MARCH_Q5A);
  ASSERT_EQ(qxrtInternalQ5AEncodeInstOp1(&word, &set), qxrtSuccess);
  // On "Q5A" the fields start at bits 1, 2, 5 and 26: 2 + (5 << 2) + (0x12345 << 5) = 0x2468B6,
  // with the same upper part.
  EXPECT_EQ(word, 0x0626AF37BC2468B6ull);
}

}  // namespace
