// Execution of a model's plan, against references measured in the same run.
// Every figure is destination bytes per second (SetBytesProcessed).
//
// Layout converters, against memcpy of the destination size:
//   NCHW padding of int8 1x3x224x224: dense (case 1) >= 0.9 x, channels only
//   (case 2) and rows and columns (case 3) >= 0.5 x; NCHW padding removal
//   without swap >= 0.5 x; with the 4-byte swap, int32 1x16x56x56, >= 0.25 x.
//
// Executor, on a CPU-only model of chained operators each adding 1 to 1024
// floats (items are runs):
//   BM_ExecutorCycle (100 operators, RunModelRiStart ... RiDestroy) within
//   1.25 x the time of BM_HandForwardLoop (Forward on the same operators and
//   tensors); BM_ExecutorThroughput (20 operators, about 20 us a run) at
//   min(4, cores) threads >= 0.7 x the single-thread rate times threads.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/engine_test_util.h"
#include "plan/qxm_layout_convert.h"

namespace {

using vanto::dnn::InputLayoutConvertFactory;
using vanto::dnn::NDArray;
using vanto::dnn::OutPutLayoutConvertFactory;
using vanto::dnn::TShape;
using vanto::dnn::TypeFlag;
using vrt_bench::BM_Memcpy;

NDArray Filled(const TShape& shape, TypeFlag dtype) {
  NDArray t(shape, dtype);
  auto* p = static_cast<uint8_t*>(t.RawData());
  const size_t n = size_t{shape.ProdSize()} * vanto::dnn::TypeSizeOf(dtype);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 13 + 5);
  return t;
}

size_t Bytes(const NDArray& t) {
  return size_t{t.Shape().ProdSize()} * vanto::dnn::TypeSizeOf(t.dtype());
}

// Destination bytes of the cases below.
BENCHMARK(BM_Memcpy)
    ->Arg(3 * 224 * 224)
    ->Arg(4 * 224 * 224)
    ->Arg(3 * 232 * 240)
    ->Arg(16 * 56 * 56 * 4);

// Pads int8 1x3x224x224 into aligned 1 x c x h x w.
void BM_AddPaddingWithNCHW(benchmark::State& state) {
  const int c = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const int w = static_cast<int>(state.range(2));
  const NDArray tensor = Filled({1, 3, 224, 224}, vanto::dnn::kInt8);
  const size_t bytes = size_t(c) * h * w;
  std::vector<uint8_t> out(bytes);
  auto* convert = InputLayoutConvertFactory::fallback_qxrt_convert_;
  for (auto _ : state) {
    if (convert->AddPaddingWithNCHW(&tensor, out.data(), 1, c, h, w) != 0) {
      state.SkipWithError("AddPaddingWithNCHW failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_AddPaddingWithNCHW)
    ->Args({3, 224, 224})   // case 1: one block
    ->Args({4, 224, 224})   // case 2: channels only
    ->Args({3, 232, 240});  // case 3: rows and columns

// Removes the padding of aligned 1 x c x h x w into a dense tensor.
void RemovePadding(benchmark::State& state, const TShape& valid, TypeFlag dtype, unsigned c,
                   unsigned h, unsigned w, bool swap) {
  NDArray tensor = Filled(valid, dtype);
  const int element_size = static_cast<int>(vanto::dnn::TypeSizeOf(dtype));
  std::vector<uint8_t> source(size_t(c) * h * w * element_size, 7);
  auto* convert = OutPutLayoutConvertFactory::fallback_qxrt_convert_;
  for (auto _ : state) {
    if (convert->RemovePaddingWithNCHW(source.data(), 1, c, h, w, element_size, &tensor, swap) !=
        0) {
      state.SkipWithError("RemovePaddingWithNCHW failed");
      return;
    }
    benchmark::DoNotOptimize(tensor.RawData());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Bytes(tensor)));
}

void BM_RemovePaddingWithNCHW(benchmark::State& state) {
  RemovePadding(state, {1, 3, 224, 224}, vanto::dnn::kInt8, 4, 232, 240, false);
}
BENCHMARK(BM_RemovePaddingWithNCHW);

void BM_RemovePaddingWithNCHWSwap4(benchmark::State& state) {
  RemovePadding(state, {1, 16, 56, 56}, vanto::dnn::kInt32, 16, 56, 64, true);
}
BENCHMARK(BM_RemovePaddingWithNCHWSwap4);

// A CPU-only model: `ops` AddOne operators chained over 1024 floats.
class Chain {
 public:
  explicit Chain(int ops) {
    using vanto::dnn::Graph;
    using vanto::dnn::Node;
    auto graph = std::make_shared<Graph>();
    auto shape = std::make_shared<vanto::dnn::ShapeType>();
    shape->shape_ = TShape{1, 1, 1, kFloats};
    shape->dtype_ = vanto::dnn::kFloat32;
    graph->AddInput("x", shape);
    graph->AddOutput("y", shape);
    std::string from = "x";
    for (int i = 0; i < ops; ++i) {
      const std::string to = i + 1 == ops ? "y" : "t" + std::to_string(i);
      if (to != "y") graph->SetValueInfo(to, shape);
      graph->AddNode(std::make_shared<Node>("a" + std::to_string(i), "AddOne",
                                            std::vector<std::string>{from},
                                            std::vector<std::string>{to}));
      from = to;
    }
    model_.set_graph(graph);
    model_.AddInput("x", false);
    model_.AddOutput("y", false);
    model_.BuildExecutor();
  }
  vanto::dnn::Executor& executor() { return *model_.executor(); }
  vanto::dnn::QXMExecPlan& plan() {
    return static_cast<vanto::dnn::QXMExecPlan&>(*executor().prototype()->plan());
  }
  static constexpr uint32_t kFloats = 1024;

 private:
  vanto::dnn::engine_test::TestOperators operators_;
  vanto::dnn::engine_test::TestModel model_;
};

// One caller's records for a Chain.
struct Run {
  Run() : x(Chain::kFloats, 1.0f), y(Chain::kFloats) {
    record.feature_ptr = reinterpret_cast<uintptr_t>(x.data());
    space.address = reinterpret_cast<uintptr_t>(y.data());
    space.size = Chain::kFloats * sizeof(float);
    config.version = QXRT_RI_CONFIG_VERSION;
    config.output_spaces = &space;
  }
  int Cycle(vanto::dnn::Executor& executor, uint32_t ri_id) {
    void* buffer = nullptr;
    uint32_t num = 0;
    const int status = executor.RunModelRiStart(&buffer, &num, infos, counts, &config, ri_id, 0);
    return status | executor.RiDestroy(ri_id);
  }
  std::vector<float> x, y;
  qxrt_ri_input_info_t record = {};
  const qxrt_ri_input_info_t* infos[1] = {&record};
  uint32_t counts[1] = {1};
  qxrt_output_tensor_space_t space = {};
  qxrt_ri_config_t config = {};
};

void BM_ExecutorCycle(benchmark::State& state) {
  Chain chain(100);
  Run run;
  for (auto _ : state) {
    if (run.Cycle(chain.executor(), 0) != 0) state.SkipWithError("run failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExecutorCycle);

void BM_HandForwardLoop(benchmark::State& state) {
  Chain chain(100);
  Run run;
  if (run.Cycle(chain.executor(), 0) != 0) state.SkipWithError("run failed");
  vanto::dnn::QXMExecPlan& plan = chain.plan();
  const auto& layers = plan.layers();
  std::vector<std::vector<NDArray*>> inputs, outputs;
  for (const auto& e : plan.exec_infos()) {
    inputs.push_back(e.inputs_);
    outputs.push_back(e.outputs_);
  }
  for (auto _ : state) {
    for (size_t i = 0; i < layers.size(); ++i) {
      layers[i]->Forward(inputs[i], outputs[i], nullptr);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandForwardLoop);

void BM_ExecutorThroughput(benchmark::State& state) {
  static Chain* chain = nullptr;
  if (state.thread_index() == 0) chain = new Chain(20);
  Run run;
  for (auto _ : state) {
    if (run.Cycle(chain->executor(), static_cast<uint32_t>(state.thread_index())) != 0) {
      state.SkipWithError("run failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete chain;
    chain = nullptr;
  }
}
BENCHMARK(BM_ExecutorThroughput)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// What the host gives to 1, 2 and 4 threads that share nothing: each adds
// one to its own 1024 floats 20 times per item, the arithmetic of a Chain(20)
// cycle without the executor. Throughput of 4 against 1 here is the
// machine's ceiling for BM_ExecutorThroughput.
void BM_IndependentThroughput(benchmark::State& state) {
  std::vector<float> x(Chain::kFloats, 1.0f), y(Chain::kFloats);
  for (auto _ : state) {
    for (int op = 0; op < 20; ++op) {
      for (uint32_t i = 0; i < Chain::kFloats; ++i) y[i] = x[i] + 1.0f;
      benchmark::DoNotOptimize(y.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IndependentThroughput)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace
