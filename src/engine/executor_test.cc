/*
 * Tests the executor's run lifecycle and the run-instance registry. They cover the last-in
 * first-out reuse of engines, refusal of unknown or out-of-range ids, the warning when a running
 * run is destroyed, task-count and registry limits, dropping copies that cannot be prepared,
 * keeping an engine whose clean-up failed, concurrent runs on distinct ids, a steady cycle that
 * allocates nothing, and profiling samples. Each test builds a TestModel, through the fixture's
 * builders or directly, and drives its executor with Io records. The fixture's FakeRi scripts the
 * accelerator calls, and TestOperators registers AddOne.
 */
#include "engine/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_test_util.h"
#include "model/model_test_util.h"
#include "opu_standin.h"
#include "plan/plan_test_util.h"
#include "plan/qxm_exec_plan.h"
#include "profiler/operation_timer.h"
#include "qx_dnn.h"
#include "support/child_process.h"
#include "support/counting_allocator.h"

namespace vanto {
namespace dnn {
namespace {

using engine_test::FakeRi;
using engine_test::MakeFeature;
using engine_test::TestModel;
using engine_test::TestOperators;
using testing_util::LogRecords;

// Caller records of a one-input, one-output float model.
struct Io {
  // The single input record points at x, and the single output space points at y with size
  // sizeof(y), which is 16 bytes.
  Io() {
    record.feature_ptr = reinterpret_cast<uintptr_t>(x);
    config.version = QXRT_RI_CONFIG_VERSION;
    space.address = reinterpret_cast<uintptr_t>(y);
    space.size = sizeof(y);
    config.output_spaces = &space;
  }
  // A chain of two AddOne operators turns x[0] = 1 into y[0] = 3 and x[3] = 4 into y[3] = 6.
  float x[4] = {1, 2, 3, 4};
  float y[4] = {};
  qxrt_ri_input_info_t record = {};
  const qxrt_ri_input_info_t* infos[1] = {&record};
  uint32_t counts[1] = {1};
  qxrt_output_tensor_space_t space = {};
  qxrt_ri_config_t config = {};
};

// Each test gets fresh operator registrations and a fresh fake runtime; the executor itself
// belongs to each test's TestModel.
class ExecutorTest : public ::testing::Test {
 protected:
  // `ops` AddOne operators chained from x to y (floats {1,1,1,4}).
  void BuildCpuChain(TestModel* model, int ops = 2) {
    GraphBuilder g;
    g.Input("x", {1, 1, 1, 4}).Output("y", {1, 1, 1, 4});
    std::string from = "x";
    for (int i = 0; i < ops; ++i) {
      // With ops = 2 this gives a0: x -> t0 and a1: t0 -> y; only the intermediate values are
      // declared.
      const std::string to = i + 1 == ops ? "y" : "t" + std::to_string(i);
      if (to != "y") g.Value(to, {1, 1, 1, 4});
      g.Op("a" + std::to_string(i), "AddOne", {from}, {to});
      from = to;
    }
    model->set_graph(g.Build());
    model->AddInput("x", false);
    model->AddOutput("y", false);
    ASSERT_EQ(model->BuildExecutor(), 0);
  }
  // A single accelerator node with int8 features of 16 elements (aligned byte size 16), fed and
  // read in accelerator form. The feature handles are 1 and 2.
  void BuildCompiled(TestModel* model, const std::string& node = "net") {
    GraphBuilder g;
    const qxrt_dimension_t dims = {1, 1, 1, 16};
    g.Input("x", {1, 1, 1, 16}).Output("y", {1, 1, 1, 16});
    g.Op(node, "OPU", {"x"}, {"y"});
    model->set_graph(g.Build());
    model->AddInput("x", true);
    model->AddOutput("y", true);
    QxmModelInfo& info = model->AddInfo(node);
    info.input_features.push_back(MakeFeature<QxmModelInputFeatureInfo>("x", dims, dims, 1));
    info.output_features.push_back(MakeFeature<QxmModelOutputFeatureInfo>("y", dims, dims, 2));
    ASSERT_EQ(model->BuildExecutor(), 0);
  }

  // Starts a run and discards the function-call outputs.
  int Start(Executor& executor, Io& io, uint32_t ri_id) {
    void* buffer = nullptr;
    uint32_t num = 0;
    return executor.RunModelRiStart(&buffer, &num, io.infos, io.counts, &io.config, ri_id, 0);
  }

  // One run as a task makes it: start, then continue until done, then
  // destroy; the first failing status.
  int RunToDone(Executor& executor, Io& io, uint32_t ri_id) {
    void* buffer = nullptr;
    uint32_t num = 0;
    bool done = false;
    int status = executor.RunModelRiStart(&buffer, &num, io.infos, io.counts, &io.config, ri_id, 0);
    // The assignment inside the condition stops the loop at the first non-zero status from start,
    // IsDone or Continue, or once the run reports done.
    while (status == 0 && (status = executor.RiIsDone(&done, ri_id)) == 0 && !done) {
      status = executor.RiContinue(&buffer, &num, ri_id, 0);
    }
    // Destroy is called even after a failure, because a failed start leaves the engine registered.
    const int destroyed = executor.RiDestroy(ri_id);
    return status != 0 ? status : destroyed;
  }

  TestOperators operators_;
  FakeRi fake_;
};

// Profiling is read once per process: each case runs in a child. Every
// accelerator segment of a run is sampled once under "OPU_" and its node's
// name: inside the run when the segment finishes there, else when the run is
// destroyed.
TEST_F(ExecutorTest, ProfilingSamplesEachAcceleratorSegmentOnce) {
  // One profiling scenario. samples is the expected number of accelerator samples recorded under
  // "OPU_net/opu" after the seed.
  struct Case {
    const char* name;
    bool cpu_around;  // CPU, OPU, CPU; else the accelerator segment alone
    bool done_after_start;
    std::deque<uint32_t> continue_counts;
    std::vector<const char*> also;  // further names with samples
    int start_status = 0;
    int64_t samples = 1;
  };
  // The refused start expects no accelerator sample, because RecordLastOpuSegment skips runs with
  // a non-zero last status.
  const Case cases[] = {
      {"cpu opu cpu",
       true,
       false,
       {},
       {"AddOne_a", "AddOne_b", "net/opu_input_layout_convert", "net/opu_output_layout_convert"}},
      {"one round trip", false, true, {}, {}},
      {"compiled model continuing after its segment", false, false, {2}, {}},
      {"refused start", false, true, {}, {}, qxrtErrorIllegalModel, 0},
  };
  char dir[] = "/tmp/exec_profile_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  vrt_testing::ChildOptions options;
  // The profiler path is set only in each child's environment, so the parent process stays
  // unprofiled.
  options.set_env["QX_DNN_PROFILER_LOG_PATH"] = dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The child's exit code identifies the step that failed: 1 build, 2 unexpected run status, 3
    // wrong sample count, 4 missing name.
    vrt_testing::ChildResult r = vrt_testing::RunInChild(
        [this, &c] {
          TestModel model;
          if (c.cpu_around) {
            engine_test::BuildHybrid(&model);
            if (model.BuildExecutor() != 0) return 1;
          } else {
            BuildCompiled(&model, "net/opu");
          }
          // With done_after_start false and no continue counts, the fake reports done only after a
          // Continue has returned 0 calls.
          fake_.done_after_start = c.done_after_start;
          fake_.continue_counts = c.continue_counts;
          fake_.start_status = c.start_status;
          // Example: a 3000 ms seed plus one near-zero sample averages about 1500 ms, and 3000 /
          // 1500 - 1 = 1 sample.
          engine_test::SeedSamples("OPU_net/opu");
          Io io;
          // The compiled model's features are 16 int8 elements, so these buffers replace the float
          // ones in Io.
          uint8_t x[16] = {}, y[16] = {};
          if (!c.cpu_around) {
            io.record.feature_ptr = reinterpret_cast<uintptr_t>(x);
            io.space.address = reinterpret_cast<uintptr_t>(y);
            io.space.size = sizeof(y);
          }
          // The run must succeed exactly when the fake accepts the start.
          if ((RunToDone(*model.executor(), io, 1) == 0) != (c.start_status == 0)) return 2;
          const std::string json = OperationTimer::GetInstance()->JsonStr();
          const int64_t samples = engine_test::SamplesAfterSeed(json, "OPU_net/opu");
          if (samples != c.samples) {
            fprintf(stderr, "%lld accelerator samples in %s\n", static_cast<long long>(samples),
                    json.c_str());
            return 3;
          }
          for (const char* name : c.also) {
            // The name is quoted so that it matches a whole JSON key, not part of another name.
            if (json.find(std::string("\"") + name + "\"") == std::string::npos) {
              fprintf(stderr, "missing %s in %s\n", name, json.c_str());
              return 4;
            }
          }
          return 0;
        },
        options);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  // Removes the temporary profile directory created above.
  std::string cleanup = std::string("rm -rf ") + dir;
  EXPECT_EQ(system(cleanup.c_str()), 0);
}

TEST_F(ExecutorTest, EnginesAreReusedLastInFirstOut) {
  TestModel model;
  BuildCpuChain(&model);
  Executor& executor = *model.executor();
  const std::shared_ptr<Engine> prototype = executor.prototype();
  Io io1, io2, io3;

  // Run 1 takes the pooled prototype; the two-operator chain gives y[0] = 1 + 2 = 3.
  ASSERT_EQ(Start(executor, io1, 1), 0);
  EXPECT_EQ(RiRegistry::Instance().Find(1), prototype);  // the first run
  EXPECT_EQ(io1.y[0], 3.0f);
  // Run 1 still holds the prototype, so the pool is empty and run 2 gets a copy.
  ASSERT_EQ(Start(executor, io2, 2), 0);  // overlapping: a copy
  const std::shared_ptr<Engine> copy = RiRegistry::Instance().Find(2);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, prototype);
  EXPECT_EQ(copy->segments(), prototype->segments());  // shared segments
  EXPECT_EQ(io2.y[3], 6.0f);

  // Destroying 2 and then 1 pools the copy first and the prototype last, so the prototype is
  // reused next.
  EXPECT_EQ(executor.RiDestroy(2), 0);
  EXPECT_EQ(executor.RiDestroy(1), 0);
  EXPECT_EQ(executor.IdleEngines().size(), 2u);
  // Reclaiming reset the prototype to the idle id.
  EXPECT_EQ(prototype->ri_id(), Engine::kIdleRiId);
  ASSERT_EQ(Start(executor, io3, 3), 0);
  EXPECT_EQ(RiRegistry::Instance().Find(3), prototype);  // destroyed last
  EXPECT_EQ(executor.RiDestroy(3), 0);
}

TEST_F(ExecutorTest, UnknownIdsAreRefused) {
  TestModel model;
  BuildCpuChain(&model);
  Executor& executor = *model.executor();
  Io io;
  ASSERT_EQ(Start(executor, io, 9), 0);
  ASSERT_EQ(executor.RiDestroy(9), 0);
  // Id 8 was never used, 9 has been destroyed, and 256 and 4000000000 are above kMaxRiId; all are
  // refused in the same way.
  for (uint32_t id : {8u, 9u, 256u, 4000000000u}) {
    SCOPED_TRACE(id);
    LogRecords logs;
    // The outputs are preset so the test can check that failed calls leave them untouched.
    void* buffer = &io;
    uint32_t num = 77;
    bool done = true;
    EXPECT_EQ(executor.RiContinue(&buffer, &num, id, 0), QX_DNN_STATUS_TASK_FAILED);
    EXPECT_EQ(executor.RiIsDone(&done, id), QX_DNN_STATUS_TASK_FAILED);
    EXPECT_EQ(executor.RiDestroy(id), QX_DNN_STATUS_TASK_FAILED);
    EXPECT_EQ(logs.CountErrors("ri id is invalid"), 3);
    EXPECT_EQ(buffer, &io);
    EXPECT_EQ(num, 77u);
    EXPECT_TRUE(done);
  }
}

TEST_F(ExecutorTest, DestroyingARunningRunWarns) {
  TestModel model;
  BuildCompiled(&model);
  Executor& executor = *model.executor();
  // IsDone now stays false after the start, so the run is still running when it is destroyed.
  fake_.done_after_start = false;
  uint8_t x[16] = {}, y[16] = {};
  Io io;
  io.record.feature_ptr = reinterpret_cast<uintptr_t>(x);
  io.record.feature_handle = 1;
  io.space.address = reinterpret_cast<uintptr_t>(y);
  io.space.size = sizeof(y);
  void* buffer = nullptr;
  uint32_t num = 0;
  ASSERT_EQ(executor.RunModelRiStart(&buffer, &num, io.infos, io.counts, &io.config, 7, 0), 0);
  EXPECT_EQ(buffer, fake_.calls.data());
  // The fake hands out its calls array with its default start_calls of 2.
  EXPECT_EQ(num, 2u);
  bool done = true;
  EXPECT_EQ(executor.RiIsDone(&done, 7), 0);
  EXPECT_FALSE(done);
  {
    LogRecords logs;
    EXPECT_EQ(executor.RiDestroy(7), 0);
    EXPECT_EQ(logs.Count("ri_id=7 is running when invoke vrRiDestroy!!"), 1);
  }
  // The clean-up destroyed the live instance once.
  EXPECT_EQ(fake_.destroys, 1);
  EXPECT_EQ(executor.IdleEngines().size(), 1u);

  // A run whose context could not be set up: no warning, pooled again.
  io.config.output_spaces = nullptr;
  EXPECT_EQ(Start(executor, io, 7), QX_DNN_STATUS_BAD_ARGUMENT);
  LogRecords logs;
  EXPECT_EQ(executor.RiDestroy(7), 0);
  EXPECT_EQ(logs.Count("is running when invoke"), 0);
  EXPECT_EQ(executor.IdleEngines().size(), 1u);
}

TEST_F(ExecutorTest, TaskCountAndRegistryLimits) {
  TestModel model;
  BuildCpuChain(&model);
  Executor& executor = *model.executor();
  executor.UpdateTaskCount(1);
  {
    LogRecords logs;
    // Both 2 and 0 are rejected and logged, so the count stays at 1.
    executor.UpdateTaskCount(2);
    executor.UpdateTaskCount(0);
    EXPECT_EQ(logs.CountErrors("Parameter cnt only support 1 or -1"), 2);
  }
  EXPECT_EQ(executor.GetTaskCount(), 1);
  executor.UpdateTaskCount(-1);
  EXPECT_EQ(executor.GetTaskCount(), 0);

  LogRecords logs;
  EXPECT_FALSE(RiRegistry::Instance().AddOne(256, executor.prototype()));
  EXPECT_EQ(logs.Count("RiRegistry pool max id is: 255, but input ri id is: 256"), 1);
  Io io;
  // The refused id sends the engine back to the pool instead of losing it.
  EXPECT_EQ(Start(executor, io, 256), QX_DNN_STATUS_TASK_FAILED);
  EXPECT_EQ(executor.IdleEngines().size(), 1u);  // back in the pool
}

TEST_F(ExecutorTest, UnpreparedCopyIsReportedAndDropped) {
  GraphBuilder g;
  TestModel model;
  // A CPU node feeding an accelerator node: every copy allocates a buffer.
  g.Input("x", {1, 1, 1, 4}).Output("y", {1, 1, 1, 4}).Value("t", {1, 1, 1, 4});
  g.Op("a", "AddOne", {"x"}, {"t"}).Op("opu", "OPU", {"t"}, {"y"});
  model.set_graph(g.Build());
  model.AddInput("x", false);
  model.AddOutput("y", true);
  const qxrt_dimension_t dims = {1, 1, 1, 4};
  QxmModelInfo& info = model.AddInfo("opu");
  info.input_features.push_back(
      MakeFeature<QxmModelInputFeatureInfo>("t", dims, dims, 1, QXRT_ELEMENT_FLOAT32, 4));
  info.output_features.push_back(MakeFeature<QxmModelOutputFeatureInfo>("y", dims, dims, 2));
  ASSERT_EQ(model.BuildExecutor(), 0);
  Executor& executor = *model.executor();
  float y[4];
  Io io1, io2;
  // Both runs write to the same y buffer; the size stays Io's 16 bytes.
  io1.space.address = io2.space.address = reinterpret_cast<uintptr_t>(y);
  // Run 1 keeps the prototype, so run 2 needs a copy.
  ASSERT_EQ(Start(executor, io1, 1), 0);

  opu_standin_fail(OPU_STANDIN_FAIL_MEM_ALLOC, 1, 1);
  EXPECT_EQ(Start(executor, io2, 2), QX_DNN_STATUS_NO_MEMORY);
  opu_standin_fail(OPU_STANDIN_FAIL_MEM_ALLOC, 0, 0);
  // The unusable copy is removed from the registry and not pooled.
  EXPECT_EQ(executor.RiDestroy(2), 0);
  EXPECT_EQ(RiRegistry::Instance().Find(2), nullptr);
  EXPECT_TRUE(executor.IdleEngines().empty());  // dropped

  // The pool is still empty, so run 2 gets a newly made copy.
  ASSERT_EQ(Start(executor, io2, 2), 0);  // a new copy
  EXPECT_NE(RiRegistry::Instance().Find(2), executor.prototype());
  EXPECT_EQ(executor.RiDestroy(2), 0);
  EXPECT_EQ(executor.RiDestroy(1), 0);
  EXPECT_EQ(executor.IdleEngines().size(), 2u);
}

TEST_F(ExecutorTest, FailedCleanUpKeepsTheEngineRegistered) {
  TestModel model;
  BuildCompiled(&model);
  Executor& executor = *model.executor();
  uint8_t x[16] = {}, y[16] = {};
  Io io;
  io.record.feature_ptr = reinterpret_cast<uintptr_t>(x);
  io.space.address = reinterpret_cast<uintptr_t>(y);
  io.space.size = sizeof(y);
  ASSERT_EQ(Start(executor, io, 4), 0);
  // The fake's destroy now fails, so CleanContext fails and RiDestroy returns its status, which is
  // -1 here.
  fake_.destroy_status = qxrtErrorRiIsInUse;
  EXPECT_EQ(executor.RiDestroy(4), -1);
  const std::shared_ptr<Engine> engine = RiRegistry::Instance().Find(4);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->ri_id(), 4u);
  EXPECT_TRUE(executor.IdleEngines().empty());
  fake_.destroy_status = 0;
  // Once the fake destroys again, the retry succeeds and the engine returns to the pool.
  EXPECT_EQ(executor.RiDestroy(4), 0);
  EXPECT_EQ(executor.IdleEngines().size(), 1u);
}

TEST_F(ExecutorTest, ConcurrentRunsOnDistinctIds) {
  TestModel model;
  BuildCpuChain(&model, 3);
  Executor& executor = *model.executor();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 8; ++t) {
    // Each thread uses its own id from 20 to 27, and a three-operator chain gives y[0] = x[0] + 3
    // and y[3] = 4 + 3 = 7.
    threads.emplace_back([&executor, &failures, t] {
      for (int round = 0; round < 20; ++round) {
        Io io;
        io.x[0] = static_cast<float>(t * 100 + round);
        void* buffer = nullptr;
        uint32_t num = 0;
        bool done = false;
        if (executor.RunModelRiStart(&buffer, &num, io.infos, io.counts, &io.config, 20 + t, 0) !=
                0 ||
            executor.RiIsDone(&done, 20 + t) != 0 || !done || executor.RiDestroy(20 + t) != 0 ||
            io.y[0] != io.x[0] + 3.0f || io.y[3] != 7.0f) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // At most eight runs overlap, so the pool ends with one to eight engines.
  const size_t engines = executor.IdleEngines().size();
  EXPECT_GE(engines, 1u);
  EXPECT_LE(engines, 8u);
}

TEST_F(ExecutorTest, SteadyStateCycleDoesNotAllocate) {
  TestModel model;
  BuildCpuChain(&model, 4);
  Executor& executor = *model.executor();
  Io io;
  // The warm-up makes any first-run allocations, so the measured cycle reuses the pooled
  // prototype.
  ASSERT_EQ(Start(executor, io, 11), 0);  // warm-up
  ASSERT_EQ(executor.RiDestroy(11), 0);
  vrt_testing::ArmAllocationCount();
  int status = Start(executor, io, 11);
  status |= executor.RiDestroy(11);
  const uint64_t allocations = vrt_testing::DisarmAllocationCount();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(allocations, 0u);
  // Four AddOne operators give y[0] = 1 + 4 = 5.
  EXPECT_EQ(io.y[0], 5.0f);
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
