/*
 * Tests the first-march cut-point functions on streams built with RawStream. It covers the index
 * list over a CPU array and over a funccall in accelerator memory, the start-later rewrite and the
 * SRAM-dump rewrite. Q5Funccall copies a stream into a device block and fills a funccall with a
 * non-zero resizer and interrupt, so a test can read both back and see what a call cleared.
 * DumpSram adds a loaded model whose run instance kRi is claimed and given an output config before
 * each dump. Outputs start as sentinels (0x10, 9, 77), so a test sees whether a call wrote them.
 */
#include "debug/q5_cut_points.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/memory.h"
#include "debug/debug_test_util.h"
#include "isa/testing/raw_stream.h"
#include "isa/testing/reference_layouts.h"
#include "isa/testing/stream_check.h"
#include "opu_standin.h"
#include "ri/ri_config.h"
#include "ri/ri_run_test_util.h"

namespace {

using debug_test::Call;
using debug_test::ConfigureMarch;
using debug_test::LoggedError;
using debug_test::Reported;
using debug_test::Words;
using qxrt_isa_testing::RawStream;
using qxrt_isa_testing::RefReadQ5Field;

// Runs the list function over s, by default over all its words; count overrides the instruction
// count, as with 0. The status goes to *status and the captured log to err; on failure the result
// is empty.
std::vector<uint32_t> IndexList(const RawStream& s, int* status, std::string* err,
                                uint32_t count = UINT32_MAX) {
  uint32_t* list = nullptr;
  uint32_t n = 0;
  // UINT32_MAX stands for "no count given", so that exact count cannot be asked for.
  const uint32_t inst_count = count != UINT32_MAX ? count : static_cast<uint32_t>(s.words().size());
  *status = Call(err, [&] {
    return qxrtInternalQ5GetListOfInstIdxWithoutRunningAsync(&list, &n, s.words().data(),
                                                             inst_count);
  });
  std::vector<uint32_t> out;
  // On failure list is still nullptr, since IndexListRefusals shows the outputs stay untouched, so
  // the free below frees null.
  if (*status == qxrtSuccess) out.assign(list, list + n);
  free(list);
  return out;
}

// set 0, op32 1, check 2, nop 3, return 4.
RawStream LoadStream() {
  RawStream s(QXRT_MARCH_Q5);
  s.Set(0, 0, 64).Async(32, {}).Check({32}).Nop().Ret();
  return s;
}

TEST(Q5CutPoints, IndexList) {
  int status = -1;
  std::string err;
  // Traced on LoadStream: 0 comes before anything starts; 1 and 2 lie between the set and the
  // check of opcode 32, so the set already counts with its async; 3 follows the check; 4 is the
  // return; 5 is the count itself, the index past the return.
  EXPECT_EQ(IndexList(LoadStream(), &status, &err), (std::vector<uint32_t>{0, 3, 4, 5}));
  // With inst_count 0 no word is read, and the list is still the single index 0.
  EXPECT_EQ(IndexList(LoadStream(), &status, &err, 0), (std::vector<uint32_t>{0}));

  RawStream unchecked_check(QXRT_MARCH_Q5);  // a check of an opcode not running
  // Indices: work 0, check of 33 at 1, set 2, async 34 at 3, work 4, check of 34 at 5, return 6.
  // The check at 1 waits on an opcode that never started and does not block 2; 3 to 5 lie open
  // from the set up to the check of 34; 7 is the count.
  unchecked_check.Work7().Check({33}).Set(0, 0, 8).Async(34, {}).Work7().Check({34}).Ret();
  EXPECT_EQ(IndexList(unchecked_check, &status, &err), (std::vector<uint32_t>{0, 1, 2, 6, 7}));
  EXPECT_EQ(status, qxrtSuccess);
  EXPECT_EQ(err, "");
}

TEST(Q5CutPoints, IndexListRefusals) {
  struct Case {
    std::vector<uint64_t> words;
    const char* text;
  };
  const Case kCases[] = {
      {RawStream(QXRT_MARCH_Q5).Set(0, 0, 8).Async(32, {}).Async(32, {}).words(),
       "Found unchecked async instruction with opcode 32. Invalid inst sequence\n"},
      {RawStream(QXRT_MARCH_Q5).Nop().Raw(uint64_t{12} << 58).words(), "Invalid opcode 12\n"},
      {RawStream(QXRT_MARCH_Q5).Raw(uint64_t{39} << 58).words(), "Invalid opcode 39\n"},
      {RawStream(QXRT_MARCH_Q5).Raw(uint64_t{42} << 58).words(), "Invalid opcode 42\n"},
  };
  for (const Case& c : kCases) {
    ri_test::MallocCounter counter;
    // Sentinels: the checks below prove a refusal writes neither output and leaves no allocation
    // live.
    uint32_t* list = reinterpret_cast<uint32_t*>(0x10);
    uint32_t n = 77;
    std::string err;
    EXPECT_EQ(Call(&err,
                   [&] {
                     return qxrtInternalQ5GetListOfInstIdxWithoutRunningAsync(
                         &list, &n, c.words.data(), static_cast<uint32_t>(c.words.size()));
                   }),
              qxrtErrorForDeveloper);
    EXPECT_TRUE(LoggedError(err, c.text)) << err;
    EXPECT_NE(err.find("qxrtInternalQ5GetListOfInstIdxWithoutRunningAsync"), std::string::npos);
    EXPECT_TRUE(Reported(err, "qxrtErrorForDeveloper")) << err;
    EXPECT_EQ(list, reinterpret_cast<uint32_t*>(0x10));
    EXPECT_EQ(n, 77u);
    EXPECT_EQ(ri_test::MallocCounter::live, 0);
  }
}

// A first-march funccall whose stream lies in accelerator memory.
class Q5Funccall : public ::testing::Test {
 protected:
  // The configured march, not the funccall's field, is what the funccall variant checks, so every
  // fixture test runs under "Q5 ".
  void SetUp() override { ConfigureMarch(QXRT_MARCH_Q5); }
  void TearDown() override {
    if (block_ != nullptr) qxrtInternalOpuMemFree(block_);
  }
  void Place(const RawStream& s) {
    stream_ = s.words();
    ASSERT_EQ(qxrtInternalDeviceMalloc(&block_, s.bytes(), 0, QXRT_POOL_NONE), qxrtSuccess);
    ASSERT_EQ(qxrtInternalCopyCpuToOpu(block_, stream_.data(), s.bytes()), qxrtSuccess);
    // The whole funccall is zeroed first. y_addr and dest_width are set non-zero so that
    // ResizerCleared is true only when a call zeroed the block, and interrupt 5 makes a taken
    // interrupt show as 0.
    memset(static_cast<void*>(&fc_), 0, sizeof fc_);
    fc_.kind = 2;
    fc_.march = QXRT_MARCH_Q5;
    fc_.inst_addr = reinterpret_cast<uintptr_t>(block_);
    fc_.inst_num = static_cast<uint32_t>(stream_.size());
    fc_.interrupt_num = 5;
    fc_.q5.resizer.y_addr = 0x1000;
    fc_.q5.resizer.dest_width = 32;
  }
  std::vector<uint64_t> Stream() const {
    std::vector<uint64_t> words(stream_.size());
    // Reads inst_num words, so the result matches stream_ only while the call leaves inst_num at
    // the placed length.
    EXPECT_EQ(qxrtInternalCopyOpuToCpu(words.data(), block_, fc_.inst_num * 8), qxrtSuccess);
    return words;
  }
  bool ResizerCleared() const {
    const qxrt_resizer_config_t zero = {};
    return memcmp(&fc_.q5.resizer, &zero, sizeof zero) == 0;
  }

  void* block_ = nullptr;
  std::vector<uint64_t> stream_;
  qxrt_funccall_t fc_;
};

TEST_F(Q5Funccall, IndexListOfAFunccall) {
  Place(LoadStream());
  uint32_t* list = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(qxrtInternalGetListOfInstIdxWithoutRunningAsync(&list, &n, &fc_), qxrtSuccess);
  EXPECT_EQ(std::vector<uint32_t>(list, list + n), (std::vector<uint32_t>{0, 3, 4, 5}));
  free(list);
}

// fc.march is left 0 and inst_addr names a CPU array; the call is refused under the configured
// march Q5A, and the list pointer stays null.
TEST(Q5CutPointsMarch, FunccallOfAnotherMarchIsRefused) {
  ConfigureMarch(QXRT_MARCH_Q5A);
  const std::vector<uint64_t> words = LoadStream().words();
  qxrt_funccall_t fc = {};
  fc.inst_addr = reinterpret_cast<uintptr_t>(words.data());
  fc.inst_num = static_cast<uint32_t>(words.size());
  uint32_t* list = nullptr;
  uint32_t n = 0;
  std::string err;
  EXPECT_EQ(
      Call(&err, [&] { return qxrtInternalGetListOfInstIdxWithoutRunningAsync(&list, &n, &fc); }),
      qxrtErrorForDeveloper);
  EXPECT_EQ(list, nullptr);
}

// Index 0 has nothing in front of it: the stream and the resizer stay as they were, yet the
// outputs are still set to null and 0.
TEST_F(Q5Funccall, StartLaterAtZeroRewritesNothing) {
  Place(LoadStream());
  qxrt_funccall_t* fcs = reinterpret_cast<qxrt_funccall_t*>(0x10);
  uint32_t count = 9;
  ASSERT_EQ(qxrtInternalQ5ModifyAndGenerateFcToStartLater(&fcs, &count, &fc_, 0), qxrtSuccess);
  EXPECT_EQ(Stream(), stream_);
  EXPECT_FALSE(ResizerCleared());
  EXPECT_EQ(fcs, nullptr);
  EXPECT_EQ(count, 0u);
}

TEST_F(Q5Funccall, StartLaterAtACutPoint) {
  Place(LoadStream());
  qxrt_funccall_t* fcs = reinterpret_cast<qxrt_funccall_t*>(0x10);
  uint32_t count = 9;
  ASSERT_EQ(qxrtInternalQ5ModifyAndGenerateFcToStartLater(&fcs, &count, &fc_, 3), qxrtSuccess);
  std::vector<uint64_t> expected = stream_;
  // Nops are all-zero words; only the three words before index 3 change.
  expected[0] = expected[1] = expected[2] = 0;
  EXPECT_EQ(Stream(), expected);
  // The resizer is cleared because instructions were replaced; the interrupt stays, unlike with
  // the SRAM dump.
  EXPECT_TRUE(ResizerCleared());
  EXPECT_EQ(fc_.interrupt_num, 5u);
  EXPECT_EQ(fcs, nullptr);
  EXPECT_EQ(count, 0u);
}

TEST_F(Q5Funccall, StartLaterRefusals) {
  Place(LoadStream());
  const qxrt_funccall_t before = fc_;
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 0;
  std::string err;
  EXPECT_EQ(
      Call(&err,
           [&] { return qxrtInternalQ5ModifyAndGenerateFcToStartLater(&fcs, &count, &fc_, 1); }),
      qxrtErrorForDeveloper);
  EXPECT_TRUE(LoggedError(err,
                          "Invalid index 1 to start since,\nbecause there are async instructions "
                          "running at that point.\nThe closest valid index before it is 0\n"))
      << err;
  // 5 equals the instruction count and appears in the index list, yet it is refused as a start
  // index.
  EXPECT_EQ(
      Call(&err,
           [&] { return qxrtInternalQ5ModifyAndGenerateFcToStartLater(&fcs, &count, &fc_, 5); }),
      qxrtErrorForDeveloper);
  EXPECT_TRUE(LoggedError(
      err, "Invalid before_inst_index 5, which is greater than the total inst number 5\n"))
      << err;
  // Both refusals leave fc_ unchanged byte for byte and the device stream as placed.
  EXPECT_EQ(memcmp(&before, &fc_, sizeof fc_), 0);
  EXPECT_EQ(Stream(), stream_);
}

// ---- Dump SRAM ----------------------------------------------------------------

constexpr uint32_t kRi = 7;
// 0xA0000 bytes: both halves of the dump.
constexpr uint32_t kDumpBytes = 2 * QXRT_SRAM_DUMP_HALF_BYTES;

// Run instance kRi of a model with one 64-byte output.
class DumpSram : public Q5Funccall {
 protected:
  void SetUp() override {
    Q5Funccall::SetUp();
    loaded_ = ri_test::LoadModel(ri_test::MakeModel({ri_test::DdrInput()}, 1), "Q5 ");
    ri_test::Claim(kRi, loaded_.model);
  }
  void TearDown() override {
    // Teardown runs in reverse order: the run instance is released before its model's QXM is
    // offloaded, and the base class frees the stream block last.
    ri_test::Release(kRi);
    qxrtOffloadQXM(loaded_.qxm);
    Q5Funccall::TearDown();
  }
  void Combined(uint32_t size) {
    const qxrt_ri_config_t config = ri_run_test::CombinedConfig(kRegion, size);
    ASSERT_EQ(qxrtInternalRiTakeOverConfig(kRi, &config), qxrtSuccess);
  }
  // Six instructions and a return, listed at 0, 3, 5 and 6.
  static RawStream Stream6() {
    RawStream s(QXRT_MARCH_Q5);
    // Indices: set 0, async 32 at 1, check 2, set 3, work 4, return 5. 4 is not listed because the
    // set at 3 opens a span, as in LoadStream.
    s.Set(0, 0, 64).Async(32, {}).Check({32}).Set(0, 1, 64).Work7().Ret();
    return s;
  }
  int Dump(uint32_t index, std::string* err) {
    return Call(err, [&] {
      // Every dump uses run instance kRi and interrupt 9, the number the generated funccall must
      // raise.
      return qxrtInternalQ5ModifyAndGenerateFcToDumpSram(&fcs_, &count_, kRi, 9, &fc_, index);
    });
  }

  void* const kRegion = reinterpret_cast<void*>(uintptr_t{0x40000000});
  ri_test::Loaded loaded_;
  qxrt_funccall_t* fcs_ = reinterpret_cast<qxrt_funccall_t*>(0x10);
  uint32_t count_ = 9;
};

TEST_F(DumpSram, GeneratesTheDumpFunccall) {
  // Exactly enough room: the outputs plus both halves.
  Combined(ri_test::kOutputBytes + kDumpBytes);
  Place(Stream6());
  std::string err;
  ASSERT_EQ(Dump(3, &err), qxrtSuccess) << err;
  std::vector<uint64_t> expected = stream_;
  // From 3 up to the return: 3 and 4 become nops, and the return at 5 stays, so the stream still
  // ends.
  expected[3] = expected[4] = 0;
  EXPECT_EQ(Stream(), expected);
  // The interrupt is taken from fc_ (0), while the generated funccall raises 9; the resizer stays
  // because index 3 leaves the instructions in front of it alone.
  EXPECT_EQ(fc_.interrupt_num, 0u);
  EXPECT_FALSE(ResizerCleared());

  ASSERT_EQ(count_, 1u);
  ASSERT_NE(fcs_, nullptr);
  const qxrt_funccall_t& dump = fcs_[0];
  EXPECT_EQ(dump.kind, 2u);
  EXPECT_EQ(dump.march, QXRT_MARCH_Q5);
  EXPECT_EQ(dump.inst_num, 8u);
  EXPECT_EQ(dump.interrupt_num, 9u);
  EXPECT_EQ(dump.core_index, 0u);
  // The dump target is the region start plus the output bytes, directly behind the outputs.
  EXPECT_EQ(dump.q5.reg[0], reinterpret_cast<uintptr_t>(kRegion) + ri_test::kOutputBytes);
  EXPECT_EQ(dump.q5.reg[1], 0u);
  EXPECT_EQ(dump.q5.resizer.y_addr, 0u);

  std::vector<uint64_t> words(QXRT_SRAM_DUMP_STREAM_BYTES / 8);
  void* block = reinterpret_cast<void*>(static_cast<uintptr_t>(dump.inst_addr));
  ASSERT_EQ(qxrtInternalCopyOpuToCpu(words.data(), block, QXRT_SRAM_DUMP_STREAM_BYTES),
            qxrtSuccess);
  // The block holds 112 bytes, 14 words; only the first 8 form the stream and the rest must be
  // zero.
  for (size_t k = 8; k < words.size(); ++k) {
    EXPECT_EQ(words[k], 0u) << k;
  }
  words.resize(8);
  EXPECT_TRUE(qxrt_isa_testing::CheckQ5Stream(words, QXRT_MARCH_Q5));
  // Each half is a set, store, check triple at words 3*half to 3*half+2. The set's field 3 carries
  // the half size 0x50000 and its field 4 the offset, 0 or 0x50000; the store's field 2 is 0 or
  // 20.
  for (uint32_t half = 0; half < 2; ++half) {
    const uint64_t set = words[3 * half];
    const uint64_t store = words[3 * half + 1];
    const uint64_t check = words[3 * half + 2];
    EXPECT_EQ(qxrt_isa_testing::RefQ5Opcode(set), 1u);
    EXPECT_EQ(RefReadQ5Field(set, QXRT_MARCH_Q5, 1, 1), 0u);
    EXPECT_EQ(RefReadQ5Field(set, QXRT_MARCH_Q5, 1, 2), 0u);
    EXPECT_EQ(RefReadQ5Field(set, QXRT_MARCH_Q5, 1, 3), 0x50000u);
    EXPECT_EQ(RefReadQ5Field(set, QXRT_MARCH_Q5, 1, 4), half * 0x50000u);
    EXPECT_EQ(store, qxrt_isa_testing::RawQ5Word(QXRT_MARCH_Q5, 34, {{2, half * 20}}));
    EXPECT_EQ(check, RawStream(QXRT_MARCH_Q5).Check({34}).words()[0]);
  }
  // Word 6 is a nop and word 7 the return, the same word as kRet.
  EXPECT_EQ(words[6], 0u);
  EXPECT_EQ(words[7], uint64_t{9} << 58);
  // Both belong to the caller: the stream block goes back through qxrtInternalOpuMemFree and the
  // array through free.
  qxrtInternalOpuMemFree(block);
  free(fcs_);
}

TEST_F(DumpSram, AtZeroClearsTheResizerAndAtTheReturnReplacesNothing) {
  Combined(ri_test::kOutputBytes + kDumpBytes);
  Place(Stream6());
  std::string err;
  // 5 is the return's index, so nothing is rewritten; the interrupt is still taken and a dump
  // funccall is generated.
  ASSERT_EQ(Dump(5, &err), qxrtSuccess) << err;
  EXPECT_EQ(Stream(), stream_);
  EXPECT_EQ(fc_.interrupt_num, 0u);
  EXPECT_FALSE(ResizerCleared());
  qxrtInternalOpuMemFree(reinterpret_cast<void*>(static_cast<uintptr_t>(fcs_[0].inst_addr)));
  free(fcs_);

  // With the interrupt restored, Dump(0) turns all five words in front of the return into nops
  // and, as with start later, clears the resizer.
  fc_.interrupt_num = 5;
  ASSERT_EQ(Dump(0, &err), qxrtSuccess) << err;
  EXPECT_EQ(Stream(), (std::vector<uint64_t>{0, 0, 0, 0, 0, stream_[5]}));
  EXPECT_TRUE(ResizerCleared());
  qxrtInternalOpuMemFree(reinterpret_cast<void*>(static_cast<uintptr_t>(fcs_[0].inst_addr)));
  free(fcs_);
}

TEST_F(DumpSram, Refusals) {
  Place(Stream6());
  const qxrt_funccall_t before = fc_;
  std::string err;

  // Separate output regions.
  qxrt_output_tensor_space_t space = {0x50000000, 64, 0, 0};
  // An empty combined config with an output space list: the outputs lie in separate regions, which
  // the dump refuses.
  qxrt_ri_config_t separate = ri_run_test::CombinedConfig(nullptr, 0);
  separate.output_spaces = &space;
  ASSERT_EQ(qxrtInternalRiTakeOverConfig(kRi, &separate), qxrtSuccess);
  EXPECT_EQ(Dump(3, &err), qxrtErrorIllegalOutputRegion);
  EXPECT_TRUE(Reported(err, "qxrtErrorIllegalOutputRegion")) << err;

  // No room for the dump.
  Combined(ri_test::kOutputBytes + kDumpBytes - 16);
  EXPECT_EQ(Dump(3, &err), qxrtErrorIllegalOutputRegion);
  EXPECT_EQ(memcmp(&before, &fc_, sizeof fc_), 0);
  EXPECT_EQ(Stream(), stream_);

  Combined(ri_test::kOutputBytes + kDumpBytes);
  // 6 is Stream6's instruction count.
  EXPECT_EQ(Dump(6, &err), qxrtErrorForDeveloper);
  EXPECT_TRUE(LoggedError(
      err, "Invalid before_inst_index 6, which is greater than the total inst number 6\n"))
      << err;
  // 4 lies in the span opened by the set at 3; the greatest listed index below it is 3.
  EXPECT_EQ(Dump(4, &err), qxrtErrorForDeveloper);
  EXPECT_TRUE(LoggedError(err,
                          "Invalid index 4 to dump sram,\nbecause there are async instructions "
                          "running at that point.\nThe closest valid index before it is 3\n"))
      << err;
  EXPECT_EQ(memcmp(&before, &fc_, sizeof fc_), 0);
  EXPECT_EQ(Stream(), stream_);

  // Run instance 300 is refused, and afterwards the outputs read null and 0.
  EXPECT_EQ(Call(&err,
                 [&] {
                   return qxrtInternalQ5ModifyAndGenerateFcToDumpSram(&fcs_, &count_, 300, 9, &fc_,
                                                                      3);
                 }),
            qxrtErrorIllegalRIID);
  EXPECT_EQ(fcs_, nullptr);
  EXPECT_EQ(count_, 0u);
}

TEST_F(DumpSram, FailingBlockAllocationDeliversNothing) {
  Combined(ri_test::kOutputBytes + kDumpBytes);
  Place(Stream6());
  // A failed allocation deep-cleans the pools before it gives up: empty them
  // first, so that the counts compare only what the dump itself obtained.
  qxrtInternalDeepCleanMemoryPoolFreeList(&qxrt_memory_pool_exact);
  qxrtInternalDeepCleanMemoryPoolFreeList(&qxrt_memory_pool_near);
  opu_standin_stats before = {};
  opu_standin_get_stats(&before);
  // From here until the reset below, every accelerator memory allocation fails.
  opu_standin_fail(OPU_STANDIN_FAIL_MEM_ALLOC, 1, OPU_STANDIN_FAIL_FOREVER);
  std::string err;
  EXPECT_EQ(Dump(3, &err), qxrtErrorOPUMemAllocFail);
  opu_standin_fail(OPU_STANDIN_FAIL_MEM_ALLOC, 0, 0);
  EXPECT_EQ(fcs_, nullptr);
  EXPECT_EQ(count_, 0u);
  std::vector<uint64_t> expected = stream_;
  expected[3] = expected[4] = 0;
  EXPECT_EQ(Stream(), expected);  // the rewrite is already back in place
  opu_standin_stats after = {};
  opu_standin_get_stats(&after);
  // Equal live counts: nothing the dump obtained before failing stays allocated.
  EXPECT_EQ(after.live_mem_blocks, before.live_mem_blocks);
  EXPECT_EQ(after.live_cpumem_blocks, before.live_cpumem_blocks);
}

}  // namespace
