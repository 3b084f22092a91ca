/*
 * Tests MultiModelTask batches from building to starting. A batch is built through AddTask, and
 * the tests check the refusal records it logs, the task counts it raises on models and the latency
 * estimate it caches. Sub-task starts are checked by installing an RiStartObserver while every
 * run-instance id is held, so each start describes its inputs to the observer and then fails
 * before any run exists. Each Batch test takes a task from a pool of its own, and looping tests
 * reuse that one task by calling Release and then Reset between cases. The last test drives a
 * failing start through the scheduler in a child process.
 */
#include "task/multi_model_task.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/model_fixtures_test_util.h"
#include "opu_standin.h"
#include "qx_dnn.h"
#include "qx_sys.h"
#include "schedule/task_scheduler.h"
#include "support/child_process.h"
#include "task/testing/fake_model.h"
#include "task/testing/scripted_task.h"
#include "task/testing/sys_memory.h"
#include "util/configuration.h"
#include "util/id_pool.h"

namespace vanto {
namespace dnn {
namespace {

using testing::FakeModel;
using testing::LogCollector;
using testing::Memory;
using testing::Props;
using testing::Shape4;

// Written as both the physical and the virtual address of every tensor built here, so tests can
// compare either field against offsets from it, such as region outputs at kFakeAddr + i * 48.
constexpr uint64_t kFakeAddr = 0x40000000;

// A caller tensor of `props` over `bytes` (memory never touched by the
// checks that use it).
qxDNNTensor Tensor(const qxDNNTensorProperties& props, uint32_t bytes) {
  // Value-initialised so that every plane but the first is empty; CheckInputMemory reads only the
  // first plane's size.
  qxDNNTensor t{};
  t.properties = props;
  t.sysMem[0].physAddr = kFakeAddr;
  t.sysMem[0].virtAddr = reinterpret_cast<void*>(kFakeAddr);
  t.sysMem[0].memSize = bytes;
  return t;
}

// Only the layout and the first plane are set, which are the two things the output checks compare:
// tensorLayout against the model's and memSize against its required size.
qxDNNTensor Output(int layout, uint32_t bytes) {
  qxDNNTensor t{};
  t.properties.tensorLayout = layout;
  t.sysMem[0].physAddr = kFakeAddr;
  t.sysMem[0].virtAddr = reinterpret_cast<void*>(kFakeAddr);
  t.sysMem[0].memSize = bytes;
  return t;
}

::qxDNNInferCtrlParam Ctrl(int opu = 0, int prio = 0, int more = 0, int dsp = 0) {
  ::qxDNNInferCtrlParam c{};
  // With every default the record is single-stage and submitting, because `more` is 0. Tests that
  // add several models pass `more` = 1 to every call but the last, since a 0 closes the batch.
  c.opuCoreId = opu;
  c.dspCoreId = dsp;
  c.priority = prio;
  c.more = more;
  return c;
}

// An NV12 image of h x w (no padding needed: the width is a multiple of 16).
qxDNNTensor Nv12Image(int h, int w) {
  const qxDNNTensorShape s = Shape4(1, h, w, 1);
  // A Y plane of h * w bytes plus the interleaved UV plane of half that; 64 x 64 gives 4096 + 2048
  // = 6144 bytes, over a shape of one channel.
  return Tensor(Props(QX_DNN_IMG_TYPE_NV12, s, s), static_cast<uint32_t>(h * w * 3 / 2));
}

// A model whose input 0 is fed by the resizer (32 x 32 NV12).
void AddResizerInput(FakeModel* m) {
  const qxDNNTensorShape s = Shape4(1, 32, 32, 3);
  // NV12 over three channels from the resizer; the plain AddTask refuses such an input and the
  // region-of-interest AddTask requires one.
  m->AddInput(Props(QX_DNN_IMG_TYPE_NV12, s, s), QXRT_INPUT_SOURCE_RESIZER);
}

// An S8 DDR-fed input of 1 x 4 x 4 x 16.
qxDNNTensorProperties DdrProps(int type = QX_DNN_TENSOR_TYPE_S8, int n = 1) {
  // 1 x 4 x 4 x 16 one-byte elements is 256 bytes, the size the region tests give to these
  // tensors.
  return Props(type, Shape4(n, 4, 4, 16), Shape4(n, 4, 4, 16));
}

// The batch of one test: taken from a pool of its own and released at the end.
class Batch : public ::testing::Test {
 protected:
  // A pool of the fixture's own, so tests neither share nor drain the process-wide
  // MultiModelTaskPool.
  void SetUp() override { task_ = pool_.Alloc(); }
  // TearDown runs before the members are destroyed, so every model still exists when Release
  // lowers its task count. Release first gives the sub-tasks and model counts back, then Free
  // returns the batch to its pool.
  void TearDown() override {
    task_->Release();
    task_->Free();
  }
  // The fixture owns every model, so each stays alive for the whole test even after its batch
  // drops it.
  FakeModel* NewModel(const std::string& name, bool dual = false) {
    models_.push_back(std::make_unique<FakeModel>(name, dual));
    return models_.back().get();
  }
  // A model of one input and no outputs.
  int AddOneInput(FakeModel* m, qxDNNTensor input) {
    // The model has no outputs, so nothing is read from this tensor; the output array itself must
    // still be non-null, because a null array is refused (OutputChecks).
    qxDNNTensor dummy{};
    qxDNNTensor* outputs = &dummy;
    ::qxDNNInferCtrlParam ctrl = Ctrl();
    // `more` is 0, so this call submits the batch; each batch therefore takes one AddOneInput.
    return task_->AddTask(&outputs, &input, m, &ctrl);
  }
  // A model without inputs or outputs: every tensor check passes.
  int AddEmpty(FakeModel* m, ::qxDNNInferCtrlParam ctrl) {
    qxDNNTensor dummy{};
    qxDNNTensor* outputs = &dummy;
    // A null input array passes because the model declares no inputs to check against.
    return task_->AddTask(&outputs, nullptr, m, &ctrl);
  }

  MemPool<MultiModelTask, 32> pool_;
  MultiModelTask* task_ = nullptr;
  std::vector<std::unique_ptr<FakeModel>> models_;
};

// 256 additions with `more` = 1 fill the batch. The 257th is refused even though it would submit,
// and its model is never counted.
TEST_F(Batch, AtMost256SubTasks) {
  LogCollector log;
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(AddEmpty(NewModel("m" + std::to_string(i)), Ctrl(0, 0, 1)), 0) << i;
  }
  FakeModel* last = NewModel("last");
  // The limit check refuses before the sub-task is listed, which is why `last` keeps a task count
  // of 0.
  EXPECT_EQ(AddEmpty(last, Ctrl(0, 0, 0)), QX_DNN_STATUS_TOO_MANY_SUBTASKS);
  EXPECT_EQ(log.Count("subtask number of the task exceed limit (256)"), 1);
  EXPECT_EQ(task_->sub_tasks().size(), 256u);
  EXPECT_EQ(last->tasks(), 0);
  EXPECT_EQ(models_[0]->tasks(), 1) << "each listed model counts as in use";
  // Release lowers the count of every listed model and empties the sub-task list, so the fixture's
  // TearDown later finds nothing left to undo.
  task_->Release();
  EXPECT_EQ(models_[0]->tasks(), 0);
  EXPECT_EQ(models_[255]->tasks(), 0);
  EXPECT_TRUE(task_->sub_tasks().empty());
}

TEST_F(Batch, PerRegionSubTasksCountAgainstTheLimit) {
  // Hybrid resizer models take one sub-task per region.
  std::vector<FakeModel*> models;
  // Hybrid models fed by the resizer get one sub-task per region, so the region count, not the
  // call count, is what runs into the limit.
  for (const char* name : {"a", "b"}) {
    FakeModel* m = NewModel(name);
    AddResizerInput(m);
    m->set_hybrid(true);
    models.push_back(m);
  }
  std::vector<qxDNNTensor> images(250, Nv12Image(64, 64));
  // Region corners are inclusive: {0, 0, 31, 31} covers 32 x 32, the resizer input's size
  // (RegionInputInfos traces {10, 20, 41, 51} to a start of w 10, h 20 and a size of 32 x 32).
  std::vector<qxDNNRoi> rois(250, qxDNNRoi{0, 0, 31, 31});
  qxDNNTensor dummy{};
  qxDNNTensor* outputs = &dummy;
  ::qxDNNInferCtrlParam more = Ctrl(0, 0, 1);
  ASSERT_EQ(task_->AddTask(&outputs, images.data(), rois.data(), 250, models[0], &more), 0);
  EXPECT_EQ(task_->sub_tasks().size(), 250u);
  EXPECT_EQ(models[0]->tasks(), 250);
  LogCollector log;
  // 250 + 7 = 257 exceeds 256, so the whole call is refused and none of its seven regions is
  // listed.
  EXPECT_EQ(task_->AddTask(&outputs, images.data(), rois.data(), 7, models[1], &more),
            QX_DNN_STATUS_TOO_MANY_SUBTASKS);
  EXPECT_EQ(log.Count("subtask number of the task exceed limit (256)"), 1);
  // 250 + 6 = 256 exactly, which is accepted. The earlier refusal left model b unlisted, so the
  // duplicate-name check does not stop this second call for it.
  EXPECT_EQ(task_->AddTask(&outputs, images.data(), rois.data(), 6, models[1], &more), 0);
  EXPECT_EQ(task_->sub_tasks().size(), 256u);
  EXPECT_EQ(models[1]->tasks(), 6);
}

// Models of one batch must agree with the first on single or dual core and on single or multi
// input stages. The stage counts themselves need not match: 2 and 3 are accepted together.
TEST_F(Batch, ModelsOfOneBatchMustAgree) {
  struct Case {
    const char* what;
    bool first_dual;
    uint32_t first_stages;
    bool second_dual;
    uint32_t second_stages;
    int expected;
    const char* text;
  };
  const Case cases[] = {
      {"single after dual", true, 1, false, 1, QX_DNN_STATUS_BAD_MODEL,
       "multiple models must all be dual-core or single-core"},
      {"dual after single", false, 1, true, 1, QX_DNN_STATUS_BAD_MODEL,
       "multiple models must all be dual-core or single-core"},
      {"multi-stage after single-stage", false, 1, false, 3, QX_DNN_STATUS_BAD_MODEL,
       "multiple model task must all be multi input stages or not"},
      {"single-stage after multi-stage", false, 2, false, 1, QX_DNN_STATUS_BAD_MODEL,
       "multiple model task must all be multi input stages or not"},
      {"two multi-stage", false, 2, false, 3, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeModel* a = NewModel("a", c.first_dual);
    FakeModel* b = NewModel("b", c.second_dual);
    a->set_stages(c.first_stages);
    b->set_stages(c.second_stages);
    // Validating the first model directly must pass, and so must the AddTask that follows for the
    // same model, so that `b` is then judged against the facts `a` recorded.
    ASSERT_EQ(task_->ValidateModel(a), 0);
    ASSERT_EQ(AddEmpty(a, Ctrl(0, 0, 1)), 0);
    LogCollector log;
    EXPECT_EQ(task_->ValidateModel(b), c.expected);
    if (c.text != nullptr) {
      EXPECT_EQ(log.Count(c.text), 1);
    }
    task_->Release();
    // Reset after Release empties the batch's recorded facts. That is why the next case may reuse
    // the names "a" and "b" without the duplicate-name check firing.
    task_->Reset();
  }
}

// Duplicates are detected by model name. The refused second call logs the specific reason and then
// the summary, and leaves the model's count at the 1 of its first listing.
TEST_F(Batch, SameModelTwiceIsRefusedByName) {
  FakeModel* m = NewModel("detector");
  ASSERT_EQ(AddEmpty(m, Ctrl(0, 0, 1)), 0);
  LogCollector log;
  EXPECT_EQ(AddEmpty(m, Ctrl(0, 0, 0)), QX_DNN_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(log.Count("duplicate model infer is not supported in one batch, model name:detector"),
            1);
  EXPECT_EQ(log.Count("invalid model"), 1);
  EXPECT_EQ(m->tasks(), 1);
}

// The ranges checked on a batch's first record are: opuCoreId [0, 2] (0 only for dual-core
// models), dspCoreId [0, 2], priority [0, 255] and more 0 or 1. The last case breaks three of
// them, yet only the `more` refusal is logged, so `more` is checked first and checking stops at
// the first refusal.
TEST_F(Batch, ControlRecordOfTheFirstSubTask) {
  struct Case {
    bool dual;
    ::qxDNNInferCtrlParam ctrl;
    const char* text;  // null: accepted
  };
  const Case cases[] = {
      {true, Ctrl(1), "for dual-core models, the opuCoreId must be 0, given: 1"},
      {false, Ctrl(3), "qxDNNInferCtrlParam opuCoreId is invalid, valid range: [0, 2], given: 3"},
      {false, Ctrl(-1), "qxDNNInferCtrlParam opuCoreId is invalid, valid range: [0, 2], given: -1"},
      {false, Ctrl(2), nullptr},
      {false, Ctrl(0, 0, 0, 3),
       "qxDNNInferCtrlParam dspCoreId is invalid, valid range: [0, 2], given: 3"},
      {false, Ctrl(0, 256),
       "qxDNNInferCtrlParam priority is invalid, valid range: [0, 255], given: 256"},
      {false, Ctrl(0, 255), nullptr},
      {false, Ctrl(9, 300, 2), "qxDNNInferCtrlParam more is invalid, required: 0 or 1, given: 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "accepted" : c.text);
    FakeModel* m = NewModel("m", c.dual);
    // Only error-level records are collected, so the count of two matching records below is the
    // refusal plus its summary and nothing else.
    LogCollector log(rtc::LS_ERROR);
    const int status = AddEmpty(m, c.ctrl);
    if (c.text == nullptr) {
      EXPECT_EQ(status, 0);
      // An accepted first record sets the batch's priority and core id, both of which the
      // scheduler reads through the Task interface.
      EXPECT_EQ(task_->GetPriority(), c.ctrl.priority);
      EXPECT_EQ(task_->GetCoreID(), c.ctrl.opuCoreId);
    } else {
      EXPECT_EQ(status, QX_DNN_STATUS_BAD_ARGUMENT);
      // The whole text of the record, from its start.
      EXPECT_EQ(log.Count(std::string("): ") + c.text + "\n"), 1);
      EXPECT_EQ(log.Count("invalid inferCtrlParam"), 1);
      EXPECT_EQ(log.Matching("").size(), 2u) << "one refusal, then the summary";
    }
    task_->Release();
    task_->Reset();
  }
}

// After the first record, later ones must repeat its opuCoreId, dspCoreId and priority. Each case
// changes exactly one of them from the first record's (2, dsp 0, 5), and the refusal names that
// field along with both values.
TEST_F(Batch, LaterControlRecordsMustMatchTheFirst) {
  struct Case {
    ::qxDNNInferCtrlParam second;
    const char* text;
  };
  const Case cases[] = {
      {Ctrl(1, 5, 0),
       "Subtask parameters of task must be the same, qxDNNInferCtrlParam opuCoreId is not the "
       "sameprevious': 2, current's: 1"},
      {Ctrl(2, 5, 0, 1),
       "Subtask parameters of task must be the same, qxDNNInferCtrlParam dspCoreId is not the "
       "sameprevious': 0, current's: 1"},
      {Ctrl(2, 6, 0),
       "Subtask parameters of task must be the same, qxDNNInferCtrlParam priority is not the "
       "sameprevious': 5, current's: 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh "a" with `more` = 1 leaves the batch open, so the refusal of "b" comes from the
    // mismatch and not from submission.
    ASSERT_EQ(AddEmpty(NewModel("a"), Ctrl(2, 5, 1)), 0);
    LogCollector log(rtc::LS_ERROR);
    ::qxDNNInferCtrlParam second = c.second;
    EXPECT_EQ(AddEmpty(NewModel("b"), second), QX_DNN_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(log.Count(c.text), 1);
    task_->Release();
    task_->Reset();
  }
}

TEST_F(Batch, NothingIsAddedOnceMoreWasZero) {
  FakeModel* a = NewModel("a");
  // Model a's single output of 64 bytes is met exactly by the caller's tensor; model b, added next
  // through the same output array, needs 65.
  a->AddOutput(QX_DNN_LAYOUT_NHWC, 64);
  qxDNNTensor out = Output(QX_DNN_LAYOUT_NHWC, 64);
  qxDNNTensor* outputs = &out;
  ::qxDNNInferCtrlParam ctrl = Ctrl(0, 0, 1);
  ASSERT_EQ(task_->AddTask(&outputs, nullptr, a, &ctrl), 0);
  // A second model whose output is one byte short: refused, but its `more`
  // of 0 was recorded first.
  FakeModel* b = NewModel("b");
  b->AddOutput(QX_DNN_LAYOUT_NHWC, 65);
  LogCollector log(rtc::LS_ERROR);
  ctrl.more = 0;
  EXPECT_EQ(task_->AddTask(&outputs, nullptr, b, &ctrl), QX_DNN_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(log.Count("output index 0's sys mem size is not enough, required: 65, given: 64"), 1);
  EXPECT_EQ(log.Count("invalid output"), 1);
  EXPECT_EQ(b->tasks(), 0);
  // Setting `more` back to 1 does not reopen the batch; once a 0 has been recorded every later
  // addition is refused.
  ctrl.more = 1;
  EXPECT_EQ(AddEmpty(NewModel("c"), ctrl), QX_DNN_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(log.Count("task already submitted, Adding sub task to submitted tasks is not allowed"),
            1);
  // Only the first sub-task is listed; neither refused call added one.
  EXPECT_EQ(task_->sub_tasks().size(), 1u);
}

// A three-stage model makes the batch multi-stage, with a continue budget equal to its stage count
// of 3.
TEST_F(Batch, ContinueBudgetOfAThreeStageModel) {
  FakeModel* m = NewModel("staged");
  m->set_stages(3);
  ASSERT_EQ(AddEmpty(m, Ctrl()), 0);
  EXPECT_TRUE(task_->multi_stage());
  EXPECT_EQ(task_->continue_budget(), 3);
  LogCollector log;
  // Stage 1 ran: the run waits for stage 2.
  EXPECT_EQ(task_->UpdateExecutableCount(-1), 0);
  EXPECT_TRUE(task_->IsWaitingForContinue());
  EXPECT_EQ(task_->UpdateExecutableCount(1), 0) << "the stalled run is continued";
  EXPECT_EQ(task_->continue_budget(), 2);
  EXPECT_FALSE(task_->IsWaitingForContinue());
  // The caller supplies stage 3 while stage 2 runs: no continuation from it.
  EXPECT_EQ(task_->UpdateExecutableCount(1), 1);
  EXPECT_EQ(task_->continue_budget(), 1);
  EXPECT_EQ(task_->UpdateExecutableCount(-1), 1) << "every stage supplied: go on";
  // Supplying once more after every stage is in logs the excess record, and the call still returns
  // 1.
  EXPECT_EQ(task_->UpdateExecutableCount(1), 1);
  EXPECT_EQ(log.Count("here are too many calls for continue task"), 1);
  // Release restores the counters.
  task_->Release();
  EXPECT_EQ(task_->continue_budget(), 1);
  EXPECT_EQ(task_->executable_count(), 1);
  EXPECT_FALSE(task_->multi_stage());
  EXPECT_EQ(task_->UpdateExecutableCount(-1), 1) << "single-stage batches always go on";
}

// The description lists model names in the order they were added, joined by ", ", and is empty for
// a batch without sub-tasks.
TEST_F(Batch, DescriptionAndOutputLookup) {
  FakeModel* a = NewModel("alpha");
  FakeModel* b = NewModel("beta");
  FakeModel* other = NewModel("other");
  EXPECT_EQ(task_->GetTaskDesc(), "");
  ASSERT_EQ(AddEmpty(a, Ctrl(0, 0, 1)), 0);
  ASSERT_EQ(AddEmpty(b, Ctrl(0, 0, 0)), 0);
  EXPECT_EQ(task_->GetTaskDesc(), "alpha, beta");
  LogCollector log(rtc::LS_ERROR);
  // The output lookup is refused with a record until the task status is done, whatever the model.
  EXPECT_EQ(task_->GetSysMemFromMultiModelTask(a, 0), nullptr);
  EXPECT_EQ(log.Count("task is not done"), 1);
  task_->SetStatus(kTaskDone);
  EXPECT_EQ(task_->GetSysMemFromMultiModelTask(other, 0), nullptr);
  EXPECT_EQ(log.Count("task is not combined with model"), 1);
  // A plain inference sub-task returns no output memory, so the lookup yields null even for a
  // listed model once the task is done.
  EXPECT_EQ(task_->GetSysMemFromMultiModelTask(a, 0), nullptr) << "plain inference keeps none";
}

// ---- Region-of-interest batches ------------------------------------------------

TEST_F(Batch, RegionsOfAHybridModelAreSplitOnePerSubTask) {
  // Input 0 from the resizer, input 1 from memory; one output of 48 bytes.
  FakeModel* m = NewModel("roi");
  // A resizer input, a memory input of 256 bytes and an output of 48 bytes per result; hybrid mode
  // splits the regions one per sub-task.
  AddResizerInput(m);
  m->AddInput(DdrProps());
  m->AddOutput(QX_DNN_LAYOUT_NHWC, 48);
  m->set_hybrid(true);
  const qxDNNTensor image = Nv12Image(64, 64);
  std::vector<qxDNNTensor> inputs;
  // The inputs come in one group per region, each group in model input order: the shared image,
  // then that region's memory tensor.
  for (int r = 0; r < 3; ++r) {
    inputs.push_back(image);
    inputs.push_back(Tensor(DdrProps(), 256));
  }
  std::vector<qxDNNRoi> rois = {{0, 0, 31, 31}, {2, 4, 33, 35}, {10, 20, 41, 51}};
  ::qxDNNInferCtrlParam ctrl = Ctrl();
  {
    // Three regions need 3 x 48 = 144 bytes of output, so 143 is refused before any sub-task is
    // listed.
    qxDNNTensor out = Output(QX_DNN_LAYOUT_NHWC, 3 * 48 - 1);
    qxDNNTensor* outputs = &out;
    LogCollector log(rtc::LS_ERROR);
    EXPECT_EQ(task_->AddTask(&outputs, inputs.data(), rois.data(), 3, m, &ctrl),
              QX_DNN_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(log.Count("output[0]'s sys mem size is not enough, required: 144, given: 143"), 1);
    EXPECT_TRUE(task_->sub_tasks().empty());
  }
  qxDNNTensor out = Output(QX_DNN_LAYOUT_NHWC, 3 * 48);
  qxDNNTensor* outputs = &out;
  ASSERT_EQ(task_->AddTask(&outputs, inputs.data(), rois.data(), 3, m, &ctrl), 0);
  ASSERT_EQ(task_->sub_tasks().size(), 3u);
  EXPECT_EQ(m->tasks(), 3);
  // Each region's sub-task owns its slice of the caller's output, at offset i x 48 with a size of
  // 48. Asking for index 1, beyond the model's single output, gives null.
  for (size_t i = 0; i < 3; ++i) {
    qxSysMem* mem = task_->sub_tasks()[i]->GetSysMemFromModelTask(0);
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(reinterpret_cast<uint64_t>(mem->virtAddr), kFakeAddr + i * 48);
    EXPECT_EQ(mem->physAddr, kFakeAddr + i * 48);
    EXPECT_EQ(mem->memSize, 48u);
    EXPECT_EQ(task_->sub_tasks()[i]->GetSysMemFromModelTask(1), nullptr);
  }
  task_->SetStatus(kTaskDone);
  // The batch lookup returns the model's first sub-task's slice, which begins at the caller's
  // output memory.
  EXPECT_EQ(task_->GetSysMemFromMultiModelTask(m, 0)->virtAddr, out.sysMem[0].virtAddr);
}

// Without hybrid mode, one sub-task takes all four regions and the model is counted once.
TEST_F(Batch, OneSegmentModelTakesAllRegionsInOneSubTask) {
  FakeModel* m = NewModel("qat");
  AddResizerInput(m);
  std::vector<qxDNNTensor> images(4, Nv12Image(64, 64));
  std::vector<qxDNNRoi> rois(4, qxDNNRoi{0, 0, 31, 31});
  qxDNNTensor dummy{};
  qxDNNTensor* outputs = &dummy;
  ::qxDNNInferCtrlParam ctrl = Ctrl();
  ASSERT_EQ(task_->AddTask(&outputs, images.data(), rois.data(), 4, m, &ctrl), 0);
  EXPECT_EQ(task_->sub_tasks().size(), 1u);
  EXPECT_EQ(m->tasks(), 1);
}

TEST_F(Batch, RegionChecksOfTheSubTask) {
  struct Case {
    const char* what;
    std::vector<qxrt_input_source_t> sources;
    int resizer_batch;
    std::vector<const char*> texts;
  };
  // Each case's specific record precedes its summary. "invalid rois" marks the region-list check
  // and "invalid input" the input check of the sub-task's Init.
  const Case cases[] = {
      {"no resizer input",
       {QXRT_INPUT_SOURCE_DDR},
       1,
       {"Not a resizer model, please check model!", "invalid rois"}},
      {"two resizer inputs",
       {QXRT_INPUT_SOURCE_RESIZER, QXRT_INPUT_SOURCE_RESIZER},
       1,
       {"Invalid model! Resizer model only support one input source from resizer now, please "
        "check model!",
        "invalid input"}},
      {"resizer batch 2",
       {QXRT_INPUT_SOURCE_RESIZER},
       2,
       {"The batch of resizer model is not 1, dnn not support! Please use model with batch 1 and "
        "use multiple ROIs instead",
        "invalid input"}},
      {"pyramid beside the resizer",
       {QXRT_INPUT_SOURCE_RESIZER, QXRT_INPUT_SOURCE_PYRAMID},
       1,
       {"Resizer model only support input source from resizer or ddr", "invalid input"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeModel* m = NewModel("m");
    std::vector<qxDNNTensor> inputs;
    for (qxrt_input_source_t source : c.sources) {
      // The batch of every input comes from resizer_batch; the DDR tensors get 4096 bytes, more
      // than the 3072 of 32 x 32 x 3 one-byte elements at batch 1.
      const qxDNNTensorShape valid = Shape4(c.resizer_batch, 32, 32, 3);
      const int type =
          source == QXRT_INPUT_SOURCE_DDR ? QX_DNN_TENSOR_TYPE_S8 : QX_DNN_IMG_TYPE_NV12;
      m->AddInput(Props(type, valid, valid), source);
      inputs.push_back(source == QXRT_INPUT_SOURCE_DDR ? Tensor(Props(type, valid, valid), 4096)
                                                       : Nv12Image(64, 64));
    }
    qxDNNRoi roi{0, 0, 31, 31};
    qxDNNTensor dummy{};
    qxDNNTensor* outputs = &dummy;
    ::qxDNNInferCtrlParam ctrl = Ctrl();
    LogCollector log(rtc::LS_ERROR);
    EXPECT_EQ(task_->AddTask(&outputs, inputs.data(), &roi, 1, m, &ctrl),
              QX_DNN_STATUS_BAD_ARGUMENT);
    std::vector<std::string> records = log.Matching("");
    ASSERT_EQ(records.size(), c.texts.size());
    for (size_t i = 0; i < c.texts.size(); ++i) {
      EXPECT_NE(records[i].find(c.texts[i]), std::string::npos) << records[i];
    }
    // Every case is refused before adoption, so the model's task count stays 0.
    EXPECT_EQ(m->tasks(), 0);
    task_->Release();
    task_->Reset();
  }
}

TEST_F(Batch, InputTypeAgainstInputSource) {
  struct Case {
    int type;
    qxrt_input_source_t source;
    const char* text;  // null: accepted
  };
  // Y may come from DDR or the pyramid but not the resizer; NV12 needs the pyramid or the resizer;
  // NV12-separate is taken from either; any other type needs DDR. The number at the end of a
  // record is the compiled source as printed: 0 for DDR, 1 for the resizer and 2 for the pyramid
  // in these cases.
  const Case cases[] = {
      {QX_DNN_IMG_TYPE_Y, QXRT_INPUT_SOURCE_DDR, nullptr},
      {QX_DNN_IMG_TYPE_Y, QXRT_INPUT_SOURCE_RESIZER, "y input should not be compiled with resizer"},
      {QX_DNN_IMG_TYPE_Y, QXRT_INPUT_SOURCE_PYRAMID, nullptr},
      {QX_DNN_IMG_TYPE_NV12, QXRT_INPUT_SOURCE_DDR,
       "nv12 input should be compiled with pyramid or resizer, but this model is compiled with 0"},
      {QX_DNN_IMG_TYPE_NV12_SEPARATE, QXRT_INPUT_SOURCE_RESIZER, nullptr},
      {QX_DNN_IMG_TYPE_NV12_SEPARATE, QXRT_INPUT_SOURCE_PYRAMID, nullptr},
      {QX_DNN_IMG_TYPE_RGB, QXRT_INPUT_SOURCE_DDR, nullptr},
      {QX_DNN_TENSOR_TYPE_S16, QXRT_INPUT_SOURCE_RESIZER,
       "input is not Y/NV12, model should be compiled with ddr, but this model is compiled with 1"},
      {QX_DNN_IMG_TYPE_BGR, QXRT_INPUT_SOURCE_PYRAMID,
       "input is not Y/NV12, model should be compiled with ddr, but this model is compiled with 2"},
  };
  // A bare sub-task that was never initialised suffices, since this check is handed the tensor
  // type and the source directly.
  ModelInferTask sub;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " from " + std::to_string(c.source));
    LogCollector log(rtc::LS_ERROR);
    EXPECT_EQ(sub.ValidateInputType(c.type, c.source),
              c.text == nullptr ? 0 : QX_DNN_STATUS_BAD_ARGUMENT);
    if (c.text != nullptr) {
      EXPECT_EQ(log.Count(c.text), 1);
    }
  }
}

// ---- Plain inference sub-task: validation ----------------------------------------

TEST_F(Batch, InferenceInputAndOutputChecks) {
  struct Case {
    const char* what;
    int model_type;
    qxrt_input_source_t source;
    uint32_t stages;
    int given_type;
    bool needs_padding;
    std::vector<const char*> texts;
  };
  // The first case shows that a plain inference refuses any resizer input and points to the region
  // call. The second logs the type-against-source record before two summaries. The third needs
  // padding, which multi-stage models refuse.
  const Case cases[] = {
      {"gray for a resizer input",
       QX_DNN_IMG_TYPE_NV12,
       QXRT_INPUT_SOURCE_RESIZER,
       1,
       QX_DNN_IMG_TYPE_Y,
       false,
       {"qxDNNInfer not support resizer model, please use qxDNNRoiInfer", "invalid input"}},
      {"nv12 for a memory input",
       QX_DNN_TENSOR_TYPE_S8,
       QXRT_INPUT_SOURCE_DDR,
       1,
       QX_DNN_IMG_TYPE_NV12,
       false,
       {"nv12 input should be compiled with pyramid or resizer, but this model is compiled with 0",
        "input tensor type not match input source", "invalid input"}},
      {"multi-stage model needing padding",
       QX_DNN_TENSOR_TYPE_S8,
       QXRT_INPUT_SOURCE_DDR,
       2,
       QX_DNN_TENSOR_TYPE_S8,
       true,
       {"input tensor must be aligned when input has multi stages.", "invalid input"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeModel* m = NewModel("m");
    m->set_stages(c.stages);
    const qxDNNTensorShape valid = Shape4(1, 4, 4, 3);
    const qxDNNTensorShape aligned = Shape4(1, 4, 4, 16);
    m->AddInput(Props(c.model_type, valid, aligned), c.source);
    // When needs_padding is set, the caller's aligned shape is its valid 4 x 4 x 3, short of the
    // model's aligned 16 channels, so the start would have to pad the entry.
    const qxDNNTensorShape given_aligned = c.needs_padding ? valid : aligned;
    qxDNNTensor input = Tensor(Props(c.given_type, valid, given_aligned), 4096);
    qxDNNTensor dummy{};
    qxDNNTensor* outputs = &dummy;
    ::qxDNNInferCtrlParam ctrl = Ctrl();
    LogCollector log(rtc::LS_ERROR);
    const int status = task_->AddTask(&outputs, &input, m, &ctrl);
    EXPECT_EQ(status, QX_DNN_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(log.Matching("").size(), c.texts.size());
    for (const char* text : c.texts) EXPECT_EQ(log.Count(text), 1) << text;
    task_->Release();
    task_->Reset();
  }
}

TEST_F(Batch, InputMemoryAndTypeAgainstTheModel) {
  // Model input 0 as the run reads it: declared type, source, side
  // (accelerator or CPU) and aligned byte size, over valid shape `valid` and
  // aligned shape `aligned`; the caller's tensor of `given_type` over the
  // valid shape in `bytes` of memory.
  struct Case {
    int model_type;
    qxrt_input_source_t source;
    bool from_opu;
    uint32_t model_bytes;
    qxDNNTensorShape valid;
    qxDNNTensorShape aligned;
    int given_type;
    uint32_t bytes;
    const char* text;  // null: accepted; else the refusal before "invalid input"
  };
  constexpr qxrt_input_source_t kDdr = QXRT_INPUT_SOURCE_DDR;
  const qxDNNTensorShape pixels = Shape4(1, 4, 4, 1);
  const qxDNNTensorShape wide = Shape4(1, 4, 16, 1);
  const qxDNNTensorShape image = Shape4(1, 4, 16, 3);
  const qxDNNTensorShape plane = Shape4(1, 16, 16, 1);
  const int y = QX_DNN_IMG_TYPE_Y;
  const int nv12 = QX_DNN_IMG_TYPE_NV12;
  const int u8 = QX_DNN_TENSOR_TYPE_U8;
  const int f32 = QX_DNN_TENSOR_TYPE_F32;
  // The worked sizes are as follows. 4 x 4 x 1 Y is 16 bytes, against a model that reads 64. With
  // padding the run reads only the caller's 16 bytes. A pyramid NV12 of 4 x 16 at a stride of 16
  // reads 4 x 16 x 3 / 2 = 96 bytes. CPU-side inputs read all of aligned_byte_size (1024). F32
  // needs 4-byte elements: U8's 1 is refused, while S32's 4 is accepted. U4 has no element size,
  // so S8 is compared by its 16 bytes alone.
  const Case cases[] = {
      // An accelerator input of 64 bytes fed from 16, then from 64.
      {y, kDdr, true, 64, pixels, pixels, y, 16,
       "input index 0's sys mem size is not enough, required: 64, given: 16"},
      {y, kDdr, true, 64, pixels, pixels, y, 64, nullptr},
      // Unpadded data that the start pads is read by its own shape.
      {y, kDdr, true, 64, pixels, wide, y, 16, nullptr},
      // So is a pyramid image, at the caller's stride.
      {nv12, QXRT_INPUT_SOURCE_PYRAMID, true, 4096, image, image, nv12, 96, nullptr},
      // A CPU-side input is read whole: its memory is checked before its
      // type (NV12 from memory would be refused next).
      {nv12, kDdr, false, 1024, plane, plane, nv12, 384,
       "input index 0's sys mem size is not enough, required: 1024, given: 384"},
      {u8, kDdr, false, 1024, plane, plane, u8, 256,
       "input index 0's sys mem size is not enough, required: 1024, given: 256"},
      // Types of other element sizes; a model type without one.
      {f32, kDdr, false, 1024, plane, plane, u8, 1024,
       "input[0] element size of tensorType does not match model, required: 4 (type 13), given: "
       "1 (type 9)"},
      {f32, kDdr, false, 1024, plane, plane, QX_DNN_TENSOR_TYPE_S32, 1024, nullptr},
      {QX_DNN_TENSOR_TYPE_U4, kDdr, true, 16, pixels, pixels, QX_DNN_TENSOR_TYPE_S8, 16, nullptr},
  };
  for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(k);
    FakeModel* m = NewModel("m");
    // AddInput returns the model's input record so that the test can override which side reads it
    // and how many bytes the run reads.
    InputFeature& f = m->AddInput(Props(c.model_type, c.valid, c.aligned), c.source);
    f.from_opu = c.from_opu;
    f.aligned_byte_size = c.model_bytes;
    LogCollector log(rtc::LS_ERROR);
    // The caller's aligned shape equals its valid shape, so padding is needed only where the
    // model's aligned shape differs from its valid one.
    EXPECT_EQ(AddOneInput(m, Tensor(Props(c.given_type, c.valid, c.valid), c.bytes)),
              c.text == nullptr ? 0 : QX_DNN_STATUS_BAD_ARGUMENT);
    const std::vector<std::string> records = log.Matching("");
    if (c.text == nullptr) {
      EXPECT_TRUE(records.empty()) << records.front();
    } else {
      ASSERT_EQ(records.size(), 2u);
      EXPECT_NE(records[0].find(c.text), std::string::npos) << records[0];
      EXPECT_NE(records[1].find("invalid input"), std::string::npos) << records[1];
    }
    task_->Release();
    task_->Reset();
  }
}

TEST_F(Batch, RegionInputsAreCheckedPerEntry) {
  // One sub-task for all regions: entry r x 2 + 1 is region r's memory input,
  // which the model reads at 272 bytes (more than its 256 of shape).
  FakeModel* m = NewModel("qat");
  AddResizerInput(m);
  InputFeature& f = m->AddInput(DdrProps());
  f.from_opu = true;
  f.aligned_byte_size = 272;
  const std::vector<qxDNNTensor> inputs = {Nv12Image(64, 64), Tensor(DdrProps(), 272),
                                           Nv12Image(64, 64), Tensor(DdrProps(), 256)};
  std::vector<qxDNNRoi> rois(2, qxDNNRoi{0, 0, 31, 31});
  qxDNNTensor dummy{};
  qxDNNTensor* outputs = &dummy;
  ::qxDNNInferCtrlParam ctrl = Ctrl();
  LogCollector log(rtc::LS_ERROR);
  EXPECT_EQ(task_->AddTask(&outputs, inputs.data(), rois.data(), 2, m, &ctrl),
            QX_DNN_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(log.Count("input index 3's sys mem size is not enough, required: 272, given: 256"), 1);
  EXPECT_EQ(log.Count("invalid input"), 1);
  // The refusal comes from the one sub-task's Init, so nothing is listed.
  EXPECT_TRUE(task_->sub_tasks().empty());
}

// Output checks take each output in index order: memory size first, then layout. Index 0 always
// matches, so every refusal names index 1.
TEST_F(Batch, OutputChecks) {
  FakeModel* m = NewModel("m");
  m->AddOutput(QX_DNN_LAYOUT_NHWC, 100);
  m->AddOutput(QX_DNN_LAYOUT_NCHW, 100);
  struct Case {
    int layout1;
    uint32_t size1;
    const char* text;
  };
  const Case cases[] = {
      {QX_DNN_LAYOUT_NCHW, 100, nullptr},
      {QX_DNN_LAYOUT_NCHW, 99,
       "output index 1's sys mem size is not enough, required: 100, given: 99"},
      {QX_DNN_LAYOUT_NHWC, 100,
       "output[1] tensorLayout dose not match model, required: 2, given: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "exact size" : c.text);
    qxDNNTensor outs[2] = {Output(QX_DNN_LAYOUT_NHWC, 100), Output(c.layout1, c.size1)};
    qxDNNTensor* outputs = outs;
    ::qxDNNInferCtrlParam ctrl = Ctrl();
    LogCollector log(rtc::LS_ERROR);
    EXPECT_EQ(task_->AddTask(&outputs, nullptr, m, &ctrl),
              c.text == nullptr ? 0 : QX_DNN_STATUS_BAD_ARGUMENT);
    if (c.text != nullptr) {
      EXPECT_EQ(log.Count(c.text), 1);
    }
    task_->Release();
    task_->Reset();
  }
  qxDNNTensor* none = nullptr;
  ::qxDNNInferCtrlParam ctrl = Ctrl();
  LogCollector log(rtc::LS_ERROR);
  // A null output array is refused without any record being logged.
  EXPECT_EQ(task_->AddTask(&none, nullptr, m, &ctrl), QX_DNN_STATUS_BAD_ARGUMENT);
  EXPECT_TRUE(log.Matching("").empty()) << "a null output array is refused silently";
}

// ---- Estimates of loaded models ------------------------------------------------

// Compiled models loaded from one file, each estimated at the time of its one
// call; offloaded at the end.
class LoadedModels {
 public:
  // `models`: name and call time in microseconds. `resizer`: input 0 is fed
  // by the resizer.
  LoadedModels(const std::vector<std::pair<std::string, uint32_t>>& models, bool resizer = false) {
    namespace fx = fixtures;
    // The fixture records of models are packed into one compiled file, loaded and then initialised
    // by name as real models.
    std::vector<fx::qb::Model> records;
    for (const auto& [name, time_us] : models) {
      fx::qb::Model m = fx::Simple(name);
      // Input 0 is replaced by a 32 x 32 x 3 feature, which RegionSubTaskEstimatesEveryRegion
      // checks is fed by the resizer.
      if (resizer) m.features[0] = fx::Feat("input0", {1, 32, 32, 3}, {1, 32, 32, 3}, 1, 1);
      // The time of the model's first call in its first segment is what that model then reports as
      // its estimate (asserted as 0, 300 and 200 below).
      m.segments[0].calls[0].time_us = time_us;
      records.push_back(m);
    }
    const fx::qb::Bytes file = fx::QxmFile(records);
    EXPECT_EQ(qxrtLoadQXMFromAddr(&qxm_, file.data(), file.size()), 0);
    const char* const* names = nullptr;
    EXPECT_EQ(qxrtGetModelNamesInQXM(&names, qxm_), 0);
    // The loop stops early if no name list came back, so a failed query leaves fewer models rather
    // than reading through a null list.
    for (size_t i = 0; i < models.size() && names != nullptr; ++i) {
      models_.push_back(std::make_unique<QxmModel>(qxm_, names[i]));
      EXPECT_EQ(models_.back()->Init(), 0) << names[i];
    }
  }
  // The models are destroyed before the file they were loaded from is offloaded.
  ~LoadedModels() {
    models_.clear();
    qxrtOffloadQXM(qxm_);
  }
  Model* operator[](size_t i) { return models_.at(i).get(); }

  // Caller tensors that pass the checks of `model` (memory never touched).
  static std::vector<qxDNNTensor> Inputs(const Model* model) {
    std::vector<qxDNNTensor> t;
    for (const auto& f : model->input_features()) {
      // Each tensor is sized to the bytes the run reads, so the memory check passes.
      t.push_back(Tensor(f->properties, static_cast<uint32_t>(f->aligned_byte_size)));
    }
    return t;
  }
  static std::vector<qxDNNTensor> Outputs(const Model* model, uint32_t results = 1) {
    std::vector<qxDNNTensor> t;
    for (const auto& f : model->output_features()) {
      // `results` scales every output, as a region-of-interest run over N regions writes N results
      // back to back.
      t.push_back(Output(f->properties.tensorLayout, results * f->aligned_byte_size));
    }
    return t;
  }

 private:
  qxrt_qxm_handle_t qxm_ = 0;
  std::vector<std::unique_ptr<QxmModel>> models_;
};

// The batch's estimate is recomputed on each query while it is 0 and kept once it is non-zero.
// Adding idle (0), then a (300), then b (200) gives 0, then 300, and 300 again, not 200. After
// Reset, b alone gives 200.
TEST_F(Batch, EstimateIsRecomputedWhileZeroThenCachedUntilReset) {
  LoadedModels models({{"idle", 0}, {"a", 300}, {"b", 200}});
  ASSERT_EQ(models[0]->GetEstimateLatency(), 0);
  ASSERT_EQ(models[1]->GetEstimateLatency(), 300);
  ASSERT_EQ(models[2]->GetEstimateLatency(), 200);
  auto add = [&](Model* m, int more) {
    std::vector<qxDNNTensor> inputs = LoadedModels::Inputs(m);
    std::vector<qxDNNTensor> outputs = LoadedModels::Outputs(m);
    qxDNNTensor* out = outputs.data();
    ::qxDNNInferCtrlParam ctrl = Ctrl(0, 0, more);
    return task_->AddTask(&out, inputs.data(), m, &ctrl);
  };
  ASSERT_EQ(add(models[0], 1), 0);
  EXPECT_EQ(task_->GetEstimateLatency(), 0u);
  ASSERT_EQ(add(models[1], 1), 0);
  EXPECT_EQ(task_->GetEstimateLatency(), 300u) << "a zero estimate is not kept";
  ASSERT_EQ(add(models[2], 0), 0);
  EXPECT_EQ(task_->GetEstimateLatency(), 300u) << "kept once non-zero";
  task_->Release();
  task_->Reset();
  ASSERT_EQ(add(models[2], 0), 0);
  EXPECT_EQ(task_->GetEstimateLatency(), 200u) << "recomputed after the reset";
  // This releases while the loaded models still exist, because they are destroyed at the end of
  // this scope, before TearDown's Release runs; that Release then finds nothing to give back.
  task_->Release();  // while the models live
}

// One sub-task runs four regions at 250 each, so both it and the batch estimate 4 x 250 = 1000.
TEST_F(Batch, RegionSubTaskEstimatesEveryRegion) {
  LoadedModels models({{"roi", 250}}, true);
  Model* m = models[0];
  ASSERT_EQ(m->input_features()[0]->input_source, QXRT_INPUT_SOURCE_RESIZER);
  ASSERT_TRUE(m->one_segment());
  ASSERT_EQ(m->GetEstimateLatency(), 250);
  std::vector<qxDNNTensor> images(4, Nv12Image(64, 64));
  std::vector<qxDNNRoi> rois = {{0, 0, 31, 31}, {8, 8, 39, 39}, {16, 0, 47, 31}, {0, 16, 31, 47}};
  std::vector<qxDNNTensor> outputs = LoadedModels::Outputs(m, 4);
  qxDNNTensor* out = outputs.data();
  ::qxDNNInferCtrlParam ctrl = Ctrl();
  ASSERT_EQ(task_->AddTask(&out, images.data(), rois.data(), 4, m, &ctrl), 0);
  ASSERT_EQ(task_->sub_tasks().size(), 1u) << "one sub-task takes the four regions";
  EXPECT_EQ(task_->sub_tasks()[0]->GetEstimateLatency(), 1000u);
  EXPECT_EQ(task_->GetEstimateLatency(), 1000u);
  task_->Release();  // while the model lives
}

// ---- Sub-task starts ------------------------------------------------------------

// Holds every run-instance id while it lives: a start is then observed and
// fails before any run is made.
class AllRiIdsHeld {
 public:
  AllRiIdsHeld() {
    // These 255 allocations take every id the shared pool hands out, so a start's own allocation
    // fails. The destructor gives them all back, so later tests get ids again.
    for (int i = 0; i < 255; ++i) ids_.push_back(RiIdPool::GetInstance().AllocId());
  }
  ~AllRiIdsHeld() {
    for (uint32_t id : ids_) RiIdPool::GetInstance().ReleaseId(id);
  }

 private:
  std::vector<uint32_t> ids_;
};

// Copies what a start hands to the executor.
class Capture : public RiStartObserver {
 public:
  // The observer is installed while it lives and removed in its destructor, so no start ever
  // reaches one that has been destroyed.
  Capture() { Set(this); }
  ~Capture() override { Set(nullptr); }
  void OnRiStart(const ModelTask& task, const qxrt_ri_input_info_t* const* infos,
                 const uint32_t* batch_counts, size_t input_count,
                 const qxrt_ri_config_t& config) override {
    (void)task;
    ++starts;
    counts.assign(batch_counts, batch_counts + input_count);
    lists.clear();
    // The info lists are copied because they point into the sub-task's own vectors, which change
    // on its next start.
    for (size_t i = 0; i < input_count; ++i) lists.emplace_back(infos[i], infos[i] + counts[i]);
    this->config = config;
  }
  int starts = 0;
  std::vector<uint32_t> counts;
  std::vector<std::vector<qxrt_ri_input_info_t>> lists;
  qxrt_ri_config_t config{};
};

// Counts the live blocks on both the accelerator and the CPU side; a difference taken across a
// start gives the blocks that start allocated.
uint64_t LiveBlocks() {
  opu_standin_stats st;
  opu_standin_get_stats(&st);
  return st.live_mem_blocks + st.live_cpumem_blocks;
}

TEST_F(Batch, StartWithoutARunInstanceIdFailsAndDestroysNothing) {
  FakeModel* m = NewModel("m");
  ASSERT_EQ(AddEmpty(m, Ctrl()), 0);
  ModelTask* sub = task_->sub_tasks()[0];
  Capture capture;
  LogCollector log(rtc::LS_ERROR);
  Funccalls slice;
  {
    AllRiIdsHeld held;
    // The observer sees the start once, the id allocation then fails, and the held ids are
    // returned at the end of this scope before the checks run.
    EXPECT_EQ(sub->RiStart(&slice), QX_DNN_STATUS_TASK_FAILED);
  }
  EXPECT_EQ(log.Count("alloc ri_id failed!"), 1);
  EXPECT_EQ(sub->ri_id(), 0u);
  // With no id held, destroying the run is a no-op that returns 0 and adds no record, which keeps
  // the count at two.
  EXPECT_EQ(sub->RiDestroy(), 0);
  EXPECT_EQ(log.Matching("").size(), 2u) << "the pool's record and the start's, nothing more";
  // A model without outputs: no output spaces.
  ASSERT_EQ(capture.starts, 1);
  // The configuration constants are compared as recorded; with no model outputs there are no
  // output spaces and the output region is 0.
  EXPECT_EQ(capture.config.version, 20210301u);
  EXPECT_EQ(capture.config.reserved_word, 3u);
  EXPECT_EQ(capture.config.output_spaces, nullptr);
  EXPECT_EQ(capture.config.output_region, 0u);
}

TEST_F(Batch, InputInfosOfBatchedPyramidAndMemoryInputs) {
  FakeModel* m = NewModel("m");
  const qxDNNTensorShape image = Shape4(2, 8, 16, 3);
  m->AddInput(Props(QX_DNN_IMG_TYPE_NV12, image, image), QXRT_INPUT_SOURCE_PYRAMID, 0x111);
  const qxDNNTensorShape feature = Shape4(2, 4, 4, 8);
  m->AddInput(Props(QX_DNN_TENSOR_TYPE_S16, feature, feature), QXRT_INPUT_SOURCE_DDR, 0x222);
  m->AddOutput(QX_DNN_LAYOUT_NHWC, 64, 0x333);
  // The memory is sized for batch 2: NV12 of 8 x 16 takes 2 x 192 = 384 bytes, and S16 of 4 x 4 x
  // 8 takes 2 x 256 = 512.
  Memory nv12(2 * 8 * 16 * 3 / 2);
  Memory s16(2 * 4 * 4 * 8 * 2);
  Memory out(64);
  qxDNNTensor inputs[2] = {nv12.Tensor(Props(QX_DNN_IMG_TYPE_NV12, image, image)),
                           s16.Tensor(Props(QX_DNN_TENSOR_TYPE_S16, feature, feature))};
  qxDNNTensor output = out.Tensor(Props(0, Shape4(1, 1, 1, 64), Shape4(1, 1, 1, 64)));
  qxDNNTensor* outputs = &output;
  ::qxDNNInferCtrlParam ctrl = Ctrl();
  ASSERT_EQ(task_->AddTask(&outputs, inputs, m, &ctrl), 0);
  Capture capture;
  Funccalls slice;
  {
    AllRiIdsHeld held;
    EXPECT_EQ(task_->sub_tasks()[0]->RiStart(&slice), QX_DNN_STATUS_TASK_FAILED);
  }
  // Each model input gets one info record per batch element, which makes two each here.
  ASSERT_EQ(capture.counts, (std::vector<uint32_t>{2, 2}));
  const uint64_t hw = 8 * 16;
  for (uint32_t j = 0; j < 2; ++j) {
    SCOPED_TRACE(j);
    const qxrt_ri_input_info_t& p = capture.lists[0][j];
    EXPECT_EQ(p.input_source, QXRT_INPUT_SOURCE_PYRAMID);
    EXPECT_EQ(p.feature_handle, 0x111u);
    // Batch element j's image starts j x 192 bytes in, its UV plane 128 bytes (8 x 16) after its Y
    // plane, and the stride is the width of 16.
    EXPECT_EQ(p.y_ptr, nv12.addr() + j * (3 * hw / 2));
    EXPECT_EQ(p.uv_ptr, p.y_ptr + hw);
    EXPECT_EQ(p.img_stride, 16u);
    EXPECT_EQ(p.feature_ptr, 0u);
    const qxrt_ri_input_info_t& d = capture.lists[1][j];
    EXPECT_EQ(d.input_source, QXRT_INPUT_SOURCE_DDR);
    EXPECT_EQ(d.feature_handle, 0x222u);
    // Batch 1 of an S16 input starts after 4 x 4 x 8 two-byte elements.
    EXPECT_EQ(d.feature_ptr, s16.addr() + j * (4 * 4 * 8 * 2));
    EXPECT_EQ(d.y_ptr, 0u);
  }
  // Each model output is handed to the run as one space of the caller's address and size, tagged
  // with the output's feature handle.
  ASSERT_NE(capture.config.output_spaces, nullptr);
  const qxrt_output_tensor_space_t& space = capture.config.output_spaces[0];
  EXPECT_EQ(space.address, out.addr());
  EXPECT_EQ(space.size, 64u);
  EXPECT_EQ(space.feature_handle, 0x333u);
}

TEST_F(Batch, RegionInputInfos) {
  // One resizer input (32 x 32 from a 64 x 64 NV12 image) and one memory input.
  FakeModel* m = NewModel("m");
  AddResizerInput(m);
  m->AddInput(DdrProps());
  Memory image(64 * 64 * 3 / 2);
  std::vector<std::unique_ptr<Memory>> features;
  std::vector<qxDNNTensor> inputs;
  const qxDNNTensorShape s = Shape4(1, 64, 64, 1);
  // Every region shares the one image but gets its own memory input, so the records below must
  // point at three different feature buffers.
  for (int r = 0; r < 3; ++r) {
    features.push_back(std::make_unique<Memory>(256));
    inputs.push_back(image.Tensor(Props(QX_DNN_IMG_TYPE_NV12, s, s)));
    inputs.push_back(features.back()->Tensor(DdrProps()));
  }
  std::vector<qxDNNRoi> rois = {{0, 0, 31, 31}, {2, 4, 33, 35}, {10, 20, 41, 51}};
  qxDNNTensor dummy{};
  qxDNNTensor* outputs = &dummy;
  ::qxDNNInferCtrlParam ctrl = Ctrl();
  ASSERT_EQ(task_->AddTask(&outputs, inputs.data(), rois.data(), 3, m, &ctrl), 0);
  ASSERT_EQ(task_->sub_tasks().size(), 1u);
  Capture capture;
  Funccalls slice;
  {
    AllRiIdsHeld held;
    EXPECT_EQ(task_->sub_tasks()[0]->RiStart(&slice), QX_DNN_STATUS_TASK_FAILED);
  }
  // One info record per region for each of the two model inputs.
  ASSERT_EQ(capture.counts, (std::vector<uint32_t>{3, 3}));
  const qxrt_ri_input_info_t& r2 = capture.lists[0][2];
  EXPECT_EQ(r2.input_source, QXRT_INPUT_SOURCE_RESIZER);
  EXPECT_EQ(r2.roi.start_h, 20);
  EXPECT_EQ(r2.roi.start_w, 10);
  // The size comes from the inclusive corners: 41 - 10 + 1 = 32 wide and 51 - 20 + 1 = 32 high.
  EXPECT_EQ(r2.roi.size_h, 32);
  EXPECT_EQ(r2.roi.size_w, 32);
  EXPECT_EQ(r2.img_height, 64u);
  EXPECT_EQ(r2.img_width, 64u);
  EXPECT_EQ(r2.img_stride, 64u);
  EXPECT_EQ(r2.y_ptr, image.addr());
  // The UV plane follows the 64 x 64 Y plane at 4096 bytes in; the stride equals the image width.
  EXPECT_EQ(r2.uv_ptr, image.addr() + 64 * 64);
  EXPECT_EQ(capture.lists[0][1].roi.start_h, 4);
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(capture.lists[1][r].feature_ptr, features[r]->addr()) << "region " << r;
  }
}

// AddTask accepts a colour input without a layout; the start refuses it before any id is taken, so
// there is nothing to destroy.
TEST_F(Batch, LayoutOfAColourInputIsCheckedAtStart) {
  FakeModel* m = NewModel("m");
  const qxDNNTensorShape s = Shape4(1, 4, 4, 3);
  const qxDNNTensorProperties rgb = Props(QX_DNN_IMG_TYPE_RGB, s, s, QX_DNN_LAYOUT_NONE);
  m->AddInput(rgb);
  Memory mem(48);
  qxDNNTensor input = mem.Tensor(rgb);
  ASSERT_EQ(AddOneInput(m, input), 0);
  LogCollector log(rtc::LS_ERROR);
  Funccalls slice;
  EXPECT_EQ(task_->sub_tasks()[0]->RiStart(&slice), QX_DNN_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(log.Count("input tensor layout error, given layout: 255"), 1);
  EXPECT_EQ(task_->sub_tasks()[0]->ri_id(), 0u);
}

// With feature handle 0 the input is read by the CPU, so the start hands the run the caller's
// memory. No padding is flagged and no block is allocated.
TEST_F(Batch, ColourInputOfTheCpuSideKeepsTheCallersMemory) {
  ASSERT_EQ(Configuration::GetInstance()->GetChipType(), QXRT_MARCH_R31);
  FakeModel* m = NewModel("hybrid");
  m->set_hybrid(true);
  const qxDNNTensorShape s = Shape4(1, 4, 4, 3);
  const qxDNNTensorProperties rgb = Props(QX_DNN_IMG_TYPE_RGB, s, s);
  m->AddInput(rgb, QXRT_INPUT_SOURCE_DDR, 0);  // no feature handle: read by the CPU
  Memory mem(48);
  qxDNNTensor input = mem.Tensor(rgb);
  ASSERT_EQ(AddOneInput(m, input), 0);
  ModelTask* sub = task_->sub_tasks()[0];
  const uint64_t live = LiveBlocks();
  Funccalls slice;
  {
    AllRiIdsHeld held;
    Capture capture;
    EXPECT_EQ(sub->RiStart(&slice), QX_DNN_STATUS_TASK_FAILED);
    ASSERT_EQ(capture.starts, 1);
    EXPECT_EQ(capture.lists[0][0].feature_ptr, mem.addr());
  }
  EXPECT_EQ(sub->padding_flags()[0], 0);
  EXPECT_EQ(LiveBlocks(), live);
}

TEST_F(Batch, PaddedInputBlocksAreFreedOnceAtRelease) {
  // A pyramid NV12 input of width 12 is padded to the model's 16.
  FakeModel* m = NewModel("m");
  m->AddInput(Props(QX_DNN_IMG_TYPE_NV12, Shape4(1, 8, 12, 3), Shape4(1, 8, 16, 3)),
              QXRT_INPUT_SOURCE_PYRAMID);
  // The caller's 8 x 12 NV12 takes 8 x 12 x 3 / 2 = 144 bytes; the model reads rows of 16.
  Memory mem(8 * 12 * 3 / 2);
  const qxDNNTensorShape s = Shape4(1, 8, 12, 3);
  qxDNNTensor input = mem.Tensor(Props(QX_DNN_IMG_TYPE_NV12, s, s));
  ASSERT_EQ(AddOneInput(m, input), 0);
  ModelTask* sub = task_->sub_tasks()[0];
  // The padding decision is made at AddTask, before any start.
  ASSERT_EQ(sub->padding_flags()[0], 1);
  const uint64_t live = LiveBlocks();
  Capture capture;
  Funccalls slice;
  {
    AllRiIdsHeld held;
    EXPECT_EQ(sub->RiStart(&slice), QX_DNN_STATUS_TASK_FAILED);
  }
  // The failed start has still padded the entry into one block of its own, which the run reads at
  // the model's stride of 16.
  EXPECT_EQ(LiveBlocks(), live + 1);
  EXPECT_NE(sub->input_mems()[0].virtAddr, input.sysMem[0].virtAddr);
  EXPECT_EQ(capture.lists[0][0].img_stride, 16u);
  task_->Release();
  EXPECT_EQ(LiveBlocks(), live);
  EXPECT_EQ(m->tasks(), 0);
  // A second Release finds no block of this use left to free and no model still counted.
  task_->Release();  // a second release frees nothing twice
  EXPECT_EQ(LiveBlocks(), live);
}

TEST_F(Batch, ColourInputOfTheAcceleratorIsAlwaysConvertedOnR31) {
  ASSERT_EQ(Configuration::GetInstance()->GetChipType(), QXRT_MARCH_R31);
  // A real compiled input (NHWC_NATIVE) for the layout query.
  namespace fx = fixtures;
  // A real compiled model is loaded only so that the layout query on its input feature handle
  // succeeds.
  const fx::qb::Bytes file =
      fx::QxmFile({fx::OpuModel("m", {fx::Feat("input0", {1, 4, 4, 3}, {1, 4, 4, 3})},
                                {fx::Feat("output0", {1, 1, 1, 16}, {1, 1, 1, 16})})});
  qxrt_qxm_handle_t qxm = 0;
  ASSERT_EQ(qxrtLoadQXMFromAddr(&qxm, file.data(), file.size()), 0);
  qxrt_model_handle_t compiled = 0;
  ASSERT_EQ(qxrtGetModelHandle(&compiled, qxm, "m"), 0);
  const qxrt_feature_handle_t* handles = nullptr;
  ASSERT_EQ(qxrtGetInputFeatureHandles(&handles, compiled), 0);

  FakeModel* m = NewModel("m");
  const qxDNNTensorShape s = Shape4(1, 4, 4, 3);
  const qxDNNTensorProperties rgb = Props(QX_DNN_IMG_TYPE_RGB, s, s);
  m->AddInput(rgb, QXRT_INPUT_SOURCE_DDR, handles[0]);
  Memory mem(48);
  ASSERT_EQ(AddOneInput(m, mem.Tensor(rgb)), 0);
  ModelTask* sub = task_->sub_tasks()[0];
  // The caller's shape matches the model's, so AddTask flags no padding; the start flags it
  // afterwards because it converts the input into a block of its own.
  ASSERT_EQ(sub->padding_flags()[0], 0) << "the caller's tensor has the model's shape";
  const uint64_t live = LiveBlocks();
  Funccalls slice;
  {
    AllRiIdsHeld held;
    Capture capture;
    EXPECT_EQ(sub->RiStart(&slice), QX_DNN_STATUS_TASK_FAILED);
    ASSERT_EQ(capture.starts, 1);
    EXPECT_NE(capture.lists[0][0].feature_ptr, mem.addr()) << "read from the converted copy";
  }
  EXPECT_EQ(sub->padding_flags()[0], 1);
  EXPECT_EQ(LiveBlocks(), live + 1);
  task_->Release();
  EXPECT_EQ(LiveBlocks(), live);
  EXPECT_EQ(qxrtOffloadQXM(qxm), 0);
}

TEST_F(Batch, FailedLayoutQueryFailsTheStart) {
  ASSERT_EQ(Configuration::GetInstance()->GetChipType(), QXRT_MARCH_R31);
  FakeModel* m = NewModel("m");
  const qxDNNTensorShape s = Shape4(1, 4, 4, 3);
  const qxDNNTensorProperties rgb = Props(QX_DNN_IMG_TYPE_RGB, s, s);
  // The handle resolves to no compiled feature, so the layout query fails. The start returns that
  // query's status and logs its code as printed.
  m->AddInput(rgb, QXRT_INPUT_SOURCE_DDR, 0x1234);  // resolves to no compiled feature
  Memory mem(48);
  ASSERT_EQ(AddOneInput(m, mem.Tensor(rgb)), 0);
  const uint64_t live = LiveBlocks();
  LogCollector log(rtc::LS_ERROR);
  Funccalls slice;
  EXPECT_EQ(task_->sub_tasks()[0]->RiStart(&slice), qxrtErrorInvalidFeatureHandle);
  EXPECT_EQ(log.Count("qxrtGetFeatureLayoutType failed with code: 30"), 1);
  // Neither a block nor an id is taken by a start that fails at the layout query.
  EXPECT_EQ(LiveBlocks(), live);
  EXPECT_EQ(task_->sub_tasks()[0]->ri_id(), 0u);
}

// ---- Through the scheduler ---------------------------------------------------------

TEST(BatchScheduling, FailedStartEndsTheTaskAndGivesItsModelBack) {
  // The scheduler and the process-wide pool are singletons, so the test runs in a child process. A
  // non-zero exit code names the step that failed.
  vrt_testing::ChildResult r = vrt_testing::RunInChild([] {
    Scheduler& scheduler = Scheduler::GetInstance();
    LogCollector log(rtc::LS_ERROR);
    FakeModel m("m");
    const qxDNNTensorShape s = Shape4(1, 4, 4, 3);
    const qxDNNTensorProperties rgb = Props(QX_DNN_IMG_TYPE_RGB, s, s, QX_DNN_LAYOUT_NONE);
    m.AddInput(rgb);
    Memory mem(48);
    qxDNNTensor input = mem.Tensor(rgb);
    qxDNNTensor dummy{};
    qxDNNTensor* outputs = &dummy;
    ::qxDNNInferCtrlParam ctrl = Ctrl();
    MultiModelTask* task = MultiModelTaskPool::GetInstance().Alloc();
    if (task == nullptr || task->AddTask(&outputs, &input, &m, &ctrl) != 0) return 1;
    if (m.tasks() != 1) return 2;
    scheduler.Submit(task);
    // Waiting for the done status returns the batch's failure, because the start refused the
    // input's missing layout.
    if (task->Wait(5000, kTaskDone) != QX_DNN_STATUS_TASK_FAILED) return 3;
    // Releasing through the scheduler gives the model count back and empties the sub-task list.
    scheduler.ReleaseTask(task);
    if (m.tasks() != 0 || !task->sub_tasks().empty()) return 4;
    if (log.Count("input tensor layout error, given layout: 255") != 1) return 5;
    if (log.Count("Generate funccall failed, task:Task(") != 1) return 6;
    // Getting the same task back from the next allocation shows that it was returned to its pool.
    if (MultiModelTaskPool::GetInstance().Alloc() != task) return 7;  // back in its pool
    return 0;
  });
  EXPECT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
