// End to end: generated model files are loaded into packed models and run
// through the executor on the accelerator runtime and the stand-in cores. The
// test submits the function calls itself and waits for them, as a task does.
//
// Every case runs in a child process: the stand-in's cores, its coherence
// mode and the profiler path are process-wide.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "cnn_intf.h"
#include "engine/engine_test_util.h"
#include "engine/executor.h"
#include "model/model.h"
#include "model/model_fixtures_test_util.h"
#include "model/packed_model.h"
#include "opu_standin.h"
#include "plan/qxm_exec_plan.h"
#include "qx_dnn.h"
#include "qx_dnn_test_util.h"
#include "qxrt/qxrt.h"
#include "support/child_process.h"

namespace vanto {
namespace dnn {
namespace {

namespace fs = std::filesystem;
using namespace fixtures;  // NOLINT

// The registers of a call's march block.
const uint64_t* Registers(const void* funccall, qxrt_funccall_t* fc) {
  std::memcpy(fc, funccall, sizeof(*fc));
  return fc->march == QXRT_MARCH_R31 ? fc->r31.reg : fc->q5.reg;
}

// ---- Compiled model ------------------------------------------------------------

// The default compiled model writes 1 x 2 x 2 x 16 int8 through register 1.
constexpr uint32_t kCompiledOutputBytes = 2 * 2 * 16;
uint8_t Pattern(uint32_t k) { return static_cast<uint8_t>(k * 7 + 3); }

void WritePattern(void*, const void* funccall, uint32_t) {
  qxrt_funccall_t fc;
  const uint64_t* reg = Registers(funccall, &fc);
  auto* out = static_cast<uint8_t*>(
      opu_standin_device_view(reinterpret_cast<void*>(reg[1]), kCompiledOutputBytes));
  if (out == nullptr) return;
  for (uint32_t k = 0; k < kCompiledOutputBytes; ++k) out[k] = Pattern(k);
}

// ---- Hybrid model: x -> Cast -> t -> OPU "net" -> u -> Cast -> y ---------------

// x: float 1 x 4 x 4 x 3 (NHWC); t: its int8 cast, padded by the plan to 16
// channels; u: int8 1 x 2 x 2 x 10 in 16 channels; y: u as float.
constexpr uint32_t kInputCount = 4 * 4 * 3;
constexpr uint32_t kOutputCount = 2 * 2 * 10;
constexpr uint32_t kPaddedInputBytes = 4 * 4 * 16;
constexpr uint32_t kPaddedOutputBytes = 2 * 2 * 16;
constexpr int8_t kPaddingJunk = 0x55;

// The accelerator's work: channel c of output pixel (h, w) is the sum of
// input channel c % 4 over the 2 x 2 window at (2h, 2w), plus c. Channel 3
// of the input is padding, so it must read 0; the padding channels of the
// output get junk that the conversion must drop.
void PoolDevice(void*, const void* funccall, uint32_t) {
  qxrt_funccall_t fc;
  const uint64_t* reg = Registers(funccall, &fc);
  const auto* in = static_cast<const int8_t*>(
      opu_standin_device_view(reinterpret_cast<void*>(reg[0]), kPaddedInputBytes));
  auto* out = static_cast<int8_t*>(
      opu_standin_device_view(reinterpret_cast<void*>(reg[1]), kPaddedOutputBytes));
  if (in == nullptr || out == nullptr) return;
  for (uint32_t h = 0; h < 2; ++h) {
    for (uint32_t w = 0; w < 2; ++w) {
      for (uint32_t c = 0; c < 16; ++c) {
        int sum = static_cast<int>(c);
        for (uint32_t r = 0; r < 2; ++r) {
          for (uint32_t s = 0; s < 2; ++s) sum += in[((2 * h + r) * 4 + 2 * w + s) * 16 + c % 4];
        }
        out[(h * 2 + w) * 16 + c] = c < 10 ? static_cast<int8_t>(sum) : kPaddingJunk;
      }
    }
  }
}

float InputValue(uint32_t i) { return static_cast<float>(static_cast<int>(i % 11) - 5); }

// The same computation by hand, from the float input.
std::vector<float> HybridReference() {
  std::vector<float> y(kOutputCount);
  for (uint32_t h = 0; h < 2; ++h) {
    for (uint32_t w = 0; w < 2; ++w) {
      for (uint32_t c = 0; c < 10; ++c) {
        float sum = static_cast<float>(c);
        const uint32_t channel = c % 4;
        for (uint32_t r = 0; r < 2; ++r) {
          for (uint32_t s = 0; s < 2; ++s) {
            if (channel < 3) sum += InputValue(((2 * h + r) * 4 + 2 * w + s) * 3 + channel);
          }
        }
        y[(h * 2 + w) * 10 + c] = sum;
      }
    }
  }
  return y;
}

// A node of one input and one output.
ib::Node NodeOf(const char* name, const char* type, const char* in, const char* out) {
  ib::Node n;
  n.name = name;
  n.op_type = type;
  n.input = {in};
  n.output = {out};
  return n;
}

std::string HybridImage() {
  const qb::Bytes qxm = QxmFile(
      {OpuModel("net", {Feat("t", {1, 4, 4, 3}, {1, 4, 4, 16})},
                {Feat("u", {1, 2, 2, 10}, {1, 2, 2, 16})})});
  ib::Graph g;
  g.name = "hybrid";
  g.input.push_back(ib::ValueInfo::Of("x", ib::elem::kFloat, {1, 4, 4, 3}));
  g.input_type = {ib::input_type::kF32};
  g.output.push_back(ib::ValueInfo::Of("y", ib::elem::kFloat, {1, 2, 2, 10}));
  g.value_info.push_back(ib::ValueInfo::Of("t", ib::elem::kInt8, {1, 4, 4, 3}));
  g.value_info.push_back(ib::ValueInfo::Of("u", ib::elem::kInt8, {1, 2, 2, 10}));
  g.node = {NodeOf("pre", "Cast", "x", "t"), NodeOf("net", "OPU", "t", "u"),
            NodeOf("post", "Cast", "u", "y")};
  g.initializer.push_back(ib::Tensor::PackedQxm(AsString(qxm)));
  return SingleIr(g);
}

// ---- Running -----------------------------------------------------------------

// One run's caller records for a model of one input and one output.
struct Io {
  Io(void* input, void* output, uint32_t output_size, qxrt_feature_handle_t input_handle,
     qxrt_feature_handle_t output_handle) {
    record.feature_ptr = reinterpret_cast<uintptr_t>(input);
    record.feature_handle = input_handle;
    space.address = reinterpret_cast<uintptr_t>(output);
    space.size = output_size;
    space.feature_handle = output_handle;
    config.version = QXRT_RI_CONFIG_VERSION;
    config.output_spaces = &space;
  }
  qxrt_ri_input_info_t record = {};
  const qxrt_ri_input_info_t* infos[1] = {&record};
  uint32_t counts[1] = {1};
  qxrt_output_tensor_space_t space = {};
  qxrt_ri_config_t config = {};
};

// Runs one inference under `ri_id` the way a task does: start; after each
// completion of the handed-out calls ask whether the run is done, continue
// while it is not; then destroy. `after_calls` runs after each completion.
// The number of submissions lands in *submissions; the result is the first
// failing status, or RiDestroy's.
int RunLikeATask(Executor& executor, Io& io, uint32_t ri_id, int* submissions,
                 const std::function<void()>& after_calls = nullptr) {
  void* calls = nullptr;
  uint32_t count = 0;
  int status = executor.RunModelRiStart(&calls, &count, io.infos, io.counts, &io.config, ri_id,
                                        /*interrupt_num=*/9);
  bool done = false;
  while (status == 0) {
    if (count != 0) {
      if (qx_opu_core_set_fc_prio(calls, count, 1, 0, 0) < 0 || opu_standin_wait_idle(5000) != 1) {
        ADD_FAILURE() << "submission failed";
        break;
      }
      ++*submissions;
      if (after_calls) after_calls();
    }
    status = executor.RiIsDone(&done, ri_id);
    if (status != 0 || done) break;
    status = executor.RiContinue(&calls, &count, ri_id, 9);
  }
  const int destroyed = executor.RiDestroy(ri_id);
  return status != 0 ? status : destroyed;
}

// Loads `image` into `packed`; the model named `name`, or null.
Model* LoadModel(PackedModel* packed, const std::string& image, const char* name) {
  const void* images[] = {image.data()};
  int sizes[] = {static_cast<int>(image.size())};
  if (packed->Load(images, sizes, 1) != 0) return nullptr;
  Model* model = nullptr;
  return packed->GetModel(&model, name) == 0 ? model : nullptr;
}

uint64_t LiveDeviceBlocks() {
  opu_standin_stats stats;
  opu_standin_get_stats(&stats);
  return stats.live_mem_blocks;
}

// The document of `dir`/profiler.log.
std::string ProfileLog(const fs::path& dir) {
  std::ifstream in(dir / "profiler.log", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A fresh directory for one test's files, removed afterwards.
class HybridEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("hybrid_e2e_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs `body` in a child with profiling into dir_; the child exits
  // normally, so the timer appends its document. Fails the test with the
  // child's output when the body recorded a failure.
  void InChild(const std::function<void()>& body) {
    vrt_testing::ChildOptions options;
    options.set_env["QX_DNN_PROFILER_LOG_PATH"] = dir_.string();
    const vrt_testing::ChildResult r = vrt_testing::RunInChild(
        [&body] {
          if (cnn_core_open(0) != 0) return 2;
          body();
          const int code = ::testing::Test::HasFailure() ? 1 : 0;
          std::exit(code);
          return code;
        },
        options);
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  fs::path dir_;
};

TEST_F(HybridEndToEnd, CompiledModelWritesTheDevicesBytesIntoCallerMemory) {
  InChild([] {
    opu_standin_set_device_model(&WritePattern, nullptr);
    const uint64_t baseline = LiveDeviceBlocks();
    PackedModel packed;
    Model* model = LoadModel(&packed, AsString(QxmFile({Simple("a")})), "a");
    ASSERT_NE(model, nullptr);
    engine_test::SeedSamples("OPU_a");
    void* input = opu_mem_alloc(kPaddedInputBytes, 0);
    auto* output = static_cast<uint8_t*>(opu_mem_alloc(kCompiledOutputBytes, 0));
    ASSERT_TRUE(input != nullptr && output != nullptr);
    std::memset(input, 0, kPaddedInputBytes);
    std::memset(output, 0, kCompiledOutputBytes);
    Io io(input, output, kCompiledOutputBytes, model->input_features()[0]->feature_handle,
          model->output_features()[0]->feature_handle);
    int submissions = 0;
    EXPECT_EQ(RunLikeATask(*model->executor(), io, 12, &submissions), 0);
    EXPECT_EQ(submissions, 1);
    for (uint32_t k = 0; k < kCompiledOutputBytes; ++k) ASSERT_EQ(output[k], Pattern(k)) << k;
    // The id is free again: a second run goes the same way.
    std::memset(output, 0, kCompiledOutputBytes);
    EXPECT_EQ(RunLikeATask(*model->executor(), io, 12, &submissions), 0);
    EXPECT_EQ(output[5], Pattern(5));

    opu_mem_free(input);
    opu_mem_free(output);
    EXPECT_EQ(packed.Release(), 0);
    EXPECT_EQ(LiveDeviceBlocks(), baseline);
  });
  // The last segment is the accelerator's: each run adds its sample once,
  // when its run instance is destroyed.
  EXPECT_EQ(engine_test::SamplesAfterSeed(ProfileLog(dir_), "OPU_a"), 2);
}

TEST_F(HybridEndToEnd, CpuOpuCpuModelMatchesTheReference) {
  InChild([] {
    // Strict coherence: what the device writes reaches the CPU only through
    // an invalidation.
    opu_standin_set_strict(1);
    opu_standin_set_device_model(&PoolDevice, nullptr);
    const uint64_t baseline = LiveDeviceBlocks();
    PackedModel packed;
    Model* model = LoadModel(&packed, HybridImage(), "hybrid");
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(model->executor()->prototype()->segments().size(), 3u);
    engine_test::SeedSamples("OPU_net");

    std::vector<float> x(kInputCount);
    for (uint32_t i = 0; i < kInputCount; ++i) x[i] = InputValue(i);
    std::vector<float> y(kOutputCount, -1.0f);
    Io io(x.data(), y.data(), kOutputCount * sizeof(float), 0, 0);
    const auto* plan =
        static_cast<const QXMExecPlan*>(model->executor()->prototype()->plan().get());
    const auto* internal =
        static_cast<const int8_t*>(plan->exec_infos()[1].qxm_exec_output_internal_alloc_);
    ASSERT_NE(internal, nullptr);
    int submissions = 0;
    const int status = RunLikeATask(*model->executor(), io, 3, &submissions, [internal] {
      // The device's result is in its view, not yet in the CPU's.
      const auto* device =
          static_cast<const int8_t*>(opu_standin_device_view(internal, kPaddedOutputBytes));
      ASSERT_NE(device, nullptr);
      EXPECT_NE(std::memcmp(device, internal, kPaddedOutputBytes), 0);
      EXPECT_EQ(device[10], kPaddingJunk);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(submissions, 1);
    EXPECT_EQ(y, HybridReference());

    EXPECT_EQ(packed.Release(), 0);
    EXPECT_EQ(LiveDeviceBlocks(), baseline);
  });
  // The accelerator segment is sampled once, inside the run; destroying the
  // run adds none, since the model ends on the CPU.
  const std::string log = ProfileLog(dir_);
  EXPECT_EQ(engine_test::SamplesAfterSeed(log, "OPU_net"), 1);
  for (const char* name : {"Cast_pre", "Cast_post", "net_input_layout_convert",
                           "net_output_layout_convert"}) {
    EXPECT_NE(log.find(std::string("\"") + name + "\""), std::string::npos) << name;
  }
}

// The same model through the public calls: the scheduler's task submits and
// waits, and converts nothing for CPU-side inputs and outputs.
TEST_F(HybridEndToEnd, CpuOpuCpuModelThroughThePublicCalls) {
  InChild([] {
    opu_standin_set_strict(1);
    opu_standin_set_device_model(&PoolDevice, nullptr);
    const std::string image = HybridImage();
    api_test::Loaded loaded(qb::Bytes(image.begin(), image.end()));
    ASSERT_EQ(loaded.status(), QX_DNN_STATUS_OK);
    const qxDNNModelHandle model = loaded.Model("hybrid");
    api_test::Tensors inputs(model, api_test::Tensors::kInputs);
    api_test::Tensors outputs(model, api_test::Tensors::kOutputs);
    const qxDNNTensor& in = inputs.data()[0];
    const qxDNNTensor& out = outputs.data()[0];
    ASSERT_GE(in.properties.alignedByteSize, static_cast<int32_t>(kInputCount * sizeof(float)));
    ASSERT_GE(out.properties.alignedByteSize, static_cast<int32_t>(kOutputCount * sizeof(float)));
    auto* x = static_cast<float*>(in.sysMem[0].virtAddr);
    for (uint32_t i = 0; i < kInputCount; ++i) x[i] = InputValue(i);

    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      std::memset(out.sysMem[0].virtAddr, 0, kOutputCount * sizeof(float));
      qxDNNTaskHandle task = nullptr;
      ::qxDNNInferCtrlParam ctrl = {};
      ASSERT_EQ(qxDNNInfer(&task, outputs.array(), inputs.data(), model, &ctrl),
                QX_DNN_STATUS_OK);
      EXPECT_EQ(qxDNNWaitTaskDone(task, 5000), QX_DNN_STATUS_OK);
      const auto* y = static_cast<const float*>(out.sysMem[0].virtAddr);
      EXPECT_EQ(std::vector<float>(y, y + kOutputCount), HybridReference());
      EXPECT_EQ(qxDNNReleaseTask(task), QX_DNN_STATUS_OK);
    }
  });
}

// Two independent branches, a CPU operator on one input and the accelerator
// node on the other, each writing a graph output.
TEST_F(HybridEndToEnd, CpuAndOpuBranchesThroughThePublicCalls) {
  InChild([] {
    opu_standin_set_device_model(&WritePattern, nullptr);
    ib::Graph g;
    g.name = "branches";
    g.input.push_back(ib::ValueInfo::Of("input0", ib::elem::kInt8, {1, 4, 4, 3}));
    g.input.push_back(ib::ValueInfo::Of("a", ib::elem::kFloat, {1, 2, 2, 3}));
    g.input_type = {ib::input_type::kS8, ib::input_type::kF32};
    g.output.push_back(ib::ValueInfo::Of("output0", ib::elem::kInt8, {1, 2, 2, 10}));
    g.output.push_back(ib::ValueInfo::Of("r", ib::elem::kFloat, {1, 2, 2, 3}));
    g.node = {NodeOf("relu", "Relu", "a", "r"), NodeOf("net", "OPU", "input0", "output0")};
    g.initializer.push_back(ib::Tensor::PackedQxm(AsString(QxmFile({Simple("net")}))));
    const std::string image = SingleIr(g);
    api_test::Loaded loaded(qb::Bytes(image.begin(), image.end()));
    ASSERT_EQ(loaded.status(), QX_DNN_STATUS_OK);
    const qxDNNModelHandle model = loaded.Model("branches");
    api_test::Tensors inputs(model, api_test::Tensors::kInputs);
    api_test::Tensors outputs(model, api_test::Tensors::kOutputs);
    auto* a = static_cast<float*>(inputs.data()[1].sysMem[0].virtAddr);
    for (uint32_t i = 0; i < 12; ++i) a[i] = InputValue(i);

    qxDNNTaskHandle task = nullptr;
    ::qxDNNInferCtrlParam ctrl = {};
    ASSERT_EQ(qxDNNInfer(&task, outputs.array(), inputs.data(), model, &ctrl), QX_DNN_STATUS_OK);
    EXPECT_EQ(qxDNNWaitTaskDone(task, 5000), QX_DNN_STATUS_OK);
    const auto* device = static_cast<const uint8_t*>(outputs.data()[0].sysMem[0].virtAddr);
    for (uint32_t k = 0; k < kCompiledOutputBytes; ++k) ASSERT_EQ(device[k], Pattern(k)) << k;
    const auto* r = static_cast<const float*>(outputs.data()[1].sysMem[0].virtAddr);
    for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(r[i], std::max(InputValue(i), 0.0f)) << i;
    EXPECT_EQ(qxDNNReleaseTask(task), QX_DNN_STATUS_OK);
  });
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
