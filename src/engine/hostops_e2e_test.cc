// End to end through the public interface: models whose accelerator segment
// leaves a result in an intermediate feature and whose CPU segment finishes
// it into the model's output: softmax_output on "Q5A", detection
// post-processing on "R31". The scheduler runs the task on the stand-in
// cores; a device model plays the accelerator segment.
#include <gtest/gtest.h>
#include <math.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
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

// The shape both models share: in0 (int8 input, region 1) -> accelerator ->
// mid (intermediate, region 3) -> the CPU segment -> out (output, region 2).
qb::Model AcceleratorThenCpu(const char* name, qb::Feature out, qb::Feature mid,
                             uint32_t intermediate_size, qb::Segment cpu) {
  qb::Model m = qb::DefaultModel(name);
  qb::Feature in = fixtures::Feat("in0", {1, 4, 4, 3}, {1, 4, 4, 16});
  in.region = 1;
  out.region = 2;
  mid.region = 3;
  m.features = {in, out, mid};
  m.intermediate_size = intermediate_size;
  m.inputs = {0, 1};
  m.outputs = {1, 1};
  m.segments[0].inputs = {0, 1};
  m.segments[0].outputs = {2, 1};
  m.segments[0].calls[0].registers = {
      {1, 0, 0, 0, 0, {}}, {2, 0, 0, 0, 0, {}}, {3, 0, 0, 0, 0, {}}};
  cpu.core_mask = 0;
  cpu.inputs = {2, 1};
  cpu.outputs = {1, 1};
  m.segments.push_back(cpu);
  return m;
}

// in0 (int8 input) -> accelerator -> logits (float, intermediate) ->
// softmax_output -> prob (float output).
qb::Model SoftmaxModel() {
  qb::Segment cpu;
  cpu.type = 1;
  cpu.op_major = 1;
  cpu.op_minor = 1;
  const uint32_t params[3] = {1, 0, 0};  // along channels, float path
  cpu.params.resize(sizeof params);
  std::memcpy(cpu.params.data(), params, sizeof params);
  return AcceleratorThenCpu(
      "softmax", fixtures::Feat("prob", {1, kGroups, 1, kClasses}, {1, kGroups, 1, kClasses}, 5),
      fixtures::Feat("logits", {1, kGroups, 1, kClasses}, {1, kGroups, 1, kClasses}, 5), 256, cpu);
}

// Runs `model` once through the scheduler in a child process on the chip
// `chip`, `device` playing the accelerator segment, and hands the first
// `bytes` bytes of its first output to `check`.
void InferOnce(const qb::Model& model, const std::string& march, uint32_t chip,
               opu_standin_device_model device, size_t bytes,
               const std::function<void(const std::vector<uint8_t>&)>& check) {
  const vrt_testing::ChildResult r = vrt_testing::RunInChild([&] {
    opu_standin_set_chip(chip);
    if (cnn_core_open(0) != 0) return 2;
    opu_standin_set_device_model(device, nullptr);
    {
      api_test::Loaded loaded(fixtures::QxmFile({model}, march));
      EXPECT_EQ(loaded.status(), QX_DNN_STATUS_OK);
      const qxDNNModelHandle handle = loaded.Model(model.name.c_str());
      api_test::Tensors inputs(handle, api_test::Tensors::kInputs);
      api_test::Tensors outputs(handle, api_test::Tensors::kOutputs);
      qxDNNTaskHandle task = nullptr;
      qxDNNInferCtrlParam ctrl = {};
      EXPECT_EQ(qxDNNInfer(&task, outputs.array(), inputs.data(), handle, &ctrl), QX_DNN_STATUS_OK);
      EXPECT_EQ(qxDNNWaitTaskDone(task, 5000), QX_DNN_STATUS_OK);
      const auto* out = static_cast<const uint8_t*>(outputs.data()[0].sysMem[0].virtAddr);
      check(std::vector<uint8_t>(out, out + bytes));
      EXPECT_EQ(qxDNNReleaseTask(task), QX_DNN_STATUS_OK);
    }
    const int code = ::testing::Test::HasFailure() ? 1 : 0;
    std::exit(code);
    return code;
  });
  EXPECT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(HostOpsEndToEnd, SoftmaxOutputAfterTheAcceleratorSegment) {
  InferOnce(SoftmaxModel(), "Q5A", OPU_STANDIN_CHIP_Q5A, &WriteLogits, kGroups * kClasses * 4,
            [](const std::vector<uint8_t>& bytes) {
              std::vector<float> y(kGroups * kClasses);
              std::memcpy(y.data(), bytes.data(), bytes.size());
              for (uint32_t g = 0; g < kGroups; ++g) {
                float m = Logit(g * kClasses);
                for (uint32_t j = 1; j < kClasses; ++j) m = std::max(m, Logit(g * kClasses + j));
                float s = 0;
                for (uint32_t j = 0; j < kClasses; ++j) s += expf(Logit(g * kClasses + j) - m);
                for (uint32_t j = 0; j < kClasses; ++j)
                  EXPECT_EQ(y[g * kClasses + j], expf(Logit(g * kClasses + j) - m) / s)
                      << g << " " << j;
              }
            });
}

// ---- Detection post-processing on "R31" -------------------------------------------

constexpr uint32_t kHeadStride = 32;  // 24 + 4 deltas + 2 scores, aligned to 16

// The accelerator segment: a head of two position records (one anchor, two
// classes) into the intermediate region.
void WriteHead(void*, const void* funccall, uint32_t) {
  qxrt_funccall_t fc;
  std::memcpy(&fc, funccall, sizeof fc);
  auto* head = static_cast<uint8_t*>(
      opu_standin_device_view(reinterpret_cast<void*>(fc.r31.reg[2]), 16 + 16 * kHeadStride));
  if (head == nullptr) return;
  std::memset(head, 0, 16 + 16 * kHeadStride);
  const uint32_t records = 2;
  std::memcpy(head, &records, 4);
  const int16_t columns[2] = {0, 1};
  const int8_t scores[2][2] = {{40, 0}, {0, 30}};
  for (int r = 0; r < 2; ++r) {
    uint8_t* p = head + 16 + r * kHeadStride;
    std::memcpy(p + 22, &columns[r], 2);
    std::memcpy(p + 28, scores[r], 2);
  }
}

std::vector<uint8_t> DetectionParams() {
  std::vector<uint32_t> w = {1, 0, 0xFFFF, 128, 4, 0, 0, 10, 64, 64, 0, 0};
  auto array = [&w](std::vector<uint32_t> v) {
    w.push_back(static_cast<uint32_t>(v.size()));
    w.insert(w.end(), v.begin(), v.end());
  };
  for (const std::vector<uint32_t>& v :
       std::vector<std::vector<uint32_t>>{{1}, {0}, {2}, {1}, {}, {}, {1}, {1}, {1}, {}, {}})
    array(v);
  std::vector<uint32_t> table(256);
  for (int k = 0; k < 256; ++k) table[k] = static_cast<uint32_t>(k - 124);  // T[128] = 4
  array(table);
  array({16, 16, 0, 0});
  array({0, 0, 0, 0});
  w.insert(w.end(), {0, 1, 1, 0});
  std::vector<uint8_t> bytes(w.size() * 4);
  std::memcpy(bytes.data(), w.data(), bytes.size());
  return bytes;
}

// in0 -> accelerator -> head (intermediate) -> detection_post_process -> boxes.
qb::Model DetectionModel() {
  qb::Feature head = fixtures::Feat("head", {1, 4, 4, 30}, {1, 4, 4, kHeadStride});
  head.extra_per_batch = 16;
  qb::Segment cpu;
  cpu.type = 16;
  cpu.op_major = 3;
  cpu.op_minor = 0;
  cpu.params = DetectionParams();
  return AcceleratorThenCpu("detect", fixtures::Feat("boxes", {1, 1, 4096, 5}, {1, 1, 4096, 8}, 2),
                            head, 1024, cpu);
}

TEST(DetectionEndToEnd, BoxesAfterTheAcceleratorSegment) {
  InferOnce(DetectionModel(), "R31", OPU_STANDIN_CHIP_R31, &WriteHead, 5 * 16,
            [](const std::vector<uint8_t>& bytes) {
              std::vector<int16_t> y(8 * 5);
              std::memcpy(y.data(), bytes.data(), bytes.size());
              // Two boxes of two classes (the clipped anchor around columns
              // 0 and 1), then fill records.
              const std::vector<int16_t> expected = {
                  32, 0,  0,  0,  0,
                  0,  0,  0,  // header
                  0,  0,  30, 30, static_cast<int16_t>(1 << 8 | 40),
                  0,  0,  0,  // class 1
                  0,  0,  34, 30, static_cast<int16_t>(2 << 8 | 30),
                  0,  0,  0,  // class 2
                  -1, -1, -1, -1, -1,
                  0,  0,  0,  -1, -1,
                  -1, -1, -1, 0,  0,
                  0};  // fill
              EXPECT_EQ(y, expected);
            });
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
