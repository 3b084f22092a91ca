// The matrix-heavy CPU operators (Conv, Deconvolution, MatMul, Lstm, Gru,
// RNN), each beside the GEMM calls it issues, made directly through
// vanto_f32_sgemm on prepared operands in the same run (no lowering, no
// allocation): the "Gemms" twin of every case.
//
// Bars: Conv and Deconvolution <= 1.5 x their GEMMs' time (Conv 3x3 and
// Deconvolution, with constant weights packed once, <= 1.15 x the GEMM that
// packs both operands per call), MatMul <= 1.2 x (1024^3 >= 0.9 x the SGEMM's
// rate); Gemm 1 x 2048 by 2048 x 1000 with bias >= 0.8 x the SGEMV's rate;
// Lstm and Gru at batch 16, hidden 512 <= 1.5 x their per-step GEMMs;
// Conv 3x3 from 4 threads on one instance >= 2.5 x the single-thread
// throughput (on 4 cores or more). Depthwise Conv, batch 1 and RNN are
// reported only. Figures: GFLOP/s for the convolutions and products,
// seconds per time step for the recurrences.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "layer/constant_inputs.h"
#include "layer/layer_registry.h"
#include "layer/vantrel_layer.h"
#include "vanto_blas/vanto_blas.h"

namespace {

using vanto::dnn::AttributeMap;
using vanto::dnn::NDArray;
using vanto::dnn::TShape;
using vanto::dnn::VantrelLayer;

NDArray Random(const TShape& shape, unsigned seed) {
  NDArray t(shape, vanto::dnn::kFloat32);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  float* p = t.Dptr<float>();
  for (uint32_t i = 0; i < shape.ProdSize(); ++i) p[i] = dist(gen);
  return t;
}

std::vector<float> RandomVector(size_t n) {
  std::vector<float> v(n);
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (float& f : v) f = dist(gen);
  return v;
}

std::unique_ptr<VantrelLayer> Make(const char* type, const AttributeMap& attrs) {
  auto* op = dynamic_cast<VantrelLayer*>(vanto::dnn::LayerFactory::GetInstance().CreateLayer(type));
  if (op != nullptr && op->Init(attrs) != 0) {
    delete op;
    op = nullptr;
  }
  return std::unique_ptr<VantrelLayer>(op);
}

void SetFlops(benchmark::State& state, double flops) {
  state.counters["FLOP/s"] =
      benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate);
}

void SetSteps(benchmark::State& state, double steps) {
  state.counters["s/step"] = benchmark::Counter(
      steps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Runs `op` on fresh tensors of the given shapes until the state ends.
// `constant` marks inputs constant as the plan marks initializers (bit i:
// input i), so that the operator packs those weights once, in its first
// Forward.
void RunOp(benchmark::State& state, VantrelLayer* op, const std::vector<TShape>& in,
           const std::vector<TShape>& out, uint64_t constant = 0) {
  if (op == nullptr) {
    state.SkipWithError("operator not available");
    return;
  }
  if (constant != 0) {
    auto* aware = dynamic_cast<vanto::dnn::ConstantInputs*>(op);
    if (aware == nullptr) {
      state.SkipWithError("operator takes no constant inputs");
      return;
    }
    aware->SetConstantInputs(constant);
  }
  std::vector<NDArray> inputs, outputs;
  for (size_t i = 0; i < in.size(); ++i) inputs.push_back(Random(in[i], 11 + unsigned(i)));
  for (const TShape& s : out) outputs.emplace_back(s, vanto::dnn::kFloat32);
  std::vector<NDArray*> ip, opp;
  for (NDArray& t : inputs) ip.push_back(&t);
  for (NDArray& t : outputs) opp.push_back(&t);
  for (auto _ : state) {
    if (op->Forward(ip, opp) != 0) {
      state.SkipWithError("Forward failed");
      return;
    }
    benchmark::ClobberMemory();
  }
}

// One GEMM shape of a case: `count` row-major products (TransA, TransB).
struct Gemm {
  int count, m, n, k;
  bool trans_a = false, trans_b = false;
};

// The GEMMs alone, on operands prepared once.
void RunGemms(benchmark::State& state, const std::vector<Gemm>& gemms) {
  std::vector<std::vector<float>> a, b, c;
  for (const Gemm& g : gemms) {
    a.push_back(RandomVector(size_t(g.m) * g.k));
    b.push_back(RandomVector(size_t(g.k) * g.n));
    c.emplace_back(size_t(g.m) * g.n);
  }
  for (auto _ : state) {
    for (size_t i = 0; i < gemms.size(); ++i) {
      const Gemm& g = gemms[i];
      for (int r = 0; r < g.count; ++r) {
        vanto_f32_sgemm(CblasRowMajor, g.trans_a ? CblasTrans : CblasNoTrans,
                        g.trans_b ? CblasTrans : CblasNoTrans, g.m, g.n, g.k, 1.0f, a[i].data(),
                        g.trans_a ? g.m : g.k, b[i].data(), g.trans_b ? g.k : g.n, 0.0f,
                        c[i].data(), g.n);
      }
    }
    benchmark::ClobberMemory();
  }
}

AttributeMap ConvAttrs(int pad, int stride, int groups) {
  return {{"pad", std::vector<int>{pad, pad}},
          {"stride", std::vector<int>{stride, stride}},
          {"dilate", std::vector<int>{1, 1}},
          {"num_group", groups},
          {"bias_term", 1}};
}

// ---- convolutions ------------------------------------------------------------

// Weights and bias are initializers: the operator packs the weights once,
// and per call lowers the image, packs the column buffer and runs the
// product with the packed weights. The twin packs both operands per call.
void BM_Conv3x3(benchmark::State& state) {
  auto op = Make("Conv", ConvAttrs(1, 1, 1));
  RunOp(state, op.get(), {{1, 64, 56, 56}, {64, 64, 3, 3}, {64}}, {{1, 64, 56, 56}}, 0b110);
  SetFlops(state, 2.0 * 64 * 3136 * 576);
}
// Reported only: the weights as an ordinary input, packed on every call.
void BM_Conv3x3_InputWeights(benchmark::State& state) {
  auto op = Make("Conv", ConvAttrs(1, 1, 1));
  RunOp(state, op.get(), {{1, 64, 56, 56}, {64, 64, 3, 3}, {64}}, {{1, 64, 56, 56}});
  SetFlops(state, 2.0 * 64 * 3136 * 576);
}
BENCHMARK(BM_Conv3x3_InputWeights)->Unit(benchmark::kMillisecond);
void BM_Conv3x3_Gemms(benchmark::State& state) {
  RunGemms(state, {{1, 64, 3136, 576}});
  SetFlops(state, 2.0 * 64 * 3136 * 576);
}
BENCHMARK(BM_Conv3x3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conv3x3_Gemms)->Unit(benchmark::kMillisecond);

void BM_Conv1x1(benchmark::State& state) {
  auto op = Make("Conv", ConvAttrs(0, 1, 1));
  RunOp(state, op.get(), {{1, 256, 56, 56}, {64, 256, 1, 1}, {64}}, {{1, 64, 56, 56}});
  SetFlops(state, 2.0 * 64 * 3136 * 256);
}
void BM_Conv1x1_Gemms(benchmark::State& state) {
  RunGemms(state, {{1, 64, 3136, 256}});
  SetFlops(state, 2.0 * 64 * 3136 * 256);
}
BENCHMARK(BM_Conv1x1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conv1x1_Gemms)->Unit(benchmark::kMillisecond);

// Reported only: 64 products of M = 1.
void BM_ConvDepthwise3x3(benchmark::State& state) {
  auto op = Make("Conv", ConvAttrs(1, 1, 64));
  RunOp(state, op.get(), {{1, 64, 112, 112}, {64, 1, 3, 3}, {64}}, {{1, 64, 112, 112}});
  SetFlops(state, 2.0 * 64 * 12544 * 9);
}
void BM_ConvDepthwise3x3_Gemms(benchmark::State& state) {
  RunGemms(state, {{64, 1, 12544, 9}});
  SetFlops(state, 2.0 * 64 * 12544 * 9);
}
BENCHMARK(BM_ConvDepthwise3x3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvDepthwise3x3_Gemms)->Unit(benchmark::kMillisecond);

// One shared instance, each thread with its own tensors.
void BM_Conv3x3_SharedInstance(benchmark::State& state) {
  // Constant weights, marked once before any thread runs.
  static std::unique_ptr<VantrelLayer> op = [] {
    auto conv = Make("Conv", ConvAttrs(1, 1, 1));
    if (auto* aware = dynamic_cast<vanto::dnn::ConstantInputs*>(conv.get())) {
      aware->SetConstantInputs(0b110);
    }
    return conv;
  }();
  RunOp(state, op.get(), {{1, 64, 56, 56}, {64, 64, 3, 3}, {64}}, {{1, 64, 56, 56}});
  SetFlops(state, 2.0 * 64 * 3136 * 576);
}
BENCHMARK(BM_Conv3x3_SharedInstance)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Constant weights packed once, as for Conv; the twin packs both operands
// per call.
void BM_Deconv4x4Stride2(benchmark::State& state) {
  auto op = Make("Deconvolution", ConvAttrs(1, 2, 1));
  RunOp(state, op.get(), {{1, 64, 28, 28}, {64, 64, 4, 4}, {64}}, {{1, 64, 56, 56}}, 0b110);
  SetFlops(state, 2.0 * 1024 * 784 * 64);
}
void BM_Deconv4x4Stride2_Gemms(benchmark::State& state) {
  Gemm g{1, 1024, 784, 64};
  g.trans_a = true;
  RunGemms(state, {g});
  SetFlops(state, 2.0 * 1024 * 784 * 64);
}
BENCHMARK(BM_Deconv4x4Stride2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Deconv4x4Stride2_Gemms)->Unit(benchmark::kMillisecond);

// ---- one-row and square products ---------------------------------------------

void BM_Gemm1x2048x1000(benchmark::State& state) {
  auto op = Make("Gemm", {{"num_inputs", 3}});
  RunOp(state, op.get(), {{1, 2048}, {2048, 1000}, {1000}}, {{1, 1000}});
  SetFlops(state, 2.0 * 2048 * 1000);
}
void BM_Gemm1x2048x1000_Sgemv(benchmark::State& state) {
  const std::vector<float> a = RandomVector(2048), b = RandomVector(size_t{2048} * 1000);
  std::vector<float> y(1000);
  for (auto _ : state) {
    // y = B^T a, B stored 2048 x 1000.
    vanto_f32_sgemv(CblasRowMajor, CblasTrans, 1000, 2048, 1.0f, b.data(), 1000, a.data(), 1, 0.0f,
                    y.data(), 1);
    benchmark::ClobberMemory();
  }
  SetFlops(state, 2.0 * 2048 * 1000);
}
BENCHMARK(BM_Gemm1x2048x1000);
BENCHMARK(BM_Gemm1x2048x1000_Sgemv);

void BM_MatMul1024(benchmark::State& state) {
  auto op = Make("MatMul", {});
  RunOp(state, op.get(), {{1024, 1024}, {1024, 1024}}, {{1024, 1024}});
  SetFlops(state, 2.0 * 1024 * 1024 * 1024);
}
void BM_MatMul1024_Gemms(benchmark::State& state) {
  RunGemms(state, {{1, 1024, 1024, 1024}});
  SetFlops(state, 2.0 * 1024 * 1024 * 1024);
}
// Reported only: B an initializer, packed once.
void BM_MatMul1024_ConstantB(benchmark::State& state) {
  auto op = Make("MatMul", {});
  RunOp(state, op.get(), {{1024, 1024}, {1024, 1024}}, {{1024, 1024}}, 0b10);
  SetFlops(state, 2.0 * 1024 * 1024 * 1024);
}
BENCHMARK(BM_MatMul1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatMul1024_ConstantB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatMul1024_Gemms)->Unit(benchmark::kMillisecond);

// ---- batched products --------------------------------------------------------

void BM_MatMulFolded(benchmark::State& state) {
  auto op = Make("MatMul", {});
  RunOp(state, op.get(), {{64, 32, 32}, {32, 32}}, {{64, 32, 32}});
  SetFlops(state, 2.0 * 2048 * 32 * 32);
}
void BM_MatMulFolded_Gemms(benchmark::State& state) {
  RunGemms(state, {{1, 2048, 32, 32}});
  SetFlops(state, 2.0 * 2048 * 32 * 32);
}
BENCHMARK(BM_MatMulFolded);
BENCHMARK(BM_MatMulFolded_Gemms);

void BM_MatMulBatched(benchmark::State& state) {
  auto op = Make("MatMul", {});
  RunOp(state, op.get(), {{8, 128, 256}, {8, 256, 128}}, {{8, 128, 128}});
  SetFlops(state, 2.0 * 8 * 128 * 128 * 256);
}
void BM_MatMulBatched_Gemms(benchmark::State& state) {
  RunGemms(state, {{8, 128, 128, 256}});
  SetFlops(state, 2.0 * 8 * 128 * 128 * 256);
}
BENCHMARK(BM_MatMulBatched);
BENCHMARK(BM_MatMulBatched_Gemms);

// ---- recurrences: seq 32, input 256; args batch, hidden -------------------------

constexpr uint32_t kSeq = 32;
constexpr uint32_t kInput = 256;

void Recurrent(benchmark::State& state, const char* type, uint32_t gates, int inputs) {
  const uint32_t batch = static_cast<uint32_t>(state.range(0));
  const uint32_t hidden = static_cast<uint32_t>(state.range(1));
  AttributeMap attrs = {{"input_num_args", inputs}, {"output_num_args", 2}};
  auto op = Make(type, attrs);
  std::vector<TShape> in = {
      {kSeq, batch, kInput}, {1, gates * hidden, kInput}, {1, gates * hidden, hidden}};
  if (inputs > 3) in.push_back({1, 2 * gates * hidden});
  const TShape y = gates == 1 ? TShape{1, batch, hidden} : TShape{kSeq, batch, hidden};
  RunOp(state, op.get(), in, {y, {1, batch, hidden}});
  SetSteps(state, kSeq);
}

// Per step: Lstm two products of N = 4 hidden; Gru three with K = input and
// three with K = hidden, N = hidden.
void RecurrentGemms(benchmark::State& state, uint32_t gates, bool per_gate) {
  const int batch = static_cast<int>(state.range(0));
  const int hidden = static_cast<int>(state.range(1));
  Gemm gx{kSeq, batch, int(gates) * hidden, int(kInput)};
  Gemm gh{kSeq, batch, int(gates) * hidden, hidden};
  if (per_gate) {
    gx = {int(kSeq * gates), batch, hidden, int(kInput)};
    gh = {int(kSeq * gates), batch, hidden, hidden};
  }
  gx.trans_b = gh.trans_b = true;
  RunGemms(state, {gx, gh});
  SetSteps(state, kSeq);
}

void BM_Lstm(benchmark::State& state) { Recurrent(state, "Lstm", 4, 4); }
void BM_Lstm_Gemms(benchmark::State& state) { RecurrentGemms(state, 4, false); }
void BM_Gru(benchmark::State& state) { Recurrent(state, "Gru", 3, 4); }
void BM_Gru_Gemms(benchmark::State& state) { RecurrentGemms(state, 3, true); }
void BM_RNN(benchmark::State& state) { Recurrent(state, "RNN", 1, 4); }

#define RECURRENT_ARGS ArgsProduct({{1, 16}, {256, 512}})->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_Lstm)->RECURRENT_ARGS;
BENCHMARK(BM_Lstm_Gemms)->RECURRENT_ARGS;
BENCHMARK(BM_Gru)->RECURRENT_ARGS;
BENCHMARK(BM_Gru_Gemms)->RECURRENT_ARGS;
BENCHMARK(BM_RNN)->RECURRENT_ARGS;

}  // namespace
