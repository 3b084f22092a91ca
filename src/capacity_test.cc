// Loads that ask the accelerator for more memory than it has: the driver
// refuses at once, the load reports it, and nothing stays allocated.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "opu_standin.h"
#include "qx_dnn.h"
#include "qx_dnn_test_util.h"
#include "support/child_process.h"

namespace {

namespace fx = vanto::dnn::fixtures;
using vanto::dnn::api_test::Loaded;
using vanto::dnn::api_test::Tensors;

uint64_t LiveDriverBlocks() {
  opu_standin_stats stats;
  opu_standin_get_stats(&stats);
  return stats.live_mem_blocks + stats.live_cpumem_blocks;
}

qxm_builder::Bytes WithHeap(const std::string& name, uint32_t heap) {
  qxm_builder::Model model = fx::Simple(name);
  model.heap_size = heap;
  return fx::QxmFile({model});
}

// One inference of the model's first (only) model, waited for.
qxDNNStatus RunOnce(const Loaded& loaded, const char* name) {
  const qxDNNModelHandle model = loaded.Model(name);
  Tensors inputs(model, Tensors::kInputs), outputs(model, Tensors::kOutputs);
  qxDNNInferCtrlParam ctrl = {};
  qxDNNTaskHandle task = nullptr;
  qxDNNStatus status = qxDNNInfer(&task, outputs.array(), inputs.data(), model, &ctrl);
  if (status != QX_DNN_STATUS_OK) return status;
  status = qxDNNWaitTaskDone(task, 0);
  qxDNNReleaseTask(task);
  return status;
}

// Runs fn in a child whose accelerator has `mb` MiB.
void WithCapacity(const char* mb, const std::function<int()>& fn) {
  vrt_testing::ChildOptions options;
  options.set_env["OPU_STANDIN_MEMORY_MB"] = mb;
  options.set_env["OPU_STANDIN_TIME_SCALE"] = "0";
  const vrt_testing::ChildResult r = vrt_testing::RunInChild(fn, options);
  EXPECT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(Capacity, HeapAboveTheCapacityIsRefusedAtOnce) {
  WithCapacity("16", [] {
    {
      Loaded warm(WithHeap("warm", 4096));  // the process-wide resources of a first load
      if (warm.status() != QX_DNN_STATUS_OK) return 1;
    }
    const uint64_t before = LiveDriverBlocks();
    // 0xffffffff, and one page more per core than half of the memory: the
    // first of the heap's two blocks fits, the second does not.
    for (uint32_t heap : {0xFFFFFFFFu, (8u << 20) + 4096}) {
      const auto start = std::chrono::steady_clock::now();
      Loaded big(WithHeap("big", heap));
      if (big.status() == QX_DNN_STATUS_OK) return 2;
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(2)) return 3;
      if (LiveDriverBlocks() != before) return 4;
    }
    return 0;
  });
}

TEST(Capacity, SecondModelThatDoesNotFitLeavesTheFirstUsable) {
  // Alone, each fits (a heap is two blocks, one per core, and stays loaded:
  // one child per model).
  for (uint32_t heap : {3u << 20, 5u << 20}) {
    WithCapacity("16", [heap] {
      Loaded alone(WithHeap("alone", heap));
      return alone.status() == QX_DNN_STATUS_OK && RunOnce(alone, "alone") == QX_DNN_STATUS_OK ? 0
                                                                                               : 1;
    });
  }
  // Together they do not: the second needs a larger heap beside the first.
  WithCapacity("16", [] {
    Loaded first(WithHeap("first", 3u << 20));
    if (first.status() != QX_DNN_STATUS_OK || RunOnce(first, "first") != QX_DNN_STATUS_OK) return 2;
    const uint64_t before = LiveDriverBlocks();
    {
      Loaded second(WithHeap("second", 5u << 20));
      if (second.status() == QX_DNN_STATUS_OK) return 3;
    }
    if (LiveDriverBlocks() != before) return 4;
    return RunOnce(first, "first") == QX_DNN_STATUS_OK ? 0 : 5;
  });
}

}  // namespace
