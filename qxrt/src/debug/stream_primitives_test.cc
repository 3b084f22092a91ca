/*
 * Checks the stream primitives and funccall helpers through the qxrt_debug table, with Q5
 * configured before each test. The stream tests build sources from the body words A, B and C and
 * the nop and ret words, and run a tool through Produce. They then compare the returned words,
 * which spells out the even-length rule case by case. Error paths go through Call, which captures
 * the logged text so LoggedError can match the message. The funccall tests fill structures with
 * marker bytes first, so memcmp and the marker values show which fields a call wrote.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/dyn_array.h"
#include "core/memory.h"
#include "debug/range_test_util.h"

namespace {

using debug_test::Call;
using debug_test::kNop;
using debug_test::kRet;
using debug_test::LoggedError;
using debug_test::Words;

// Body words; the trim cases rely on them differing from kNop and kRet.
constexpr uint64_t A = 0x1111, B = 0x2222, C = 0x3333;

class StreamPrimitives : public ::testing::Test {
 protected:
  // Runs before every test, so each test starts with Q5 configured whatever the previous one did.
  void SetUp() override { debug_test::ConfigureMarch(QXRT_MARCH_Q5); }
  // Runs a stream-producing slot and returns its words (released here).
  template <typename Fn>
  std::vector<uint64_t> Produce(Fn fn) {
    void* out = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(fn(&out, &n), qxrtSuccess);
    std::vector<uint64_t> words = Words(out, n);
    // Stream outputs come from the OPU CPU memory allocator, so they are released with its free.
    qxrtInternalOpuCpuMemFree(out);
    return words;
  }
};

TEST_F(StreamPrimitives, RepeatInsts) {
  const std::vector<uint64_t> abc = {A, B, C, kRet};
  const std::vector<uint64_t> a = {A, kRet};
  // Six body words are even, so repeat 1 gains a nop; three body words are odd and end with ret
  // alone, whether they come from one copy of A B C or three copies of A.
  const struct {
    const std::vector<uint64_t>* src;
    uint32_t repeat;
    std::vector<uint64_t> expected;
  } cases[] = {
      {&abc, 1, {A, B, C, A, B, C, kNop, kRet}},
      {&abc, 0, {A, B, C, kRet}},
      {&a, 2, {A, A, A, kRet}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Produce([&](void** o, uint32_t* n) {
                return qxrt_debug.RepeatInsts(o, n, c.src->data(), c.src->size(), c.repeat,
                                              QXRT_MARCH_Q5);
              }),
              c.expected);
  }
  // 2^32 copies of a two-instruction body do not fit the count.
  const std::vector<uint64_t> ab = {A, B, kRet};
  void* out = nullptr;
  uint32_t n = 0;
  std::string err;
  EXPECT_EQ(Call(&err,
                 [&] {
                   // A two-word body repeated 2^32 times needs 2^33 words, beyond the 32-bit
                   // count.
                   return qxrt_debug.RepeatInsts(&out, &n, ab.data(), 3, 0xFFFFFFFFu,
                                                 QXRT_MARCH_Q5);
                 }),
            qxrtErrorNumericOverflow);
  // The refusal comes before any allocation, so out is never written.
  EXPECT_EQ(out, nullptr);
}

TEST_F(StreamPrimitives, TrimInsts) {
  // Each case strips fillers at both ends; a lone ret is kept as a one-word body and gains a ret,
  // and a stream of only nop and ret becomes nop ret.
  const struct {
    std::vector<uint64_t> src, expected;
  } cases[] = {
      {{kNop, kNop, A, B, kNop, kRet}, {A, B, kNop, kRet}},
      {{kNop, kRet}, {kNop, kRet}},
      {{kRet}, {kRet, kRet}},
      {{kNop, A, kRet}, {A, kRet}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Produce([&](void** o, uint32_t* n) {
                return qxrt_debug.TrimInsts(o, n, c.src.data(), c.src.size(), QXRT_MARCH_Q5);
              }),
              c.expected);
  }
}

TEST_F(StreamPrimitives, PadInstsWithNop) {
  const std::vector<uint64_t> ab = {A, B, kRet};
  const std::vector<uint64_t> a = {A, kRet};
  EXPECT_EQ(Produce([&](void** o, uint32_t* n) {
              // One head nop plus three words makes four, already even.
              return qxrt_debug.PadInstsWithNop(o, n, ab.data(), 3, QXRT_MARCH_Q5, 1, 0);
            }),
            (std::vector<uint64_t>{kNop, A, B, kRet}));
  EXPECT_EQ(Produce([&](void** o, uint32_t* n) {
              // 0 + 1 + 2 = 3 is odd, so a second tail nop is added.
              return qxrt_debug.PadInstsWithNop(o, n, a.data(), 2, QXRT_MARCH_Q5, 0, 1);
            }),
            (std::vector<uint64_t>{A, kNop, kNop, kRet}));
  EXPECT_EQ(Produce([&](void** o, uint32_t* n) {
              // Three words with no padding are odd, so one nop goes before the ret.
              return qxrt_debug.PadInstsWithNop(o, n, ab.data(), 3, QXRT_MARCH_Q5, 0, 0);
            }),
            (std::vector<uint64_t>{A, B, kNop, kRet}));
}

TEST_F(StreamPrimitives, CheckLastInstReturn) {
  const std::vector<uint64_t> ends_nop = {A, kNop};
  const std::vector<uint64_t> ret = {kRet};
  std::string err;
  // A lone ret is a valid stream of one.
  EXPECT_EQ(qxrt_debug.CheckLastInstReturn(ret.data(), 1, QXRT_MARCH_Q5), qxrtSuccess);
  EXPECT_EQ(
      Call(&err, [&] { return qxrt_debug.CheckLastInstReturn(ends_nop.data(), 2, QXRT_MARCH_Q5); }),
      qxrtErrorForDeveloper);
  EXPECT_TRUE(LoggedError(err, "The last inst is not ret\n"));
  EXPECT_EQ(
      Call(&err, [&] { return qxrt_debug.CheckLastInstReturn(ret.data(), 0, QXRT_MARCH_Q5); }),
      qxrtErrorForDeveloper);
  EXPECT_TRUE(LoggedError(err, "No inst provided\n"));
  // R31 has no ret writer, so the check fails while building the template.
  EXPECT_EQ(
      Call(&err, [&] { return qxrt_debug.CheckLastInstReturn(ret.data(), 1, QXRT_MARCH_R31); }),
      qxrtErrorFunctionNotImplemented);
}

TEST_F(StreamPrimitives, DuplicateFunccalls) {
  qxrt_funccall_t src[2] = {};
  src[0].interrupt_num = 5;
  src[1].interrupt_num = 7;
  src[0].inst_num = 2;
  qxrt_funccall_t* out = nullptr;
  uint32_t n = 0;
  // times 1 copies the source byte for byte, interrupt numbers included.
  ASSERT_EQ(DuplicateFunccalls(&out, &n, src, 2, 1), qxrtSuccess);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(memcmp(out, src, sizeof src), 0);
  free(out);

  ASSERT_EQ(DuplicateFunccalls(&out, &n, src, 2, 3), qxrtSuccess);
  ASSERT_EQ(n, 6u);
  // The last funccall of each of the first two copies loses its interrupt; only the final copy
  // keeps 7.
  const uint32_t expected[] = {5, 0, 5, 0, 5, 7};
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(out[i].interrupt_num, expected[i]) << i;
  // out[4] is the first funccall of the third copy, so its other fields are copied intact.
  EXPECT_EQ(out[4].inst_num, 2u);
  free(out);

  std::string err;
  out = nullptr;
  // Both counts are zero but only the times message appears, because times is checked first.
  EXPECT_EQ(Call(&err, [&] { return DuplicateFunccalls(&out, &n, src, 0, 0); }),
            qxrtErrorForDeveloper);
  EXPECT_TRUE(LoggedError(err, "Calling DuplicateFunccalls with times == 0!?\n"));
  EXPECT_EQ(Call(&err, [&] { return DuplicateFunccalls(&out, &n, src, 0, 2); }),
            qxrtErrorForDeveloper);
  EXPECT_TRUE(LoggedError(err, "Calling DuplicateFunccalls with orig_num == 0!?\n"));
  // Neither refusal writes to out.
  EXPECT_EQ(out, nullptr);
}

TEST_F(StreamPrimitives, DisableResizerClearsTheWholeBlock) {
  qxrt_funccall_t fc = {};
  // Every resizer byte is non-zero except y_addr, so the flag must come from y_addr alone while
  // the memcmp shows the whole block cleared.
  memset(&fc.q5.resizer, 0xAB, sizeof fc.q5.resizer);
  fc.q5.resizer.y_addr = 0;
  fc.q5.reg[5] = 99;
  uint8_t flag = 7;
  ASSERT_EQ(qxrt_debug.DisableFunccallResizerAndPyramid(&fc, &flag, QXRT_MARCH_Q5), qxrtSuccess);
  EXPECT_EQ(flag, 0);
  const std::vector<uint8_t> zeros(48, 0);
  EXPECT_EQ(memcmp(&fc.q5.resizer, zeros.data(), 48), 0);
  // reg[5] lies outside the resizer block and survives.
  EXPECT_EQ(fc.q5.reg[5], 99u);

  fc.q5.resizer.y_addr = 0x1000;
  ASSERT_EQ(qxrt_debug.DisableFunccallResizerAndPyramid(&fc, &flag, QXRT_MARCH_Q5A), qxrtSuccess);
  // A non-zero y_addr reports the block as enabled, for Q5A as for Q5.
  EXPECT_EQ(flag, 1);
  std::string err;
  EXPECT_EQ(Call(&err,
                 [&] {
                   return qxrt_debug.DisableFunccallResizerAndPyramid(&fc, &flag,
                                                                      QXRT_MARCH_UNKNOWN);
                 }),
            qxrtErrorForDeveloper);
  // R31 is reported as not implemented, while an unknown march is a developer error.
  EXPECT_EQ(
      Call(&err,
           [&] { return qxrt_debug.DisableFunccallResizerAndPyramid(&fc, &flag, QXRT_MARCH_R31); }),
      qxrtErrorFunctionNotImplemented);
  EXPECT_EQ(Call(&err,
                 [&] {
                   return qxrt_debug.DisableFunccallResizerAndPyramid(nullptr, &flag,
                                                                      QXRT_MARCH_Q5);
                 }),
            qxrtErrorForDeveloper);
}

TEST_F(StreamPrimitives, FunccallDescriptionRoundTrip) {
  qxrt_funccall_t fc = {};
  fc.march = QXRT_MARCH_Q5A;
  fc.inst_addr = 0x123456789ull;
  fc.inst_num = 40;
  fc.interrupt_num = 3;
  for (int k = 0; k < 6; ++k) fc.q5.reg[k] = 0x1000u * (k + 1);
  fc.q5.resizer.y_addr = 0x5000;
  fc.q5.resizer.uv_addr = 0x6000;
  qxrt_fc_desc_t desc;
  // The 0xEE fill marks every field the conversion leaves alone.
  memset(&desc, 0xEE, sizeof desc);
  ASSERT_EQ(qxrt_debug.ConvertFunccallToFcDesc(&desc, &fc), qxrtSuccess);
  EXPECT_EQ(desc.inst_addr_is_physical, 0);
  EXPECT_EQ(desc.version, 1u);
  EXPECT_EQ(desc.resizer_bypass, 0);
  EXPECT_EQ(desc.uv_enable, 1);
  EXPECT_EQ(desc.reg[6], 0xEEEEEEEEEEEEEEEEull);  // registers 6-31 stay
  qxrt_funccall_t back = {};
  ASSERT_EQ(qxrt_debug.ConvertFcDescToFunccall(&back, &desc), qxrtSuccess);
  EXPECT_EQ(back.march, fc.march);
  EXPECT_EQ(back.inst_addr, fc.inst_addr);
  EXPECT_EQ(back.inst_num, fc.inst_num);
  EXPECT_EQ(back.interrupt_num, fc.interrupt_num);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(back.q5.reg[k], fc.q5.reg[k]);
  // Non-zero addresses give bypass 0 and uv_enable 1, which convert back to the original
  // addresses.
  EXPECT_EQ(back.q5.resizer.y_addr, 0x5000u);
  EXPECT_EQ(back.q5.resizer.uv_addr, 0x6000u);

  // A description of a physical funccall is refused and writes nothing.
  desc.inst_addr_is_physical = 1;
  qxrt_funccall_t untouched;
  memset(&untouched, 0x5A, sizeof untouched);
  qxrt_funccall_t target = untouched;
  std::string err;
  EXPECT_EQ(Call(&err, [&] { return qxrt_debug.ConvertFcDescToFunccall(&target, &desc); }),
            qxrtErrorForDeveloper);
  // memcmp against the 0x5A copy shows that no byte of target changed.
  EXPECT_EQ(memcmp(&target, &untouched, sizeof target), 0);

  // The common fields are written before the march is refused.
  fc.march = QXRT_MARCH_R31;
  qxrt_fc_desc_t r31 = {};
  EXPECT_EQ(Call(&err, [&] { return qxrt_debug.ConvertFunccallToFcDesc(&r31, &fc); }),
            qxrtErrorFunctionNotImplemented);
  EXPECT_EQ(r31.march, QXRT_MARCH_R31);
  EXPECT_EQ(r31.instruction_length, 40u);
  // version is set only after the march check, so it keeps the zero the description started with.
  EXPECT_EQ(r31.version, 0u);
}

TEST_F(StreamPrimitives, WorkInstIndices) {
  qxrt_isa_testing::RawStream s(QXRT_MARCH_Q5);
  // Eight words: Set, Work7, Nop, Set, Async, Check, Work7 and Ret, at indices 0 to 7.
  s.Set(0, 0, 64).Work7().Nop().Set(0, 2, 64).Async(32, {}).Check({32}).Work7().Ret();
  qxrt_dyn_array_t indices = {};
  ASSERT_EQ(qxrt_debug.GetWorkInstIndices(&indices, s.words().data(), 8, QXRT_MARCH_Q5),
            qxrtSuccess);
  // Only the first Work7, the Async word and the second Work7 are reported, at 1, 4 and 6; the
  // Set, Check, Nop and Ret words are not.
  ASSERT_EQ(indices.count, 3u);
  const uint32_t* idx = static_cast<const uint32_t*>(indices.data);
  EXPECT_EQ(idx[0], 1u);
  EXPECT_EQ(idx[1], 4u);
  EXPECT_EQ(idx[2], 6u);
  qxrtInternalDynArrayDestroy(&indices);

  const std::vector<uint64_t> fillers = {kNop, kNop, kNop, kRet};
  qxrt_dyn_array_t empty = {};
  // A stream of fillers alone still succeeds, with a created but empty array.
  ASSERT_EQ(qxrt_debug.GetWorkInstIndices(&empty, fillers.data(), 4, QXRT_MARCH_Q5), qxrtSuccess);
  EXPECT_EQ(empty.count, 0u);
  qxrtInternalDynArrayDestroy(&empty);
}

TEST_F(StreamPrimitives, WorkInstIndicesDestroyTheArrayOnFailure) {
  qxrt_dyn_array_t indices = {};
  // The test creates the array itself, yet the failure path destroys it.
  ASSERT_EQ(qxrtInternalDynArrayCreate(&indices, sizeof(uint32_t), 8), qxrtSuccess);
  const std::vector<uint64_t> s = {A, kRet};
  std::string err;
  // Q6 is not a supported march, so the call fails after the null check.
  EXPECT_EQ(
      Call(&err,
           [&] { return qxrt_debug.GetWorkInstIndices(&indices, s.data(), 2, QXRT_MARCH_Q6); }),
      qxrtErrorFunctionNotImplemented);
  EXPECT_EQ(indices.data, nullptr);  // destroyed: nothing left to leak
}

TEST_F(StreamPrimitives, NopAndReturnWriters) {
  uint64_t word = 0xFFFF;
  ASSERT_EQ(qxrt_debug.InitNopInst(&word, QXRT_MARCH_Q5A), qxrtSuccess);
  EXPECT_EQ(word, kNop);
  ASSERT_EQ(qxrt_debug.InitRetInst(&word, QXRT_MARCH_Q5), qxrtSuccess);
  EXPECT_EQ(word, kRet);
  std::string err;
  EXPECT_EQ(Call(&err, [&] { return qxrt_debug.InitNopInst(&word, QXRT_MARCH_R31); }),
            qxrtErrorFunctionNotImplemented);
  // 0xFFFFFFF0 + 0x20 wraps, so the sum saturates; 3 + 4 does not.
  EXPECT_EQ(qxrtInternalSaturatingAddU32(0xFFFFFFF0u, 0x20), 0xFFFFFFFFu);
  EXPECT_EQ(qxrtInternalSaturatingAddU32(3, 4), 7u);
  EXPECT_EQ(qxrtInternalNotImplementedStub(), qxrtErrorFunctionNotImplemented);
}

}  // namespace
