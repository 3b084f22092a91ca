/*
 * Exercises the range and parameter helpers through the qxrt_debug table: both range forms of
 * UniformShrinkFcInstParam, the two range conversions, the gathering of runtime funccall streams
 * and its refusals, call counts from return instructions, nop counting and device concatenation.
 * SetUp configures march Q5 for every test, and the range tests share three calls of 4, 6 and 2
 * instructions whose running ends are 4, 10 and 12. Refusals run inside Call, which collects the
 * logged output into a string that LoggedError matches against exact messages.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/memory.h"
#include "debug/range_test_util.h"
#include "opu_standin.h"

namespace {

using debug_test::Call;
using debug_test::DeviceStreams;
using debug_test::kNop;
using debug_test::kRet;
using debug_test::LoggedError;
using debug_test::Reported;
using debug_test::Words;

// These are the counts of the three calls used by the range tests, and kEnds must stay their
// running totals.
const uint32_t kCounts[] = {4, 6, 2};
const uint32_t kEnds[] = {4, 10, 12};

// The static dummy array only makes funccalls non-null so that the source check passes. The range
// tests take their counts from kCounts, not from these entries.
qxrt_shrink_fc_inst_param_t Param(uint32_t fc_num = 3) {
  static qxrt_funccall_t dummy[3];
  qxrt_shrink_fc_inst_param_t p = {};
  p.fc_num = fc_num;
  p.funccalls = dummy;
  p.march = QXRT_MARCH_Q5;
  return p;
}

class ShrinkParam : public ::testing::Test {
 protected:
  void SetUp() override { debug_test::ConfigureMarch(QXRT_MARCH_Q5); }
  // Passes a total of 12, the sum of kCounts, so the total form clamps ends to 12.
  int Uniform(qxrt_shrink_fc_inst_param_t* p, std::string* err) {
    return Call(err, [&] { return qxrt_debug.UniformShrinkFcInstParam(p, 12, kCounts, kEnds); });
  }
};

// For both forms an equal begin and end clears all six fields, even with fc_inst_begin 3 above
// fc_inst_end 2, because the empty case is taken before that order is checked.
TEST_F(ShrinkParam, UniformEmptyRanges) {
  std::string err;
  for (bool total : {true, false}) {
    qxrt_shrink_fc_inst_param_t p = Param();
    p.use_total_inst_range = total;
    p.total_inst_begin = p.total_inst_end = 7;
    p.fc_begin = p.fc_end = 1;
    p.fc_inst_begin = 3;
    p.fc_inst_end = 2;
    ASSERT_EQ(Uniform(&p, &err), qxrtSuccess);
    EXPECT_EQ(p.use_total_inst_range, 1);
    const uint32_t fields[] = {p.total_inst_begin, p.total_inst_end, p.fc_begin,
                               p.fc_end,           p.fc_inst_begin,  p.fc_inst_end};
    for (uint32_t v : fields) EXPECT_EQ(v, 0u);
  }
}

TEST_F(ShrinkParam, UniformTotalForm) {
  std::string err;
  qxrt_shrink_fc_inst_param_t p = Param();
  p.use_total_inst_range = 1;
  p.total_inst_begin = 2;
  p.total_inst_end = 99;
  ASSERT_EQ(Uniform(&p, &err), qxrtSuccess);
  EXPECT_EQ(p.total_inst_end, 12u);
  EXPECT_EQ(p.fc_begin, 0u);
  EXPECT_EQ(p.fc_inst_begin, 2u);
  EXPECT_EQ(p.fc_end, 3u);
  EXPECT_EQ(p.fc_inst_end, 2u);

  // A begin beyond the stream matches no call: the caller's fields stay.
  p = Param();
  p.use_total_inst_range = 1;
  p.total_inst_begin = 20;
  p.total_inst_end = 25;
  p.fc_begin = 1;
  p.fc_inst_begin = 5;
  ASSERT_EQ(Uniform(&p, &err), qxrtSuccess);
  EXPECT_EQ(p.fc_begin, 1u);
  EXPECT_EQ(p.fc_inst_begin, 5u);

  p = Param();
  p.use_total_inst_range = 1;
  p.total_inst_begin = 5;
  p.total_inst_end = 3;
  // A refused total form must leave param byte for byte as given.
  const qxrt_shrink_fc_inst_param_t before = p;
  EXPECT_EQ(Uniform(&p, &err), qxrtErrorForDeveloper);
  EXPECT_TRUE(LoggedError(err, "total_inst_begin(5) should <= total_inst_end(3)\n"));
  EXPECT_EQ(memcmp(&p, &before, sizeof p), 0);
}

TEST_F(ShrinkParam, UniformFcForm) {
  std::string err;
  qxrt_shrink_fc_inst_param_t p = Param();
  p.fc_begin = 0;
  p.fc_end = 2;
  p.fc_inst_begin = 3;
  p.fc_inst_end = 5;
  ASSERT_EQ(Uniform(&p, &err), qxrtSuccess);
  EXPECT_EQ(p.total_inst_begin, 3u);
  EXPECT_EQ(p.total_inst_end, 9u);

  // fc_end and fc_inst_end clamp.
  p = Param();
  p.fc_begin = 1;
  p.fc_end = 9;
  p.fc_inst_begin = 1;
  p.fc_inst_end = 50;
  ASSERT_EQ(Uniform(&p, &err), qxrtSuccess);
  EXPECT_EQ(p.fc_end, 3u);
  EXPECT_EQ(p.fc_inst_end, 2u);
  // total_inst_begin is start(1) 4 plus 1, and the end is start(2) 10 plus the clamped 2.
  EXPECT_EQ(p.total_inst_begin, 5u);
  EXPECT_EQ(p.total_inst_end, 12u);

  // fc_inst_begin equal to the count is refused after fc_end was clamped.
  p = Param();
  p.fc_begin = 0;
  p.fc_end = 7;
  p.fc_inst_begin = 4;
  EXPECT_EQ(Uniform(&p, &err), qxrtErrorForDeveloper);
  EXPECT_TRUE(LoggedError(err, "Fc 0 only has 4 insts, but fc_inst_begin is 4\n"));
  // The clamp of fc_end from 7 to 3 stays in param although the call failed.
  EXPECT_EQ(p.fc_end, 3u);

  p = Param();
  p.fc_begin = 2;
  p.fc_end = 1;
  EXPECT_EQ(Uniform(&p, &err), qxrtErrorForDeveloper);
  EXPECT_TRUE(LoggedError(err, "fc_begin(2) should <= fc_end(1)\n"));
  // Across two calls the inst order is free, but within one call (fc_end = fc_begin + 1) an
  // fc_inst_begin of 4 over an fc_inst_end of 3 is refused.
  p = Param();
  p.fc_begin = 1;
  p.fc_end = 2;
  p.fc_inst_begin = 4;
  p.fc_inst_end = 3;
  EXPECT_EQ(Uniform(&p, &err), qxrtErrorForDeveloper);
  EXPECT_TRUE(
      LoggedError(err, "fc_inst_begin(4) should <= fc_inst_end(3) when fc_begin +1 == fc_end\n"));
}

TEST_F(ShrinkParam, TotalToFcRange) {
  const struct {
    uint32_t b, e;
    uint32_t fc[2], inst[2];
  } cases[] = {
      {3, 9, {0, 2}, {3, 5}},
      {3, 15, {0, 3}, {3, 3}},   // the end's amount beyond the whole stream
      {12, 12, {0, 3}, {0, 2}},  // a begin at the end matches no call
      {0, 0, {0, 0}, {0, 0}},
  };
  // {3, 9} begins in call 0 at 3 and ends in call 1 at 9 - 4 = 5. The 77s show that every output
  // is overwritten.
  for (const auto& c : cases) {
    uint32_t fc[2] = {77, 77}, inst[2] = {77, 77};
    ASSERT_EQ(qxrt_debug.TotalInstRangeToFcInstRange(fc, inst, {c.b, c.e}, 3, kCounts),
              qxrtSuccess);
    EXPECT_EQ(fc[0], c.fc[0]) << c.b << "," << c.e;
    EXPECT_EQ(fc[1], c.fc[1]) << c.b << "," << c.e;
    EXPECT_EQ(inst[0], c.inst[0]) << c.b << "," << c.e;
    EXPECT_EQ(inst[1], c.inst[1]) << c.b << "," << c.e;
  }
  uint32_t fc[2], inst[2];
  std::string err;
  // An fc_num of 0 is refused before any pointer is looked at.
  EXPECT_EQ(Call(&err,
                 [&] {
                   return qxrt_debug.TotalInstRangeToFcInstRange(fc, inst, {0, 1}, 0, kCounts);
                 }),
            qxrtErrorForDeveloper);
  EXPECT_TRUE(LoggedError(err, "No funccall provided\n"));
}

TEST_F(ShrinkParam, FcToTotalRange) {
  // The first count alone nearly fills 32 bits, so the end must saturate at 0xFFFFFFFF instead of
  // wrapping.
  const uint32_t big[] = {0xFFFFFFF0u, 0x20};
  const struct {
    uint32_t fc_num;
    const uint32_t* counts;
    qxrt_inst_range_t fc, inst;
    uint32_t begin, end;
  } cases[] = {
      {3, kCounts, {0, 2}, {3, 5}, 3, 9},
      {3, kCounts, {1, 3}, {7, 9}, 10, 12},
      {3, kCounts, {3, 3}, {0, 1}, 0, 0},
      {3, kCounts, {2, 3}, {5, 6}, 0, 0},
      {2, big, {1, 2}, {0, 0x20}, 0xFFFFFFF0u, 0xFFFFFFFFu},
  };
  // {1, 3} with offset 7 passes call 1's count of 6 and moves begin to start(2) 10. {3, 3}, and
  // {2, 3} with offset 5 past the last call's count of 2, are both empty.
  for (const auto& c : cases) {
    uint32_t total[2] = {77, 77};
    ASSERT_EQ(qxrt_debug.FcInstRangeToTotalInstRange(total, c.fc, c.inst, c.fc_num, c.counts),
              qxrtSuccess);
    EXPECT_EQ(total[0], c.begin);
    EXPECT_EQ(total[1], c.end);
  }
}

// The param's march is unknown, so the march must come from the runtime funccalls, and the two
// streams must come back gathered back to back.
TEST_F(ShrinkParam, AnalyzeRuntimeFunccalls) {
  DeviceStreams streams;
  std::vector<uint64_t> a = {1, 2, 3, kRet}, b = {4, 5, 6, 7, 8, kRet};
  streams.Add(a);
  streams.Add(b);
  qxrt_shrink_fc_inst_param_t p = Param(2);
  p.funccalls = streams.data();
  p.march = QXRT_MARCH_UNKNOWN;
  uint32_t total = 0, march = 0;
  uint32_t *nums = nullptr, *ends = nullptr;
  void* insts = nullptr;
  ASSERT_EQ(qxrt_debug.AnalyzeShrinkFcInstParam(&total, &nums, &ends, &insts, &march, &p),
            qxrtSuccess);
  // 4 + 6 instructions give a total of 10 and ends {4, 10}.
  EXPECT_EQ(total, 10u);
  EXPECT_EQ(march, QXRT_MARCH_Q5);
  EXPECT_EQ(nums[0], 4u);
  EXPECT_EQ(nums[1], 6u);
  EXPECT_EQ(ends[0], 4u);
  EXPECT_EQ(ends[1], 10u);
  std::vector<uint64_t> all = a;
  all.insert(all.end(), b.begin(), b.end());
  EXPECT_EQ(Words(insts, 10), all);
  // nums and ends are released to the caller and freed with free; the gathered instructions are
  // freed with qxrtInternalOpuCpuMemFree.
  free(nums);
  free(ends);
  qxrtInternalOpuCpuMemFree(insts);
}

TEST_F(ShrinkParam, AnalyzeRefusals) {
  DeviceStreams streams;
  streams.Add({1, 2, 3, kRet});
  streams.Add({4, 5, 6, 7, kRet});
  uint32_t total = 0, march = 0;
  uint32_t *nums = nullptr, *ends = nullptr;
  void* insts = nullptr;
  const auto analyze = [&](qxrt_shrink_fc_inst_param_t p, std::string* err) {
    return Call(err, [&] {
      return qxrt_debug.AnalyzeShrinkFcInstParam(&total, &nums, &ends, &insts, &march, &p);
    });
  };
  std::string err;
  qxrt_shrink_fc_inst_param_t p = Param(2);
  p.funccalls = streams.data();
  // The second stream holds 5 instructions, an odd count, so the first pass refuses call 1.
  EXPECT_EQ(analyze(p, &err), qxrtErrorInvalidFunccall);
  EXPECT_TRUE(LoggedError(err, "The number inst of fc 1 is 5. Invalid inst number\n"));

  // Reading only 4 of its 5 words makes the count valid, so the march Q5A, against the config's
  // Q5, is what is refused next.
  streams.data()[1].inst_num = 4;
  streams.data()[1].march = QXRT_MARCH_Q5A;
  EXPECT_EQ(analyze(p, &err), qxrtErrorInvalidFunccall);
  EXPECT_TRUE(LoggedError(err,
                          "March is specified in config, but does not match march fc or march of "
                          "multi fc are not consistent\n"));

  // The source checks run first, so these refusals come before any stream is read.
  p.physical_funccalls = 0x1000;
  EXPECT_EQ(analyze(p, &err), qxrtErrorForDeveloper);
  EXPECT_TRUE(LoggedError(err, "qxrt funccall and physical funccall cannot be both provided\n"));
  p.physical_funccalls = 0;
  p.funccalls = nullptr;
  EXPECT_EQ(analyze(p, &err), qxrtErrorForDeveloper);
  EXPECT_TRUE(LoggedError(err, "No funccall provided\n"));
  p.funccalls = streams.data();
  p.fc_num = 0;
  EXPECT_EQ(analyze(p, &err), qxrtErrorForDeveloper);
  EXPECT_TRUE(LoggedError(err, "Number of fc is zero\n"));

  // A physical call with march unknown is refused before its descriptor is decoded.
  qxrt_physical_funccall_t pfc = {};
  qxrt_shrink_fc_inst_param_t phys = Param(1);
  phys.funccalls = nullptr;
  phys.physical_funccalls = reinterpret_cast<uintptr_t>(&pfc);
  phys.march = QXRT_MARCH_UNKNOWN;
  EXPECT_EQ(analyze(phys, &err), qxrtErrorForDeveloper);
  EXPECT_TRUE(LoggedError(err, "config.march is required when working on physical fc index 0\n"));
  // No refusal reaches the release of outputs, so the pointers stay null.
  EXPECT_EQ(nums, nullptr);
  EXPECT_EQ(insts, nullptr);
}

TEST_F(ShrinkParam, FcInstNumsFromInsts) {
  const uint64_t a = uint64_t{7} << 58;
  const std::vector<uint64_t> s = {a, kRet, a, a, kRet, a};
  uint32_t n = 0;
  uint32_t* counts = nullptr;
  // 48 bytes are the six 8-byte words. The trailing a after the last return is not counted, giving
  // two calls of 2 and 3.
  ASSERT_EQ(qxrt_debug.GetFcInstNumsFromInsts(&n, &counts, s.data(), 48, QXRT_MARCH_Q5),
            qxrtSuccess);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(counts[0], 2u);
  EXPECT_EQ(counts[1], 3u);
  free(counts);
  // Without a return no call is counted, and the returned count array is still freed by the
  // caller.
  const std::vector<uint64_t> no_ret = {a, a};
  ASSERT_EQ(qxrt_debug.GetFcInstNumsFromInsts(&n, &counts, no_ret.data(), 16, QXRT_MARCH_Q5),
            qxrtSuccess);
  EXPECT_EQ(n, 0u);
  free(counts);
}

TEST_F(ShrinkParam, NonNopCount) {
  const std::vector<uint64_t> s = {kNop, 5, kNop, kRet};
  uint32_t count = 99;
  // A byte size of 0 reads nothing and gives 0 despite the words present.
  ASSERT_EQ(qxrt_debug.GetNumOfNonNopInst(&count, s.data(), 0, QXRT_MARCH_Q5), qxrtSuccess);
  EXPECT_EQ(count, 0u);
  // 32 bytes cover all four words; the two nops are skipped, leaving 5 and kRet.
  ASSERT_EQ(qxrt_debug.GetNumOfNonNopInst(&count, s.data(), 32, QXRT_MARCH_Q5A), qxrtSuccess);
  EXPECT_EQ(count, 2u);
  std::string err;
  // 12 bytes are one and a half 8-byte instructions, so the size is refused.
  EXPECT_EQ(
      Call(&err,
           [&] { return qxrt_debug.GetNumOfNonNopInst(&count, s.data(), 12, QXRT_MARCH_Q5); }),
      qxrtErrorForDeveloper);
  EXPECT_TRUE(LoggedError(err, "Total_byte_size 12 should be divisible by per inst bytesize 8\n"));
  EXPECT_EQ(
      Call(&err,
           [&] { return qxrt_debug.GetNumOfNonNopInst(&count, s.data(), 8, QXRT_MARCH_R31); }),
      qxrtErrorFunctionNotImplemented);
  // err must hold two reports: one from building the R31 nop and one from the final report before
  // returning.
  size_t reports = 0;
  for (size_t at = err.find("file="); at != std::string::npos; at = err.find("file=", at + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, 2u);
}

TEST_F(ShrinkParam, ConcatInsts) {
  // Parts of 16 and 24 bytes, with a null, zero-size part between them, must be joined into one
  // 40-byte block.
  const std::vector<uint8_t> a(16, 0xA1), c(24, 0xC3);
  // Both source kinds are tried: plain host vectors, which go through staging, and copies in qxrt
  // CPU memory, which are copied directly.
  for (bool in_cpumem : {false, true}) {
    void* srcs[3] = {};
    std::vector<void*> owned;
    const std::vector<uint8_t>* parts[3] = {&a, nullptr, &c};
    const uint32_t sizes[3] = {16, 0, 24};
    for (int i = 0; i < 3; ++i) {
      if (parts[i] == nullptr) continue;
      if (in_cpumem) {
        ASSERT_EQ(qxrtInternalOpuCpuMemAlloc(&srcs[i], sizes[i], 0, QXRT_POOL_NONE), qxrtSuccess);
        memcpy(srcs[i], parts[i]->data(), sizes[i]);
        owned.push_back(srcs[i]);
      } else {
        srcs[i] = const_cast<uint8_t*>(parts[i]->data());
      }
    }
    // Block counts taken before and after the call show that exactly one device block is added and
    // no CPU block is left behind.
    opu_standin_stats before = {};
    opu_standin_get_stats(&before);
    uint64_t address = 0;
    uint32_t size = 0;
    ASSERT_EQ(qxrt_debug.ConcatInsts(&address, &size, 3, srcs, sizes, in_cpumem), qxrtSuccess);
    EXPECT_EQ(size, 40u);
    std::vector<uint8_t> expected(a);
    expected.insert(expected.end(), c.begin(), c.end());
    const void* block = reinterpret_cast<const void*>(static_cast<uintptr_t>(address));
    EXPECT_EQ(memcmp(block, expected.data(), 40), 0);
    opu_standin_stats after = {};
    opu_standin_get_stats(&after);
    EXPECT_EQ(after.live_cpumem_blocks, before.live_cpumem_blocks);  // staging released
    EXPECT_EQ(after.live_mem_blocks, before.live_mem_blocks + 1);
    // The test owns the returned block and any CPU copies it made, and frees them itself.
    qxrtInternalOpuMemFree(const_cast<void*>(block));
    for (void* p : owned) qxrtInternalOpuCpuMemFree(p);
  }
  uint64_t address = 0;
  uint32_t size = 0;
  std::string err;
  EXPECT_EQ(
      Call(&err,
           [&] { return qxrt_debug.ConcatInsts(&address, &size, 0, nullptr, nullptr, false); }),
      qxrtErrorForDeveloper);
  EXPECT_TRUE(LoggedError(err, "No inst provided\n"));
  // Two parts of 0x80000000 bytes sum to 2^32, one past UINT32_MAX, so the sum is refused before
  // any memory is touched.
  void* srcs[2] = {&address, &address};
  const uint32_t huge[2] = {0x80000000u, 0x80000000u};
  EXPECT_EQ(
      Call(&err, [&] { return qxrt_debug.ConcatInsts(&address, &size, 2, srcs, huge, false); }),
      qxrtErrorNumericOverflow);
}

}  // namespace
