// The whole scheduling system against the stand-in driver. Every case runs
// in a child process: the scheduler and its pools are process-wide and read
// the environment once.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cnn_intf.h"
#include "opu_standin.h"
#include "profiler/operation_timer.h"
#include "qx_dnn.h"
#include "schedule/cpu_schedule.h"
#include "schedule/funccall_handle.h"
#include "schedule/opu_schedule.h"
#include "schedule/task_scheduler.h"
#include "support/capture.h"
#include "support/child_process.h"
#include "task/testing/scripted_task.h"
#include "util/id_pool.h"
#include "util/mem_pool.h"

namespace vanto {
namespace dnn {
namespace {

using testing::Descs;
using testing::DualDescs;
using testing::LogCollector;
using testing::Round;
using testing::ScriptedTask;

using Pool = MemPool<ScriptedTask, 32>;

// Runs `body` in a child with the given environment; its gtest failures are
// printed there and fail the case here.
void InChild(const std::function<void()>& body, std::map<std::string, std::string> env = {}) {
  // The child gets its own copy of the environment, so variables read once at process start, such
  // as QX_MAX_TASK_NUM, take effect for that case alone.
  vrt_testing::ChildOptions options;
  options.set_env = std::move(env);
  // Bounds how long one case may run, so a scheduler that hangs cannot stall the whole suite.
  options.timeout_seconds = 60;
  vrt_testing::ChildResult r = vrt_testing::RunInChild(
      [&] {
        body();
        // gtest failures inside the child are only recorded there. Turning them into exit code 1
        // is how the parent learns of them.
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      options);
  // A child ended by a signal (a crash or the timeout) has exited false. Its signal number and all
  // of its output go into the failure message.
  EXPECT_TRUE(r.exited) << "signal " << r.term_signal << "\n" << r.out << r.err;
  // Stderr is cut to its first 20000 characters so that a child that logs heavily still gives a
  // readable failure.
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err.substr(0, 20000);
}

ScriptedTask* NewTask(std::vector<Round> rounds, int priority = 0, int core_id = 0) {
  // Tasks come from the same process-wide pool that the scheduler releases them back into, which
  // lets ReleaseInEveryState check the reuse order.
  ScriptedTask* t = Pool::GetInstance().Alloc();
  t->rounds = std::move(rounds);
  t->priority = priority;
  // As the dispatcher tests use it, 0 leaves the core to the dispatcher, 1 pins core 0 and 2 pins
  // core 1.
  t->SetCore(core_id);
  return t;
}

// Polls `cond` for up to 5 s.
bool Eventually(const std::function<bool()>& cond) {
  // 5000 polls with a 1 ms sleep between them give a deadline of at least 5 s. The callers' Wait
  // calls use the same bound.
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last check after the final sleep, so a condition that turns true right at the deadline
  // still counts.
  return cond();
}

std::vector<opu_standin_submit_record> Records() {
  // Room for 4096 descriptor records, which is more than any case here submits.
  std::vector<opu_standin_submit_record> r(4096);
  // The driver returns how many records it holds, which may be more than the buffer. Clamping to
  // the buffer size keeps resize from adding blank records.
  r.resize(std::min<size_t>(opu_standin_submit_records(r.data(), r.size()), r.size()));
  return r;
}

// Submissions (first record of each) in the order they came.
std::vector<opu_standin_submit_record> Submissions() {
  std::vector<opu_standin_submit_record> out;
  for (const auto& rec : Records()) {
    // There is one record per descriptor, and index 0 marks the first descriptor of a submission.
    // Keeping only those gives one entry per submission.
    if (rec.index == 0) out.push_back(rec);
  }
  return out;
}

TEST(Scheduler, BringUpLogsAFailedCoreAndGoesOn) {
  InChild([] {
    // Opening core 0 is made to fail. Bring-up must log that failure, skip core 1 and still
    // finish.
    opu_standin_fail_core_open(0, 1);
    LogCollector log;
    // Bring-up happens in the first GetInstance, so stdout is captured around that call alone.
    const std::string out = vrt_testing::CaptureStdout([] { Scheduler::GetInstance(); });
    // The last line of the bring-up (the accelerator runtime may announce
    // itself first).
    const std::string line = "[DNN] Runtime version = 1.8.1_(3.13.27 QXRT)\n";
    // Guards the substr below, which would throw if the output were shorter than the expected
    // line.
    ASSERT_GE(out.size(), line.size()) << out;
    EXPECT_EQ(out.substr(out.size() - line.size()), line);
    EXPECT_EQ(log.Count("open opu core: 0 failed: -1"), 1);
    EXPECT_EQ(log.Count("open opu core: 1"), 0);
    EXPECT_EQ(log.Count("[DNN] cpu_schedule start thread number: 4"), 1);
    EXPECT_EQ(log.Count("at the same time: 8"), 1);
    // Core 1 was never opened: the driver refuses it.
    std::vector<uint8_t> one(kFunccallSize);
    // A call on an unopened core must return a negative status.
    EXPECT_LT(qx_opu_core_set_fc_prio(one.data(), 1, 2, 0, 0), 0);
    // A task then fails at submission.
    ScriptedTask* t = NewTask({{Descs(4)}});
    Scheduler::GetInstance().Submit(t);
    // With no core open the submission fails, and the task ends failed rather than hanging.
    EXPECT_EQ(t->Wait(5000, kTaskDone), QX_DNN_STATUS_TASK_FAILED);
    Scheduler::GetInstance().ReleaseTask(t);
  });
}

TEST(Scheduler, RunsTasksAndRecyclesThem) {
  InChild([] {
    Scheduler& s = Scheduler::GetInstance();
    for (int i = 0; i < 40; ++i) {
      // Three rounds: Start builds the first and each Continue builds one more. The last round is
      // an empty list on a finished task, which still counts as success. Every third task gets
      // priority 255, which the handle submits as preemptive.
      ScriptedTask* t = NewTask({{Descs(3)}, {Descs(600)}, {Descs(0)}}, i % 3 == 0 ? 255 : 5);
      // The task also holds a run-instance id through its life.
      t->take_ri_id = true;
      s.Submit(t);
      ASSERT_EQ(t->Wait(5000, kTaskDone), QX_DNN_STATUS_OK);
      EXPECT_EQ(t->starts.load(), 1);
      EXPECT_EQ(t->continues.load(), 2);
      EXPECT_EQ(t->destroys.load(), 1);
      // Schedule ids count up from 1 in submission order within this child.
      EXPECT_EQ(t->schedule_id(), static_cast<uint64_t>(i + 1));
      EXPECT_EQ(s.ReleaseTask(t), 0);
    }
    // 40 tasks × (1 + 2 slices) submissions.
    opu_standin_stats st;
    opu_standin_get_stats(&st);
    // The 3-descriptor round gives one submission and the 600-descriptor round gives two. The
    // empty round gives none, so each task makes 3.
    EXPECT_EQ(st.submissions, 120u);
  });
}

TEST(Scheduler, TaskTimesAreSampledOnlyWhileProfiling) {
  // mkdtemp fills in the X's in place, so the buffer must be writable.
  char dir[] = "/tmp/sched_profile_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  for (bool profiling : {false, true}) {
    SCOPED_TRACE(profiling);
    std::map<std::string, std::string> env;
    // Setting the profiler log path turns profiling on. Without it the child runs with profiling
    // off.
    if (profiling) env["QX_DNN_PROFILER_LOG_PATH"] = dir;
    InChild(
        [profiling] {
          Scheduler& s = Scheduler::GetInstance();
          ScriptedTask* t = NewTask({{Descs(2)}});
          s.Submit(t);
          ASSERT_EQ(t->Wait(5000, kTaskDone), 0);
          s.ReleaseTask(t);
          // The samples follow the completion report: wait for them.
          auto sampled = [] {
            // Both sample names must appear in the timer's JSON for the task to count as sampled.
            const std::string json = OperationTimer::GetInstance()->JsonStr();
            return json.find("TaskPendingTime") != std::string::npos &&
                   json.find("TaskRunningTime") != std::string::npos;
          };
          if (profiling) {
            EXPECT_TRUE(Eventually(sampled)) << OperationTimer::GetInstance()->JsonStr();
          } else {
            // Gives samples the time they would need to appear, so their absence afterwards means
            // they were never taken.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_FALSE(sampled()) << OperationTimer::GetInstance()->JsonStr();
          }
        },
        env);
  }
  // The profiling child leaves profiler.log in the directory. It must go first because rmdir only
  // removes an empty directory.
  std::remove((std::string(dir) + "/profiler.log").c_str());
  rmdir(dir);
}

TEST(Scheduler, MaxTaskNumOneKeepsTheSecondSubmitted) {
  InChild(
      [] {
        Scheduler& s = Scheduler::GetInstance();
        // Holds the next submission in the driver, so task a stays running until it is released
        // below.
        opu_standin_hold_next(1, -1);
        ScriptedTask* a = NewTask({{Descs(2)}});
        ScriptedTask* b = NewTask({{Descs(2)}});
        s.Submit(a);
        s.Submit(b);
        // Returns once one submission is held, which means a has started and owns the single
        // running slot.
        ASSERT_EQ(opu_standin_wait_held(1, 5000), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // With QX_MAX_TASK_NUM at 1, b stays queued as submitted and is never started while a
        // runs.
        EXPECT_EQ(b->GetStatus(), kTaskSubmitted);
        EXPECT_EQ(b->starts.load(), 0);
        opu_standin_release_held();
        EXPECT_EQ(a->Wait(5000, kTaskDone), 0);
        EXPECT_EQ(b->Wait(5000, kTaskDone), 0);
        s.ReleaseTask(a);
        s.ReleaseTask(b);
      },
      {{"QX_MAX_TASK_NUM", "1"}});
}

TEST(Scheduler, BusySlotGoesToHighestPriorityThenLowestTaskId) {
  InChild(
      [] {
        Scheduler& s = Scheduler::GetInstance();
        std::mutex mu;
        std::vector<ScriptedTask*> order;
        opu_standin_hold_next(1, -1);
        // The blocker takes the only running slot, so the three tasks below all wait in the queue
        // together.
        ScriptedTask* blocker = NewTask({{Descs(1)}});
        s.Submit(blocker);
        ASSERT_EQ(opu_standin_wait_held(1, 5000), 1);
        ScriptedTask* t10 = NewTask({{Descs(1)}}, 5);
        ScriptedTask* t11 = NewTask({{Descs(1)}}, 9);
        ScriptedTask* t12 = NewTask({{Descs(1)}}, 9);
        ASSERT_LT(t10->task_id(), t11->task_id());
        ASSERT_LT(t11->task_id(), t12->task_id());
        for (ScriptedTask* t : {t10, t11, t12}) {
          // Start callbacks may run on other threads, so the order is recorded under the mutex.
          t->on_start = [&](ScriptedTask* self) {
            std::lock_guard<std::mutex> lock(mu);
            order.push_back(self);
          };
          s.Submit(t);
        }
        // The three tasks must all be queued before the slot frees up, or the first to arrive
        // would win regardless of priority.
        Eventually([&] { return t12->GetStatus() == kTaskSubmitted; });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        opu_standin_release_held();
        for (ScriptedTask* t : {t10, t11, t12}) ASSERT_EQ(t->Wait(5000, kTaskDone), 0);
        // Priority 9 goes before 5, and between the two 9s the lower task id goes first.
        EXPECT_EQ(order, (std::vector<ScriptedTask*>{t11, t12, t10}));
        for (ScriptedTask* t : {blocker, t10, t11, t12}) s.ReleaseTask(t);
      },
      {{"QX_MAX_TASK_NUM", "1"}});
}

TEST(Scheduler, ReleaseInEveryState) {
  InChild(
      [] {
        Scheduler& s = Scheduler::GetInstance();
        // Before submission: back to the pool at once.
        ScriptedTask* fresh = NewTask({{Descs(1)}});
        // A task that was never submitted goes straight back to the pool.
        EXPECT_EQ(s.ReleaseTask(fresh), 0);
        EXPECT_EQ(fresh->GetStatus(), kTaskReleased);
        // The pool hands out the most recently freed object first, so the next Alloc returns the
        // same task.
        EXPECT_EQ(Pool::GetInstance().Alloc(), fresh) << "the object freed last comes first";
        // Gives the object back so that the pool is as it was.
        fresh->Free();

        // In the heap: never reaches the workers. Running: returns after the run.
        opu_standin_hold_next(1, -1);
        ScriptedTask* running = NewTask({{Descs(1)}});
        ScriptedTask* queued = NewTask({{Descs(1)}});
        s.Submit(running);
        s.Submit(queued);
        ASSERT_EQ(opu_standin_wait_held(1, 5000), 1);
        // Releasing a queued task takes it out of the queue at once. It returns 0 and the task is
        // never started.
        EXPECT_EQ(s.ReleaseTask(queued), 0);
        EXPECT_EQ(queued->starts.load(), 0);
        std::atomic<bool> returned{false};
        // Releasing a running task must wait for the run to end, so it runs on its own thread
        // while this one watches.
        std::thread releaser([&] {
          s.ReleaseTask(running);
          returned = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // After 20 ms with the submission still held, the release must still be blocked.
        EXPECT_FALSE(returned.load()) << "blocks while the task runs";
        opu_standin_release_held();
        releaser.join();
        // The release has to run the task's destroy step exactly once.
        EXPECT_EQ(running->destroys.load(), 1);
        EXPECT_EQ(running->GetStatus(), kTaskReleased);
      },
      {{"QX_MAX_TASK_NUM", "1"}});
}

TEST(Scheduler, StalledMultiStageTaskIsDestroyedOnRelease) {
  InChild([] {
    Scheduler& s = Scheduler::GetInstance();
    ScriptedTask* t = NewTask({{Descs(2)}, {Descs(2)}, {Descs(2)}});
    // With three armed stages the task stops after each stage until ContinueTask is called.
    t->ArmStages(3);
    t->take_ri_id = true;
    s.Submit(t);
    ASSERT_TRUE(Eventually([&] { return t->IsWaitingForContinue(); }));
    s.ContinueTask(t);  // stage 2
    // Stage 2 has run and the task is waiting again, so the release below hits a task stalled
    // between stages.
    ASSERT_TRUE(Eventually([&] { return t->continues.load() == 1 && t->IsWaitingForContinue(); }));
    EXPECT_EQ(s.ReleaseTask(t), 0);
    EXPECT_EQ(t->continues.load(), 1) << "the last stage never ran";
    EXPECT_EQ(t->destroys.load(), 1);
    // The run-instance id came back: all 255 can be had at once.
    std::vector<uint32_t> ids;
    // The pool returns 0 when it has no id left. Getting 255 nonzero ids shows the task's id came
    // back on release.
    for (int i = 0; i < 255; ++i) ids.push_back(RiIdPool::GetInstance().AllocId());
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0u), 0);
  });
}

TEST(Scheduler, ReleaseRacingTheFinishSettlesOnce) {
  InChild(
      [] {
        Scheduler& s = Scheduler::GetInstance();
        for (int i = 0; i < 1000; ++i) {
          ScriptedTask* t = NewTask({{Descs(1)}, {Descs(1)}});
          t->ArmStages(2);
          s.Submit(t);
          // Odd iterations sleep between 0 and 299 µs, so releases land before, during and after
          // the first stage's finish.
          if (i % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(i % 300));
          s.ReleaseTask(t);
          // A task that was started must be destroyed exactly once, and one never started must not
          // be destroyed at all.
          ASSERT_EQ(t->destroys.load(), t->starts.load()) << "iteration " << i;
          // ContinueTask is never called, so the second stage never runs.
          ASSERT_LE(t->continues.load(), 0);
        }
        // The running count is back to 0: with one slot, one of two held
        // tasks runs.
        opu_standin_hold_next(1, -1);
        ScriptedTask* a = NewTask({{Descs(1)}});
        ScriptedTask* b = NewTask({{Descs(1)}});
        s.Submit(a);
        s.Submit(b);
        ASSERT_EQ(opu_standin_wait_held(1, 5000), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(b->starts.load(), 0);
        opu_standin_release_held();
        EXPECT_EQ(b->Wait(5000, kTaskDone), 0);
        s.ReleaseTask(a);
        s.ReleaseTask(b);
      },
      {{"QX_MAX_TASK_NUM", "1"}});
}

TEST(Workers, FailuresAndEmptyLists) {
  InChild([] {
    Scheduler& s = Scheduler::GetInstance();
    LogCollector log;
    // start_status is what Start returns. continue_fail_round is the round whose Continue fails,
    // and -1 means none fails.
    struct Case {
      const char* what;
      std::vector<Round> rounds;
      int start_status;
      int continue_fail_round;
      int expected;
    };
    const Case cases[] = {
        {"start fails", {{Descs(1)}}, -9, -1, QX_DNN_STATUS_TASK_FAILED},
        {"continue fails", {{Descs(1)}, {Descs(1)}}, 0, 1, QX_DNN_STATUS_TASK_FAILED},
        {"empty list, done", {{Descs(0)}}, 0, -1, QX_DNN_STATUS_OK},
        {"no slices, done", {{}}, 0, -1, QX_DNN_STATUS_OK},
        {"empty list, not done", {{Descs(0)}, {Descs(1)}}, 0, -1, QX_DNN_STATUS_TASK_FAILED},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Each case checks its own records, so those from earlier cases are cleared first.
      opu_standin_clear_records();
      ScriptedTask* t = NewTask(c.rounds);
      t->start_status = c.start_status;
      t->continue_fail_round = c.continue_fail_round;
      s.Submit(t);
      EXPECT_EQ(t->Wait(5000, kTaskDone), c.expected);
      EXPECT_EQ(t->destroys.load(), 1);
      // When Start fails, or there is only one round and it holds no descriptors, nothing may
      // reach the driver.
      if (c.start_status != 0 || c.rounds.size() == 1) {
        EXPECT_TRUE(Records().empty());
      }
      s.ReleaseTask(t);
    }
    // Three of the five cases fail while building slices, and each such failure is logged once.
    EXPECT_EQ(log.Count("Generate funccall failed, task:Task("), 3);
  });
}

// ---- Dispatcher -----------------------------------------------------------------

TEST(Dispatcher, AnyCoreListsGoLargestToTheLessLoadedCore) {
  InChild(
      [] {
        Scheduler& s = Scheduler::GetInstance();
        // Holds submissions so that no list finishes and core loads only grow during the test.
        opu_standin_hold_next(2, -1);  // nothing finishes meanwhile
        std::vector<ScriptedTask*> tasks;
        // Loads, traced: both cores start at 0, and on that tie 900000 goes to core 1 (driver core
        // 2). Core 0 at 0 then takes 500000. At 500000 it is still below 900000, so it takes
        // 400000 as well.
        for (uint32_t estimate : {900000u, 500000u, 400000u}) {
          tasks.push_back(NewTask({{Descs(1, estimate)}}));
          s.Submit(tasks.back());
          // Waiting for each submission makes every placement see the load of the ones before it.
          ASSERT_TRUE(Eventually([&] { return Submissions().size() == tasks.size(); }));
        }
        std::vector<opu_standin_submit_record> subs = Submissions();
        EXPECT_EQ(subs[0].driver_core, 2u) << "tie goes to core 1";
        EXPECT_EQ(subs[1].driver_core, 1u);
        EXPECT_EQ(subs[2].driver_core, 1u);
        // The chosen core is written back into the task.
        EXPECT_EQ(tasks[0]->GetCoreID(), 2);
        opu_standin_release_held();
        for (ScriptedTask* t : tasks) {
          EXPECT_EQ(t->Wait(5000, kTaskDone), 0);
          s.ReleaseTask(t);
        }
      },
      {{"QX_MAX_THREAD_NUM", "1"}});
}

TEST(Dispatcher, OutstandingLimitsPerCoreAndClass) {
  InChild([] {
    Scheduler& s = Scheduler::GetInstance();
    auto submitted = [](ScriptedTask* t) {
      for (const auto& rec : Submissions()) {
        // Submission records carry the task id in the upper 32 bits of the instance address, which
        // ties a record to its task.
        if ((rec.inst_addr >> 32) == t->task_id()) return true;
      }
      return false;
    };
    opu_standin_hold_next(1, -1);  // core 0's first call blocks it
    ScriptedTask* a = NewTask({{Descs(1)}}, 0, 1);
    ScriptedTask* b = NewTask({{Descs(1)}}, 0, 1);
    s.Submit(a);
    ASSERT_EQ(opu_standin_wait_held(1, 5000), 1);
    s.Submit(b);
    // With a held on core 0, b is still admitted, since a second normal list fits.
    ASSERT_TRUE(Eventually([&] { return submitted(b); }));
    ScriptedTask* c = NewTask({{Descs(1)}}, 0, 1);
    ScriptedTask* d = NewTask({{Descs(1)}}, 255, 1);
    s.Submit(c);
    s.Submit(d);
    // d has priority 255, so it is counted in the preemptive class and is admitted although core 0
    // holds two normal lists.
    ASSERT_TRUE(Eventually([&] { return submitted(d); })) << "preemptive list admitted";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(submitted(c)) << "core 0 holds 2 lists";
    // d was the last thing submitted, and its record carries the preempt flag.
    EXPECT_EQ(Submissions().back().preempt, 1u);
    // Core 1 at 2 lists as well: nothing is admitted, not even preemptive.
    opu_standin_hold_next(1, -1);
    ScriptedTask* e = NewTask({{Descs(1)}}, 0, 2);
    ScriptedTask* f = NewTask({{Descs(1)}}, 0, 2);
    s.Submit(e);
    ASSERT_TRUE(Eventually([&] { return submitted(e); }));
    s.Submit(f);
    ASSERT_TRUE(Eventually([&] { return submitted(f); }));
    ScriptedTask* g = NewTask({{Descs(1)}}, 255, 1);
    s.Submit(g);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(submitted(g));
    opu_standin_release_held();
    // Every held list is let go at once, and each task must then finish OK.
    for (ScriptedTask* t : {a, b, c, d, e, f, g}) {
      EXPECT_EQ(t->Wait(5000, kTaskDone), 0);
      s.ReleaseTask(t);
    }
  });
}

TEST(Dispatcher, InterruptIdsOfDualAndSingleCoreLists) {
  InChild([] {
    Scheduler& s = Scheduler::GetInstance();
    // Three dual-core slices of 2, 3 and 1 descriptors. Each dual descriptor gives one record per
    // core, so there are 4, 6 and 2 records, 12 in all.
    ScriptedTask* dual = NewTask({{DualDescs(2), DualDescs(3), DualDescs(1)}});
    dual->dual = true;
    s.Submit(dual);
    ASSERT_EQ(dual->Wait(5000, kTaskDone), 0);
    std::vector<opu_standin_submit_record> recs = Records();
    ASSERT_EQ(recs.size(), 12u);
    // Ids taken from the last slice to the first, each on both cores' last
    // descriptor.
    const size_t starts[] = {0, 4, 10};
    const size_t sizes[] = {4, 6, 2};
    const uint32_t ids[] = {3, 2, 1};
    for (int sl = 0; sl < 3; ++sl) {
      SCOPED_TRACE(sl);
      for (size_t i = 0; i < sizes[sl]; ++i) {
        const auto& rec = recs[starts[sl] + i];
        // Driver core 3 sends the slice to both cores.
        EXPECT_EQ(rec.driver_core, 3u);
        // i + 2 >= size picks the last two records of each slice, one per core. In slice 0 (size
        // 4) these are records 2 and 3, which carry id 3.
        EXPECT_EQ(rec.interrupt_num, i + 2 >= sizes[sl] ? ids[sl] : 0u) << i;
      }
    }
    s.ReleaseTask(dual);

    opu_standin_clear_records();
    ScriptedTask* single = NewTask({{Descs(700), Descs(600)}});
    s.Submit(single);
    ASSERT_EQ(single->Wait(5000, kTaskDone), 0);
    recs = Records();
    // A single-core list of 700 and 600 descriptors gives 1300 records.
    ASSERT_EQ(recs.size(), 1300u);
    for (size_t i = 0; i < recs.size(); ++i) {
      // Only the list's very last record carries an interrupt id. It is 4, the next id after the
      // dual list's three.
      ASSERT_EQ(recs[i].interrupt_num, i == 1299 ? 4u : 0u) << i;
    }
    EXPECT_EQ(Submissions().size(), 3u);
    s.ReleaseTask(single);
  });
}

TEST(Dispatcher, LaterListsFollowTheFirstCoreAndSubmissionNumbersRunOn) {
  InChild([] {
    Scheduler& s = Scheduler::GetInstance();
    LogCollector log;
    // The first list has estimate 5 and, on the tie, goes to core 1. Its 520-descriptor round
    // gives two submissions, so t makes 4 and u makes 1.
    ScriptedTask* t = NewTask({{Descs(1, 5)}, {Descs(1)}, {Descs(520)}});
    s.Submit(t);
    ASSERT_EQ(t->Wait(5000, kTaskDone), 0);
    // Every list of t follows the core the first list chose, driver core 2.
    for (const auto& rec : Submissions()) EXPECT_EQ(rec.driver_core, 2u);
    ScriptedTask* u = NewTask({{Descs(1)}}, 0, 1);
    s.Submit(u);
    ASSERT_EQ(u->Wait(5000, kTaskDone), 0);
    EXPECT_EQ(log.Count("SUBMIT FC, Task:Task(task_id:"), 5);
    // The handle logs each slice with the number it was given.
    std::vector<std::string> subs = log.Matching("SET_FUNCCALL:");
    ASSERT_EQ(subs.size(), 5u);
    for (size_t i = 0; i < subs.size(); ++i) {
      // Submission numbers keep counting across tasks, so they run 0 to 4 across t and u.
      EXPECT_NE(subs[i].find("SET_FUNCCALL:Funccalls: (id:" + std::to_string(i) + ",task_id:"),
                std::string::npos)
          << subs[i];
    }
    // u was pinned with core_id 1, which the handle logs as core id 0.
    EXPECT_NE(subs[4].find(",core id:0"), std::string::npos) << subs[4];
    // Stray and repeated ids are ignored: nothing is released twice.
    OpuSchedule::GetInstance().ProcessIRQ(300);
    OpuSchedule::GetInstance().ProcessIRQ(1);
    OpuSchedule::GetInstance().ProcessIRQ(1);
    std::vector<uint32_t> ids;
    for (int i = 0; i < 254; ++i) ids.push_back(IrqIdPool::GetInstance().AllocId());
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0u), 0);
    // The pool hands out 254 distinct ids and then returns 0. A double release would have given
    // one id twice.
    EXPECT_EQ(IrqIdPool::GetInstance().AllocId(), 0u) << "254 ids, no duplicate";
    // The ids go back so that later code finds the pool full.
    for (uint32_t id : ids) IrqIdPool::GetInstance().ReleaseId(id);
    s.ReleaseTask(t);
    s.ReleaseTask(u);
  });
}

TEST(Dispatcher, DualCoreListBeyondTheIdPoolFailsWithoutHanging) {
  InChild([] {
    Scheduler& s = Scheduler::GetInstance();
    Round round;
    // 256 dual slices need 256 interrupt ids, more than the 254 the pool holds, so taking ids
    // fails.
    for (int i = 0; i < 256; ++i) round.push_back(DualDescs(1));
    ScriptedTask* t = NewTask({round});
    t->dual = true;
    s.Submit(t);
    EXPECT_EQ(t->Wait(5000, kTaskDone), QX_DNN_STATUS_TASK_FAILED);
    // The list fails before any record reaches the driver.
    EXPECT_TRUE(Records().empty());
    s.ReleaseTask(t);
    std::vector<uint32_t> ids;
    for (int i = 0; i < 254; ++i) ids.push_back(IrqIdPool::GetInstance().AllocId());
    // The ids already taken for the list were given back when taking failed.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0u), 0) << "every id given back";
    for (uint32_t id : ids) IrqIdPool::GetInstance().ReleaseId(id);
    // The dispatcher goes on.
    ScriptedTask* u = NewTask({{Descs(1)}});
    s.Submit(u);
    EXPECT_EQ(u->Wait(5000, kTaskDone), 0);
    s.ReleaseTask(u);
  });
}

// ---- Submission handles ---------------------------------------------------------

TEST(Handles, WaitsForRoomInFourMillisecondRounds) {
  InChild([] {
    Scheduler& s = Scheduler::GetInstance();
    LogCollector log;
    // Driver queue room is set to 600 records. With 300 held by a, only 300 are free.
    opu_standin_set_queue_capacity(600);
    opu_standin_hold_next(1, -1);
    ScriptedTask* a = NewTask({{Descs(300)}}, 0, 1);
    s.Submit(a);
    ASSERT_EQ(opu_standin_wait_held(1, 5000), 1);
    ScriptedTask* b = NewTask({{Descs(512)}}, 0, 1);
    s.Submit(b);
    // b needs 512, so the handle keeps retrying. Three logged rounds show it waits rather than
    // failing.
    ASSERT_TRUE(Eventually([&] { return log.Count("Funccall ava cap:300, required:512") >= 3; }));
    // Each room check that falls short is followed by a 4 ms sleep.
    EXPECT_EQ(log.Count(", just sleep 4 milliseconds"), log.Count("Funccall ava cap:"));
    opu_standin_release_held();
    EXPECT_EQ(a->Wait(5000, kTaskDone), 0);
    EXPECT_EQ(b->Wait(5000, kTaskDone), 0);
    s.ReleaseTask(a);
    s.ReleaseTask(b);
  });
}

TEST(Handles, FailedSubmissionsSettleTheList) {
  InChild([] {
    Scheduler& s = Scheduler::GetInstance();
    for (uint32_t nth : {1u, 3u}) {
      SCOPED_TRACE(nth);
      opu_standin_reset();
      // The nth submission to the driver fails once. The 1300-descriptor round needs three
      // submissions, so both 1 and 3 fail inside round 0.
      opu_standin_fail(OPU_STANDIN_FAIL_SUBMIT, nth, 1);
      ScriptedTask* t = NewTask({{Descs(1300)}, {Descs(5)}});
      s.Submit(t);
      EXPECT_EQ(t->Wait(5000, kTaskDone), QX_DNN_STATUS_TASK_FAILED);
      EXPECT_EQ(t->continues.load(), 0) << "ended without running further";
      opu_standin_stats st;
      opu_standin_get_stats(&st);
      // Only one driver call fails. The failed task's later slices are settled without being sent.
      EXPECT_EQ(st.failed_submissions, 1u) << "slices of a failed task skip the driver";
      // Submissions before the failing one went through: 0 for nth 1 and 2 for nth 3.
      EXPECT_EQ(st.submissions, nth - 1);
      s.ReleaseTask(t);
    }
  });
}

TEST(Handles, PreemptiveAndBothCoreSlices) {
  InChild([] {
    Scheduler& s = Scheduler::GetInstance();
    // Priority 255 makes the submission preemptive. Priority 3 below does not.
    ScriptedTask* p = NewTask({{Descs(2)}}, 255);
    s.Submit(p);
    ASSERT_EQ(p->Wait(5000, kTaskDone), 0);
    ScriptedTask* d = NewTask({{DualDescs(2)}}, 3);
    d->dual = true;
    s.Submit(d);
    ASSERT_EQ(d->Wait(5000, kTaskDone), 0);
    std::vector<opu_standin_submit_record> subs = Submissions();
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[0].preempt, 1u);
    EXPECT_EQ(subs[1].preempt, 0u);
    // The dual list goes to both cores as driver core 3.
    EXPECT_EQ(subs[1].driver_core, 3u);
    EXPECT_EQ(subs[0].reserved_arg, 0u);
    s.ReleaseTask(p);
    s.ReleaseTask(d);
  });
}

TEST(Handles, SliceThatNeverFitsFailsAfterTheBound) {
  InChild([] {
    Scheduler& s = Scheduler::GetInstance();
    LogCollector log;
    // The handle waits at most 30 ms for queue room before it gives up on a slice.
    FunccallHandle::SetRoomWaitLimitUs(30000);
    // Capacity 100 is below the 200 the slice needs, so room never comes.
    opu_standin_set_queue_capacity(100);
    ScriptedTask* t = NewTask({{Descs(200)}});
    s.Submit(t);
    EXPECT_EQ(t->Wait(5000, kTaskDone), QX_DNN_STATUS_TASK_FAILED);
    // The give-up is logged once, with the required count and the room that was there.
    EXPECT_EQ(log.Count("Funccall ava cap stays below the required number, required:200, ava "
                        "cap:100"),
              1);
    EXPECT_TRUE(Records().empty());
    s.ReleaseTask(t);
  });
}

TEST(Exit, ProcessExitsWithATaskHeldInTheDriver) {
  // Runs without InChild because the child ends through exit rather than by returning a status.
  vrt_testing::ChildResult r = vrt_testing::RunInChild([] {
    // Statics are destroyed in reverse order of construction. Building the pool first makes it
    // outlive the scheduler, which may still touch tasks while shutting down.
    Pool::GetInstance();  // as the task pools: built before the scheduler, outliving it
    Scheduler& s = Scheduler::GetInstance();
    opu_standin_hold_next(1, -1);
    ScriptedTask* t = NewTask({{Descs(1)}});
    s.Submit(t);
    // Exit code 3 marks a submission that was never held, and the exit-code check below fails on
    // it.
    if (opu_standin_wait_held(1, 5000) != 1) return 3;
    exit(0);  // static destructors run with the task in flight
  });
  EXPECT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Sanitizer reports or runtime errors on stderr during static destruction fail the case even
  // when the exit code is 0.
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
