// Runs linked with the extension library: the optional driver functions are
// found by name, as the runtime finds them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "cnn_intf.h"
#include "funccall_records.h"
#include "opu_standin.h"

namespace {

using opu_standin_testing::FuncRecords;

// Looks a name up across every loaded object of the process and returns null when no object
// defines it. The dlerror() call first clears any pending error, so a later dlerror reports this
// lookup only.
template <typename Fn>
Fn Lookup(const char* name) {
  dlerror();
  return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

// Each test starts from a reset, with cores 0 and 1 opened and the running query resolved.
// TearDown first releases any call still held, so that a test which failed midway cannot leave the
// next one waiting, and only then waits for idle and resets.
class StandinExtension : public ::testing::Test {
 protected:
  void SetUp() override {
    opu_standin_reset();
    ASSERT_EQ(cnn_core_open(0), 0);
    ASSERT_EQ(cnn_core_open(1), 0);
    running_ = Lookup<qx_opu_core_is_fc_running_fn>(QX_OPU_CORE_IS_FC_RUNNING_SYMBOL);
    ASSERT_NE(running_, nullptr);
  }
  void TearDown() override {
    opu_standin_release_held();
    EXPECT_EQ(opu_standin_wait_idle(5000), 1);
    opu_standin_reset();
  }
  qx_opu_core_is_fc_running_fn running_ = nullptr;
};

TEST_F(StandinExtension, VersionAndClockAreFoundAndConfigurable) {
  auto version = Lookup<qx_opu_version_fn>(QX_OPU_VERSION_SYMBOL);
  auto clock = Lookup<qx_opu_get_clk_fn>(QX_OPU_GET_CLK_SYMBOL);
  ASSERT_NE(version, nullptr);
  ASSERT_NE(clock, nullptr);
  uint32_t v[3] = {0, 0, 0};
  EXPECT_EQ(version(&v[0], &v[1], &v[2]), 0);
  // The three parts are packed as first * 10000 + second * 100 + third, so 10203 stands for 1, 2,
  // 3 while each part stays below 100.
  EXPECT_EQ(v[0] * 10000 + v[1] * 100 + v[2], 10203u);
  EXPECT_EQ(clock(0), 600000000u);
  EXPECT_EQ(clock(1), 600000000u);
  // Only cores 0 and 1 report a clock here; index 2 answers 0.
  EXPECT_EQ(clock(2), 0u);
  EXPECT_NE(version(nullptr, &v[1], &v[2]), 0);

  // After these calls, only the third version part and core 1's clock are checked again.
  opu_standin_set_version(1, 2, 2);
  opu_standin_set_clock(500000000);
  EXPECT_EQ(version(&v[0], &v[1], &v[2]), 0);
  EXPECT_EQ(v[2], 2u);
  EXPECT_EQ(clock(1), 500000000u);
}

TEST_F(StandinExtension, RunningIsAnsweredForCopiesByContent) {
  // With -1 the held call keeps running until opu_standin_release_held below.
  opu_standin_hold_next(1, -1);
  FuncRecords submitted({{0x4000, 8, 3, 1, 100, 17}});
  // The third argument is the core that cnn_core_wait_fc_done waits on later; that wait answers
  // with the record's interrupt number, 3 here.
  ASSERT_GE(qx_opu_core_set_fc_prio(submitted.data(), 1, 2, 0, 0), 0);
  ASSERT_EQ(opu_standin_wait_held(1, 2000), 1);

  struct Case {
    const char* what;
    opu_standin_testing::Funccall call;
    int running;
  };
  // A copy counts as the submitted call when its instruction address, core index and run instance
  // match. Instruction count, time and interrupt may differ.
  const Case cases[] = {
      {"a copy", {0x4000, 8, 3, 1, 100, 17}, 1},
      {"a copy with other time and interrupt", {0x4000, 9, 0, 1, 5, 17}, 1},
      {"another run instance", {0x4000, 8, 3, 1, 100, 18}, 0},
      {"another instruction address", {0x4008, 8, 3, 1, 100, 17}, 0},
      {"another core", {0x4000, 8, 3, 0, 100, 17}, 0},
  };
  for (const Case& c : cases) {
    FuncRecords copy({c.call});
    EXPECT_EQ(running_(copy.data(), 1, 0) != 0, c.running != 0) << c.what;
  }
  // Any running record of an array counts.
  FuncRecords array({{0x1, 1, 0, 0, 0, 1}, {0x4000, 8, 3, 1, 100, 17}});
  EXPECT_NE(running_(array.data(), 2, 0), 0);
  // With a count of 1 only the first record is examined, and it matches nothing.
  EXPECT_EQ(running_(array.data(), 1, 0), 0);
  EXPECT_EQ(running_(nullptr, 1, 0), 0);

  opu_standin_release_held();
  EXPECT_EQ(cnn_core_wait_fc_done(2, 2000), 3);
  FuncRecords copy({{0x4000, 8, 3, 1, 100, 17}});
  EXPECT_EQ(running_(copy.data(), 1, 0), 0) << "completed";
}

// The call answers running on exactly k queries and then completes, so the zero-timeout wait
// already finds its interrupt 4.
TEST_F(StandinExtension, HeldCallRunsForExactlyKPolls) {
  for (int k : {1, 3}) {
    SCOPED_TRACE(k);
    opu_standin_hold_next(1, k);
    FuncRecords r({{0x8000, 1, 4, 0, 0, 2}});
    ASSERT_GE(qx_opu_core_set_fc_prio(r.data(), 1, 1, 0, 0), 0);
    ASSERT_EQ(opu_standin_wait_held(1, 2000), 1);
    for (int poll = 0; poll < k; ++poll) EXPECT_NE(running_(r.data(), 1, 0), 0) << poll;
    EXPECT_EQ(running_(r.data(), 1, 0), 0);
    EXPECT_EQ(cnn_core_wait_fc_done(1, 0), 4) << "completion is reported by then";
  }
}

// Both records count as running, and so does the record paired with its all-zero partner. The
// three queries use up the three polls that hold_next(1, 3) grants, so the call goes idle
// afterwards.
TEST_F(StandinExtension, TheDspHandOffPairRunsWhileEitherRecordDoes) {
  for (const uint32_t driver_core : {1u, 3u}) {
    SCOPED_TRACE(driver_core);
    opu_standin_hold_next(1, 3);
    FuncRecords pair({{0x9000, 4096, 5, 0xffff02}, {0, 0, 0, 0}});
    ASSERT_GE(qx_opu_core_set_fc_prio(pair.data(), 2, driver_core, 0, 0), 0);
    ASSERT_EQ(opu_standin_wait_held(1, 2000), 1);
    // A copy asks by content: the hand-off record alone, then the pair.
    FuncRecords copy({{0x9000, 4096, 5, 0xffff02}, {0, 0, 0, 0}});
    EXPECT_NE(running_(copy.data(), 1, 0), 0);
    EXPECT_NE(running_(copy.data(), 2, 0), 0);
    EXPECT_NE(running_(copy.data(), 2, 0), 0);
    EXPECT_EQ(opu_standin_wait_idle(5000), 1);
    EXPECT_EQ(running_(copy.data(), 2, 0), 0);
    EXPECT_EQ(cnn_core_wait_fc_done(driver_core, 2000), 5);
  }
}

TEST_F(StandinExtension, QueuedCallsBehindAHeldOneAreRunning) {
  opu_standin_hold_next(1, -1);
  FuncRecords r({{0x100, 1, 0, 0, 0, 1}, {0x200, 1, 6, 0, 0, 1}});
  ASSERT_GE(qx_opu_core_set_fc_prio(r.data(), 2, 1, 0, 0), 0);
  ASSERT_EQ(opu_standin_wait_held(1, 2000), 1);
  // The second record has not started yet but already counts as running because it is queued
  // behind the held one. Its interrupt, 6, is the one that completion reports.
  EXPECT_NE(running_(r.at(1), 1, 0), 0);
  opu_standin_release_held();
  EXPECT_EQ(cnn_core_wait_fc_done(1, 2000), 6);
  EXPECT_EQ(running_(r.data(), 2, 0), 0);
}

}  // namespace
