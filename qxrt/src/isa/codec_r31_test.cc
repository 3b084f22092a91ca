/*
 * Checks the generated R31 entry points of all 30 formats against the reference layouts of
 * isa/testing/reference_layouts.h. AllFormats builds one FormatOps per table entry, wrapping each
 * typed function in a captureless lambda over void*, so each test can loop over every format.
 * Record supplies a zeroed buffer of the format's size and reaches its mask through the offset and
 * size stored in FormatOps. The reference reader also drives the golden test, which rebuilds fixed
 * words field by field.
 */
#include "isa/codec_r31.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "isa/testing/reference_layouts.h"

namespace {

using qxrt_isa_testing::RefField;
using qxrt_isa_testing::RefR31Fields;
using qxrt_isa_testing::RefR31Format;
using qxrt_isa_testing::RefReadR31Field;

// The flag's packed bit, equal to kFlagBit in the codec.
constexpr uint64_t kFlag = uint64_t{1} << 11;

// The operations of one format, reached through untyped records.
struct FormatOps {
  int format;
  size_t record_size;
  // Where the mask sits in the record and how wide it is, so Record can read it without the typed
  // struct.
  size_t mask_offset;
  size_t mask_size;
  unsigned field_count;
  enumqxrtError (*init)(void*);
  // Each setter casts the uint32_t to the field's type, so any nonzero value sets a bool field.
  std::vector<enumqxrtError (*)(void*, uint32_t)> setters;  // [0] is the flag
  enumqxrtError (*pack)(void*, const void*);
  enumqxrtError (*set_all)(void*);
  enumqxrtError (*is_complete)(bool*, const void*);
};

#define R31_COUNT(n, k, type, lo, hi, dflt) +1
// A static_cast to bool turns any nonzero value into true; for uint32_t fields the value passes
// through whole.
#define R31_SETTER(n, k, type, lo, hi, dflt)                                                  \
  [](void* record, uint32_t value) {                                                          \
    return qxrtInternalR31SetFormat##n##Field##k(                                             \
        static_cast<qxrt_r31_format##n##_fields_t*>(record), static_cast<type>(value));       \
  },
// Captureless lambdas convert to the plain function pointers FormatOps holds. The flag's setter is
// written out because the table does not list field 0.
#define R31_OPS(n, kind, mask_type)                                                           \
  FormatOps{                                                                                  \
      n,                                                                                      \
      sizeof(qxrt_r31_format##n##_fields_t),                                                  \
      offsetof(qxrt_r31_format##n##_fields_t, mask),                                          \
      sizeof(mask_type),                                                                      \
      0 QXRT_R31_FORMAT##n(R31_COUNT, n),                                                     \
      [](void* r) {                                                                           \
        return qxrtInternalR31InitFormat##n(static_cast<qxrt_r31_format##n##_fields_t*>(r));  \
      },                                                                                      \
      {[](void* r, uint32_t v) {                                                              \
         return qxrtInternalR31SetFormat##n##Field0(                                          \
             static_cast<qxrt_r31_format##n##_fields_t*>(r), v != 0);                         \
       },                                                                                     \
       QXRT_R31_FORMAT##n(R31_SETTER, n)},                                                    \
      [](void* w, const void* r) {                                                            \
        return qxrtInternalR31PackFormat##n(                                                  \
            w, static_cast<const qxrt_r31_format##n##_fields_t*>(r));                         \
      },                                                                                      \
      [](void* r) {                                                                           \
        return qxrtInternalR31SetAllFormat##n##Fields(                                        \
            static_cast<qxrt_r31_format##n##_fields_t*>(r));                                  \
      },                                                                                      \
      [](bool* c, const void* r) {                                                            \
        return qxrtInternalR31Format##n##IsComplete(                                          \
            c, static_cast<const qxrt_r31_format##n##_fields_t*>(r));                         \
      }},

const std::vector<FormatOps>& AllFormats() {
  // Built once on first use, in table order, so entry n - 1 is format n.
  static const std::vector<FormatOps> formats = {QXRT_R31_FORMATS(R31_OPS)};
  return formats;
}
#undef R31_OPS
#undef R31_SETTER
#undef R31_COUNT

const FormatOps& Format(int n) { return AllFormats()[n - 1]; }

// A zeroed record of the format, big enough for any.
struct Record {
  // Zero-filled, so the mask and every field start at 0. Tests that skip init pack only the kind
  // code and what the setters wrote.
  explicit Record(const FormatOps& ops) : ops(ops), bytes(ops.record_size, 0) {}
  void* get() { return bytes.data(); }
  uint32_t mask() const {
    uint32_t mask = 0;
    memcpy(&mask, bytes.data() + ops.mask_offset, ops.mask_size);
    return mask;
  }
  void set_mask(uint32_t mask) { memcpy(bytes.data() + ops.mask_offset, &mask, ops.mask_size); }
  // Packs into a local word with the format's packer; a failure is recorded, but the word is still
  // returned.
  uint64_t Pack() {
    uint64_t word = 0;
    EXPECT_EQ(ops.pack(&word, get()), qxrtSuccess);
    return word;
  }
  const FormatOps& ops;
  std::vector<unsigned char> bytes;
};

// ORs together the reference masks of all fields; FieldsLandOnTheirBits adds the kind code and
// flag to it.
uint64_t RefFieldMasks(int format) {
  uint64_t bits = 0;
  for (const RefField& field : RefR31Fields(format)) bits |= field.mask();
  return bits;
}

TEST(IsaCodecR31, FormatsMatchTheReference) {
  // Exactly one FormatOps per table entry; the reference must agree on each format's number and
  // field count.
  ASSERT_EQ(AllFormats().size(), 30u);
  for (const FormatOps& ops : AllFormats()) {
    SCOPED_TRACE("format " + std::to_string(ops.format));
    EXPECT_EQ(RefR31Format(ops.format).format, ops.format);
    EXPECT_EQ(ops.field_count, RefR31Fields(ops.format).size());
    EXPECT_EQ(ops.setters.size(), ops.field_count + 1);
    // The mask holds bits 0 to N in the smallest unsigned type.
    EXPECT_GE(8 * ops.mask_size, ops.field_count + 1);
  }
  // Format 9 is the boundary case: 7 fields plus the flag fill all 8 bits of a uint8_t.
  EXPECT_EQ(sizeof(qxrt_r31_format9_fields_t::mask), 1u);
}

// Right after init every field holds its default, packed as its low bits.
TEST(IsaCodecR31, InitPacksTheDefaults) {
  for (const FormatOps& ops : AllFormats()) {
    SCOPED_TRACE("format " + std::to_string(ops.format));
    Record record(ops);
    ASSERT_EQ(ops.init(record.get()), qxrtSuccess);
    uint64_t expected = RefR31Format(ops.format).kind_code;
    for (const RefField& field : RefR31Fields(ops.format)) {
      // Each default is shifted and cut to its field; format 1's 16 << 0 & 0xF gives 0.
      expected |= (uint64_t{field.default_value} << field.lo) & field.mask();
    }
    EXPECT_EQ(record.Pack(), expected);
    // Record starts at 0, so a mask of 0 shows that init wrote none of it.
    EXPECT_EQ(record.mask(), 0u) << "init leaves the mask alone";
  }
}

TEST(IsaCodecR31, DefaultsEdgeCases) {
  struct Case {
    int format;
    uint64_t mask;
    uint64_t expected;
  };
  // Each case keeps only the bits under its mask: the low four bits holding field 1, the whole
  // word for format 27, or one field's range. Format 1's default 16 gives 0 in bits 0 to 3, while
  // format 25's 6 fits and gives 6 << 45.
  const Case cases[] = {
      {1, 0xF, 0},    {2, 0xF, 0},    {3, 0xF, 0},    {4, 0xF, 0},    {6, 0xF, 10},
      {7, 0xF, 10},   {8, 0xF, 10},   {18, 0xF, 7},   {19, 0xF, 7},   {20, 0xF, 7},
      {21, 0xF, 7},   {22, 0xF, 7},   {27, ~0ull, 15},
      {9, 3ull << 54, 3ull << 54},   // field 6 = 3 fits
      {14, 3ull << 13, 3ull << 13},  // field 2 = 3 fits
      {25, 7ull << 45, 6ull << 45},  // field 4 = 6 fits
      {2, 3ull << 6, 0},             // 4 in two bits
      {8, 1ull << 39, 0},            // 2 in one bit
      {12, 0xFull << 12, 0},         // 16 in four bits
  };
  for (const Case& c : cases) {
    Record record(Format(c.format));
    ASSERT_EQ(Format(c.format).init(record.get()), qxrtSuccess);
    EXPECT_EQ(record.Pack() & c.mask, c.expected) << "format " << c.format;
  }
}

TEST(IsaCodecR31, NopAndReturnFormats) {
  // The = {} zeroes the mask, which init does not touch.
  qxrt_r31_format27_fields_t ret = {};
  ASSERT_EQ(qxrtInternalR31InitFormat27(&ret), qxrtSuccess);
  EXPECT_EQ(ret.field1, 2u);
  uint64_t word = 0;
  ASSERT_EQ(qxrtInternalR31PackFormat27(&word, &ret), qxrtSuccess);
  // Kind 0x00f is the whole word, because the stored 2 has a zero low bit and leaves bit 12 clear.
  EXPECT_EQ(word, 15u);
  ASSERT_EQ(qxrtInternalR31SetFormat27Field0(&ret, false), qxrtSuccess);
  ASSERT_EQ(qxrtInternalR31SetFormat27Field1(&ret, 0), qxrtSuccess);
  ASSERT_EQ(qxrtInternalR31PackFormat27(&word, &ret), qxrtSuccess);
  EXPECT_EQ(word, 15u);

  qxrt_r31_format5_fields_t nop = {};
  // The word starts as all ones, so a result of 0 shows the packer wrote all 8 bytes.
  word = ~uint64_t{0};
  ASSERT_EQ(qxrtInternalR31PackFormat5(&word, &nop), qxrtSuccess);
  EXPECT_EQ(word, 0u);
}

TEST(IsaCodecR31, SettersKeepAllBitsAndPackerCuts) {
  qxrt_r31_format1_fields_t record = {};
  ASSERT_EQ(qxrtInternalR31InitFormat1(&record), qxrtSuccess);
  ASSERT_EQ(qxrtInternalR31SetFormat1Field2(&record, 0xFFFFFFFFu), qxrtSuccess);
  EXPECT_EQ(record.field2, 0xFFFFFFFFu);
  // Only mask bit 2 is set, since init left the flag's bit 0 clear.
  EXPECT_EQ(record.mask, 1u << 2);
  uint64_t word = 0;
  ASSERT_EQ(qxrtInternalR31PackFormat1(&word, &record), qxrtSuccess);
  // The setter kept all 32 bits; only the packer cuts them to bits 12 to 15, giving 0xF000, and
  // field 1's default 16 adds nothing.
  EXPECT_EQ(word, 0xF000u);
}

// Every field all ones, and each field alone, lands exactly on the
// reference's bits, together with the kind code.
TEST(IsaCodecR31, FieldsLandOnTheirBits) {
  for (const FormatOps& ops : AllFormats()) {
    SCOPED_TRACE("format " + std::to_string(ops.format));
    const uint64_t kind = RefR31Format(ops.format).kind_code;
    const std::vector<RefField> fields = RefR31Fields(ops.format);
    Record all(ops);
    // Passing 0xFFFFFFFF to each setter gives all ones for uint32_t fields and true for the bools
    // and the flag.
    for (const auto& setter : ops.setters) ASSERT_EQ(setter(all.get(), 0xFFFFFFFFu), qxrtSuccess);
    EXPECT_EQ(all.Pack(), kind | kFlag | RefFieldMasks(ops.format));
    // All N + 1 mask bits are set, e.g. 0x3F for format 1's five fields.
    EXPECT_EQ(all.mask(), (1u << (ops.field_count + 1)) - 1);
    for (unsigned k = 0; k <= ops.field_count; ++k) {
      // A fresh zeroed record without init, so every other field packs 0 and only field k and the
      // kind code show.
      Record alone(ops);
      ASSERT_EQ(ops.setters[k](alone.get(), 0xFFFFFFFFu), qxrtSuccess);
      EXPECT_EQ(alone.Pack(), kind | (k == 0 ? kFlag : fields[k - 1].mask())) << "field " << k;
      EXPECT_EQ(alone.mask(), 1u << k) << "field " << k;
      const uint64_t word = alone.Pack();
      // Reading back gives 1 for the flag or a bool, and otherwise the field's all-ones value,
      // e.g. 0xFFFF for format 1's field 3 at bits 16 to 31.
      EXPECT_EQ(RefReadR31Field(word, ops.format, k),
                k == 0 || fields[k - 1].is_bool ? 1u : uint32_t(fields[k - 1].mask() >> fields[k - 1].lo));
    }
  }
}

TEST(IsaCodecR31, PackLeavesTheRecordUnchanged) {
  for (const FormatOps& ops : AllFormats()) {
    Record record(ops);
    ASSERT_EQ(ops.init(record.get()), qxrtSuccess);
    // Sets the flag and every other even-numbered field, so the record differs from its init
    // state.
    for (unsigned k = 0; k <= ops.field_count; k += 2) {
      ASSERT_EQ(ops.setters[k](record.get(), 0x12345678u), qxrtSuccess);
    }
    const std::vector<unsigned char> before = record.bytes;
    record.Pack();
    EXPECT_EQ(record.bytes, before) << "format " << ops.format;
  }
}

TEST(IsaCodecR31, Completeness) {
  for (const FormatOps& ops : AllFormats()) {
    SCOPED_TRACE("format " + std::to_string(ops.format));
    Record record(ops);
    bool complete = true;
    ASSERT_EQ(ops.init(record.get()), qxrtSuccess);
    ASSERT_EQ(ops.is_complete(&complete, record.get()), qxrtSuccess);
    // Init on a zeroed record leaves the mask at 0, so the record is incomplete.
    EXPECT_FALSE(complete);
    ASSERT_EQ(ops.set_all(record.get()), qxrtSuccess);
    ASSERT_EQ(ops.is_complete(&complete, record.get()), qxrtSuccess);
    EXPECT_TRUE(complete);
    ASSERT_EQ(ops.init(record.get()), qxrtSuccess);
    ASSERT_EQ(ops.is_complete(&complete, record.get()), qxrtSuccess);
    // Init does not clear the mask, so the record stays complete after a second init.
    EXPECT_TRUE(complete);

    // Every setter is needed.
    for (unsigned missing = 0; missing <= ops.field_count; ++missing) {
      // Each pass skips one setter, the flag's included, and expects the record to be incomplete.
      Record partial(ops);
      for (unsigned k = 0; k <= ops.field_count; ++k) {
        if (k != missing) {
          ASSERT_EQ(ops.setters[k](partial.get(), 1), qxrtSuccess);
        }
      }
      ASSERT_EQ(ops.is_complete(&complete, partial.get()), qxrtSuccess);
      EXPECT_FALSE(complete) << "without field " << missing;
    }
  }
}

TEST(IsaCodecR31, MarkAllSetsBitsZeroToNOnly) {
  qxrt_r31_format9_fields_t format9 = {};
  ASSERT_EQ(qxrtInternalR31SetAllFormat9Fields(&format9), qxrtSuccess);
  EXPECT_EQ(format9.mask, 0xFF);
  for (const FormatOps& ops : AllFormats()) {
    Record record(ops);
    const uint32_t full = (1u << (ops.field_count + 1)) - 1;
    // The top bit of the mask type, e.g. 0x80 for uint8_t.
    const uint32_t spare = ops.mask_size == 4 ? 0x80000000u : (1u << (8 * ops.mask_size - 1));
    // The spare bit is preset only when it lies above bit N; for format 9, 0x80 is bit 7, which
    // equals N, so it is not preset.
    if ((spare & full) == 0) record.set_mask(spare);
    ASSERT_EQ(ops.set_all(record.get()), qxrtSuccess);
    // set_all must OR rather than overwrite, keeping the spare bit: format 1 gives 0x3F | 0x80 =
    // 0xBF.
    EXPECT_EQ(record.mask(), full | ((spare & full) == 0 ? spare : 0)) << "format " << ops.format;
  }
}

TEST(IsaCodecR31, NullPointers) {
  for (const FormatOps& ops : AllFormats()) {
    SCOPED_TRACE("format " + std::to_string(ops.format));
    Record record(ops);
    uint64_t word = 0;
    bool complete = false;
    EXPECT_EQ(ops.init(nullptr), qxrtErrorForDeveloper);
    for (const auto& setter : ops.setters) EXPECT_EQ(setter(nullptr, 1), qxrtErrorForDeveloper);
    EXPECT_EQ(ops.pack(&word, nullptr), qxrtErrorForDeveloper);
    EXPECT_EQ(ops.pack(nullptr, record.get()), qxrtErrorForDeveloper);
    EXPECT_EQ(ops.set_all(nullptr), qxrtErrorForDeveloper);
    EXPECT_EQ(ops.is_complete(&complete, nullptr), qxrtErrorForDeveloper);
    EXPECT_EQ(ops.is_complete(nullptr, record.get()), qxrtErrorForDeveloper);
  }
}

// The two fixed 18-word move sequences, rebuilt word by word from the
// formats and the field values they decode to.
TEST(IsaCodecR31, GoldenMoveSequencesRebuild) {
  const uint64_t with_zero[18] = {
      0x000000000000f003, 0x4000840000000013, 0x00007000f07ff023, 0x0000004000000033,
      0x4000840000020053, 0x0000000000000073, 0x0000000000000113, 0x0000000000003903,
      0x0000000000008800, 0x000000000000f003, 0x40005c0000020013, 0x00007016f07ff023,
      0x000005c002017033, 0x4000840000000053, 0x0000000000000073, 0x0000000000000113,
      0x0000000000003903, 0x0000000000008800};
  // Word i uses format formats[i % 9], so words 7 and 16 are format 13, the words the fill variant
  // replaces.
  const int formats[9] = {1, 2, 3, 4, 2, 4, 13, 12, 5};
  uint64_t with_fill[18];
  memcpy(with_fill, with_zero, sizeof with_fill);
  with_fill[6] = with_fill[15] = 0x00000ffffff80113;
  const uint64_t* const sequences[] = {with_zero, with_fill};
  for (const uint64_t* sequence : sequences) {
    for (int i = 0; i < 18; ++i) {
      const FormatOps& ops = Format(formats[i % 9]);
      Record record(ops);
      ASSERT_EQ(ops.init(record.get()), qxrtSuccess);
      // Every setter runs, the flag's included, so the packed word depends only on the values read
      // back and not on any default.
      for (unsigned k = 0; k <= ops.field_count; ++k) {
        ASSERT_EQ(ops.setters[k](record.get(), RefReadR31Field(sequence[i], ops.format, k)),
                  qxrtSuccess);
      }
      EXPECT_EQ(record.Pack(), sequence[i]) << "word " << i + 1;
    }
  }
  // Format 13's single field covers bits 12 to 43 of the fill word.
  EXPECT_EQ(RefReadR31Field(with_fill[6], 13, 1), 0xFFFFFF80u);
}

}  // namespace
