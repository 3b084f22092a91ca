// Tensor-manipulation CPU operators against reference loops of the same run.
// Every figure is output bytes per second (SetBytesProcessed), except the
// random engine and RandomUniform, which count items (elements drawn).
//
// Bars against BM_Memcpy of the same output bytes: Pad >= 0.5 x,
// VzChannelShuffle >= 0.4 x, Expand and Tile >= 0.3 x, DepthToSpace DCR
// >= 0.15 x, Gather >= 0.5 x. OneHot >= 0.3 x BM_Memset of its output bytes;
// RandomUniform >= 0.5 x BM_Mt19937 in items. SpaceToDepth, Crop,
// ReverseSequence, NonZero, GatherElements and ScatterElements are reported
// only.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "bench_util.h"

namespace {

using vanto::dnn::AttributeMap;
using vanto::dnn::kFloat32;
using vanto::dnn::kInt32;
using vanto::dnn::kInt64;
using vanto::dnn::NDArray;
using vanto::dnn::TShape;
using vanto::dnn::TypeFlag;

// Zero-fills element count times type size. {1,64,112,112} float32 is 802816 elements, or 3211264
// bytes. Zeros serves both as operator inputs and as the output buffers.
NDArray Zeros(const TShape& shape, TypeFlag dtype) {
  NDArray t(shape, dtype);
  std::memset(t.RawData(), 0, size_t{shape.ProdSize()} * vanto::dnn::TypeSizeOf(dtype));
  return t;
}

// Builds a one-dimensional int64 tensor of v.size() elements, used for the shape, repeat, length
// and depth inputs.
NDArray Int64s(const std::vector<int64_t>& v) {
  NDArray t(TShape{static_cast<unsigned>(v.size())}, kInt64);
  std::memcpy(t.RawData(), v.data(), v.size() * sizeof(int64_t));
  return t;
}

using vrt_bench::BM_Memcpy;
using vrt_bench::RunOp;

constexpr int64_t kF = 4;  // bytes of a float

// Each argument is the output byte count of the operators named beside it. Pad's is 64*114*114*4 =
// 3326976 bytes.
BENCHMARK(BM_Memcpy)
    ->Arg(64 * 114 * 114 * kF)  // Pad
    ->Arg(232 * 28 * 28 * kF)   // VzChannelShuffle
    ->Arg(64 * 56 * 56 * kF)    // Expand, Tile, DepthToSpace
    ->Arg(4096 * 256 * kF);     // Gather

void BM_Memset(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> dst(bytes);
  for (auto _ : state) {
    std::memset(dst.data(), 0, bytes);
    benchmark::DoNotOptimize(dst.data());
    // ClobberMemory makes the writes count as observed, so the memset cannot be dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
// 4096*1000*4 = 16384000 bytes, the size of OneHot's float output.
BENCHMARK(BM_Memset)->Arg(4096 * 1000 * kF);  // OneHot

void BM_Mt19937(benchmark::State& state) {
  std::mt19937 engine(1);
  for (auto _ : state) {
    // Each of the 2^20 draws per iteration is kept alive with DoNotOptimize, matching the item
    // count reported below.
    for (int i = 0; i < (1 << 20); ++i) benchmark::DoNotOptimize(engine());
  }
  state.SetItemsProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_Mt19937);

void BM_Pad(benchmark::State& state) {
  // One element of padding on each side turns 112 into 114, the output's height and width.
  RunOp(state, "Pad", {{"num_inputs", 1}, {"top", 1}, {"bottom", 1}, {"left", 1}, {"right", 1}},
        {Zeros({1, 64, 112, 112}, kFloat32)}, {Zeros({1, 64, 114, 114}, kFloat32)});
}
BENCHMARK(BM_Pad);

void BM_VzChannelShuffle(benchmark::State& state) {
  RunOp(state, "VzChannelShuffle", {{"group", 2}}, {Zeros({1, 232, 28, 28}, kFloat32)},
        {Zeros({1, 232, 28, 28}, kFloat32)});
}
BENCHMARK(BM_VzChannelShuffle);

void BM_Expand(benchmark::State& state) {
  // The second input gives the target shape that the [1,64,1,1] tensor is broadcast to.
  RunOp(state, "Expand", {}, {Zeros({1, 64, 1, 1}, kFloat32), Int64s({1, 64, 56, 56})},
        {Zeros({1, 64, 56, 56}, kFloat32)});
}
BENCHMARK(BM_Expand);

void BM_Tile(benchmark::State& state) {
  // Repeats of 2 on the last two axes turn 28x28 into 56x56.
  RunOp(state, "Tile", {}, {Zeros({1, 64, 28, 28}, kFloat32), Int64s({1, 1, 2, 2})},
        {Zeros({1, 64, 56, 56}, kFloat32)});
}
BENCHMARK(BM_Tile);

void BM_DepthToSpaceDCR(benchmark::State& state) {
  // With block size 2, 256 channels become 256/4 = 64, and 28 becomes 56.
  RunOp(state, "DepthToSpace", {{"block_size", 2}}, {Zeros({1, 256, 28, 28}, kFloat32)},
        {Zeros({1, 64, 56, 56}, kFloat32)});
}
BENCHMARK(BM_DepthToSpaceDCR);

void BM_SpaceToDepth(benchmark::State& state) {
  RunOp(state, "SpaceToDepth", {{"block_height", 2}, {"block_width", 2}},
        {Zeros({1, 64, 56, 56}, kFloat32)}, {Zeros({1, 256, 28, 28}, kFloat32)});
}
BENCHMARK(BM_SpaceToDepth);

void BM_Crop(benchmark::State& state) {
  // The first input is 2 larger than the second on each spatial axis (114 against 112), which
  // leaves offset 1 in range on both axes.
  RunOp(state, "Crop", {{"axis", 2}, {"offsets", std::vector<int>{1, 1}}},
        {Zeros({1, 64, 114, 114}, kFloat32), Zeros({1, 64, 112, 112}, kFloat32)},
        {Zeros({1, 64, 112, 112}, kFloat32)});
}
BENCHMARK(BM_Crop);

void BM_ReverseSequenceTimeMajor(benchmark::State& state) {
  std::vector<int64_t> lens(16);
  // Sets one length per batch entry, from 64 down to 49. Every length stays within the time axis
  // extent of 64.
  for (size_t i = 0; i < lens.size(); ++i) lens[i] = 64 - static_cast<int64_t>(i);
  RunOp(state, "ReverseSequence", {{"batch_axis", 1}, {"time_axis", 0}},
        {Zeros({64, 16, 256}, kFloat32), Int64s(lens)}, {Zeros({64, 16, 256}, kFloat32)});
}
BENCHMARK(BM_ReverseSequenceTimeMajor);

void BM_NonZero(benchmark::State& state) {
  const unsigned n = 1 << 20;
  NDArray x = Zeros({n}, kFloat32);
  auto* v = static_cast<float*>(x.RawData());
  unsigned found = 0;
  // Sets every tenth element, so found ends at 104858 (indices 0 to 1048570). The output is sized
  // [1, found] to match.
  for (unsigned i = 0; i < n; i += 10, ++found) v[i] = 1.0f;
  RunOp(state, "NonZero", {}, {x}, {Zeros({1, found}, kInt64)});
}
BENCHMARK(BM_NonZero);

void BM_GatherRows(benchmark::State& state) {
  NDArray idx(TShape{4096}, kInt64);
  auto* p = static_cast<int64_t*>(idx.RawData());
  // Index i*7919 % 30000 always falls within the 30000 rows. The product stays below 33 million,
  // which fits in int.
  for (int i = 0; i < 4096; ++i) p[i] = (i * 7919) % 30000;
  RunOp(state, "Gather", {{"axis", 0}}, {Zeros({30000, 256}, kFloat32), idx},
        {Zeros({4096, 256}, kFloat32)});
}
BENCHMARK(BM_GatherRows);

void BM_OneHot(benchmark::State& state) {
  NDArray idx(TShape{4096}, kInt64);
  auto* p = static_cast<int64_t*>(idx.RawData());
  // Every index i % 1000 is below the depth of 1000. values holds off = 0 and on = 1.
  for (int i = 0; i < 4096; ++i) p[i] = i % 1000;
  NDArray values(TShape{2}, kFloat32);
  static_cast<float*>(values.RawData())[0] = 0.0f;
  static_cast<float*>(values.RawData())[1] = 1.0f;
  RunOp(state, "OneHot", {}, {idx, Int64s({1000}), values}, {Zeros({4096, 1000}, kFloat32)});
}
BENCHMARK(BM_OneHot);

void BM_RandomUniform(benchmark::State& state) {
  // Count::kItems reports elements drawn, so the figure can be set against BM_Mt19937's items.
  RunOp(state, "RandomUniform", {{"shape", std::vector<int>{1 << 20}}, {"seed", 3.0f}}, {},
        {Zeros({1 << 20}, kFloat32)}, vrt_bench::Count::kItems);
}
BENCHMARK(BM_RandomUniform);

// Each index is i*13 % extent, which always lies in [0, extent). For example, i = 5 gives 65 % 64
// = 1.
NDArray AxisIndices(int32_t extent) {
  NDArray idx(TShape{1, 64, 56, 56}, kInt32);
  auto* p = static_cast<int32_t*>(idx.RawData());
  for (unsigned i = 0; i < idx.Shape().ProdSize(); ++i)
    p[i] = static_cast<int32_t>(i * 13 % extent);
  return idx;
}

void BM_GatherElementsAxis1(benchmark::State& state) {
  RunOp(state, "GatherElements", {{"axis", 1}}, {Zeros({1, 64, 56, 56}, kFloat32), AxisIndices(64)},
        {Zeros({1, 64, 56, 56}, kFloat32)});
}
BENCHMARK(BM_GatherElementsAxis1);

void BM_ScatterElementsAxis1(benchmark::State& state) {
  RunOp(state, "ScatterElements", {{"axis", 1}},
        {Zeros({1, 64, 56, 56}, kFloat32), AxisIndices(64), Zeros({1, 64, 56, 56}, kFloat32)},
        {Zeros({1, 64, 56, 56}, kFloat32)});
}
BENCHMARK(BM_ScatterElementsAxis1);

}  // namespace
