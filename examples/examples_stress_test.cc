// Eight callers run the hybrid example at once, each on its own image, and
// every result is checked against the one a single inference gave. The count
// per caller is VRT_STRESS_INFERENCES (default 200); the ThreadSanitizer
// build registers a run of 10,000 each.
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "examples_test_util.h"

namespace {

using examples_test::kDir;
using examples_test::Loaded;
using examples_test::Prepare;
using examples_test::Tensors;

int Inferences() {
  const char* value = std::getenv("VRT_STRESS_INFERENCES");
  const int n = value != nullptr ? std::atoi(value) : 0;
  return n > 0 ? n : 200;
}

// The output bytes of a finished inference.
std::vector<std::vector<uint8_t>> Outputs(const Tensors& t) {
  std::vector<std::vector<uint8_t>> out;
  for (const qxDNNTensor& o : t.outputs) {
    const auto* bytes = static_cast<const uint8_t*>(o.sysMem[0].virtAddr);
    out.emplace_back(bytes, bytes + o.properties.alignedByteSize);
  }
  return out;
}

// One inference on prepared tensors whose outputs are cleared first (the
// padding of an output is not written); false on any failure.
bool InferCleared(qxDNNModelHandle model, Tensors* t) {
  for (qxDNNTensor& o : t->outputs) std::memset(o.sysMem[0].virtAddr, 0, o.sysMem[0].memSize);
  qxDNNTaskHandle task = nullptr;
  qxDNNTensor* outputs = t->outputs.data();
  const qxDNNInferCtrlParam ctrl{};
  if (qxDNNInfer(&task, &outputs, t->inputs.data(), model, &ctrl) != 0) return false;
  const int waited = qxDNNWaitTaskDone(task, 0);
  if (qxDNNReleaseTask(task) != 0 || waited != 0) return false;
  for (const qxDNNTensor& o : t->outputs) qxSysFlushMem(&o.sysMem[0], QX_SYS_FLUSH_INVALIDATE);
  return true;
}

TEST(ExampleStress, EightCallersKeepTheirOwnResults) {
  Loaded hybrid({kDir + "hybrid_colour.ir"});
  ASSERT_EQ(hybrid.status(), 0);
  const char* images[] = {"red.png", "green.jpg", "blue.png", "grey.png"};
  constexpr int kCallers = 8;
  const int inferences = Inferences();
  std::vector<Tensors> tensors(kCallers);
  std::vector<std::vector<std::vector<uint8_t>>> expected(kCallers);
  for (int c = 0; c < kCallers; ++c) {
    ASSERT_NO_FATAL_FAILURE(
        Prepare(hybrid.model(), {kDir + images[c % 4], kDir + "data.bin"}, &tensors[c]));
    ASSERT_TRUE(InferCleared(hybrid.model(), &tensors[c]));
    expected[c] = Outputs(tensors[c]);
  }
  std::vector<int> wrong(kCallers, 0);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < inferences; ++i) {
        if (!InferCleared(hybrid.model(), &tensors[c]) || Outputs(tensors[c]) != expected[c])
          ++wrong[c];
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  for (int c = 0; c < kCallers; ++c) EXPECT_EQ(wrong[c], 0) << "caller " << c;
  // Different images, different results: the callers did not share outputs.
  EXPECT_NE(expected[0], expected[1]);
}

}  // namespace
