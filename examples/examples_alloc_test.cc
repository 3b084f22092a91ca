// Inferences of the example models allocate nothing once warmed up: tasks,
// descriptor arrays, messages, handles and output records are all reused.
// Every form of new is counted, on every thread of the process.
#include "examples_test_util.h"
#include "support/counting_allocator.h"

namespace {

using examples_test::kDir;
using examples_test::Loaded;
using examples_test::Prepare;
using examples_test::Tensors;

struct Example {
  const char* model;
  std::vector<std::string> inputs;
};

class ExampleAllocations : public testing::TestWithParam<Example> {};

// One inference on prepared tensors; false on any failure.
bool RoundTrip(qxDNNModelHandle model, Tensors* t) {
  qxDNNTaskHandle task = nullptr;
  qxDNNTensor* outputs = t->outputs.data();
  const qxDNNInferCtrlParam ctrl{};
  if (qxDNNInfer(&task, &outputs, t->inputs.data(), model, &ctrl) != QX_DNN_STATUS_OK) {
    return false;
  }
  const int waited = qxDNNWaitTaskDone(task, 0);
  return qxDNNReleaseTask(task) == QX_DNN_STATUS_OK && waited == QX_DNN_STATUS_OK;
}

TEST_P(ExampleAllocations, AThousandInferencesAfterWarmUpAllocateNothing) {
  Loaded loaded({kDir + GetParam().model});
  ASSERT_EQ(loaded.status(), 0);
  std::vector<std::string> files;
  for (const std::string& input : GetParam().inputs) files.push_back(kDir + input);
  Tensors t;
  ASSERT_NO_FATAL_FAILURE(Prepare(loaded.model(), files, &t));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(RoundTrip(loaded.model(), &t));

  vrt_testing::ArmAllocationCount();
  int failures = 0;
  for (int i = 0; i < 1000; ++i) failures += RoundTrip(loaded.model(), &t) ? 0 : 1;
  const uint64_t allocations = vrt_testing::DisarmAllocationCount();
  EXPECT_EQ(failures, 0);
  // The one exception: now and then the memory pool's ageing gives a parked
  // block back to the driver, whose stand-in books the freed range in a map.
  EXPECT_LE(allocations, 5u);
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleAllocations,
                         testing::Values(Example{"accel_only.qxm", {"data.bin"}},
                                         Example{"hybrid_colour.ir", {"red.png", "data.bin"}}),
                         [](const testing::TestParamInfo<Example>& info) {
                           return info.index == 0 ? std::string("Compiled") : std::string("Hybrid");
                         });

}  // namespace
