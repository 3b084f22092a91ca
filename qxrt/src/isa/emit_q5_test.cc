// Operation emitters, their wrappers, the edge-sample tests and the fixed
// sequences of the marches "Q5 " and "Q5A".

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/test_util.h"
#include "isa/gen_q5.h"
#include "isa/inst_stream.h"
#include "isa/testing/q5_gen_oracle.h"
#include "support/capture.h"

namespace {

using qxrt_isa_testing::OwnedStream;
using qxrt_isa_testing::Q5Op;
using qxrt_isa_testing::RefQ5Opcode;
using qxrt_isa_testing::SplitQ5Ops;

// Drives the Q5 and Q5A instruction emitters through the OwnedStream fixture and checks the words
// they append, the cycles they report and the errors they refuse with. Most tests loop over
// kMarches so the same expectations run for both marches. The march is chosen by SelectQ5March or
// by the is_q5a flag, and the oracle helpers use the march's tag to split and validate the stream.
// Failing calls run inside CaptureStderr so the reported error name can be matched, and several
// cases check that a refusal leaves the stream count and cycle counter unchanged. The
// fixed-sequence tests compare raw stream bytes against two 20-word tables and force an allocation
// failure through the global memory hook.
const qxrt_sram_region_t kWindow = {0, 0, 8, 1, 0};

// Decodes each 64-bit word with RefQ5Opcode, giving one opcode per word, so a whole emission can
// be compared against a short vector such as {1, 32, 8}.
std::vector<uint32_t> Opcodes(const OwnedStream& stream) {
  std::vector<uint32_t> opcodes;
  for (uint64_t word : stream.Words()) opcodes.push_back(RefQ5Opcode(word));
  return opcodes;
}

// Pairs a display name for SCOPED_TRACE with two values: the tag the oracle uses to split and
// check a stream, and the is_q5a flag passed to the combined emitters. kMarches holds one entry
// for each march.
struct March {
  const char* name;
  uint32_t tag;
  uint8_t is_q5a;
};
const March kMarches[] = {{"Q5", QXRT_MARCH_Q5, 0}, {"Q5A", QXRT_MARCH_Q5A, 1}};

// A feature load appends three words with opcodes 1, 32 and 8 and reports 617 cycles for a
// 4096-byte transfer. The first op's decoded transfer must give back the register 3, offset 0x100
// and size 4096 that were passed in.
TEST(IsaGenQ5Emitters, FeatureLoadWordsAndCycles) {
  for (const March& m : kMarches) {
    SCOPED_TRACE(m.name);
    OwnedStream stream;
    uint64_t cycles = 0;
    ASSERT_EQ(qxrt_internal_genLoadFeatureInstQ5Q5A(stream.get(), &cycles, 0x100, 3, 4096, &kWindow,
                                                    0, 0, 7, m.is_q5a),
              qxrtSuccess);
    EXPECT_EQ(Opcodes(stream), (std::vector<uint32_t>{1, 32, 8}));
    EXPECT_EQ(cycles, 617u);
    const Q5Op op = SplitQ5Ops(stream.Words(), m.tag).at(0);
    const auto t = qxrt_isa_testing::ReadTransfer(op);
    EXPECT_EQ(t.base_reg, 3u);
    EXPECT_EQ(t.offset, 0x100u);
    EXPECT_EQ(t.size, 4096u);
    EXPECT_EQ(t.unit_code, 1u);
    EXPECT_EQ(op.Field(8, 10), 1u);
    EXPECT_TRUE(stream.ClosesCleanly(m.tag));

    // Unit 16 has no code: the operand word is already in the stream.
    OwnedStream bad;
    qxrt_sram_region_t unit16 = kWindow;
    unit16.unit = 16;
    enumqxrtError status = qxrtSuccess;
    // The call runs inside CaptureStderr so that its error report can be searched. status is
    // captured by reference and read after the lambda returns.
    const std::string err = vrt_testing::CaptureStderr([&] {
      status = qxrt_internal_genLoadFeatureInstQ5Q5A(bad.get(), &cycles, 0, 3, 4096, &unit16, 0, 0,
                                                     0, m.is_q5a);
    });
    EXPECT_EQ(status, qxrtErrorIllegalLayout);
    EXPECT_EQ(Opcodes(bad), (std::vector<uint32_t>{1}));
    EXPECT_NE(err.find("qxrtErrorIllegalLayout"), std::string::npos) << err;
  }
}

// Each size and window offset runs on both marches. Q5A accepts exactly 1 << 20 bytes and an
// offset of 1500, which Q5 refuses. Both marches refuse 1 << 21 bytes and an offset of 2048. Every
// refusal must log qxrtErrorInvalidField.
TEST(IsaGenQ5Emitters, MarchFieldRanges) {
  struct Case {
    uint32_t size;
    uint32_t window_offset;
    enumqxrtError q5, q5a;
  };
  const Case cases[] = {
      {1u << 20, 0, qxrtErrorForDeveloper, qxrtSuccess},
      {(1u << 20) - 16, 0, qxrtSuccess, qxrtSuccess},
      {1u << 21, 0, qxrtErrorForDeveloper, qxrtErrorForDeveloper},
      {4096, 1500, qxrtErrorForDeveloper, qxrtSuccess},
      {4096, 1023, qxrtSuccess, qxrtSuccess},
      {4096, 2048, qxrtErrorForDeveloper, qxrtErrorForDeveloper},
  };
  for (const Case& c : cases) {
    for (const March& m : kMarches) {
      SCOPED_TRACE(std::string(m.name) + " size " + std::to_string(c.size) + " offset " +
                   std::to_string(c.window_offset));
      OwnedStream stream;
      uint64_t cycles = 0;
      qxrt_sram_region_t window = kWindow;
      window.offset = c.window_offset;
      enumqxrtError status = qxrtSuccess;
      const std::string err = vrt_testing::CaptureStderr([&] {
        // The per-march entry points are called directly here, taking the window by value, instead
        // of the combined function with its is_q5a flag.
        status =
            (m.is_q5a ? qxrt_internal_genQ5ALoadFeatureInst : qxrt_internal_genQ5LoadFeatureInst)(
                stream.get(), 0, 0, c.size, window, 0, 0, 0, &cycles);
      });
      const enumqxrtError expected = m.is_q5a ? c.q5a : c.q5;
      EXPECT_EQ(status, expected);
      if (expected != qxrtSuccess) {
        EXPECT_NE(err.find("qxrtErrorInvalidField"), std::string::npos) << err;
      }
    }
  }
}

// Runs three emitters in turn on one stream. The counter goes from 208 after the store to 24 after
// space-to-depth, so these emitters store their estimate into cycles rather than adding to it,
// unlike the fixed sequence tested below.
TEST(IsaGenQ5Emitters, StoreSpaceToDepthAndOp38) {
  for (const March& m : kMarches) {
    SCOPED_TRACE(m.name);
    const qxrt::isa::Q5March& march = qxrt::isa::SelectQ5March(m.is_q5a);
    OwnedStream stream;
    uint64_t cycles = 0;
    ASSERT_EQ(qxrt::isa::EmitStoreFeature(march, stream.get(), 64, 1, 900, kWindow, 0, 0, &cycles),
              qxrtSuccess);
    EXPECT_EQ(cycles, 208u);
    EXPECT_EQ(Opcodes(stream), (std::vector<uint32_t>{1, 34, 8}));

    ASSERT_EQ(qxrt_internal_genSpaceToDepthInstQ5Q5A(stream.get(), &cycles, &kWindow, 10, 1, 0, 1,
                                                     -1, m.is_q5a),
              qxrtSuccess);
    EXPECT_EQ(cycles, 24u);
    const Q5Op s2d = SplitQ5Ops(stream.Words(), m.tag).back();
    EXPECT_EQ(s2d.opcode, 35u);
    EXPECT_EQ(s2d.Field(35, 3), 9u);
    EXPECT_EQ(s2d.Field(35, 7), 1u);
    enumqxrtError status = qxrtSuccess;
    // A 0 in the argument that was 10 above is refused with qxrtErrorForDeveloper before any word
    // is appended, so the count taken here must stay the same.
    const uint32_t before = stream.count();
    vrt_testing::CaptureStderr([&] {
      status = qxrt_internal_genSpaceToDepthInstQ5Q5A(stream.get(), &cycles, &kWindow, 0, 1, 0, 1,
                                                      -1, m.is_q5a);
    });
    EXPECT_EQ(status, qxrtErrorForDeveloper);
    EXPECT_EQ(stream.count(), before);

    qxrt_sram_region_t a = {0, 0, 8, 10, 0}, b = {20, 0, 8, 10, 0};
    const qxrt_sram_shape_t c = {1, 2, 2, 16, 8, 14}, d = {1, 1, 1, 8, 4, 14};
    ASSERT_EQ(qxrt_internal_genOp38InstQ5Q5A(stream.get(), &cycles, &a, &b, &c, &d, 1, 0, m.is_q5a),
              qxrtSuccess);
    // Op38's estimate here is 2 * 1 * 4 + 10 + 12 = 30 cycles.
    EXPECT_EQ(cycles, 2u * 1 * 4 + 10 + 12);
    // Raising b's count from 10 to 11 makes Op38 refuse with qxrtErrorIllegalCPUOperator and
    // append nothing. The stream must still close cleanly with only the earlier ops in it.
    b.count = 11;
    const uint32_t kept = stream.count();
    const std::string err = vrt_testing::CaptureStderr([&] {
      status =
          qxrt_internal_genOp38InstQ5Q5A(stream.get(), &cycles, &a, &b, &c, &d, 1, 0, m.is_q5a);
    });
    EXPECT_EQ(status, qxrtErrorIllegalCPUOperator);
    EXPECT_EQ(stream.count(), kept);
    EXPECT_TRUE(stream.ClosesCleanly(m.tag));
  }
}

// With the splitting argument set to 1, an 8000-byte fetch becomes four ops over 16 words. Each
// 4000-wide row splits into 3840 and 160. The Y offsets run 0, 3840, 4000, 7840 while the UV
// offset repeats 0, 3840. Window positions are the byte offsets divided by 8: 3840 / 8 = 480 and
// 4000 / 8 = 500.
TEST(IsaGenQ5Emitters, ImageFetchSplitsWideRows) {
  for (const March& m : kMarches) {
    SCOPED_TRACE(m.name);
    const qxrt::isa::Q5March& march = qxrt::isa::SelectQ5March(m.is_q5a);
    OwnedStream stream;
    uint64_t cycles = 0;
    ASSERT_EQ(qxrt::isa::EmitFetchImage(march, stream.get(), 3, 0, 4, 0, 8000, 2, 4000, 4000,
                                        kWindow, 1, &cycles),
              qxrtSuccess);
    EXPECT_EQ(stream.count(), 16u);
    const std::vector<Q5Op> ops = SplitQ5Ops(stream.Words(), m.tag);
    ASSERT_EQ(ops.size(), 4u);
    const uint32_t widths[4] = {3840, 160, 3840, 160};
    const uint32_t y_offsets[4] = {0, 3840, 4000, 7840};
    const uint32_t uv_offsets[4] = {0, 3840, 0, 3840};  // two Y rows share a UV row
    const uint32_t words[4] = {0, 480, 500, 980};       // window positions in words
    uint64_t expected_cycles = 0;
    for (int i = 0; i < 4; ++i) {
      const auto t = qxrt_isa_testing::ReadTransfer(ops[i]);
      EXPECT_EQ(t.width, widths[i]) << i;
      EXPECT_EQ(t.rows, 1u);
      EXPECT_EQ(t.offset, y_offsets[i]) << i;
      EXPECT_EQ(t.uv_offset, uv_offsets[i]) << i;
      // Each word position becomes a bank-relative offset (position modulo bank_words) and a base
      // that steps by 2 per full bank. If bank_words were 512, position 980 would give offset 468
      // and base 2.
      const uint32_t w = march.bank_words;
      EXPECT_EQ(t.window_offset, words[i] % w) << i;
      EXPECT_EQ(t.window_base, 2 * (words[i] / w)) << i;
      // Each op costs 7 * (2 * width) / 10 + 312 with integer division. For a 3840 piece that is
      // 53760 / 10 + 312 = 5688; for a 160 piece it is 224 + 312 = 536.
      expected_cycles += 7 * (widths[i] + widths[i]) / 10 + 312;
    }
    EXPECT_EQ(cycles, expected_cycles);

    OwnedStream direct;
    ASSERT_EQ(qxrt::isa::EmitFetchImage(march, direct.get(), 3, 0, 4, 0, 8000, 2, 4000, 4000,
                                        kWindow, 0, &cycles),
              qxrtSuccess);
    // Without splitting, the same image is one fetch with opcodes 1, 1, 33, 8 costing 7 * 8000 /
    // 10 + 312 = 5912 cycles.
    EXPECT_EQ(Opcodes(direct), (std::vector<uint32_t>{1, 1, 33, 8}));
    EXPECT_EQ(cycles, 7u * 8000 / 10 + 312);
    enumqxrtError status = qxrtSuccess;
    vrt_testing::CaptureStderr([&] {
      status = qxrt::isa::EmitFetchImage(march, direct.get(), 3, 0, 4, 0, 48, 3, 16, 16, kWindow, 0,
                                         &cycles);
    });
    EXPECT_EQ(status, qxrtErrorIllegalLayout);

    OwnedStream none;
    cycles = 99;
    // A fetch of width 0 succeeds and appends nothing, yet it still stores 0 over the 99 already
    // in the counter.
    ASSERT_EQ(qxrt::isa::EmitFetchImage(march, none.get(), 3, 0, 4, 0, 0, 0, 4000, 8192, kWindow, 1,
                                        &cycles),
              qxrtSuccess);
    EXPECT_EQ(none.count(), 0u);
    EXPECT_EQ(cycles, 0u);
  }
}

TEST(IsaGenQ5Emitters, WrapperAndPreconditionRefusals) {
  OwnedStream stream;
  uint64_t cycles = 5;
  enumqxrtError status = qxrtSuccess;
  // On Q5 a size of 40 is refused with qxrtErrorIllegalLayout before any word is written, and the
  // counter keeps its 5. The second call, on Q5A with 48 and 32, is refused with
  // qxrtErrorForDeveloper.
  std::string err = vrt_testing::CaptureStderr([&] {
    status = qxrt_internal_genLoadFeatureInstQ5Q5A(stream.get(), &cycles, 0, 0, 40, &kWindow, 0, 0,
                                                   0, 0);
  });
  EXPECT_EQ(status, qxrtErrorIllegalLayout);
  EXPECT_EQ(stream.count(), 0u);
  EXPECT_EQ(cycles, 5u);
  err = vrt_testing::CaptureStderr([&] {
    status = qxrt_internal_genLoadFeatureInstQ5Q5A(stream.get(), &cycles, 0, 0, 64, &kWindow, 48,
                                                   32, 0, 1);
  });
  EXPECT_EQ(status, qxrtErrorForDeveloper);
  EXPECT_EQ(stream.count(), 0u);

  // Null outputs and streams of the wrong element size append nothing.
  qxrt_dyn_array_t narrow = {};
  // A dynamic array of 4-byte elements, used as a stream whose element size the emitters refuse.
  ASSERT_EQ(qxrtInternalDynArrayCreate(&narrow, 4, 0), qxrtSuccess);
  const qxrt::isa::Q5March& march = qxrt::isa::kQ5March;
  err = vrt_testing::CaptureStderr([&] {
    EXPECT_EQ(qxrt::isa::EmitStoreFeature(march, &narrow, 0, 0, 32, kWindow, 0, 0, &cycles),
              qxrtErrorForDeveloper);
    EXPECT_EQ(qxrt::isa::EmitStoreFeature(march, nullptr, 0, 0, 32, kWindow, 0, 0, &cycles),
              qxrtErrorForDeveloper);
    EXPECT_EQ(qxrt::isa::EmitStoreFeature(march, stream.get(), 0, 0, 32, kWindow, 0, 0, nullptr),
              qxrtErrorForDeveloper);
    EXPECT_EQ(qxrt_internal_genStoreFeatureInstQ5Q5A(stream.get(), &cycles, 0, 0, 32, nullptr, 0, 0,
                                                     0, 0),
              qxrtErrorForDeveloper);
  });
  EXPECT_EQ(narrow.count, 0u);
  EXPECT_EQ(stream.count(), 0u);
  EXPECT_TRUE(qxrt_test::Matches(err, qxrt_test::ReportPattern("qxrtErrorForDeveloper"))) << err;
  qxrtInternalDynArrayDestroy(&narrow);
}

// Op36 emits opcodes 2, 6, 36 and 8 and costs 2 * 1 * 5 + 23 + 12 = 45 cycles. The two windows
// decoded from the first op both carry offset 10, and the bank 1 and count 2 from region a are
// read back as well.
TEST(IsaGenQ5Emitters, Op36Pattern) {
  for (const March& m : kMarches) {
    OwnedStream stream;
    uint64_t cycles = 0;
    const qxrt_sram_region_t a = {4, 10, 8, 2, 1};
    const qxrt_sram_shape_t b = {1, 3, 3, 20, 5, 14}, c = {1, 2, 2, 16, 5, 14};
    ASSERT_EQ(
        qxrt_internal_genOp36InstQ5Q5A(stream.get(), &cycles, &a, &b, &c, 0, 16, 0, 1, 0, m.is_q5a),
        qxrtSuccess);
    EXPECT_EQ(Opcodes(stream), (std::vector<uint32_t>{2, 6, 36, 8}));
    EXPECT_EQ(cycles, 2u * 1 * 5 + 23 + 12);
    const Q5Op op = SplitQ5Ops(stream.Words(), m.tag).at(0);
    const auto windows = qxrt_isa_testing::ReadWindows(op);
    EXPECT_EQ(windows.first.offset, 10u);
    EXPECT_EQ(windows.second.offset, 10u);
    EXPECT_EQ(windows.first.bank, 1u);
    EXPECT_EQ(windows.second.count, 2u);
    EXPECT_EQ(op.Field(6, 3), 15u);
    EXPECT_EQ(op.Field(36, 6), 3u);
    EXPECT_TRUE(stream.ClosesCleanly(m.tag));
  }
}

// Sweeps 7 x 9 x 6 x 9 = 3402 combinations. On each one, the Q5A form, called with start, step,
// size - 1, 1, 0 and count - 1, must return the same result as qxrt_internal_checkEdgeSamples.
// Counting the false results shows the sweep does not pass only through true cases.
TEST(IsaGenQ5EdgePredicate, SecondMarchFormAgreesWithTheGeneralTest) {
  const uint32_t sizes[] = {1, 7, 8, 9, 40, 64, 300};
  const uint32_t counts[] = {1, 2, 4, 5, 8, 13, 16, 17, 64};
  const uint32_t starts[] = {0, 100, 255, 512, 1500, 2047};
  const uint32_t steps[] = {1, 64, 255, 256, 300, 525, 1000, 4096, 47000};
  int disagreements = 0, falses = 0;
  for (uint32_t size : sizes) {
    for (uint32_t count : counts) {
      for (uint32_t start : starts) {
        for (uint32_t step : steps) {
          const bool general = qxrt_internal_checkEdgeSamples(size, count, start, step);
          const bool q5a =
              qxrt_internal_checkEdgeSamplesQ5A(start, step, size - 1, 1, 0, count - 1);
          disagreements += general != q5a;
          falses += !general;
        }
      }
    }
  }
  EXPECT_EQ(disagreements, 0);
  EXPECT_GT(falses, 0);  // the table reaches the false branch
  // A step of 0 gives true in both forms, even with 30 samples starting at 2047.
  EXPECT_TRUE(qxrt_internal_checkEdgeSamples(8, 30, 2047, 0));
  EXPECT_TRUE(qxrt_internal_checkEdgeSamplesQ5A(2047, 0, 7, 1, 0, 29));
  // Narrow blocks are kept without looking at the samples.
  EXPECT_FALSE(qxrt_internal_checkEdgeSamplesQ5A(1500, 256, 11, 1, 0, 7));
  // The same call with the fourth argument 0 instead of 1 turns the result to true. For the 19 /
  // 15 block, setting the fifth argument to 1 does the same.
  EXPECT_TRUE(qxrt_internal_checkEdgeSamplesQ5A(1500, 256, 11, 0, 0, 7));
  EXPECT_FALSE(qxrt_internal_checkEdgeSamplesQ5A(1500, 256, 19, 0, 0, 15));
  EXPECT_TRUE(qxrt_internal_checkEdgeSamplesQ5A(1500, 256, 19, 0, 1, 15));
  EXPECT_EQ(qxrt_internal_calcSamplesWithMargin(8, 0, 256), 12u);
}

// The exact 20 words one call of the Q5 fixed sequence must produce, in stream order.
const uint64_t kQ5Sequence[20] = {
    0x0800000000000000, 0x18038000000001FC, 0x9002010001008000, 0x2020000000000000,
    0x0800000000000000, 0x18038010000001FC, 0x9002010001008000, 0x2020000000000000,
    0x08000000081C0000, 0x181F80000E0001FC, 0x9000000001008040, 0x2020000000000000,
    0x08000000481C0000, 0x181F80000E0001FC, 0x9000000001008040, 0x2020000000000000,
    0x0800000088080000, 0x180B80000E0001FC, 0x9000000001008040, 0x2020000000000000};
const uint64_t kQ5ASequence[20] = {
    0x0800000000000000, 0x18078000000001FC, 0x9002010001008000, 0x2020000000000000,
    0x0800000000000000, 0x18078010000001FC, 0x9002010001008000, 0x2020000000000000,
    0x0800000002070000, 0x183F80000E0001FC, 0x9000000001008040, 0x2020000000000000,
    0x0800000012070000, 0x183F80000E0001FC, 0x9000000001008040, 0x2020000000000000,
    0x0800000022020000, 0x181780000E0001FC, 0x9000000001008040, 0x2020000000000000};

// One fixed sequence appends 20 words and adds its estimate to the counter: 37500 for Q5 and 47500
// for Q5A, starting from 1000. A second call through the per-march entry point appends an
// identical copy and adds the estimate again. A two-word return op then ends the stream for
// CheckQ5Stream.
TEST(IsaGenQ5FixedSequence, WordsCyclesAndRepetition) {
  for (const March& m : kMarches) {
    SCOPED_TRACE(m.name);
    const uint64_t* expected = m.is_q5a ? kQ5ASequence : kQ5Sequence;
    const uint64_t estimate = m.is_q5a ? 47500 : 37500;
    OwnedStream stream;
    uint64_t cycles = 1000;
    ASSERT_EQ(qxrt_internal_genFixedSequenceInstQ5Q5A(stream.get(), &cycles, m.is_q5a),
              qxrtSuccess);
    ASSERT_EQ(stream.count(), 20u);
    // The table words are spread low byte first, so memcmp against the raw array also checks that
    // the stream stores its words in little-endian order.
    unsigned char bytes[160];
    for (int i = 0; i < 20; ++i) {
      for (int b = 0; b < 8; ++b) bytes[8 * i + b] = uint8_t(expected[i] >> (8 * b));
    }
    EXPECT_EQ(memcmp(stream.array.data, bytes, 160), 0);
    EXPECT_EQ(cycles, 1000 + estimate);

    ASSERT_EQ((m.is_q5a ? qxrt_internal_genFixedSequenceInstQ5A
                        : qxrt_internal_genFixedSequenceInstQ5)(stream.get(), &cycles),
              qxrtSuccess);
    ASSERT_EQ(stream.count(), 40u);
    EXPECT_EQ(memcmp(static_cast<unsigned char*>(stream.array.data) + 160, bytes, 160), 0);
    EXPECT_EQ(cycles, 1000 + 2 * estimate);
    ASSERT_EQ(qxrt_internal_genRetInstQ5Q5A(stream.get(), m.is_q5a), qxrtSuccess);
    EXPECT_EQ(stream.count(), 42u);
    EXPECT_TRUE(qxrt_isa_testing::CheckQ5Stream(stream.Words(), m.tag));
  }

  OwnedStream words_only;
  // A null counter is accepted; the 20 words are still appended.
  ASSERT_EQ(qxrt_internal_genFixedSequenceInstQ5Q5A(words_only.get(), nullptr, 0), qxrtSuccess);
  EXPECT_EQ(words_only.count(), 20u);

  qxrt_dyn_array_t narrow = {};
  ASSERT_EQ(qxrtInternalDynArrayCreate(&narrow, 4, 0), qxrtSuccess);
  uint64_t cycles = 7;
  // The call is refused on the 4-byte stream and leaves count, capacity and counter untouched, so
  // the element-size check comes before any reservation.
  vrt_testing::CaptureStderr([&] {
    EXPECT_EQ(qxrt_internal_genFixedSequenceInstQ5(&narrow, &cycles), qxrtErrorForDeveloper);
  });
  EXPECT_EQ(narrow.count, 0u);
  EXPECT_EQ(narrow.capacity, 0u);
  EXPECT_EQ(cycles, 7u);
  qxrtInternalDynArrayDestroy(&narrow);
}

// A malloc hook that fails every call.
void* NoMalloc(size_t) { return nullptr; }

// Fills the stream up to its capacity with nops and then installs a malloc hook that always fails,
// so the next fixed sequence must grow the array. It must fail with qxrtErrorMemoryAllocationFail
// and leave the count at capacity and the counter at 3, with no partial words and no added
// estimate.
TEST(IsaGenQ5FixedSequence, FailedGrowthLeavesStreamAndCounter) {
  OwnedStream stream;
  ASSERT_EQ(qxrt_internal_genFixedSequenceInstQ5A(stream.get(), nullptr), qxrtSuccess);
  const uint32_t capacity = stream.array.capacity;
  uint64_t cycles = 3;
  qxrt_memory_hook_t hook = {};
  hook.malloc_fn = NoMalloc;
  hook.free_fn = free;
  ASSERT_EQ(qxrtSetGlobalMemoryHook(&hook), qxrtSuccess);
  enumqxrtError status = qxrtSuccess;
  const std::string err = vrt_testing::CaptureStderr([&] {
    // Fill the spare capacity first so that the sequence needs growth.
    for (uint32_t i = stream.count(); i < capacity; ++i) {
      qxrt_internal_genNopInstQ5Q5A(stream.get(), 1);
    }
    status = qxrt_internal_genFixedSequenceInstQ5A(stream.get(), &cycles);
  });
  // The hook is replaced before the checks so that later tests allocate again; the replacement
  // sets only free_fn.
  qxrt_memory_hook_t restore = {};
  restore.free_fn = free;
  qxrtSetGlobalMemoryHook(&restore);
  EXPECT_EQ(status, qxrtErrorMemoryAllocationFail);
  EXPECT_EQ(stream.count(), capacity);
  EXPECT_EQ(cycles, 3u);
  EXPECT_NE(err.find("qxrtErrorMemoryAllocationFail"), std::string::npos);
}

}  // namespace
