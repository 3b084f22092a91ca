#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cnn_intf.h"
#include "funccall_records.h"
#include "opu_standin.h"
#include "support/child_process.h"

namespace {

using opu_standin_testing::Funccall;
using opu_standin_testing::FuncRecords;
using Clock = std::chrono::steady_clock;

// Driver core values 1, 2 and 3 select core 0, core 1 or both, and each has its own done queue.
constexpr uint32_t kCore0 = 1, kCore1 = 2, kBothCores = 3;

// Reserved argument is always 0 here; a negative result means the submission was refused.
int Submit(const FuncRecords& r, uint32_t driver_core, uint32_t preempt = 0) {
  return qx_opu_core_set_fc_prio(r.data(), r.count(), driver_core, 0, preempt);
}

// Every id a driver core reported once the cores are idle.
std::vector<int> Drain(uint32_t driver_core) {
  // Waiting for idle first guarantees every completion is already queued, so a zero-timeout poll
  // cannot miss a late one.
  EXPECT_EQ(opu_standin_wait_idle(5000), 1);
  std::vector<int> ids;
  // Polls until the queue yields 0 (empty) or -1 (bad driver core); both end the loop.
  for (int id; (id = cnn_core_wait_fc_done(driver_core, 0)) > 0;) ids.push_back(id);
  return ids;
}

class StandinCores : public ::testing::Test {
 protected:
  void SetUp() override {
    opu_standin_reset();
    // Cores must be open before submitting: a closed core refuses work, as
    // OpenFailureClosesTheCore shows.
    ASSERT_EQ(cnn_core_open(0), 0);
    ASSERT_EQ(cnn_core_open(1), 0);
  }
  void TearDown() override {
    // A job still held would keep its core busy, so it is released before waiting for idle, else
    // the wait times out.
    opu_standin_release_held();
    EXPECT_EQ(opu_standin_wait_idle(5000), 1);
    opu_standin_reset();
  }
};

TEST_F(StandinCores, LastRecordsInterruptIsReportedOnce) {
  // Only the third record carries interrupt 7. It is reported once, after all three calls
  // complete, which is why completed_funccalls reads 3.
  FuncRecords r({{0x1000, 4, 0}, {0x2000, 4, 0}, {0x3000, 4, 7}});
  ASSERT_GE(Submit(r, kCore0), 0);
  EXPECT_EQ(cnn_core_wait_fc_done(kCore0, 2000), 7);
  auto start = Clock::now();
  // An empty queue makes the wait return 0 only after the full timeout, not at once.
  EXPECT_EQ(cnn_core_wait_fc_done(kCore0, 50), 0);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(49)) << "waits out its timeout";
  opu_standin_stats s;
  opu_standin_get_stats(&s);
  EXPECT_EQ(s.completed_funccalls, 3u);
}

TEST_F(StandinCores, CompletionGoesToTheDriverCoreQueuedOn) {
  struct Case {
    uint32_t driver_core;
    std::vector<Funccall> calls;
    std::vector<int> ids[3];  // per driver core 1, 2, 3
  };
  // Each record is {inst_addr, inst_num, interrupt, core_index}. For both cores, the same id on
  // each core's last record is reported once, on queue 3.
  const Case cases[] = {
      {kCore0, {{0x10, 1, 5}}, {{5}, {}, {}}},
      {kCore1, {{0x10, 1, 6}}, {{}, {6}, {}}},
      // A single-core queue runs every record, whatever core it names.
      {kCore1, {{0x10, 1, 0, 0}, {0x20, 1, 8, 0}}, {{}, {8}, {}}},
      // Both cores: the id on each core's last record comes back once.
      {kBothCores, {{0x10, 1, 0, 0}, {0x20, 1, 9, 0}, {0x30, 1, 9, 1}}, {{}, {}, {9}}},
      {kBothCores, {{0x10, 1, 11, 1}, {0x20, 1, 0, 0}, {0x30, 1, 11, 0}}, {{}, {}, {11}}},
      // Records without an interrupt report nothing.
      {kCore0, {{0x10, 1, 0}}, {{}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("driver core " + std::to_string(c.driver_core) + ", " +
                 std::to_string(c.calls.size()) + " records");
    ASSERT_GE(Submit(FuncRecords(c.calls), c.driver_core), 0);
    // Draining all three queues checks that no id went to a queue other than the one submitted on.
    for (uint32_t q = 1; q <= 3; ++q) EXPECT_EQ(Drain(q), c.ids[q - 1]) << "queue " << q;
  }
}

TEST_F(StandinCores, TheDspHandOffPairRunsOnEveryDriverCore) {
  // The hand-off record names core 0xffff02; its partner names core 0.
  for (const uint32_t driver_core : {kCore0, kCore1, kBothCores}) {
    SCOPED_TRACE(driver_core);
    // This pair is accepted even on both cores, unlike the plain core index 2 that
    // BadSubmissionsAreRefused shows refused.
    ASSERT_GE(Submit(FuncRecords({{0x9000, 4096, 5, 0xffff02}, {0, 0, 0, 0}}), driver_core), 0);
    EXPECT_EQ(Drain(driver_core), std::vector<int>{5});
  }
}

TEST_F(StandinCores, PreemptiveSubmissionOvertakesQueuedNormalOnes) {
  // Holds the next single call with no poll limit, so it runs until opu_standin_release_held.
  opu_standin_hold_next(1, -1);  // keeps core 0 busy with the first record
  ASSERT_GE(Submit(FuncRecords({{0x10, 1, 10}}), kCore0), 0);
  // Waiting until id 10 is held makes it the running job before the other four are queued, which
  // fixes the order.
  ASSERT_EQ(opu_standin_wait_held(1, 2000), 1);
  ASSERT_GE(Submit(FuncRecords({{0x20, 1, 1}}), kCore0), 0);
  ASSERT_GE(Submit(FuncRecords({{0x30, 1, 2}}), kCore0), 0);
  ASSERT_GE(Submit(FuncRecords({{0x40, 1, 3}}), kCore0, 1), 0);
  ASSERT_GE(Submit(FuncRecords({{0x50, 1, 4}}), kCore0, 1), 0);
  opu_standin_release_held();
  std::vector<int> order;
  while (order.size() < 5) {
    int id = cnn_core_wait_fc_done(kCore0, 8000);
    ASSERT_GT(id, 0);
    order.push_back(id);
  }
  // The held call finishes first; then the preemptive ones run in submission order (3, 4), then
  // the normal ones (1, 2).
  EXPECT_EQ(order, (std::vector<int>{10, 3, 4, 1, 2}));
}

TEST_F(StandinCores, AvailableCapacityCountsQueuedRecords) {
  // Argument 2 asks for both cores; the default room per core is 2048 records.
  EXPECT_EQ(qx_opu_core_fc_avl_cap(0), 2048);
  EXPECT_EQ(qx_opu_core_fc_avl_cap(2), 2048);
  opu_standin_set_queue_capacity(4);
  opu_standin_hold_next(1, -1);
  // With capacity 4, three records count whether queued or running (the first is held), leaving 4
  // - 3 = 1.
  ASSERT_GE(Submit(FuncRecords({{0x10}, {0x20}, {0x30}}), kCore0), 0);
  EXPECT_EQ(qx_opu_core_fc_avl_cap(0), 1);
  EXPECT_EQ(qx_opu_core_fc_avl_cap(1), 4);
  EXPECT_EQ(qx_opu_core_fc_avl_cap(2), 1) << "both cores: the smaller";
  EXPECT_LT(Submit(FuncRecords({{0x40}, {0x50}}), kCore0), 0) << "no room";
  // Both records name core 0, which has room for one only, so the whole submission is refused.
  EXPECT_LT(Submit(FuncRecords({{0x40, 1, 0, 0}, {0x50, 1, 0, 0}}), kBothCores), 0);
  EXPECT_GE(Submit(FuncRecords({{0x40}}), kCore0), 0);
  EXPECT_EQ(qx_opu_core_fc_avl_cap(0), 0);
  opu_standin_release_held();
  ASSERT_EQ(opu_standin_wait_idle(2000), 1);
  EXPECT_EQ(qx_opu_core_fc_avl_cap(0), 4);
  EXPECT_EQ(qx_opu_core_fc_avl_cap(3), -1);
  EXPECT_EQ(qx_opu_core_fc_avl_cap(-1), -1);
}

TEST_F(StandinCores, BadSubmissionsAreRefused) {
  FuncRecords one({{0x10, 1, 1}});
  EXPECT_LT(qx_opu_core_set_fc_prio(nullptr, 1, kCore0, 0, 0), 0);
  EXPECT_LT(qx_opu_core_set_fc_prio(one.data(), 0, kCore0, 0, 0), 0);
  EXPECT_LT(Submit(one, 0), 0);
  EXPECT_LT(Submit(one, 4), 0);
  EXPECT_LT(Submit(FuncRecords({{0x10, 1, 1, 2}}), kBothCores), 0) << "core index 2";
  EXPECT_EQ(cnn_core_wait_fc_done(0, 1), -1);
  EXPECT_EQ(cnn_core_wait_fc_done(4, 1), -1);
  EXPECT_EQ(cnn_core_open(2), -1);
  EXPECT_EQ(cnn_core_open(-1), -1);

  // The second submission from here is made to fail once; the third goes through again.
  opu_standin_fail(OPU_STANDIN_FAIL_SUBMIT, 2, 1);
  EXPECT_GE(Submit(FuncRecords({{0x10, 1, 1}}), kCore0), 0);
  EXPECT_LT(Submit(FuncRecords({{0x20, 1, 2}}), kCore0), 0);
  EXPECT_GE(Submit(FuncRecords({{0x30, 1, 3}}), kCore0), 0);
  EXPECT_EQ(Drain(kCore0), (std::vector<int>{1, 3}));
  opu_standin_stats s;
  opu_standin_get_stats(&s);
  EXPECT_EQ(s.submissions, 2u);
  // Six refusals: the five bad submissions above plus the injected one. Only the two accepted
  // submissions are counted.
  EXPECT_EQ(s.failed_submissions, 6u);
}

TEST_F(StandinCores, SubmissionsAreRecordedAsTheyCame) {
  // Fields are {inst_addr, inst_num, interrupt, core_index, estimated_time_us, ri_id}; the second
  // record's valid flag is then cleared, so its ri_id_valid reads 0.
  FuncRecords r({{0x1000, 3, 0, 0, 10, 4}, {0x2000, 5, 2, 1, 20, 4}});
  r.Put(1, OPU_FC_RI_ID_VALID_OFFSET, uint8_t{0});
  // reserved 77 and preempt 1 are logged per record, along with the record's index within the
  // submission.
  ASSERT_GE(qx_opu_core_set_fc_prio(r.data(), 2, kBothCores, 77, 1), 0);
  ASSERT_GE(Submit(FuncRecords({{0x3000, 1, 9}}), kCore1), 0);
  opu_standin_submit_record got[4];
  // Room for 4, but only 3 records were submitted across the two submissions.
  ASSERT_EQ(opu_standin_submit_records(got, 4), 3u);
  const opu_standin_submit_record expected[] = {
      {0, kBothCores, 1, 77, 0, 0x1000, 3, 0, 0, 10, 4, 1},
      {0, kBothCores, 1, 77, 1, 0x2000, 5, 2, 1, 20, 4, 0},
      {1, kCore1, 0, 0, 0, 0x3000, 1, 9, 0, 0, 0, 1},
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].submission, expected[i].submission);
    EXPECT_EQ(got[i].driver_core, expected[i].driver_core);
    EXPECT_EQ(got[i].preempt, expected[i].preempt);
    EXPECT_EQ(got[i].reserved_arg, expected[i].reserved_arg);
    EXPECT_EQ(got[i].index, expected[i].index);
    EXPECT_EQ(got[i].inst_addr, expected[i].inst_addr);
    EXPECT_EQ(got[i].inst_num, expected[i].inst_num);
    EXPECT_EQ(got[i].interrupt_num, expected[i].interrupt_num);
    EXPECT_EQ(got[i].core_index, expected[i].core_index);
    EXPECT_EQ(got[i].estimated_time_us, expected[i].estimated_time_us);
    EXPECT_EQ(got[i].ri_id, expected[i].ri_id);
    EXPECT_EQ(got[i].ri_id_valid, expected[i].ri_id_valid);
  }
  Drain(kBothCores);
  Drain(kCore1);
}

TEST_F(StandinCores, TimeScaleStretchesTheRunTime) {
  // At scale 1.0, an estimated 2000 us keeps the call running at least 2000 us of wall time.
  opu_standin_set_time_scale(1.0);
  auto start = Clock::now();
  ASSERT_GE(Submit(FuncRecords({{0x10, 1, 3, 0, 2000}}), kCore0), 0);
  EXPECT_EQ(cnn_core_wait_fc_done(kCore0, 2000), 3);
  EXPECT_GE(Clock::now() - start, std::chrono::microseconds(2000));
}

// The device model writes the number of instructions into the block whose
// address is the instruction address.
void WriteInstNum(void*, const void* funccall, uint32_t) {
  uint64_t addr;
  uint32_t inst_num;
  std::memcpy(&addr, static_cast<const uint8_t*>(funccall) + OPU_FC_INST_ADDR_OFFSET, 8);
  std::memcpy(&inst_num, static_cast<const uint8_t*>(funccall) + OPU_FC_INST_NUM_OFFSET, 4);
  // Maps the device address to a host view; on a null view nothing is written.
  void* out = opu_standin_device_view(reinterpret_cast<void*>(addr), 4);
  if (out != nullptr) std::memcpy(out, &inst_num, 4);
}

TEST_F(StandinCores, DeviceModelWritesOutputsSeenAfterInvalidateInStrictMode) {
  // In strict mode the device model's write to cacheable memory stays invisible to the CPU until
  // invalidated.
  opu_standin_set_strict(1);
  void* out = opu_mem_alloc(16, OPU_MEM_FLAG_CACHEABLE);
  opu_standin_set_device_model(WriteInstNum, nullptr);
  ASSERT_GE(Submit(FuncRecords({{reinterpret_cast<uintptr_t>(out), 0x1234, 5}}), kCore0), 0);
  ASSERT_EQ(cnn_core_wait_fc_done(kCore0, 2000), 5);
  uint32_t value;
  std::memcpy(&value, out, 4);
  EXPECT_EQ(value, 0xA5A5A5A5u) << "stale until invalidated";
  // Invalidating the range makes the model's write (the instruction count 0x1234) readable.
  opu_mem_cache_flush(out, 16, OPU_CACHE_INVALIDATE);
  std::memcpy(&value, out, 4);
  EXPECT_EQ(value, 0x1234u);
  opu_mem_free(out);
}

TEST_F(StandinCores, WithoutExtensionTheOptionalFunctionsAreAbsent) {
  // Clears any pending loader error before the lookups.
  dlerror();
  // This process runs without the extension library, so the optional functions are absent while
  // core ones like opu_mem_alloc resolve.
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "qx_opu_version"), nullptr);
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "qx_opu_get_clk"), nullptr);
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "qx_opu_core_is_fc_running"), nullptr);
  EXPECT_NE(dlsym(RTLD_DEFAULT, "opu_mem_alloc"), nullptr);
}

TEST_F(StandinCores, ForkedChildRunsItsOwnCores) {
  if (vrt_testing::UnderEmulator()) {
    GTEST_SKIP() << "qemu-user fails an internal assertion when a child forked from a "
                    "multi-threaded process starts threads; this runs natively and on the board";
  }
  // The parent's core 0 stays busy. The child's own object must still run its work, and afterwards
  // the parent's held job is still there to release.
  opu_standin_hold_next(1, -1);  // the parent's core 0 is busy
  ASSERT_GE(Submit(FuncRecords({{0x10, 1, 1}}), kCore0), 0);
  auto r = vrt_testing::RunInChild([] {
    opu_standin_release_held();
    if (Submit(FuncRecords({{0x20, 1, 2}}), kCore0) < 0) return 1;
    return cnn_core_wait_fc_done(kCore0, 2000) == 2 ? 0 : 2;
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  opu_standin_release_held();
  EXPECT_EQ(cnn_core_wait_fc_done(kCore0, 2000), 1);
}

TEST(StandinCoresLifetime, ExitJoinsBusyCoresPromptly) {
  vrt_testing::ChildOptions options;
  options.timeout_seconds = 10;
  auto start = Clock::now();
  // Exit happens with a 1000 s job running on core 0, a held job on core 1 and a waiter blocked.
  // The exit must still finish well inside 5 s.
  auto r = vrt_testing::RunInChild(
      [] {
        cnn_core_open(0);
        cnn_core_open(1);
        opu_standin_set_time_scale(1000.0);  // 1000 s of simulated work
        Submit(FuncRecords({{0x10, 1, 1, 0, 1000000}}), kCore0);
        opu_standin_hold_next(1, -1);
        Submit(FuncRecords({{0x20, 1, 2}}), kCore1);
        std::thread([] { cnn_core_wait_fc_done(kBothCores, 60000); }).detach();
        std::exit(0);
        return 1;
      },
      options);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST(StandinCoresLifetime, OpenFailureClosesTheCore) {
  auto r = vrt_testing::RunInChild([] {
    opu_standin_fail_core_open(1, 1);
    // A failed open leaves core 1 closed without affecting core 0.
    if (cnn_core_open(1) != -1 || cnn_core_open(0) != 0) return 1;
    FuncRecords one({{0x10, 1, 1}});
    // A both-cores submission is refused when either core is closed.
    if (Submit(one, kCore1) >= 0 || Submit(one, kBothCores) >= 0) return 2;
    if (Submit(one, kCore0) < 0) return 3;
    opu_standin_fail_core_open(1, 0);
    if (cnn_core_open(1) != 0 || Submit(one, kCore1) < 0) return 4;
    return 0;
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// Threads of this process: the "Threads" field of /proc/self/status.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // rfind at position 0 is a prefix test; the offset of 8 skips "Threads:" and atoi skips the
    // whitespace after it.
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// Opening a core starts nothing; the first work queued on a core starts its
// thread, once, and that work completes.
TEST(StandinCoresLifetime, ACoreThreadStartsWithItsFirstWorkNotWithOpen) {
  // Run in a child so the baseline count holds no core threads started by earlier tests.
  auto r = vrt_testing::RunInChild([] {
    const int before = ThreadCount();
    if (before < 1) return 1;
    if (cnn_core_open(0) != 0 || cnn_core_open(1) != 0) return 2;
    if (ThreadCount() != before) return 3;
    const struct {
      uint32_t driver_core;
      int id;
      int threads_after;
    } steps[] = {{kCore0, 1, 1}, {kCore0, 2, 1}, {kCore1, 3, 2}, {kCore1, 4, 2}};
    for (const auto& step : steps) {
      if (Submit(FuncRecords({{0x10, 1, static_cast<uint32_t>(step.id)}}), step.driver_core) < 0)
        return 10 + step.id;
      if (cnn_core_wait_fc_done(step.driver_core, 2000) != step.id) return 20 + step.id;
      if (ThreadCount() != before + step.threads_after) return 30 + step.id;
    }
    return 0;
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
