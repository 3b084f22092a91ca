/*
 * Tests the range tools reached through the qxrt_debug function table: shrinking, turning a range
 * into nops, duplicating marked instructions, repeating a group, analysing a request and releasing
 * a result. Most tests build instruction streams with RawStream or plain word lists and register
 * them as funccalls in DeviceStreams. They then request a range over the concatenated list with
 * TotalRequest or PhysicalRequest and compare the rebuilt words with an expected list, often
 * produced by Kept. Other tests swap table slots to count calls, inject allocation failures or
 * mark nops, and check that a failed call leaves the result untouched and no blocks live. Cases
 * that need a board without unified addressing, or a physical arena, run in a child process.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "cnn_intf.h"
#include "core/config.h"
#include "core/memory.h"
#include "core/report.h"
#include "debug/range_test_util.h"
#include "debug/reserved_region.h"
#include "opu_standin.h"
#include "ri/ri_test_util.h"

namespace {

using debug_test::Call;
using debug_test::DeviceStreams;
using debug_test::kNop;
using debug_test::kRet;
using debug_test::LoggedError;
using debug_test::ResultGuard;
using debug_test::ResultWords;
using debug_test::TotalRequest;
using qxrt_isa_testing::RawStream;

// Synchronous work words told apart by their low bits.
uint64_t W(uint32_t k) { return (uint64_t{7} << 58) | k; }

// 0-2 work, 3 and 4 set the asynchronous work 5 that check 8 waits for,
// 6 and 7 work of their own, 9 work, 10 nop, 11 return.
std::vector<uint64_t> Example() {
  RawStream s(QXRT_MARCH_Q5);
  s.Raw(W(0)).Raw(W(1)).Raw(W(2));
  s.Set(0, 0, 64).Set(1, 1, 64).Async(32, {});
  s.Raw(W(6)).Raw(W(7)).Check({32}).Raw(W(9)).Nop().Ret();
  // Returns 12 words, so a stream added after it starts at total index 12, which several tests
  // below rely on.
  return s.words();
}

// Builds the expected output of a shrink. Every word outside keep becomes kNop, except nops and
// returns, which stay in place. For Example() with keep {3..8}, words 0, 1, 2 and 9 become nops,
// 10 stays a nop, 11 stays the return, and 3 to 8 are copied.
std::vector<uint64_t> Kept(const std::vector<uint64_t>& in, std::vector<int> keep) {
  std::vector<uint64_t> out(in.size(), kNop);
  for (size_t i = 0; i < in.size(); ++i) {
    // Returns and existing nops pass through even outside the kept range, so the expected list
    // still ends each call in its return.
    if (in[i] == kNop || in[i] == kRet) out[i] = in[i];
  }
  // Each keep index must lie inside in; it overwrites whatever the first pass wrote there.
  for (int i : keep) out[i] = in[i];
  return out;
}

// Configures march Q5 for each test and puts back the whole qxrt_debug table afterwards, so a test
// that replaces a slot (device malloc, GetInstInfo, InitNopInst) does not affect the next one.
class RangeTools : public ::testing::Test {
 protected:
  void SetUp() override { debug_test::ConfigureMarch(QXRT_MARCH_Q5); }
  void TearDown() override { qxrt_debug = saved_; }
  // Initialised in the constructor, before SetUp runs, so it holds the table as it was before the
  // test touched it.
  const qxrt_debug_t saved_ = qxrt_debug;
};

// Requesting only the async word at index 5 grows the range to 3..9. The two sets at 3 and 4 that
// feed it and the check at 8 that waits for it are pulled in, and the work at 6 and 7 lies between
// them, so the whole span is kept.
TEST_F(RangeTools, ShrinkDefaultModeGrowsOverTheGroup) {
  DeviceStreams streams;
  const std::vector<uint64_t> in = Example();
  streams.Add(in);
  qxrt_shrink_fc_inst_config_t config = TotalRequest(&streams, 5, 6);
  ResultGuard g;
  ASSERT_EQ(qxrt_debug.ShrinkFunccallInsts(&g.result, &config), qxrtSuccess);
  EXPECT_EQ(ResultWords(g.result), Kept(in, {3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(g.result.range_split, 1);
  EXPECT_EQ(g.result.valid, 1);
  EXPECT_EQ(g.result.begins_at_first_inst, 0);
  // The tool writes the grown bounds back into config.param, so a config is not reused here
  // without rebuilding it.
  EXPECT_EQ(config.param.total_inst_begin, 3u);
  EXPECT_EQ(config.param.total_inst_end, 9u);
  EXPECT_EQ(g.result.range.total_inst_begin, 3u);
  EXPECT_EQ(g.result.range.fc_inst_end, 9u);
  EXPECT_EQ(g.result.march, QXRT_MARCH_Q5);
  ASSERT_NE(g.result.funccalls, nullptr);
  // Input given as runtime funccalls comes back as runtime funccalls, with the physical list left
  // null; the physical tests show the reverse.
  EXPECT_EQ(g.result.physical_funccalls, nullptr);
  EXPECT_EQ(g.result.funccalls[0].inst_addr, g.result.insts_opu_addr);
  // The call keeps all 12 slots: removed words turn into nops rather than being dropped, so no
  // address moves.
  EXPECT_EQ(g.result.funccalls[0].inst_num, 12u);
}

TEST_F(RangeTools, ShrinkStrictRefusesACut) {
  DeviceStreams streams;
  streams.Add(Example());
  qxrt_shrink_fc_inst_config_t config = TotalRequest(&streams, 5, 6);
  // Strict mode may not widen the request, and 5..6 would cut the group that starts at 3, so the
  // call fails.
  config.strict = 1;
  qxrt_shrink_fc_inst_result_t result;
  // Filling the result with a known byte pattern lets the memcmp below prove that a refused call
  // writes nothing to it.
  memset(&result, 0x5A, sizeof result);
  const qxrt_shrink_fc_inst_result_t before = result;
  std::string err;
  EXPECT_EQ(Call(&err, [&] { return qxrt_debug.ShrinkFunccallInsts(&result, &config); }),
            qxrtErrorForDeveloper);
  EXPECT_TRUE(LoggedError(err,
                          "The earliest related inst 5 is 3 < total_inst_begin 5. Split in the "
                          "middle of related insts not allowed\n"));
  EXPECT_EQ(memcmp(&result, &before, sizeof result), 0);

  // Rebuilt because the first call may have rewritten param. The combination of flags alone must
  // fail, even for a range 0..1 that needs no growing.
  config = TotalRequest(&streams, 0, 1);
  config.strict = 1;
  config.allow_in_the_middle_of_running_inst = 1;
  EXPECT_EQ(Call(&err, [&] { return qxrt_debug.ShrinkFunccallInsts(&result, &config); }),
            qxrtErrorForDeveloper);
  EXPECT_TRUE(
      LoggedError(err, "strict mode is incompatible with allow_in_the_middle_of_running_inst\n"));
}

TEST_F(RangeTools, ShrinkAllowModeTakesGroupsOfWorkInside) {
  DeviceStreams streams;
  const std::vector<uint64_t> in = Example();
  streams.Add(in);
  qxrt_shrink_fc_inst_config_t config = TotalRequest(&streams, 5, 6);
  // Allow mode accepts a range starting inside a running group. It keeps the group members 3, 4, 5
  // and the check at 8 but turns the independent work at 6 and 7 into nops.
  config.allow_in_the_middle_of_running_inst = 1;
  ResultGuard g;
  ASSERT_EQ(qxrt_debug.ShrinkFunccallInsts(&g.result, &config), qxrtSuccess);
  EXPECT_EQ(ResultWords(g.result), Kept(in, {3, 4, 5, 8}));
  EXPECT_EQ(g.result.range_split, 1);
  EXPECT_EQ(config.param.total_inst_begin, 3u);
  // The written-back end is 6, not 9: the check at 8 is kept although it lies outside the reported
  // range.
  EXPECT_EQ(config.param.total_inst_end, 6u);
  EXPECT_EQ(g.result.begins_at_first_inst, 0);
}

TEST_F(RangeTools, ShrinkWholeAndEmptyRanges) {
  DeviceStreams streams;
  const std::vector<uint64_t> a = Example();
  // Four words, so the list is 16 long: Example at 0..11 and this stream at 12..15.
  const std::vector<uint64_t> b = {W(20), kNop, W(21), kRet};
  streams.Add(a);
  streams.Add(b);
  std::vector<uint64_t> both = a;
  both.insert(both.end(), b.begin(), b.end());
  {
    qxrt_shrink_fc_inst_config_t config = TotalRequest(&streams, 0, 16);
    ResultGuard g;
    ASSERT_EQ(qxrt_debug.ShrinkFunccallInsts(&g.result, &config), qxrtSuccess);
    EXPECT_EQ(ResultWords(g.result), both);
    EXPECT_EQ(config.param.total_inst_begin, 0u);
    EXPECT_EQ(config.param.total_inst_end, 16u);
    // Set because the range starts at total index 0.
    EXPECT_EQ(g.result.begins_at_first_inst, 1);
    // Each word is 8 bytes, so the second call starts 12 words into the shared buffer.
    EXPECT_EQ(g.result.funccalls[1].inst_addr, g.result.insts_opu_addr + 12 * 8);
  }
  // Empty, and a range of only a nop and a return: nothing runs.
  for (uint32_t begin : {4u, 10u}) {
    // Begin 4 with end 4 is an empty range. Begin 10 with end 12 covers only the nop and the
    // return of the first call.
    qxrt_shrink_fc_inst_config_t config = TotalRequest(&streams, begin, begin == 4 ? 4 : 12);
    ResultGuard g;
    ASSERT_EQ(qxrt_debug.ShrinkFunccallInsts(&g.result, &config), qxrtSuccess) << begin;
    // With nothing to run, every word of both calls except the nops and returns becomes a nop, and
    // range_split drops to 0.
    EXPECT_EQ(ResultWords(g.result), Kept(both, {})) << begin;
    EXPECT_EQ(g.result.range_split, 0);
  }
}

TEST_F(RangeTools, ShrinkSwitchesOffAnUnusedResizer) {
  DeviceStreams streams;
  // Call 0 loses its image fetch, call 1 keeps its own.
  RawStream s(QXRT_MARCH_Q5);
  // Six words per call: set, async 33, check, two nops and the return. Two identical calls make a
  // 12-word list, so 6..9 covers the set, async and check of call 1 only, and call 0 loses all
  // three.
  s.Set(0, 0, 64).Async(33, {{3, 2}, {5, 4}}).Check({33}).Nop().Nop().Ret();
  // Add returns the registered funccall, so each call's resizer gets its own Y address to tell
  // them apart afterwards.
  streams.Add(s.words()).q5.resizer.y_addr = 0x4000;
  streams.Add(s.words()).q5.resizer.y_addr = 0x8000;
  qxrt_shrink_fc_inst_config_t config = TotalRequest(&streams, 6, 9);
  // Log level 1 makes the tool print the disable notice to stdout, which is captured below.
  qxrt_log_level = 1;
  ResultGuard g;
  int status = -1;
  std::string out = vrt_testing::CaptureStdout(
      [&] { status = qxrt_debug.ShrinkFunccallInsts(&g.result, &config); });
  ASSERT_EQ(status, qxrtSuccess);
  EXPECT_NE(out.find("Disable funccall 0 resizer and pyramid because loadpym or fetchimg inst is "
                     "removed\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Disable funccall 1"), std::string::npos);
  const std::vector<uint8_t> zeros(48, 0);
  // The resizer block of call 0 is cleared entirely, while call 1, whose async survives, keeps its
  // address.
  EXPECT_EQ(memcmp(&g.result.funccalls[0].q5.resizer, zeros.data(), 48), 0);
  EXPECT_EQ(g.result.funccalls[1].q5.resizer.y_addr, 0x8000u);

  // Noptify leaves runtime funccalls their resizer.
  qxrt_shrink_fc_inst_config_t nop_config = TotalRequest(&streams, 0, 3);
  // Range 0..3 removes the same three words of call 0 as the shrink above, so the two tools can be
  // compared on the resizer.
  ResultGuard n;
  ASSERT_EQ(qxrt_debug.NoptifyFunccallInsts(&n.result, &nop_config), qxrtSuccess);
  EXPECT_EQ(n.result.funccalls[0].q5.resizer.y_addr, 0x4000u);
}

TEST_F(RangeTools, NoptifyAcrossTheEndOfACall) {
  DeviceStreams streams;
  const std::vector<uint64_t> a = {W(1), W(2), W(3), kRet};
  const std::vector<uint64_t> b = {W(4), W(5), W(6), kRet};
  streams.Add(a);
  streams.Add(b);
  // Range 2..5 covers a[2], the return a[3] that ends call 0, and b[0]; all three are overwritten
  // in place.
  qxrt_shrink_fc_inst_config_t config = TotalRequest(&streams, 2, 5);
  ResultGuard g;
  ASSERT_EQ(qxrt_debug.NoptifyFunccallInsts(&g.result, &config), qxrtSuccess);
  EXPECT_EQ(ResultWords(g.result),
            (std::vector<uint64_t>{W(1), W(2), kNop, kNop, kNop, W(5), W(6), kRet}));
  // Call sizes do not change, because only words are overwritten.
  EXPECT_EQ(g.result.funccalls[0].inst_num, 4u);

  // An empty range leaves both calls word for word.
  qxrt_shrink_fc_inst_config_t empty = TotalRequest(&streams, 2, 2);
  ResultGuard e;
  ASSERT_EQ(qxrt_debug.NoptifyFunccallInsts(&e.result, &empty), qxrtSuccess);
  std::vector<uint64_t> both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_EQ(ResultWords(e.result), both);
}

TEST_F(RangeTools, Refusals) {
  DeviceStreams streams;
  // No return at the end, so the call is refused before any range work.
  streams.Add({W(1), W(2), W(3), W(4)});
  qxrt_shrink_fc_inst_config_t config = TotalRequest(&streams, 0, 1);
  qxrt_shrink_fc_inst_result_t result = {};
  std::string err;
  EXPECT_EQ(Call(&err, [&] { return qxrt_debug.ShrinkFunccallInsts(&result, &config); }),
            qxrtErrorInvalidFunccall);
  EXPECT_TRUE(LoggedError(err, "The last instruction of funccall 0 is not return\n"));

  DeviceStreams r31;
  r31.Add({W(1), kRet}, QXRT_MARCH_R31);
  // Each call gets a fresh config because a tool may have rewritten the previous one.
  config = TotalRequest(&r31, 0, 1);
  // Shrink has no R31 path and says so directly. Noptify and Duplicate go on to the stream check
  // and reject the same words as not ending in a return.
  EXPECT_EQ(Call(&err, [&] { return qxrt_debug.ShrinkFunccallInsts(&result, &config); }),
            qxrtErrorFunctionNotImplemented);
  config = TotalRequest(&r31, 0, 1);
  EXPECT_EQ(Call(&err, [&] { return qxrt_debug.NoptifyFunccallInsts(&result, &config); }),
            qxrtErrorInvalidFunccall);
  EXPECT_TRUE(LoggedError(err, "The last instruction of funccall 0 is not return\n"));
  config = TotalRequest(&r31, 0, 1);
  EXPECT_EQ(Call(&err, [&] { return qxrt_debug.DuplicateInstInRange(&result, &config); }),
            qxrtErrorInvalidFunccall);
  // The result was zeroed at the start, and the refusals leave valid at 0.
  EXPECT_EQ(result.valid, 0);
}

// The device allocation fails: nothing stays allocated and the result is
// untouched.
enumqxrtError FailingDeviceMalloc(void**, uint32_t, uint32_t, int32_t) {
  // Fills the table's device-malloc slot; it allocates nothing, so the tool has no device block to
  // free.
  return qxrtErrorOPUMemAllocFail;
}

TEST_F(RangeTools, AllocationFailureLeavesNothing) {
  DeviceStreams streams;
  streams.Add(Example());
  opu_standin_stats before = {};
  opu_standin_get_stats(&before);
  // The fixture's TearDown restores this slot.
  qxrt_debug.qxrtInternalDeviceMalloc = &FailingDeviceMalloc;
  qxrt_shrink_fc_inst_config_t config = TotalRequest(&streams, 5, 6);
  qxrt_shrink_fc_inst_result_t result;
  memset(&result, 0x33, sizeof result);
  const qxrt_shrink_fc_inst_result_t untouched = result;
  std::string err;
  EXPECT_EQ(Call(&err, [&] { return qxrt_debug.ShrinkFunccallInsts(&result, &config); }),
            qxrtErrorOPUMemAllocFail);
  EXPECT_EQ(memcmp(&result, &untouched, sizeof result), 0);
  opu_standin_stats after = {};
  opu_standin_get_stats(&after);
  EXPECT_EQ(after.live_mem_blocks, before.live_mem_blocks);
  EXPECT_EQ(after.live_cpumem_blocks, before.live_cpumem_blocks);
}

// Every host allocation of the three tools failing in turn: the failure comes
// back, nothing stays allocated and the result stays untouched.
TEST_F(RangeTools, EachHostAllocationFailureReleasesEverything) {
  DeviceStreams streams;
  RawStream s(QXRT_MARCH_Q5);
  s.Set(0, 0, 64).Set(1, 1, 64).Work7().Raw(W(3)).Nop().Ret();
  streams.Add(s.words()).q5.resizer.y_addr = 0x4000;
  streams.Add({W(20), kNop, W(21), kRet});
  // The pointers are read from the table before the loop, so all three tools are tested as
  // currently installed.
  int (*const tools[])(qxrt_shrink_fc_inst_result_t*, qxrt_shrink_fc_inst_config_t*) = {
      qxrt_debug.ShrinkFunccallInsts, qxrt_debug.NoptifyFunccallInsts,
      qxrt_debug.DuplicateInstInRange};
  for (auto* tool : tools) {
    bool succeeded = false;
    // Each round moves the injected host-allocation failure one step later, until the tool gets
    // through and succeeds. The limit of 64 is checked by EXPECT_TRUE below.
    for (int k = 0; k < 64 && !succeeded; ++k) {
      opu_standin_stats before = {};
      opu_standin_get_stats(&before);
      qxrt_shrink_fc_inst_result_t result = {};
      int status = 0;
      {
        ri_test::MallocCounter counter;
        ri_test::MallocCounter::fail_after = k;
        // Rebuilt each round because the tools write back into config.param.
        qxrt_shrink_fc_inst_config_t config = TotalRequest(&streams, 1, 9);
        std::string err;
        status = Call(&err, [&] { return tool(&result, &config); });
        if (status == qxrtSuccess) {
          succeeded = true;
          // Failure injection is switched off before the release, so the release itself is not
          // made to fail.
          ri_test::MallocCounter::fail_after = -1;
          EXPECT_EQ(qxrt_debug.ReleaseShrinkFcInstResult(&result), qxrtSuccess);
        } else {
          EXPECT_EQ(status, qxrtErrorMemoryAllocationFail) << k;
          EXPECT_EQ(result.valid, 0) << k;
        }
        // No host allocation made by the tool survives, whether the call succeeded and was
        // released or failed.
        EXPECT_EQ(ri_test::MallocCounter::live, 0) << k;
      }
      opu_standin_stats after = {};
      opu_standin_get_stats(&after);
      EXPECT_EQ(after.live_mem_blocks, before.live_mem_blocks) << k;
      EXPECT_EQ(after.live_cpumem_blocks, before.live_cpumem_blocks) << k;
    }
    EXPECT_TRUE(succeeded);
  }
}

TEST_F(RangeTools, ReleaseIsIdempotent) {
  DeviceStreams streams;
  streams.Add(Example());
  opu_standin_stats before = {};
  opu_standin_get_stats(&before);
  qxrt_shrink_fc_inst_config_t config = TotalRequest(&streams, 5, 6);
  qxrt_shrink_fc_inst_result_t result = {};
  ASSERT_EQ(qxrt_debug.ShrinkFunccallInsts(&result, &config), qxrtSuccess);
  // Release clears the host copy, the device address and the funccall list, which lets a second
  // release succeed as a no-op.
  EXPECT_EQ(qxrt_debug.ReleaseShrinkFcInstResult(&result), qxrtSuccess);
  EXPECT_EQ(result.insts_cpu, nullptr);
  EXPECT_EQ(result.insts_opu_addr, 0u);
  EXPECT_EQ(result.funccalls, nullptr);
  EXPECT_EQ(qxrt_debug.ReleaseShrinkFcInstResult(&result), qxrtSuccess);
  opu_standin_stats after = {};
  opu_standin_get_stats(&after);
  EXPECT_EQ(after.live_mem_blocks, before.live_mem_blocks);
  qxrt_shrink_fc_inst_result_t zero = {};
  // An all-zero result also releases without error; only a null result pointer is refused.
  EXPECT_EQ(qxrt_debug.ReleaseShrinkFcInstResult(&zero), qxrtSuccess);
  std::string err;
  EXPECT_EQ(Call(&err, [&] { return qxrt_debug.ReleaseShrinkFcInstResult(nullptr); }),
            qxrtErrorForDeveloper);
}

// Counting wrappers of the original slots.
int g_info_calls = 0;
int g_malloc_calls = 0;
// Forwards to the global GetInstInfo rather than the table slot, so installing this wrapper in the
// slot does not recurse.
int CountingGetInstInfo(qxrt_inst_info_t** list, const void* insts, uint32_t bytes,
                        uint32_t march) {
  ++g_info_calls;
  return GetInstInfo(list, insts, bytes, march);
}
// Forwards to the global device malloc for the same reason, after counting the call.
enumqxrtError CountingDeviceMalloc(void** out, uint32_t size, uint32_t flags, int32_t pool) {
  ++g_malloc_calls;
  return qxrtInternalDeviceMalloc(out, size, flags, pool);
}

TEST_F(RangeTools, CallsGoThroughTheTable) {
  DeviceStreams streams;
  streams.Add(Example());
  qxrt_debug.GetInstInfo = &CountingGetInstInfo;
  qxrt_debug.qxrtInternalDeviceMalloc = &CountingDeviceMalloc;
  qxrt_shrink_fc_inst_config_t config = TotalRequest(&streams, 5, 6);
  ResultGuard g;
  ASSERT_EQ(qxrt_debug.ShrinkFunccallInsts(&g.result, &config), qxrtSuccess);
  // Two instruction-info queries and one device allocation for a single-call shrink. Both counts
  // show the tool reaches these through qxrt_debug.
  EXPECT_EQ(g_info_calls, 2);
  EXPECT_EQ(g_malloc_calls, 1);
}

// Writes a recognisable word where a nop belongs, so the test can see which slots were filled
// through InitNopInst.
int MarkedNop(void* inst, uint32_t) {
  const uint64_t word = 0xBEEF;
  memcpy(inst, &word, 8);
  return qxrtSuccess;
}

TEST_F(RangeTools, NopsAreWrittenThroughTheTable) {
  DeviceStreams streams;
  streams.Add({W(1), W(2), W(3), kRet});
  qxrt_debug.InitNopInst = &MarkedNop;
  // Range 1..2 covers only W(2).
  qxrt_shrink_fc_inst_config_t config = TotalRequest(&streams, 1, 2);
  ResultGuard g;
  ASSERT_EQ(qxrt_debug.NoptifyFunccallInsts(&g.result, &config), qxrtSuccess);
  EXPECT_EQ(ResultWords(g.result), (std::vector<uint64_t>{W(1), 0xBEEF, W(3), kRet}));
}

TEST_F(RangeTools, DuplicateDoublesTheFollower) {
  DeviceStreams streams;
  const uint64_t a0 = W(1), a1 = W(2), a2 = W(3), b0 = W(4), b1 = W(5), b2 = W(6);
  streams.Add({a0, a1, a2, kRet});
  streams.Add({b0, b1, b2, kRet});
  // Marking index 1 (a1) copies its follower a2 right after it and pads with a nop. Call 0 grows
  // from 4 to 6 words: a0 a1 a2 a2 nop ret.
  qxrt_shrink_fc_inst_config_t config = TotalRequest(&streams, 1, 2);
  ResultGuard g;
  ASSERT_EQ(qxrt_debug.DuplicateInstInRange(&g.result, &config), qxrtSuccess);
  EXPECT_EQ(ResultWords(g.result),
            (std::vector<uint64_t>{a0, a1, a2, a2, kNop, kRet, b0, b1, b2, kRet}));
  // Call 1 keeps its 4 words but now starts 6 words, 48 bytes, into the buffer.
  EXPECT_EQ(g.result.funccalls[0].inst_num, 6u);
  EXPECT_EQ(g.result.funccalls[1].inst_num, 4u);
  EXPECT_EQ(g.result.funccalls[1].inst_addr, g.result.insts_opu_addr + 6 * 8);
  const qxrt_shrink_fc_inst_range_t& r = g.result.range;
  // The reported range describes the new list: total 1..4 covers a1, a2 and its copy, all inside
  // funccall 0.
  EXPECT_EQ(r.use_total_inst_range, 1);
  EXPECT_EQ(r.fc_num, 2u);
  EXPECT_EQ(r.total_inst_begin, 1u);
  EXPECT_EQ(r.total_inst_end, 4u);
  EXPECT_EQ(r.fc_begin, 0u);
  EXPECT_EQ(r.fc_end, 1u);
  EXPECT_EQ(r.fc_inst_begin, 1u);
  EXPECT_EQ(r.fc_inst_end, 4u);
}

TEST_F(RangeTools, DuplicateEdges) {
  DeviceStreams streams;
  const std::vector<uint64_t> a = {W(1), W(2), W(3), kRet};
  const std::vector<uint64_t> b = {W(4), kRet};
  const std::vector<uint64_t> c = {W(5), W(6), W(7), kRet};
  streams.Add(a);
  streams.Add(b);
  streams.Add(c);
  {
    // Total index 3 is a's return, and the range is empty: nothing is marked, the words come back
    // unchanged and the reported end is 0.
    qxrt_shrink_fc_inst_config_t config = TotalRequest(&streams, 3, 3);
    ResultGuard g;
    ASSERT_EQ(qxrt_debug.DuplicateInstInRange(&g.result, &config), qxrtSuccess);
    std::vector<uint64_t> all = a;
    all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), c.begin(), c.end());
    EXPECT_EQ(ResultWords(g.result), all);
    EXPECT_EQ(g.result.range.total_inst_end, 0u);
  }
  {
    // One mark in each call: starts are sums of the new counts (6, 4, 6).
    qxrt_shrink_fc_inst_config_t config = TotalRequest(&streams, 0, 1);
    ResultGuard g;
    ASSERT_EQ(qxrt_debug.DuplicateInstInRange(&g.result, &config), qxrtSuccess);
    // With a, b and c at 4, 2 and 4 words and only a[0] marked, call 0 grows to 6 (5 plus a pad).
    // Calls then start at 0, 6 and 8, and the list holds 12 words.
    EXPECT_EQ(g.result.total_inst_num, 12u);
    EXPECT_EQ(g.result.funccalls[1].inst_addr, g.result.insts_opu_addr + 6 * 8);
    EXPECT_EQ(g.result.funccalls[2].inst_addr, g.result.insts_opu_addr + 8 * 8);
    EXPECT_EQ(g.result.funccalls[2].inst_num, 4u);
  }
  {
    // The last instruction of G marked (a strict range keeps its bounds):
    // its second slot holds a nop.
    qxrt_shrink_fc_inst_config_t config = TotalRequest(&streams, 8, 10);
    // Range 8..10 covers c's W(7) and its return, since c starts at total index 6.
    config.strict = 1;
    ResultGuard g;
    ASSERT_EQ(qxrt_debug.DuplicateInstInRange(&g.result, &config), qxrtSuccess);
    const std::vector<uint64_t> words = ResultWords(g.result);
    // The buffer holds 13 words, one more than the 4 + 2 + 6 the calls report.
    ASSERT_EQ(words.size(), 13u);
    EXPECT_EQ(std::vector<uint64_t>(words.begin() + 8, words.end()),
              (std::vector<uint64_t>{W(7), kRet, kNop, kRet, kNop}));
    EXPECT_EQ(g.result.funccalls[2].inst_num, 6u);
  }
}

TEST_F(RangeTools, DuplicateAllowModeMarksANop) {
  DeviceStreams streams;
  streams.Add({W(1), kNop, W(2), kRet});
  // In allow mode the range may mark the nop at index 1. Its follower W(2) is copied after the
  // original, and a pad nop brings the call from 5 to 6 words.
  qxrt_shrink_fc_inst_config_t config = TotalRequest(&streams, 1, 2);
  config.allow_in_the_middle_of_running_inst = 1;
  ResultGuard g;
  ASSERT_EQ(qxrt_debug.DuplicateInstInRange(&g.result, &config), qxrtSuccess);
  EXPECT_EQ(ResultWords(g.result), (std::vector<uint64_t>{W(1), kNop, W(2), W(2), kNop, kRet}));
}

TEST_F(RangeTools, DuplicatedAsyncWorkFailsInTheNewList) {
  DeviceStreams streams;
  RawStream s(QXRT_MARCH_Q5);
  // Set, async 32, check 32, return; range 1..2 marks the async word.
  s.Set(0, 0, 64).Async(32, {}).Check({32}).Ret();
  streams.Add(s.words());
  qxrt_shrink_fc_inst_config_t config = TotalRequest(&streams, 1, 2);
  qxrt_shrink_fc_inst_result_t result = {};
  std::string err;
  // The list built by duplication is refused with an invalid-instruction error, and valid stays 0.
  EXPECT_EQ(Call(&err, [&] { return qxrt_debug.DuplicateInstInRange(&result, &config); }),
            qxrtErrorInvalidInstruction);
  EXPECT_EQ(result.valid, 0);
}

TEST_F(RangeTools, RepeatOneGroup) {
  DeviceStreams streams;
  RawStream s(QXRT_MARCH_Q5);
  s.Set(0, 0, 64).Set(1, 1, 64).Work7().Raw(W(3)).Nop().Ret();
  const std::vector<uint64_t> in = s.words();
  qxrt_funccall_t& fc = streams.Add(in);
  fc.interrupt_num = 9;
  fc.q5.resizer.y_addr = 0x7000;
  qxrt_funccall_t out = {};
  void* loop = nullptr;
  // With arguments 2 and 9, words 0..2 form the body, which is written 10 times: the first copy
  // plus 9 repeats, as the expected list below shows.
  ASSERT_EQ(qxrt_debug.RepeatFunccallInst(&out, &loop, &fc, 2, 9), qxrtSuccess);
  std::vector<uint64_t> expected;
  for (int r = 0; r < 10; ++r) expected.insert(expected.end(), in.begin(), in.begin() + 3);
  expected.push_back(kNop);  // 30 instructions of body: a pad before the return
  expected.push_back(kRet);
  EXPECT_EQ(debug_test::Words(loop, out.inst_num), expected);
  // 10 copies of 3 words give 30, plus the pad and the return, for 32.
  EXPECT_EQ(out.inst_num, 32u);
  // The interrupt number and resizer are copied from the source funccall.
  EXPECT_EQ(out.interrupt_num, 9u);
  EXPECT_EQ(out.q5.resizer.y_addr, 0x7000u);
  // On this board the funccall's instruction address is the host loop buffer itself.
  EXPECT_EQ(out.inst_addr, reinterpret_cast<uintptr_t>(loop));
  // The caller owns both buffers and releases each with its own table function.
  qxrt_debug.qxrtInternalReleaseOpuStagingBuffer(reinterpret_cast<void*>(out.inst_addr));
  qxrt_debug.qxrtInternalOpuCpuMemFree(loop);
}

}  // namespace

namespace {

// On a board without unified addressing the loop is copied into the device
// block the funccall names.
TEST(RangeToolsSplitBoard, RepeatFillsTheDeviceBlock) {
  // Runs in a child process configured as a split board. The child returns 1 if any expectation
  // failed, and the parent checks its exit status and shows its output.
  const vrt_testing::ChildResult r = vrt_testing::RunInChild(
      [] {
        debug_test::ConfigureMarch(QXRT_MARCH_Q6);
        EXPECT_FALSE(qxrt::UnifiedAddressSpace());
        DeviceStreams streams;
        RawStream s(QXRT_MARCH_Q5);
        s.Set(0, 0, 64).Set(1, 1, 64).Work7().Raw(W(3)).Nop().Ret();
        const std::vector<uint64_t> in = s.words();
        qxrt_funccall_t& fc = streams.Add(in);
        opu_standin_stats before = {};
        opu_standin_get_stats(&before);
        qxrt_funccall_t out = {};
        void* loop = nullptr;
        // One repeat: two copies of words 0..2, then a nop pad and the return, 8 words.
        EXPECT_EQ(qxrt_debug.RepeatFunccallInst(&out, &loop, &fc, 2, 1), qxrtSuccess);
        void* device = reinterpret_cast<void*>(static_cast<uintptr_t>(out.inst_addr));
        EXPECT_NE(device, loop);
        const std::vector<uint64_t> expected = {in[0], in[1], in[2], in[0],
                                                in[1], in[2], kNop,  kRet};
        EXPECT_EQ(out.inst_num, 8u);
        const void* view = opu_standin_device_view(device, 64);
        EXPECT_NE(view, nullptr);
        if (view != nullptr) {
          EXPECT_EQ(debug_test::Words(view, 8), expected);
        }
        qxrt_debug.qxrtInternalReleaseOpuStagingBuffer(device);
        qxrt_debug.qxrtInternalOpuCpuMemFree(loop);
        opu_standin_stats after = {};
        opu_standin_get_stats(&after);
        EXPECT_EQ(after.live_mem_blocks, before.live_mem_blocks);
        EXPECT_EQ(after.live_cpumem_blocks, before.live_cpumem_blocks);
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      debug_test::SplitBoard());
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.out << r.err;
}

// The new buffer reaches the device on a board without unified addressing.
TEST(RangeToolsSplitBoard, ShrinkUploadsTheNewBuffer) {
  const vrt_testing::ChildResult r = vrt_testing::RunInChild(
      [] {
        debug_test::ConfigureMarch(QXRT_MARCH_Q6);
        DeviceStreams streams;
        const std::vector<uint64_t> in = Example();
        streams.Add(in);
        qxrt_shrink_fc_inst_config_t config = TotalRequest(&streams, 5, 6);
        ResultGuard g;
        EXPECT_EQ(qxrt_debug.ShrinkFunccallInsts(&g.result, &config), qxrtSuccess);
        const void* device =
            reinterpret_cast<const void*>(static_cast<uintptr_t>(g.result.insts_opu_addr));
        // The shrunk words are checked at the device address, which on this board is separate from
        // the host copy insts_cpu.
        EXPECT_NE(device, g.result.insts_cpu);
        const void* view = opu_standin_device_view(device, 12 * 8);
        EXPECT_NE(view, nullptr);
        if (view != nullptr) {
          EXPECT_EQ(debug_test::Words(view, 12), Kept(in, {3, 4, 5, 6, 7, 8}));
        }
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      debug_test::SplitBoard());
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.out << r.err;
}

}  // namespace

namespace {

// Physical funccalls name streams by physical address: these cases run in a
// child whose driver stand-in keeps every block in its small arena, the
// reserved region.
void RunWithArena(const std::function<void()>& body) {
  vrt_testing::ChildOptions options;
  options.set_env["OPU_STANDIN_ARENA_MB"] = "4";
  const vrt_testing::ChildResult r = vrt_testing::RunInChild(
      [&] {
        debug_test::ConfigureMarch(QXRT_MARCH_Q5);
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      options);
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.out << r.err;
}

// The physical form of a runtime funccall of "Q5 ".
qxrt_physical_funccall_t Physical(const qxrt_funccall_t& fc, uint32_t y_address) {
  qxrt_physical_funccall_t pfc = {};
  // The physical address of the stream is truncated to 32 bits to fit the q5 record.
  pfc.q5.inst_addr = static_cast<uint32_t>(
      opu_mem_phyaddr(reinterpret_cast<const void*>(static_cast<uintptr_t>(fc.inst_addr))));
  pfc.q5.inst_num = fc.inst_num;
  // Fixed interrupt, reg0 and flag values let the tests check that a shrink carries them into its
  // physical copies.
  pfc.q5.interrupt_number = 3;
  pfc.q5.reg0 = 0x77;
  pfc.q5.y_address = y_address;
  pfc.q5.flags = QXRT_PFC_Q5_FLAG_PERF_ENABLE;
  return pfc;
}

qxrt_shrink_fc_inst_config_t PhysicalRequest(qxrt_physical_funccall_t* pfcs, uint32_t n,
                                             uint32_t begin, uint32_t end) {
  // Builds a Q5 request over a total instruction range for an array of physical funccalls, passed
  // as an integer address; every other field stays zero.
  qxrt_shrink_fc_inst_config_t config = {};
  config.param.fc_num = n;
  config.param.use_total_inst_range = 1;
  config.param.total_inst_begin = begin;
  config.param.total_inst_end = end;
  config.param.physical_funccalls = reinterpret_cast<uintptr_t>(pfcs);
  config.param.march = QXRT_MARCH_Q5;
  return config;
}

TEST(RangeToolsPhysical, ShrinkRewritesPhysicalCopiesAndShrinksThemAgain) {
  RunWithArena([] {
    DeviceStreams streams;
    const std::vector<uint64_t> a = Example();
    const std::vector<uint64_t> b = {W(20), kNop, W(21), kRet};
    streams.Add(a);
    streams.Add(b);
    // Call 0 gets Y address 0x1000, call 1 none.
    qxrt_physical_funccall_t pfcs[2] = {Physical(streams.data()[0], 0x1000),
                                        Physical(streams.data()[1], 0)};
    qxrt_shrink_fc_inst_config_t config = PhysicalRequest(pfcs, 2, 5, 6);
    ResultGuard first;
    ASSERT_EQ(qxrt_debug.ShrinkFunccallInsts(&first.result, &config), qxrtSuccess);
    std::vector<uint64_t> expected = Kept(a, {3, 4, 5, 6, 7, 8});
    const std::vector<uint64_t> b_nops = Kept(b, {});
    expected.insert(expected.end(), b_nops.begin(), b_nops.end());
    EXPECT_EQ(ResultWords(first.result), expected);
    ASSERT_NE(first.result.physical_funccalls, nullptr);
    // Physical input yields physical copies and no runtime funccall list.
    EXPECT_EQ(first.result.funccalls, nullptr);
    const uint64_t base = opu_mem_phyaddr(
        reinterpret_cast<const void*>(static_cast<uintptr_t>(first.result.insts_opu_addr)));
    const uint32_t starts[2] = {0, 12};
    for (int f = 0; f < 2; ++f) {
      const qxrt_physical_funccall_q5_t& copy = first.result.physical_funccalls[f].q5;
      // Each copy points into the new buffer at the physical base plus its start times 8 bytes,
      // with starts of 0 and 12 words.
      EXPECT_EQ(copy.inst_addr, base + starts[f] * 8) << f;
      EXPECT_EQ(copy.inst_num, pfcs[f].q5.inst_num) << f;
      // The resizer-bypass flag is added to both copies alongside the perf flag from the input.
      EXPECT_EQ(copy.flags, QXRT_PFC_Q5_FLAG_PERF_ENABLE | QXRT_PFC_Q5_FLAG_RESIZER_BYPASS) << f;
      EXPECT_EQ(copy.reg0, 0x77u) << f;
      EXPECT_EQ(copy.interrupt_number, 3u) << f;
    }
    // Call 0 keeps its loads (work 6, 7 of the kept range): its Y address stays.
    EXPECT_EQ(first.result.physical_funccalls[0].q5.y_address, 0x1000u);

    // The copies run streams inside the region: a shrink of the shrink.
    qxrt_shrink_fc_inst_config_t again = PhysicalRequest(first.result.physical_funccalls, 2, 0, 16);
    ResultGuard second;
    // The copies name streams inside the arena, so they are accepted as input. Shrinking 0..16
    // keeps every word the first pass left, giving the same list again.
    ASSERT_EQ(qxrt_debug.ShrinkFunccallInsts(&second.result, &again), qxrtSuccess);
    EXPECT_EQ(ResultWords(second.result), expected);
  });
}

TEST(RangeToolsPhysical, AnalyzeReadsOnlyInsideTheRegion) {
  RunWithArena([] {
    DeviceStreams streams;
    const std::vector<uint64_t> a = {W(1), W(2), W(3), kRet};
    streams.Add(a);
    qxrt_physical_funccall_t pfc = Physical(streams.data()[0], 0);
    qxrt_shrink_fc_inst_param_t param = PhysicalRequest(&pfc, 1, 0, 1).param;
    uint32_t total = 0, march = 0;
    uint32_t *nums = nullptr, *ends = nullptr;
    void* insts = nullptr;
    // Fills the total count, two arrays and a host copy of the instructions for the requested
    // range.
    ASSERT_EQ(qxrt_debug.AnalyzeShrinkFcInstParam(&total, &nums, &ends, &insts, &march, &param),
              qxrtSuccess);
    EXPECT_EQ(debug_test::Words(insts, total), a);
    // The arrays come from malloc and the copy from OPU host memory, so each is freed with its own
    // function.
    free(nums);
    free(ends);
    qxrtInternalOpuCpuMemFree(insts);

    // A stream that runs past the region's end is not read.
    pfc.q5.inst_addr = opu_internal_get_ion_end() - 16;
    // Starting 16 bytes before the region's end, four 8-byte words would run 16 bytes past it, so
    // analysis refuses the stream.
    pfc.q5.inst_num = 4;
    std::string err;
    EXPECT_EQ(Call(&err,
                   [&] {
                     return qxrt_debug.AnalyzeShrinkFcInstParam(&total, &nums, &ends, &insts,
                                                                &march, &param);
                   }),
              qxrtErrorForDeveloper);
  });
}

// Device memory the driver does not know has no physical address.
enumqxrtError PlainMalloc(void** out, uint32_t size, uint32_t, int32_t) {
  *out = malloc(size);
  return *out != nullptr ? qxrtSuccess : qxrtErrorOPUMemAllocFail;
}
void PlainFree(void* address) { free(address); }

TEST(RangeToolsPhysical, UnknownBufferHasNoPhysicalAddress) {
  RunWithArena([] {
    DeviceStreams streams;
    streams.Add(Example());
    qxrt_physical_funccall_t pfc = Physical(streams.data()[0], 0);
    // This test has no fixture, so it saves and restores the table itself.
    const qxrt_debug_t saved = qxrt_debug;
    qxrt_debug.qxrtInternalDeviceMalloc = &PlainMalloc;
    qxrt_debug.qxrtInternalOpuMemFree = &PlainFree;
    qxrt_shrink_fc_inst_config_t config = PhysicalRequest(&pfc, 1, 5, 6);
    qxrt_shrink_fc_inst_result_t result;
    memset(&result, 0x44, sizeof result);
    const qxrt_shrink_fc_inst_result_t untouched = result;
    std::string err;
    // The new buffer comes from plain malloc, so the physical copies cannot get an address for it.
    // The call fails with an invalid-address error, and the 0x44 pattern shows the result was not
    // written.
    EXPECT_EQ(Call(&err, [&] { return qxrt_debug.ShrinkFunccallInsts(&result, &config); }),
              qxrtErrorInvalidAddress);
    EXPECT_EQ(memcmp(&result, &untouched, sizeof result), 0);
    qxrt_debug = saved;
  });
}

}  // namespace
