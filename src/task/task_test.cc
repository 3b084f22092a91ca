/*
 * Tests Task and Funccalls through ScriptedTask, whose rounds fill the raw slice list when RiStart
 * runs. They cover id assignment, pool handle registration, the cutting and copying done by
 * ArrangeFunccalls and Arrange, and the transfer of ownership when slices move. They also cover
 * completion, waiting and release, and the two log forms. Going by the expectations, Descs(n, e)
 * yields n descriptors with estimate e each, and DualDescs(n) yields a dual-core slice of 2n
 * descriptors.
 */
#include "task/task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "qx_dnn.h"
#include "support/child_process.h"
#include "task/testing/scripted_task.h"
#include "util/handle.h"

namespace vanto {
namespace dnn {
namespace {

using testing::Descs;
using testing::DualDescs;
using testing::LogCollector;
using testing::ScriptedTask;

TEST(Task, FreshTaskAndTaskIds) {
  // Runs in a child process, whose id counter is inherited from the parent.
  vrt_testing::ChildResult r = vrt_testing::RunInChild([] {
    ScriptedTask a, b;
    // A task that was never Reset keeps its initial id, status and schedule id.
    if (a.schedule_id() != Task::kNeverStarted || a.GetStatus() != kTaskCreated ||
        a.task_id() != 0) {
      return 1;
    }
    // Ids follow Reset order (the first task of a process gets 0: the
    // counter starts there, but this child inherits its parent's).
    const uint32_t next = Task::task_inc_id_.load();
    a.Reset();
    b.Reset();
    // Reset leaves the schedule id untouched.
    return a.task_id() == next && b.task_id() == next + 1 && a.schedule_id() == Task::kNeverStarted
               ? 0
               : 2;
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(Task, PooledTasksAreNoHandlesUntilRegistered) {
  MemPool<ScriptedTask, 32> pool;
  // Collects warnings, so a "registered before" message from building or recycling would be
  // counted.
  LogCollector log(rtc::LS_WARNING);
  ScriptedTask* t = pool.Alloc();
  qxDNNStatus status;
  // The constructor unregisters each task, so a pool object resolves as a bad task handle.
  EXPECT_EQ(ResolveHandle<Task>(t, kTaskHandleKind, &status), nullptr);
  EXPECT_EQ(status, QX_DNN_STATUS_BAD_TASK_HANDLE);
  Handle::RegisterHandle(t);
  EXPECT_EQ(ResolveHandle<Task>(t, kTaskHandleKind, &status), t);
  EXPECT_EQ(status, QX_DNN_STATUS_OK);
  Handle::UnregisterHandle(t);
  t->Free();
  // Building the pool and recycling warned about nothing.
  EXPECT_EQ(log.Count("registered before"), 0);
}

// Raw slices of a single-core task from a script round.
class Arranging : public ::testing::Test {
 protected:
  // Gives each test a fresh task id and fresh time stamps.
  void SetUp() override { task_.Reset(); }
  // Runs the start of `round` and arranges it.
  std::vector<Funccalls>* Arrange(testing::Round round, bool dual = false) {
    task_.rounds = {round};
    task_.dual = dual;
    EXPECT_EQ(task_.RiStart(), 0);
    return task_.ArrangeFunccalls();
  }
  ScriptedTask task_;
};

TEST_F(Arranging, CutsIntoSlicesOf512CrossingRawSlices) {
  // 1300 descriptors in all, with an empty slice in the middle, cut as 512, 512 and 276.
  std::vector<Funccalls>* list = Arrange({Descs(700, 2), Descs(0), Descs(600, 3)});
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list, &task_.arranged_funccalls());
  ASSERT_EQ(list->size(), 3u);
  const uint32_t counts[] = {512, 512, 276};
  // The second slice takes the last 188 descriptors of raw 0 at 2 each, plus 324 of raw 2 at 3
  // each: 376 + 972 = 1348.
  const uint32_t estimates[] = {512 * 2, 188 * 2 + 324 * 3, 276 * 3};
  // Raw slice 1 is empty, so only arrays 0 and 2 feed the copies.
  const uint8_t* raw[] = {task_.arrays()[0].data(), task_.arrays()[2].data()};
  size_t next[] = {0, 0};  // next descriptor of raw 0 and raw 2
  for (uint32_t s = 0; s < 3; ++s) {
    SCOPED_TRACE(s);
    const Funccalls& slice = (*list)[s];
    EXPECT_EQ(slice.slice_id, s);
    EXPECT_EQ(slice.count, counts[s]);
    EXPECT_EQ(slice.estimate_execute_time, estimates[s]);
    // Arranged slices point into the task's block and never own their arrays.
    EXPECT_FALSE(slice.owned);
    // The slices lie one after the other in the task's block.
    if (s > 0) {
      EXPECT_EQ(slice.funccalls, static_cast<const uint8_t*>((*list)[s - 1].funccalls) +
                                     size_t{counts[s - 1]} * kFunccallSize);
    }
    EXPECT_EQ(slice.task, &task_);
    // The submission number stays 0 until the slice is submitted.
    EXPECT_EQ(slice.id, 0u);
    // Every descriptor is a byte copy of the raw ones, in order.
    for (uint32_t d = 0; d < slice.count; ++d) {
      // The first 700 copied descriptors come from raw 0, the rest from raw 2.
      const int src = next[0] < 700 ? 0 : 1;
      const uint8_t* expected = raw[src] + next[src]++ * kFunccallSize;
      ASSERT_EQ(memcmp(static_cast<const uint8_t*>(slice.funccalls) + d * kFunccallSize, expected,
                       kFunccallSize),
                0)
          << "descriptor " << d;
    }
  }
  // The raw slices got their owner, index and estimate.
  EXPECT_EQ(task_.raw_funccalls()[2].slice_id, 2u);
  // 600 descriptors at 3 each.
  EXPECT_EQ(task_.raw_funccalls()[2].estimate_execute_time, 1800u);
  EXPECT_EQ(task_.raw_funccalls()[0].task, &task_);
}

// A task arranges every list into the same block: a list no longer than an
// earlier one needs no new memory, and a longer one gets its own copy.
TEST_F(Arranging, LaterListsReuseTheTasksBlock) {
  std::vector<Funccalls>* list = Arrange({Descs(600, 1)});
  ASSERT_NE(list, nullptr);
  const void* first = (*list)[0].funccalls;
  // 203 descriptors fit in the 600 already reserved, so the block is not reallocated.
  list = Arrange({Descs(3, 1), Descs(200, 1)});
  ASSERT_NE(list, nullptr);
  EXPECT_EQ((*list)[0].funccalls, first);
  // 900 exceeds the reserved 600 and forces a new allocation. The second slice holds descriptors
  // 512 to 899, which are 388 copies.
  list = Arrange({Descs(900, 1)});
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(memcmp((*list)[1].funccalls, task_.arrays()[0].data() + 512 * kFunccallSize,
                   388 * kFunccallSize),
            0);
}

TEST_F(Arranging, DualCoreListIsTheRawListWithoutEmptySlices) {
  // The empty slice is dropped; a 1200-descriptor dual slice exceeds 512 but is kept whole.
  std::vector<Funccalls>* list = Arrange({DualDescs(3), Descs(0), DualDescs(600)}, true);
  ASSERT_EQ(list, &task_.raw_funccalls());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].count, 6u);
  EXPECT_EQ((*list)[1].count, 1200u) << "never cut";
  // Renumbered after the removal: it was index 2 in the raw list.
  EXPECT_EQ((*list)[1].slice_id, 1u);
  EXPECT_FALSE((*list)[1].owned);
  EXPECT_EQ((*list)[1].funccalls, task_.arrays()[2].data());
}

TEST_F(Arranging, AllEmptyRawListArrangesIntoNothing) {
  // Zero descriptors make an empty list, not a null one.
  std::vector<Funccalls>* list = Arrange({Descs(0), Descs(0)});
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->empty());
}

TEST_F(Arranging, EstimateAboveTheMaximumClosesASlice) {
  // Estimates of 60 against a maximum of 100: 60, then 120 closes a slice of 2; the third
  // descriptor is left alone.
  task_.rounds = {{Descs(3, 60)}};
  ASSERT_EQ(task_.RiStart(), 0);
  std::vector<Funccalls> out;
  // The same block serves both calls; the second list needs no more room.
  FunccallBlock block;
  ASSERT_TRUE(Funccalls::Arrange(task_.raw_funccalls(), out, 100, 512, block));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].count, 2u);
  EXPECT_EQ(out[0].estimate_execute_time, 120u);
  EXPECT_EQ(out[1].count, 1u);
  // Reaching the maximum does not close: 50, 100, then 150 closes.
  task_.rounds = {{Descs(4, 50)}};
  ASSERT_EQ(task_.RiStart(), 0);
  ASSERT_TRUE(Funccalls::Arrange(task_.raw_funccalls(), out, 100, 512, block));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].count, 3u);
  EXPECT_EQ(out[1].count, 1u);
}

TEST(Funccalls, MovingTransfersOwnership) {
  std::vector<Funccalls> list(1);
  // A slice that owns its array, so a double free or a leak would show up.
  list[0].funccalls = malloc(kFunccallSize);
  list[0].count = 1;
  list[0].owned = true;
  // After the move the vector's copy no longer owns the array, so clearing the vector frees
  // nothing.
  Funccalls moved(std::move(list[0]));
  EXPECT_TRUE(moved.owned);
  EXPECT_FALSE(list[0].owned);
  list.clear();  // frees nothing
  Funccalls assigned;
  // Move-assigning into a non-owning slice takes over the array, which is freed once when assigned
  // is destroyed.
  assigned = std::move(moved);
  EXPECT_TRUE(assigned.owned);
}  // ASan reports a leak or a double free otherwise

// ---- Completion and waiting ---------------------------------------------------

class Waiting : public ::testing::Test {
 protected:
  // Also called inside loops to give the task a fresh use with the callback installed again.
  void SetUp() override {
    task_.Reset();
    task_.set_done_callback(&callback_);
  }
  ScriptedTask task_;
  std::atomic<int> reported_{0};
  // Counts every time SetDone reports the task.
  TaskDoneCallback callback_ = [this](Task*) { ++reported_; };
};

TEST_F(Waiting, TimesOutWhenNeverDone) {
  LogCollector log;
  auto start = std::chrono::steady_clock::now();
  // A 10 ms limit that never sees the task done; the wait lasts at least that long and logs one
  // trace line.
  EXPECT_EQ(task_.Wait(10, kTaskDone), QX_DNN_STATUS_WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10));
  EXPECT_EQ(log.Count("Timeout:Task(task_id:"), 1);
  EXPECT_EQ(task_.GetStatus(), kTaskCreated) << "untouched";
}

TEST_F(Waiting, ZeroOrNegativeTimeoutWaitsWithoutLimit) {
  // Both 0 and a negative timeout wait without limit; the 20 ms sleep makes the wait actually
  // block.
  for (int timeout : {0, -5}) {
    SetUp();
    std::thread completer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      task_.SetDone();
    });
    EXPECT_EQ(task_.Wait(timeout, kTaskDone), QX_DNN_STATUS_OK);
    EXPECT_EQ(task_.GetStatus(), kTaskDone);
    completer.join();
  }
  // One report per SetDone, one in each iteration.
  EXPECT_EQ(reported_.load(), 2);
}

TEST_F(Waiting, FailedTaskReportsTaskFailed) {
  // A task that is done but has a nonzero error code reports failure.
  task_.set_error_code(QX_DNN_STATUS_TASK_FAILED);
  task_.SetDone();
  EXPECT_EQ(task_.Wait(10, kTaskDone), QX_DNN_STATUS_TASK_FAILED);
  EXPECT_EQ(reported_.load(), 1);
}

TEST_F(Waiting, WaitForReleaseIgnoresDone) {
  task_.SetDone();
  // Done does not satisfy a wait for release.
  EXPECT_EQ(task_.Wait(10, kTaskReleased), QX_DNN_STATUS_WAIT_TIMEOUT);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    task_.Release();
  });
  EXPECT_EQ(task_.Wait(0, kTaskReleased), QX_DNN_STATUS_OK);
  releaser.join();
  EXPECT_EQ(task_.GetStatus(), kTaskReleased);
}

TEST_F(Waiting, ReleaseFreesTheSlicesAndResetKeepsTheScheduleId) {
  task_.rounds = {{Descs(600)}};
  ASSERT_EQ(task_.RiStart(), 0);
  ASSERT_NE(task_.ArrangeFunccalls(), nullptr);
  // Reset must not clear the schedule id set here.
  task_.set_schedule_id(42);
  task_.Release();
  EXPECT_TRUE(task_.raw_funccalls().empty());
  EXPECT_TRUE(task_.arranged_funccalls().empty());
  const uint32_t id = task_.task_id();
  task_.Reset();
  EXPECT_EQ(task_.schedule_id(), 42u);
  // Each Reset takes the next global id.
  EXPECT_EQ(task_.task_id(), id + 1);
  // Reset clears the Released stamp and stamps Created again.
  EXPECT_EQ(task_.time_point(kTaskReleased), 0);
  EXPECT_GT(task_.time_point(kTaskCreated), 0);
  EXPECT_FALSE(task_.release_flag());
}

TEST_F(Waiting, ReleaseWakeupIsClaimedOncePerUse) {
  // exchange returns false only the first time, so only the first claim succeeds.
  EXPECT_TRUE(task_.ClaimReleaseWakeup());
  EXPECT_FALSE(task_.ClaimReleaseWakeup());
  task_.Reset();
  // Reset clears the claim for the next use.
  EXPECT_TRUE(task_.ClaimReleaseWakeup());
}

TEST(TaskStream, LogForms) {
  ScriptedTask task;
  task.Reset();
  task.priority = 9;
  task.SetCore(2);
  std::ostringstream t;
  t << static_cast<Task*>(&task);
  // Nothing has been submitted, so the estimate and every time point print as 0.
  EXPECT_EQ(t.str(), "Task(task_id:" + std::to_string(task.task_id()) +
                         ", core_id:2, priority:9,estimate execute time:0, desc: [scripted], "
                         "time_points: [0,0,0])");
  task.rounds = {{Descs(3, 5)}};
  ASSERT_EQ(task.RiStart(), 0);
  Funccalls& slice = task.raw_funccalls()[0];
  // Arranging a single-core list leaves the raw vector in place, so the reference stays valid and
  // gets slice id 0 and estimate 3 × 5 = 15.
  task.ArrangeFunccalls();
  // Writes 17 into the last of the three descriptors, where LastInterrupt reads it.
  SetFunccallWord(slice.funccalls, 2, kFunccallInterruptOffset, 17);
  slice.id = 4;
  std::ostringstream f;
  f << &slice;
  EXPECT_EQ(f.str(), "Funccalls: (id:4,task_id:" + std::to_string(task.task_id()) +
                         ", slice_id:0, priority:9, funccall number:3, interrupt:17, "
                         "estimate_execute_time:15)");
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
