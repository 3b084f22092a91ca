// End to end through the public interface: a "Q5A" model whose accelerator
// segment leaves logits in an intermediate feature and whose CPU segment
// (softmax_output) turns them into the model's output probabilities. The
// scheduler runs the task on the stand-in cores; a device model plays the
// accelerator segment.
#include <gtest/gtest.h>
#include <math.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cnn_intf.h"
#include "model/model_fixtures_test_util.h"
#include "opu_standin.h"
#include "qx_dnn.h"
#include "qx_dnn_test_util.h"
#include "qxrt/qxrt.h"
#include "support/child_process.h"

namespace vanto {
namespace dnn {
namespace {

namespace qb = qxm_builder;

constexpr uint32_t kGroups = 4, kClasses = 10;

float Logit(uint32_t k) { return 0.37f * static_cast<float>((k * 7) % 13) - 1.5f; }

// The accelerator segment: logits into the intermediate region (register 2).
void WriteLogits(void*, const void* funccall, uint32_t) {
  qxrt_funccall_t fc;
  std::memcpy(&fc, funccall, sizeof fc);
  auto* out = static_cast<uint8_t*>(opu_standin_device_view(reinterpret_cast<void*>(fc.q5.reg[2]),
                                                            kGroups * kClasses * sizeof(float)));
  if (out == nullptr) return;
  for (uint32_t k = 0; k < kGroups * kClasses; ++k) {
    const float v = Logit(k);
    std::memcpy(out + 4 * k, &v, 4);
  }
}

// in0 (int8 input) -> accelerator -> logits (float, intermediate) ->
// softmax_output -> prob (float output).
qb::Model SoftmaxModel() {
  qb::Model m = qb::DefaultModel("softmax");
  qb::Feature in = fixtures::Feat("in0", {1, 4, 4, 3}, {1, 4, 4, 16});
  in.region = 1;
  qb::Feature prob =
      fixtures::Feat("prob", {1, kGroups, 1, kClasses}, {1, kGroups, 1, kClasses}, 5);
  prob.region = 2;
  qb::Feature logits =
      fixtures::Feat("logits", {1, kGroups, 1, kClasses}, {1, kGroups, 1, kClasses}, 5);
  logits.region = 3;
  m.features = {in, prob, logits};
  m.intermediate_size = 256;
  m.inputs = {0, 1};
  m.outputs = {1, 1};
  m.segments[0].inputs = {0, 1};
  m.segments[0].outputs = {2, 1};
  m.segments[0].calls[0].registers = {
      {1, 0, 0, 0, 0, {}}, {2, 0, 0, 0, 0, {}}, {3, 0, 0, 0, 0, {}}};
  qb::Segment cpu;
  cpu.type = 1;
  cpu.op_major = 1;
  cpu.op_minor = 1;
  cpu.core_mask = 0;
  cpu.inputs = {2, 1};
  cpu.outputs = {1, 1};
  const uint32_t params[3] = {1, 0, 0};  // along channels, float path
  cpu.params.resize(sizeof params);
  std::memcpy(cpu.params.data(), params, sizeof params);
  m.segments.push_back(cpu);
  return m;
}

TEST(HostOpsEndToEnd, SoftmaxOutputAfterTheAcceleratorSegment) {
  const vrt_testing::ChildResult r = vrt_testing::RunInChild([] {
    opu_standin_set_chip(OPU_STANDIN_CHIP_Q5A);
    if (cnn_core_open(0) != 0) return 2;
    opu_standin_set_device_model(&WriteLogits, nullptr);
    {
      api_test::Loaded loaded(fixtures::QxmFile({SoftmaxModel()}, "Q5A"));
      EXPECT_EQ(loaded.status(), QX_DNN_STATUS_OK);
      const qxDNNModelHandle model = loaded.Model("softmax");
      api_test::Tensors inputs(model, api_test::Tensors::kInputs);
      api_test::Tensors outputs(model, api_test::Tensors::kOutputs);
      qxDNNTaskHandle task = nullptr;
      qxDNNInferCtrlParam ctrl = {};
      EXPECT_EQ(qxDNNInfer(&task, outputs.array(), inputs.data(), model, &ctrl), QX_DNN_STATUS_OK);
      EXPECT_EQ(qxDNNWaitTaskDone(task, 5000), QX_DNN_STATUS_OK);
      std::vector<float> y(kGroups * kClasses);
      std::memcpy(y.data(), outputs.data()[0].sysMem[0].virtAddr, y.size() * 4);
      for (uint32_t g = 0; g < kGroups; ++g) {
        float m = Logit(g * kClasses);
        for (uint32_t j = 1; j < kClasses; ++j) m = std::max(m, Logit(g * kClasses + j));
        float s = 0;
        for (uint32_t j = 0; j < kClasses; ++j) s += expf(Logit(g * kClasses + j) - m);
        for (uint32_t j = 0; j < kClasses; ++j)
          EXPECT_EQ(y[g * kClasses + j], expf(Logit(g * kClasses + j) - m) / s) << g << " " << j;
      }
      EXPECT_EQ(qxDNNReleaseTask(task), QX_DNN_STATUS_OK);
    }
    const int code = ::testing::Test::HasFailure() ? 1 : 0;
    std::exit(code);
    return code;
  });
  EXPECT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
