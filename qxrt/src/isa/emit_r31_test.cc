/*
 * Checks the R31 instruction emitters against the 64-bit words they append to a dynamic-array
 * stream, reading fields back through the testing helpers. Before each test the fixture configures
 * the R31 march and creates an empty stream of 8-byte elements. Each test emits, then reads the
 * stream through Words(). The tests pin single fields, group lengths and order, and a fixed word
 * sequence. They also cover error paths that must report on stderr and leave the stream unchanged,
 * the march-dependent advance of SRAM positions, and the round trip between compact and wide value
 * blocks.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/dyn_array.h"
#include "core/test_util.h"
#include "isa/gen_r31.h"
#include "isa/testing/failing_malloc.h"
#include "isa/testing/r31_groups.h"
#include "isa/testing/stream_check.h"
#include "support/capture.h"

namespace {

using qxrt_isa_testing::CheckR31Groups;
using qxrt_isa_testing::ConfigureMarch;
using qxrt_isa_testing::DecodeR31Groups;
using qxrt_isa_testing::ReadExtents;
using qxrt_isa_testing::ReadLocation;
using qxrt_isa_testing::RefReadR31Field;
using qxrt_isa_testing::StreamWords;

// Fixture shared by every test; gtest runs SetUp and TearDown around each one, so a march changed
// inside a test does not carry into the next.
class IsaGenR31Helpers : public ::testing::Test {
 protected:
  void SetUp() override {
    // AdvanceFollowsTheConfiguredMarch shows that the configured march changes results, so every
    // test starts again from R31.
    ASSERT_EQ(ConfigureMarch(QXRT_MARCH_R31), qxrtSuccess);
    // Elements of 8 bytes hold one instruction word each, and a capacity of 0 means the first
    // append has to allocate.
    ASSERT_EQ(qxrtInternalDynArrayCreate(&stream_, 8, 0), qxrtSuccess);
  }
  void TearDown() override { qxrtInternalDynArrayDestroy(&stream_); }
  // Copies the stream out as a vector of words, so they can be indexed and compared after later
  // emissions.
  std::vector<uint64_t> Words() const { return StreamWords(stream_); }

  qxrt_dyn_array_t stream_ = {};
  // SRAM position {0, 0}, used as source or destination wherever a test does not care which.
  const qxrt_r31_sram_pos_t origin_ = {0, 0};
};

// A load group is 9 words; a count of 0 as the second argument marks its location word as a power
// of two.
TEST_F(IsaGenR31Helpers, LoadWithCountZeroIsAPowerOfTwo) {
  ASSERT_EQ(qxrt_internal_genR31LoadFeatureInst(&stream_, 0, &origin_, 2, 3, 4, 5, 6, 256, 77, 3),
            qxrtSuccess);
  const std::vector<uint64_t> w = Words();
  ASSERT_EQ(w.size(), 9u);
  EXPECT_TRUE(ReadLocation(w[1]).power_of_two);
  EXPECT_EQ(RefReadR31Field(w[2], 18, 5), 31u);  // maximum-index field on "R31"
  // Derived from the 256 argument: 3 * 256 / 16 - 1 = 47.
  EXPECT_EQ(RefReadR31Field(w[4], 20, 4), 3 * 256 / 16 - 1u);
  EXPECT_EQ(RefReadR31Field(w[7], 23, 0), 1u);
  // The 77 argument reappears unchanged in the second field of w[7].
  EXPECT_EQ(RefReadR31Field(w[7], 23, 2), 77u);
}

TEST_F(IsaGenR31Helpers, FillExtentsAndStrides) {
  struct Case {
    uint32_t size;
    uint32_t ext[3];
    uint32_t strides[3];
  };
  // Two fill sizes with their expected extent and stride fields; each fill yields a 9-word group.
  const Case cases[] = {{1024, {2047, 15, 7}, {0, 1, 1}}, {4096, {31, 4095, 7}, {0, 1, 256}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Every case expects exactly 9 words, so each emission is preceded by a reserve of 0 that
    // leaves the stream empty.
    ASSERT_EQ(qxrtInternalDynArrayReserve(&stream_, 0), qxrtSuccess);
    ASSERT_EQ(qxrt_internal_genR31FillInst(&stream_, {3, 5}, 0, c.size, 1), qxrtSuccess);
    const std::vector<uint64_t> w = Words();
    ASSERT_EQ(w.size(), 9u);
    for (unsigned k = 0; k < 3; ++k) {
      // Extents sit in fields 3 to 5 of w[2], strides in fields 3 to 5 of w[3].
      EXPECT_EQ(RefReadR31Field(w[2], 3, k + 3), c.ext[k]);
      EXPECT_EQ(RefReadR31Field(w[3], 4, k + 3), c.strides[k]);
    }
    EXPECT_EQ(ReadLocation(w[1]).count, c.size);
    EXPECT_EQ(ReadLocation(w[4]).count, 1u);
    EXPECT_FALSE(ReadLocation(w[4]).power_of_two);
    // With a last argument of 1 this field reads 0; the run below with 0 gives a different value.
    EXPECT_EQ(RefReadR31Field(w[6], 13, 1), 0u);
    EXPECT_EQ(RefReadR31Field(w[8], 5, 0), 1u);  // the wait word carries the flag
    EXPECT_TRUE(CheckR31Groups(w));
  }
  ASSERT_EQ(qxrtInternalDynArrayReserve(&stream_, 0), qxrtSuccess);
  // Same fill at the default position with last argument 0, to show that argument alters the first
  // field of w[6].
  ASSERT_EQ(qxrt_internal_genR31FillInst(&stream_, {0, 0}, 0, 1024, 0), qxrtSuccess);
  EXPECT_EQ(RefReadR31Field(Words()[6], 13, 1), 0xFFFFFF80u);

  ASSERT_EQ(qxrtInternalDynArrayReserve(&stream_, 0), qxrtSuccess);
  enumqxrtError status = qxrtSuccess;
  // A size of 1000, unlike the 1024, 2048 and 4096 accepted elsewhere, is refused: the error is
  // reported on stderr and nothing is appended.
  const std::string err = vrt_testing::CaptureStderr([&] {
    status = qxrt_internal_genR31FillInst(&stream_, {0, 0}, 0, 1000, 1);
  });
  EXPECT_EQ(status, qxrtErrorForDeveloper);
  EXPECT_TRUE(qxrt_test::Matches(err, qxrt_test::ReportPattern("qxrtErrorForDeveloper"))) << err;
  EXPECT_EQ(stream_.count, 0u);
}

TEST_F(IsaGenR31Helpers, CopyModeFollowsTheLayout) {
  // The two 2H NHCW layouts select copy mode 13; layout value 14 selects mode 15.
  for (const auto& [layout, mode] : {std::pair{NHCW_2H16W4C, 13u}, std::pair{NHCW_2H32W4C, 13u},
                                     std::pair{static_cast<qxrt_layout_type_t>(14), 15u}}) {
    ASSERT_EQ(qxrtInternalDynArrayReserve(&stream_, 0), qxrtSuccess);
    ASSERT_EQ(qxrt_internal_genR31CopyInst(&stream_, 4, 5, &origin_, &origin_, 1, 2, 3, 1, 1, 1, 1,
                                           layout),
              qxrtSuccess);
    // Copy groups are 8 words, one fewer than load and fill.
    ASSERT_EQ(stream_.count, 8u);
    EXPECT_EQ(RefReadR31Field(Words()[6], 12, 1), mode) << layout;
  }
}

TEST_F(IsaGenR31Helpers, FetchPacksNegativeOffsets) {
  ASSERT_EQ(qxrt_internal_genR31FetchImageInst(&stream_, 0, &origin_, 4, 2, 0, -4096, 32, 3, 4, 5,
                                               6, 8, 64, 3, 1920, 1, 1),
            qxrtSuccess);
  const std::vector<uint64_t> w = Words();
  ASSERT_EQ(w.size(), 10u);
  // The -4096 offset is packed as -4096 / 16 = -256 in a 28-bit field, which reads back as (1 <<
  // 28) - 256.
  EXPECT_EQ(RefReadR31Field(w[7], 23, 2), (1u << 28) - 256);
  EXPECT_EQ(RefReadR31Field(w[7], 23, 4), 2u);  // NV12 with three components
  EXPECT_EQ(RefReadR31Field(w[7], 23, 5), 1u);
  EXPECT_EQ(RefReadR31Field(w[8], 24, 2), 2u);
  EXPECT_EQ(RefReadR31Field(w[8], 24, 0), 1u);
  // Extents 8, 64 and 3 come straight from the arguments of those values.
  EXPECT_EQ(ReadExtents(w[2]), (qxrt_isa_testing::Extents{8, 64, 3}));
  // This second fetch occupies words 10 to 19, so Words()[17] is its w[7]; passing 1 where the
  // first call passed 3 makes the component field 3.
  ASSERT_EQ(qxrt_internal_genR31FetchImageInst(&stream_, 0, &origin_, 4, 2, 0, 0, 0, 3, 4, 5, 6, 8,
                                               64, 1, 1920, 0, 1),
            qxrtSuccess);
  EXPECT_EQ(RefReadR31Field(Words()[17], 23, 4), 3u);
}

TEST_F(IsaGenR31Helpers, AdvanceFollowsTheConfiguredMarch) {
  // 1000 + 100 = 1100 leaves offset 76 beyond 1024; the carried 1024 raises the block by 32 on
  // R31.
  qxrt_r31_sram_pos_t pos = {0, 1000};
  qxrtInternalR31AdvanceSramPos(&pos, 100);
  EXPECT_EQ(pos.block, 32u);
  EXPECT_EQ(pos.offset, 76u);
  // The same carry raises the block by only 16 on Q6; the change lasts until SetUp runs for the
  // next test.
  ASSERT_EQ(ConfigureMarch(QXRT_MARCH_Q6), qxrtSuccess);
  pos = {0, 1000};
  qxrtInternalR31AdvanceSramPos(&pos, 100);
  EXPECT_EQ(pos.block, 16u);
  EXPECT_EQ(pos.offset, 76u);
}

// Emits one group per emitter and checks that the decoder splits the stream back into seven groups
// of known kinds and lengths.
TEST_F(IsaGenR31Helpers, EachEmitterAppendsOneGroup) {
  const qxrt_r31_sram_pos_t other = {64, 12};
  ASSERT_EQ(qxrt_internal_genR31LoadFeatureInst(&stream_, 8, &origin_, 2, 3, 4, 5, 6, 256, 7, 3),
            qxrtSuccess);
  ASSERT_EQ(qxrt_internal_genR31FetchImageInst(&stream_, 0, &origin_, 4, 2, 0, 16, 32, 3, 4, 5, 6,
                                               8, 64, 3, 1920, 0, 1),
            qxrtSuccess);
  ASSERT_EQ(qxrt_internal_genR31ResizeInst(&stream_, &origin_, &other, 1, 2, 3, 4, 5, 6, 7, 8, 9,
                                           10, 11, 12, 0xFE000000, 0x1FFFFFF, 0x10000, 0x8000, 1, 0,
                                           1, 0, 1, 1, 0x7F, 0x80),
            qxrtSuccess);
  ASSERT_EQ(qxrt_internal_genR31StoreFeatureInst(&stream_, 0, other, 0, 5, 1, 1, 2, 3, 4, 5, 6, 7,
                                                 8, 9, 10, 11),
            qxrtSuccess);
  ASSERT_EQ(qxrt_internal_genR31CopyInst(&stream_, 1, 2, &origin_, &other, 1, 2, 3, 1, 1, 1, 1,
                                         NHCW_2H2W64C),
            qxrtSuccess);
  ASSERT_EQ(qxrt_internal_genR31FillInst(&stream_, other, 0, 2048, 1), qxrtSuccess);
  ASSERT_EQ(qxrt_internal_genR31PoolInst(&stream_, 1, &other, 2, 3, 4, 5, 6, 7, &origin_, 8, 9, 10,
                                         11, 12, 0xA5, 1, 0x80, 2, 0, 0, 0, 1, 1, 1),
            qxrtSuccess);
  const std::vector<uint64_t> w = Words();
  ASSERT_TRUE(CheckR31Groups(w));
  const auto groups = DecodeR31Groups(w);
  EXPECT_EQ(qxrt_isa_testing::GroupNames(groups), "load fetch resize store copy fill pool");
  // Group lengths in emission order, 66 words in total.
  const size_t lengths[] = {9, 10, 11, 9, 8, 9, 10};
  ASSERT_EQ(groups.size(), 7u);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(groups[i].words.size(), lengths[i]) << i;

  const auto pass = qxrt_isa_testing::ReadResizePass(groups[2]);
  // The 0xFE000000 argument reads back as the signed y start -512 * 65536 = -33554432.
  EXPECT_EQ(pass.y_start, -512 * 65536);
  // The x start 0x1FFFFFF passes through unchanged.
  EXPECT_EQ(pass.x_start, 0x1FFFFFF);
  EXPECT_EQ(pass.y_step, 0x10000);
  EXPECT_EQ(pass.x_step, 0x8000);
  EXPECT_EQ(pass.dst.block, 64u);
  EXPECT_EQ(pass.dst.offset, 12u);
  EXPECT_EQ(pass.src_ext, (qxrt_isa_testing::Extents{6, 7, 8}));
  EXPECT_EQ(pass.dst_ext, (qxrt_isa_testing::Extents{10, 11, 12}));
  EXPECT_EQ(pass.dst_stride_ab, 12u);
  EXPECT_EQ(pass.src_stride_ab, 2u);
  EXPECT_EQ(pass.offset_a, 0x7Fu);
  EXPECT_EQ(pass.offset_b, 0x80u);
  EXPECT_TRUE(pass.fa && pass.fc && pass.fe && pass.ff);
  EXPECT_FALSE(pass.fb || pass.fd);

  // The pooling pass: MB in bits 35 to 42, the rest in its format-14 word.
  const std::vector<uint64_t>& pool = groups[6].words;
  EXPECT_EQ((pool[7] >> 35) & 0xFF, 0xA5u);
  EXPECT_EQ(RefReadR31Field(pool[7], 17, 1), 0x80u);
  EXPECT_EQ(RefReadR31Field(pool[7], 17, 3), 1u);
  EXPECT_EQ(RefReadR31Field(pool[8], 14, 1), 1u);
  EXPECT_EQ(RefReadR31Field(pool[8], 14, 2), 1u);
  EXPECT_EQ(RefReadR31Field(pool[8], 14, 3), 1u);
  EXPECT_EQ(RefReadR31Field(pool[8], 14, 7), 2u);
  EXPECT_EQ(ReadLocation(pool[1]).block, 64u);  // the first position is operand 0
  EXPECT_EQ(ReadLocation(pool[4]).block, 0u);
}

// Expected output of genFixedSequenceInstR31 with argument 1, word for word; the form with
// argument 0 differs only at indices 6 and 15.
const uint64_t kFixedSequence[18] = {
    0x000000000000f003, 0x4000840000000013, 0x00007000f07ff023, 0x0000004000000033,
    0x4000840000020053, 0x0000000000000073, 0x0000000000000113, 0x0000000000003903,
    0x0000000000008800, 0x000000000000f003, 0x40005c0000020013, 0x00007016f07ff023,
    0x000005c002017033, 0x4000840000000053, 0x0000000000000073, 0x0000000000000113,
    0x0000000000003903, 0x0000000000008800,
};

TEST_F(IsaGenR31Helpers, FixedSequence) {
  ASSERT_EQ(qxrt_internal_genFixedSequenceInstR31(&stream_, 1), qxrtSuccess);
  EXPECT_EQ(Words(), std::vector<uint64_t>(kFixedSequence, kFixedSequence + 18));
  // The second call appends after the first, so its words are compared from index 18.
  ASSERT_EQ(qxrt_internal_genFixedSequenceInstR31(&stream_, 0), qxrtSuccess);
  std::vector<uint64_t> minus = std::vector<uint64_t>(kFixedSequence, kFixedSequence + 18);
  minus[6] = minus[15] = 0x00000ffffff80113;
  const std::vector<uint64_t> w = Words();
  EXPECT_EQ(std::vector<uint64_t>(w.begin() + 18, w.end()), minus);
  EXPECT_TRUE(CheckR31Groups(w));
  // The 36 words decode into 4 groups, two for each call.
  EXPECT_EQ(DecodeR31Groups(w).size(), 4u);
}

using qxrt_isa_testing::FailingMalloc;

// Each FailingMalloc lives only for its block, so allocation works again after it.
TEST_F(IsaGenR31Helpers, GrowthFailuresPassTheArrayCodeOn) {
  enumqxrtError status = qxrtSuccess;
  std::string err;
  {
    // Allocation fails from here on, so the fixed sequence cannot grow the stream; the array's
    // allocation code comes back unchanged and is named on stderr.
    FailingMalloc failing(0);
    err = vrt_testing::CaptureStderr(
        [&] { status = qxrt_internal_genFixedSequenceInstR31(&stream_, 1); });
  }
  EXPECT_EQ(status, qxrtErrorMemoryAllocationFail);
  EXPECT_NE(err.find("qxrtErrorMemoryAllocationFail"), std::string::npos) << err;
  // A failed growth leaves no partial words behind.
  EXPECT_EQ(stream_.count, 0u);
  {
    // The load emitter passes the same code through; its stderr text is discarded.
    FailingMalloc failing(0);
    vrt_testing::CaptureStderr([&] {
      status = qxrt_internal_genR31LoadFeatureInst(&stream_, 0, &origin_, 1, 1, 1, 1, 1, 16, 0, 3);
    });
  }
  EXPECT_EQ(status, qxrtErrorMemoryAllocationFail);
}

TEST_F(IsaGenR31Helpers, MisusedStreamsAreRefused) {
  // A stream of 4-byte elements, unlike the 8-byte words the emitters write.
  qxrt_dyn_array_t narrow = {};
  ASSERT_EQ(qxrtInternalDynArrayCreate(&narrow, 4, 0), qxrtSuccess);
  enumqxrtError status = qxrtSuccess;
  const std::string err = vrt_testing::CaptureStderr([&] {
    status = qxrt_internal_genR31FillInst(&narrow, origin_, 0, 1024, 1);
    // Checked inside the lambda, because the next call overwrites status.
    EXPECT_EQ(status, qxrtErrorForDeveloper);
    status = qxrt_internal_genFixedSequenceInstR31(nullptr, 1);
  });
  EXPECT_EQ(status, qxrtErrorForDeveloper);
  EXPECT_EQ(narrow.count, 0u);
  // The narrow stream and the null stream are reported once each.
  EXPECT_EQ(qxrt_test::Count(err, "qxrtErrorForDeveloper"), 2u) << err;
  qxrtInternalDynArrayDestroy(&narrow);

  // Null positions append nothing.
  const std::string null_err = vrt_testing::CaptureStderr([&] {
    EXPECT_EQ(qxrt_internal_genR31LoadFeatureInst(&stream_, 0, nullptr, 1, 1, 1, 1, 1, 16, 0, 3),
              qxrtErrorForDeveloper);
    EXPECT_EQ(qxrt_internal_genR31ResizeInst(&stream_, &origin_, nullptr, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                             1, 1, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0),
              qxrtErrorForDeveloper);
    EXPECT_EQ(qxrt_internal_genR31PoolInst(&stream_, 1, nullptr, 1, 1, 1, 1, 1, 1, &origin_, 1, 1,
                                           1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0),
              qxrtErrorForDeveloper);
  });
  // Each null position is reported once.
  EXPECT_EQ(qxrt_test::Count(null_err, "qxrtErrorForDeveloper"), 3u) << null_err;
  EXPECT_EQ(stream_.count, 0u);

  // An incomplete record stops the appender without a report.
  qxrt_r31_inst_fields_t words[9];
  memset(words, 0, sizeof words);
  // The appender takes a 9-record load-feature array; with every record zeroed it writes one word
  // before refusing, as the count of 1 shows.
  EXPECT_EQ(qxrtInternalR31AppendLoadFeatureWords(&stream_, words), qxrtErrorForDeveloper);
  EXPECT_EQ(stream_.count, 1u);
}

TEST_F(IsaGenR31Helpers, ValueBlocks) {
  // The first field is 0xFFFFFFFF and all twelve values have the high bit set, so the checks below
  // show the wide form keeps them unsigned instead of sign-extending.
  qxrt_r31_value_block_t compact = {0xFFFFFFFF, 2, 3, 0, {}};
  for (uint32_t i = 0; i < 12; ++i) compact.values[i] = 0x80000000u + i;
  qxrt_r31_wide_value_block_t wide;
  memset(&wide, 0, sizeof wide);
  ASSERT_EQ(qxrtInternalR31WidenValueBlock(&wide, &compact), qxrtSuccess);
  // The wide block is read as raw bytes: flags at bytes 0 and 1, the march tag at 4, the first
  // field at 8, and 8-byte values from offset 32, so values[11] starts at 32 + 8 * 11 = 120.
  unsigned char bytes[128];
  memcpy(bytes, &wide, sizeof bytes);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[1], 1);
  uint32_t tag;
  memcpy(&tag, bytes + 4, 4);
  EXPECT_EQ(tag, QXRT_MARCH_R31);
  uint64_t first, eleventh;
  memcpy(&first, bytes + 8, 8);
  memcpy(&eleventh, bytes + 32 + 8 * 11, 8);
  EXPECT_EQ(first, 0xFFFFFFFFu);
  EXPECT_EQ(eleventh, 0x8000000Bu);

  // Narrowing keeps the low 32 bits of a value: 0x1234567800000009 becomes 9.
  wide.values[3] = 0x1234567800000009ull;
  qxrt_r31_value_block_t back = {};
  ASSERT_EQ(qxrtInternalR31NarrowValueBlock(&back, &wide), qxrtSuccess);
  EXPECT_EQ(back.first, 0xFFFFFFFFu);
  EXPECT_EQ(back.third, 3u);
  EXPECT_EQ(back.values[3], 9u);
  EXPECT_EQ(back.values[11], 0x8000000Bu);

  struct Bad {
    const char* what;
    void (*spoil)(qxrt_r31_wide_value_block_t*);
  };
  // Each spoiler breaks one header field that narrowing checks: a march other than R31, or either
  // flag cleared.
  const Bad bad[] = {
      {"march", [](qxrt_r31_wide_value_block_t* w) { w->march = QXRT_MARCH_Q5A; }},
      {"flag b", [](qxrt_r31_wide_value_block_t* w) { w->flag_b = 0; }},
      {"flag a", [](qxrt_r31_wide_value_block_t* w) { w->flag_a = 0; }},
  };
  for (const Bad& b : bad) {
    // Spoils a copy, so each case starts from the valid wide block.
    qxrt_r31_wide_value_block_t spoilt = wide;
    b.spoil(&spoilt);
    enumqxrtError status = qxrtSuccess;
    const std::string err = vrt_testing::CaptureStderr(
        [&] { status = qxrtInternalR31NarrowValueBlock(&back, &spoilt); });
    EXPECT_EQ(status, qxrtErrorForDeveloper) << b.what;
    EXPECT_TRUE(qxrt_test::Matches(err, qxrt_test::ReportPattern("qxrtErrorForDeveloper")));
  }
  // A null pointer on either side of either conversion is refused; stderr is discarded.
  vrt_testing::CaptureStderr([&] {
    EXPECT_EQ(qxrtInternalR31NarrowValueBlock(&back, nullptr), qxrtErrorForDeveloper);
    EXPECT_EQ(qxrtInternalR31NarrowValueBlock(nullptr, &wide), qxrtErrorForDeveloper);
    EXPECT_EQ(qxrtInternalR31WidenValueBlock(&wide, nullptr), qxrtErrorForDeveloper);
    EXPECT_EQ(qxrtInternalR31WidenValueBlock(nullptr, &compact), qxrtErrorForDeveloper);
  });
}

}  // namespace
