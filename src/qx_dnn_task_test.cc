// The task calls, over loaded models, test doubles of models and tasks, and
// the scheduler of this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "opu_standin.h"
#include "qx_dnn.h"
#include "qx_dnn_ext.h"
#include "qx_dnn_test_util.h"
#include "qxrt/qxrt.h"
#include "schedule/task_scheduler.h"
#include "task/testing/fake_model.h"
#include "task/testing/scripted_task.h"
#include "task/testing/sys_memory.h"
#include "util/handle.h"
#include "util/mem_pool.h"

extern "C" int qx_dnn_c_run_once(const void* image, int32_t length, qxDNNStatus* wait_status);

namespace {

using vanto::dnn::Handle;
using vanto::dnn::api_test::Errors;
using vanto::dnn::api_test::Loaded;
using vanto::dnn::api_test::Tensors;
using vanto::dnn::fixtures::QxmFile;
using vanto::dnn::fixtures::Simple;

// Task handles of a test; those still live at its end are released, so that
// a failed expectation never keeps pooled tasks from the tests after it.
class Held {
 public:
  Held() = default;
  ~Held() {
    for (qxDNNTaskHandle task : tasks_) {
      if (task != nullptr && Handle::IsRegistered(static_cast<const Handle*>(task))) {
        qxDNNReleaseTask(task);
      }
    }
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  // A new handle variable, null.
  qxDNNTaskHandle* New() {
    tasks_.push_back(nullptr);
    return &tasks_.back();
  }

 private:
  std::deque<qxDNNTaskHandle> tasks_;
};

qxDNNInferCtrlParam Ctrl(int32_t more, int32_t priority = 0) {
  qxDNNInferCtrlParam ctrl = {};
  ctrl.more = more;
  ctrl.priority = priority;
  return ctrl;
}

// A loaded one-segment model with tensors for its inputs and outputs.
struct Fixture {
  Loaded loaded{QxmFile({Simple("a")})};
  qxDNNModelHandle model = loaded.Model("a");
  Tensors inputs{model, Tensors::kInputs};
  Tensors outputs{model, Tensors::kOutputs};
  Held held;

  qxDNNStatus Infer(qxDNNTaskHandle* task, const qxDNNInferCtrlParam& ctrl) {
    return qxDNNInfer(task, outputs.array(), inputs.data(), model, &ctrl);
  }
};

TEST(C, CallsEveryStepFromLoadToRelease) {
  const std::string image = vanto::dnn::fixtures::AsString(QxmFile({Simple("a")}));
  qxDNNStatus wait_status = 1;
  EXPECT_EQ(qx_dnn_c_run_once(image.data(), static_cast<int32_t>(image.size()), &wait_status), 0);
  EXPECT_EQ(wait_status, QX_DNN_STATUS_OK);
}

TEST(Infer, SubmittedTaskIsWaitedForAndReleased) {
  Fixture f;
  qxDNNTaskHandle* task = f.held.New();
  ASSERT_EQ(f.Infer(task, Ctrl(0)), QX_DNN_STATUS_OK);
  ASSERT_NE(*task, nullptr);
  const qxDNNStatus result = qxDNNWaitTaskDone(*task, 0);
  EXPECT_EQ(result, QX_DNN_STATUS_OK);
  // Waiting again on a done task gives the same result at once.
  EXPECT_EQ(qxDNNWaitTaskDone(*task, 1), result);
  int32_t estimate = -1;
  EXPECT_EQ(qxDNNGetTaskEstimateTime(&estimate, *task), QX_DNN_STATUS_OK);
  EXPECT_GE(estimate, 0);
  {
    // A task handle is not a model, and the packed model is in use until
    // its tasks are released.
    Errors errors;
    int32_t count = -1;
    EXPECT_EQ(qxDNNGetInputCount(&count, *task), QX_DNN_STATUS_BAD_MODEL_HANDLE);
    EXPECT_EQ(qxDNNRelease(f.loaded.packed()), QX_DNN_STATUS_MODEL_IN_USE);
    EXPECT_EQ(errors.messages().at(0), "model is null pointer");
  }
  EXPECT_EQ(qxDNNReleaseTask(*task), QX_DNN_STATUS_OK);
  Errors errors;
  EXPECT_EQ(qxDNNWaitTaskDone(*task, 0), QX_DNN_STATUS_BAD_TASK_HANDLE);
  EXPECT_EQ(qxDNNReleaseTask(*task), QX_DNN_STATUS_BAD_TASK_HANDLE);
  EXPECT_EQ(qxDNNContinueTask(*task), QX_DNN_STATUS_BAD_TASK_HANDLE);
  EXPECT_EQ(errors.messages(),
            (std::vector<std::string>{"taskHandle is invalid", "taskHandle is invalid",
                                      "taskHandle is invalid"}));
}

int8_t Pattern(uint32_t k) { return static_cast<int8_t>(k * 3 - 50); }

// Device model: every call writes the pattern into the region of register 2,
// where the one segment of the default model puts its output.
constexpr uint32_t kOutputBytes = 2 * 2 * 16;
void WriteOutputs(void*, const void* funccall, uint32_t) {
  qxrt_funccall_t fc;
  std::memcpy(&fc, funccall, sizeof(fc));
  const uint64_t region = fc.march == QXRT_MARCH_R31 ? fc.r31.reg[1] : fc.q5.reg[1];
  auto* view =
      static_cast<int8_t*>(opu_standin_device_view(reinterpret_cast<void*>(region), kOutputBytes));
  if (view == nullptr) return;
  for (uint32_t k = 0; k < kOutputBytes; ++k) view[k] = Pattern(k);
}

TEST(Infer, OutputTensorHoldsWhatTheDeviceWrote) {
  opu_standin_set_device_model(&WriteOutputs, nullptr);
  {
    Fixture f;
    qxDNNTensor& out = f.outputs.data()[0];
    ASSERT_EQ(out.properties.alignedByteSize, static_cast<int32_t>(kOutputBytes));
    qxDNNTaskHandle* task = f.held.New();
    ASSERT_EQ(f.Infer(task, Ctrl(0)), QX_DNN_STATUS_OK);
    EXPECT_EQ(qxDNNWaitTaskDone(*task, 0), QX_DNN_STATUS_OK);
    const auto* bytes = static_cast<const int8_t*>(out.sysMem[0].virtAddr);
    for (uint32_t k = 0; k < kOutputBytes; ++k) ASSERT_EQ(bytes[k], Pattern(k)) << k;
    EXPECT_EQ(qxDNNReleaseTask(*task), QX_DNN_STATUS_OK);
  }
  opu_standin_set_device_model(nullptr, nullptr);
}

TEST(Infer, ArgumentChecksInOrder) {
  Fixture f;
  const qxDNNInferCtrlParam ctrl = Ctrl(1);
  // A released task that no request has received since.
  qxDNNTaskHandle stale = nullptr;
  ASSERT_EQ(f.Infer(&stale, ctrl), QX_DNN_STATUS_OK);
  ASSERT_EQ(qxDNNReleaseTask(stale), QX_DNN_STATUS_OK);

  qxDNNTaskHandle fresh = nullptr;
  qxDNNTaskHandle model_as_task = f.model;
  qxDNNTensor* no_array = nullptr;
  int never_issued = 0;
  const qxDNNRoi roi = {0, 0, 1, 1};
  const std::string kStale =
      "taskHandle is invalid. Initialize to a null pointer is required for a new task and a "
      "released taskHandle or taskHandle submited can not be resue again;";
  qxDNNTensor** out = f.outputs.array();
  const qxDNNTensor* in = f.inputs.data();
  struct Case {
    std::function<qxDNNStatus()> call;
    qxDNNStatus status;
    std::string message;
  } cases[] = {
      {[&] { return qxDNNInfer(nullptr, nullptr, nullptr, nullptr, nullptr); },
       QX_DNN_STATUS_BAD_ARGUMENT, "taskHandle is null pointer"},
      // The stale handle comes before every other argument.
      {[&] { return qxDNNInfer(&stale, nullptr, nullptr, nullptr, nullptr); },
       QX_DNN_STATUS_BAD_TASK_HANDLE, kStale},
      {[&] { return qxDNNRoiInfer(&stale, nullptr, nullptr, nullptr, 0, nullptr, nullptr); },
       QX_DNN_STATUS_BAD_TASK_HANDLE, kStale},
      {[&] { return qxDNNInfer(&fresh, nullptr, nullptr, nullptr, nullptr); },
       QX_DNN_STATUS_BAD_ARGUMENT, "output is null pointer"},
      {[&] { return qxDNNInfer(&fresh, &no_array, nullptr, nullptr, nullptr); },
       QX_DNN_STATUS_BAD_ARGUMENT, "*output is nullptr, not support yet"},
      {[&] { return qxDNNInfer(&fresh, out, nullptr, nullptr, nullptr); },
       QX_DNN_STATUS_BAD_ARGUMENT, "input is null pointer"},
      {[&] { return qxDNNInfer(&fresh, out, in, &never_issued, nullptr); },
       QX_DNN_STATUS_BAD_MODEL_HANDLE, "dnn handle is invalid"},
      {[&] { return qxDNNInfer(&fresh, out, in, f.loaded.packed(), nullptr); },
       QX_DNN_STATUS_BAD_MODEL_HANDLE, "model is null pointer"},
      {[&] { return qxDNNInfer(&fresh, out, in, f.model, nullptr); }, QX_DNN_STATUS_BAD_ARGUMENT,
       "inferCtrlParam is null pointer"},
      {[&] { return qxDNNInfer(&model_as_task, out, in, f.model, &ctrl); },
       QX_DNN_STATUS_BAD_TASK_HANDLE, "multi_model_task is null pointer"},
      // The region form checks its regions before the model handle.
      {[&] { return qxDNNRoiInfer(&fresh, out, in, nullptr, 1, nullptr, nullptr); },
       QX_DNN_STATUS_BAD_ARGUMENT, "rois is null pointer"},
      {[&] { return qxDNNRoiInfer(&fresh, out, in, &roi, 0, nullptr, nullptr); },
       QX_DNN_STATUS_BAD_ARGUMENT, "roiCount should greater than 0"},
      {[&] { return qxDNNRoiInfer(&fresh, out, in, &roi, 1, nullptr, nullptr); },
       QX_DNN_STATUS_BAD_MODEL_HANDLE, "dnn handle is invalid"},
      {[&] { return qxDNNRoiInfer(&fresh, out, in, &roi, 1, f.model, nullptr); },
       QX_DNN_STATUS_BAD_ARGUMENT, "inferCtrlParam is null pointer"},
      {[&] { return qxDNNContinueTask(nullptr); }, QX_DNN_STATUS_BAD_TASK_HANDLE,
       "taskHandle is invalid"},
      {[&] { return qxDNNContinueTask(f.model); }, QX_DNN_STATUS_BAD_TASK_HANDLE,
       "invalid task handle"},
      {[&] { return qxDNNWaitTaskDone(f.model, 0); }, QX_DNN_STATUS_BAD_TASK_HANDLE,
       "task is null pointer"},
      {[&] { return qxDNNReleaseTask(f.loaded.packed()); }, QX_DNN_STATUS_BAD_TASK_HANDLE,
       "task is null pointer"},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    Errors errors;
    EXPECT_EQ(cases[i].call(), cases[i].status) << i;
    EXPECT_EQ(errors.single(), cases[i].message) << i;
  }
  EXPECT_EQ(fresh, nullptr);
  EXPECT_EQ(model_as_task, f.model);
}

// A resize task is no batch: handed to an inference over a loaded model, it
// is refused once the model and control checks passed, and stays as it was.
TEST(Infer, ResizeTaskHandleIsRefused) {
  using vanto::dnn::testing::Memory;
  using vanto::dnn::testing::Props;
  using vanto::dnn::testing::Shape4;
  Fixture f;
  Memory in(64 * 64), out(24 * 32);
  qxDNNTensor input =
      in.Tensor(Props(QX_DNN_IMG_TYPE_Y, Shape4(1, 64, 64, 1), Shape4(1, 64, 64, 1)));
  qxDNNTensor output =
      out.Tensor(Props(QX_DNN_IMG_TYPE_Y, Shape4(1, 24, 24, 1), Shape4(1, 24, 32, 1)));
  qxDNNResizeCtrlParam resize_ctrl = {};
  qxDNNTaskHandle* resize = f.held.New();
  ASSERT_EQ(qxDNNResize(resize, &output, &input, nullptr, &resize_ctrl), QX_DNN_STATUS_OK);
  const qxDNNTaskHandle issued = *resize;
  {
    Errors errors;
    EXPECT_EQ(f.Infer(resize, Ctrl(1)), QX_DNN_STATUS_BAD_TASK_HANDLE);
    EXPECT_EQ(errors.single(), "multi_model_task is null pointer");
  }
  EXPECT_EQ(*resize, issued);
  qxDNNWaitTaskDone(*resize, 5000);
}

TEST(Infer, PoolOf32AndReuseOfTheLastReleased) {
  Fixture f;
  std::vector<qxDNNTaskHandle*> tasks;
  for (int i = 0; i < 32; ++i) {
    tasks.push_back(f.held.New());
    ASSERT_EQ(f.Infer(tasks.back(), Ctrl(1)), QX_DNN_STATUS_OK) << i;
  }
  qxDNNTaskHandle* extra = f.held.New();
  {
    Errors errors;
    EXPECT_EQ(f.Infer(extra, Ctrl(1)), QX_DNN_STATUS_TOO_MANY_TASKS);
    EXPECT_EQ(errors.messages(), (std::vector<std::string>{"no more element can be alloc",
                                                           "task number exceed limit"}));
    EXPECT_EQ(*extra, nullptr);
  }
  // A released task's handle is refused until the pool hands that task out
  // again, to the very next request.
  const qxDNNTaskHandle released = *tasks[5];
  ASSERT_EQ(qxDNNReleaseTask(released), QX_DNN_STATUS_OK);
  {
    Errors errors;
    EXPECT_EQ(qxDNNWaitTaskDone(released, 0), QX_DNN_STATUS_BAD_TASK_HANDLE);
  }
  ASSERT_EQ(f.Infer(extra, Ctrl(1)), QX_DNN_STATUS_OK);
  EXPECT_EQ(*extra, released);
  Errors errors;
  EXPECT_EQ(qxDNNWaitTaskDone(released, 0), QX_DNN_STATUS_BAD_TASK_HANDLE);
  EXPECT_EQ(errors.single(), "The task is not submitted now");
}

TEST(Infer, OpenBatchesAndRefusedRequests) {
  Fixture f;
  qxDNNTaskHandle* task = f.held.New();
  ASSERT_EQ(f.Infer(task, Ctrl(1)), QX_DNN_STATUS_OK);
  // A refused later request leaves the open batch registered and open.
  const qxDNNTaskHandle open = *task;
  {
    Errors errors;
    EXPECT_NE(f.Infer(task, Ctrl(1, /*priority=*/7)), QX_DNN_STATUS_OK);
  }
  EXPECT_EQ(*task, open);
  {
    Errors errors;
    EXPECT_EQ(qxDNNWaitTaskDone(open, 0), QX_DNN_STATUS_BAD_TASK_HANDLE);
    EXPECT_EQ(errors.single(), "The task is not submitted now");
  }
  {
    // A single-stage batch only warns about a continue.
    Errors warnings(rtc::LS_WARNING);
    EXPECT_EQ(qxDNNContinueTask(open), QX_DNN_STATUS_OK);
    EXPECT_EQ(warnings.single(), "here are too many calls for continue task");
  }
  // Never submitted: released at once.
  EXPECT_EQ(qxDNNReleaseTask(open), QX_DNN_STATUS_OK);

  // A refused first request gives its batch back unregistered: the caller's
  // handle stays null and the pool hands the same task out next.
  qxDNNTaskHandle* refused = f.held.New();
  {
    Errors errors;
    EXPECT_NE(f.Infer(refused, Ctrl(2)), QX_DNN_STATUS_OK);
    EXPECT_EQ(*refused, nullptr);
    EXPECT_EQ(qxDNNReleaseTask(open), QX_DNN_STATUS_BAD_TASK_HANDLE);
  }
  ASSERT_EQ(f.Infer(refused, Ctrl(1)), QX_DNN_STATUS_OK);
  EXPECT_EQ(*refused, open);
}

// ---- Inputs against what the model reads -------------------------------------

// Infers over input 0 of `model` in memory of `bytes`, every other input in
// memory of its aligned byte size: the status. An accepted task is waited
// for and released.
qxDNNStatus InferWithInputBytes(qxDNNModelHandle model, uint32_t bytes) {
  int32_t count = 0;
  EXPECT_EQ(qxDNNGetInputCount(&count, model), QX_DNN_STATUS_OK);
  Tensors aligned(model, Tensors::kInputs);
  std::vector<qxDNNTensor> inputs(aligned.data(), aligned.data() + count);
  vanto::dnn::testing::Memory memory(bytes);
  inputs.at(0).sysMem[0] = memory.Tensor({}).sysMem[0];
  Tensors outputs(model, Tensors::kOutputs);
  const qxDNNInferCtrlParam ctrl = Ctrl(0);
  qxDNNTaskHandle task = nullptr;
  const qxDNNStatus status = qxDNNInfer(&task, outputs.array(), inputs.data(), model, &ctrl);
  if (status == QX_DNN_STATUS_OK) {
    EXPECT_EQ(qxDNNWaitTaskDone(task, 0), QX_DNN_STATUS_OK);
    EXPECT_EQ(qxDNNReleaseTask(task), QX_DNN_STATUS_OK);
  }
  return status;
}

// A CPU-side input is read whole, by the graph's element type, whatever type
// it is declared as: memory sized by the declared type is refused before
// anything reads it (the sanitizer builds would see the over-read).
TEST(Infer, CpuSideInputMemoryHoldsTheGraphType) {
  namespace ib = ir_builder;
  struct Case {
    int32_t elem;
    int32_t input_type;
    uint32_t bytes;     // the input's memory
    uint32_t required;  // 0: accepted
  };
  const Case cases[] = {
      {ib::elem::kFloat, ib::input_type::kU8, 256, 1024},
      {ib::elem::kFloat, ib::input_type::kGray, 256, 1024},
      {ib::elem::kFloat, ib::input_type::kRgb, 256, 1024},
      {ib::elem::kFloat, ib::input_type::kBgr, 256, 1024},
      {ib::elem::kFloat, ib::input_type::kYuv444, 256, 1024},
      {ib::elem::kFloat, ib::input_type::kNv12, 384, 1024},
      {ib::elem::kInt64, ib::input_type::kU8, 256, 2048},
      {ib::elem::kInt64, ib::input_type::kGray, 256, 2048},
      {ib::elem::kInt64, ib::input_type::kRgb, 256, 2048},
      {ib::elem::kInt64, ib::input_type::kBgr, 256, 2048},
      {ib::elem::kInt64, ib::input_type::kYuv444, 256, 2048},
      {ib::elem::kInt64, ib::input_type::kNv12, 384, 2048},
      {ib::elem::kInt64, ib::input_type::kF32, 1024, 2048},
      // Memory of the graph type's size is what the model reads.
      {ib::elem::kFloat, ib::input_type::kU8, 1024, 0},
      {ib::elem::kInt64, ib::input_type::kS64, 2048, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.elem) + " as " + std::to_string(c.input_type) + " in " +
                 std::to_string(c.bytes));
    Loaded loaded(vanto::dnn::fixtures::CastIr(c.elem, c.input_type));
    ASSERT_EQ(loaded.status(), QX_DNN_STATUS_OK);
    Errors errors;
    const qxDNNStatus status = InferWithInputBytes(loaded.Model("cast"), c.bytes);
    if (c.required == 0) {
      EXPECT_EQ(status, QX_DNN_STATUS_OK);
      EXPECT_TRUE(errors.messages().empty());
      continue;
    }
    EXPECT_EQ(status, QX_DNN_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(errors.messages(),
              (std::vector<std::string>{"input index 0's sys mem size is not enough, required: " +
                                            std::to_string(c.required) +
                                            ", given: " + std::to_string(c.bytes),
                                        "invalid input"}));
  }
}

// An accelerator input whose compiled feature holds 4 x 4 float32 values (64
// bytes), described as a 4 x 4 gray image (one channel): memory of the image
// is refused, memory of the feature taken.
TEST(Infer, AcceleratorInputMemoryHoldsTheCompiledFeature) {
  namespace fx = vanto::dnn::fixtures;
  constexpr uint32_t kFloat32 = 5;
  Loaded loaded(QxmFile({fx::OpuModel("a", {fx::Feat("in", {1, 4, 4, 1}, {1, 4, 4, 1}, kFloat32)},
                                      {fx::Feat("out", {1, 2, 2, 10}, {1, 2, 2, 16})})}));
  ASSERT_EQ(loaded.status(), QX_DNN_STATUS_OK);
  const qxDNNModelHandle model = loaded.Model("a");
  qxDNNTensorProperties props = {};
  ASSERT_EQ(qxDNNGetInputTensorProperties(&props, model, 0), QX_DNN_STATUS_OK);
  ASSERT_EQ(props.tensorType, QX_DNN_IMG_TYPE_Y);
  ASSERT_EQ(props.alignedByteSize, 64);
  {
    Errors errors;
    EXPECT_EQ(InferWithInputBytes(model, 16), QX_DNN_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(errors.messages(),
              (std::vector<std::string>{
                  "input index 0's sys mem size is not enough, required: 64, given: 16",
                  "invalid input"}));
  }
  Errors errors;
  EXPECT_EQ(InferWithInputBytes(model, 64), QX_DNN_STATUS_OK);
  EXPECT_TRUE(errors.messages().empty());
}

// A batch of a model with three input stages, over a model double whose
// task fails once it runs.
TEST(MultiStage, WaitAsksForTheMissingContinues) {
  vanto::dnn::testing::FakeModel model("staged");
  model.set_stages(3);
  const qxDNNTensorShape s = vanto::dnn::testing::Shape4(1, 4, 4, 3);
  const qxDNNTensorProperties rgb =
      vanto::dnn::testing::Props(QX_DNN_IMG_TYPE_RGB, s, s, QX_DNN_LAYOUT_NONE);
  model.AddInput(rgb);
  qxDNNTensor input = {};
  input.properties = rgb;
  ASSERT_EQ(qxSysAllocMem(&input.sysMem[0], 48), QX_SYS_STATUS_OK);
  qxDNNTensor no_output = {};
  qxDNNTensor* outputs = &no_output;
  const qxDNNInferCtrlParam ctrl = Ctrl(0);
  Held held;
  qxDNNTaskHandle* task = held.New();
  ASSERT_EQ(qxDNNInfer(task, &outputs, &input, static_cast<Handle*>(&model), &ctrl),
            QX_DNN_STATUS_OK);
  {
    Errors errors;
    EXPECT_EQ(qxDNNWaitTaskDone(*task, 0), QX_DNN_STATUS_OPERATION_REFUSED);
    // The staged run may log its own failure meanwhile, on a worker thread.
    const std::vector<std::string> records = errors.messages();
    EXPECT_EQ(std::count(records.begin(), records.end(),
                         "This is multiple input stage model, you also need to call "
                         "qxDNNContinueTask 2 times!"),
              1);
  }
  EXPECT_EQ(qxDNNContinueTask(*task), QX_DNN_STATUS_OK);
  {
    Errors errors;
    EXPECT_EQ(qxDNNWaitTaskDone(*task, 0), QX_DNN_STATUS_OPERATION_REFUSED);
    // The staged run may log its own failure meanwhile, on a worker thread.
    const std::vector<std::string> records = errors.messages();
    EXPECT_EQ(std::count(records.begin(), records.end(),
                         "This is multiple input stage model, you also need to call "
                         "qxDNNContinueTask 1 times!"),
              1);
  }
  EXPECT_EQ(qxDNNContinueTask(*task), QX_DNN_STATUS_OK);
  // The staged double's inputs carry no layout, so its run may fail; the
  // wait is no longer refused either way.
  const qxDNNStatus done = qxDNNWaitTaskDone(*task, 0);
  EXPECT_TRUE(done == QX_DNN_STATUS_OK || done == QX_DNN_STATUS_TASK_FAILED) << done;
  {
    Errors warnings(rtc::LS_WARNING);
    EXPECT_EQ(qxDNNContinueTask(*task), QX_DNN_STATUS_OK);
    const std::vector<std::string> records = warnings.messages();
    EXPECT_EQ(
        std::count(records.begin(), records.end(), "here are too many calls for continue task"), 1);
  }
  EXPECT_EQ(qxDNNReleaseTask(*task), QX_DNN_STATUS_OK);
  EXPECT_EQ(model.tasks(), 0);
  qxSysFreeMem(&input.sysMem[0]);
}

// A scripted task (one slice of four calls) handed out and submitted the way
// the inference calls do it, its first call held on the core.
TEST(Wait, TimesOutOnAHeldTaskThenWaitsItOut) {
  using ScriptedPool = vanto::dnn::MemPool<vanto::dnn::testing::ScriptedTask, 32>;
  vanto::dnn::testing::ScriptedTask* scripted = ScriptedPool::GetInstance().Alloc();
  ASSERT_NE(scripted, nullptr);
  scripted->rounds = {{vanto::dnn::testing::Descs(4)}};
  Handle::RegisterHandle(scripted);
  const qxDNNTaskHandle task = static_cast<Handle*>(scripted);

  opu_standin_hold_next(1, -1);
  vanto::dnn::Scheduler::GetInstance().Submit(scripted);
  ASSERT_EQ(opu_standin_wait_held(1, 5000), 1);
  EXPECT_EQ(qxDNNWaitTaskDone(task, 1), QX_DNN_STATUS_WAIT_TIMEOUT);
  opu_standin_release_held();
  EXPECT_EQ(qxDNNWaitTaskDone(task, 0), QX_DNN_STATUS_OK);
  EXPECT_EQ(qxDNNReleaseTask(task), QX_DNN_STATUS_OK);
  Errors errors;
  EXPECT_EQ(qxDNNWaitTaskDone(task, 0), QX_DNN_STATUS_BAD_TASK_HANDLE);
}

}  // namespace
