// Run-instance figures over the stand-in driver (no running probe loaded, so
// a continue never waits): the start -> continue -> destroy cycle of a static
// model, feature read-back of a blocked int8 tensor, and RLE stream decoding.
// Each figure has its memcpy reference measured in the same run.
#include <benchmark/benchmark.h>
#include <string.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/config.h"
#include "core/memory.h"
#include "model_builder/qxm_writer.h"
#include "qxrt/qxrt.h"
#include "ri/ri_run.h"
#include "ri/ri_test_models.h"

namespace {

namespace qb = qxm_builder;

constexpr uint32_t kFunccallBytes = 1080;  // one generated record

void Require(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "ri_bench: %s failed\n", what);
    abort();
  }
}

// `f` with a shift of 1 for every valid channel.
qb::Feature Shifted(qb::Feature f) {
  f.SetShifts(std::vector<uint8_t>(f.valid[3], 1));
  return f;
}

// Model "m": one DDR input, one output, one accelerator segment of `calls`
// funccalls of four instruction words each.
qb::Model StaticModel(uint32_t calls, const qb::Feature& output) {
  qb::Model m = ri_test::ModelOf({Shifted(ri_test::DdrInput())}, {Shifted(output)});
  qb::Segment& s = m.segments[0];
  s.calls.clear();
  for (uint32_t k = 0; k < calls; ++k) {
    qb::Funccall c;
    for (uint32_t b = 0; b < 32; ++b) c.insts.push_back(static_cast<uint8_t>(k + b));
    c.registers = {{QXRT_REGISTER_INPUT_REGIONS, 0, 0, 0, 0, {}},
                   {QXRT_REGISTER_OUTPUT_REGION, 0, 0, 0, 0, {}}};
    s.calls.push_back(std::move(c));
  }
  return m;
}

// A loaded model with a device input and a combined output region.
struct Instance {
  qb::Written written;
  qxrt_qxm_handle_t qxm = 0;
  qxrt_model_handle_t model = 0;
  void* input = nullptr;
  void* output = nullptr;
  qxrt_ri_config_t config = {};
  qxrt_ri_input_info_t info = {};

  Instance(const qb::Model& m, uint32_t output_bytes) {
    qb::QxmFile file;
    file.SetMarch("Q5A");
    file.models.push_back(m);
    written = qb::Write(file);
    Require(qxrtLoadQXMFromAddr(&qxm, written.bytes.data(), written.bytes.size()) == qxrtSuccess,
            "load");
    Require(qxrtGetModelHandle(&model, qxm, "m") == qxrtSuccess, "model handle");
    Require(qxrtInternalDeviceMalloc(&input, 4096, 0, QXRT_POOL_NONE) == qxrtSuccess, "input");
    Require(qxrtInternalDeviceMalloc(&output, output_bytes, 0, QXRT_POOL_NONE) == qxrtSuccess,
            "output");
    config.version = QXRT_RI_CONFIG_VERSION;
    config.reserved_word = 3;
    config.output_region = reinterpret_cast<uint64_t>(output);
    config.output_region_size = output_bytes;
    const qxrt_feature_handle_t* inputs = nullptr;
    Require(qxrtGetInputFeatureHandles(&inputs, model) == qxrtSuccess, "input handle");
    info.input_source = QXRT_INPUT_SOURCE_DDR;
    info.feature_handle = inputs[0];
    info.feature_ptr = reinterpret_cast<uint64_t>(input);
  }
  ~Instance() {
    qxrtInternalOpuMemFree(output);
    qxrtInternalOpuMemFree(input);
    qxrtOffloadQXM(qxm);
  }
  void Start(uint32_t id) {
    const qxrt_ri_input_info_t* per_input[1] = {&info};
    const uint32_t counts[1] = {1};
    qxrt_funccall_t* fcs = nullptr;
    uint32_t count = 0;
    Require(qxrtRiBatchStart(&fcs, &count, model, per_input, counts, &config, id, 7) == qxrtSuccess,
            "start");
    benchmark::DoNotOptimize(fcs);
  }
};

void BM_StartContinueDestroy(benchmark::State& state) {
  const uint32_t calls = static_cast<uint32_t>(state.range(0));
  Instance in(StaticModel(calls, ri_test::Output(0)), 4096);
  for (auto _ : state) {
    in.Start(5);
    qxrt_funccall_t* fcs = nullptr;
    uint32_t count = 1;
    while (count != 0) Require(qxrtRiContinue(&fcs, &count, 5, 7) == qxrtSuccess, "continue");
    Require(qxrtRiDestroy(5) == qxrtSuccess, "destroy");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * calls * kFunccallBytes);
}
BENCHMARK(BM_StartContinueDestroy)->Arg(1)->Arg(10)->Arg(100);

void BM_MemcpyFunccalls(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) * kFunccallBytes;
  std::vector<uint8_t> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_MemcpyFunccalls)->Arg(1)->Arg(10)->Arg(100);

// 1 x 56 x 56 x 256 int8 in the 16-wide, 16-channel blocked layout.
void BM_ReadBack(benchmark::State& state) {
  const uint32_t kind = static_cast<uint32_t>(state.range(0));
  qb::Feature out = ri_test::MakeFeature("out0", 2, {1, 56, 64, 256}, {1, 56, 56, 256});
  out.layout = NHCW_16W16C;
  const uint32_t bytes = 56 * 64 * 256;
  Instance in(StaticModel(1, out), bytes);
  in.Start(6);
  for (auto _ : state) {
    void* data = nullptr;
    Require(qxrtRiGetOutputData(&data, 6, 0, kind) == qxrtSuccess, "read-back");
    benchmark::DoNotOptimize(data);
    qxrtInternalHookFree(data);
  }
  Require(qxrtRiDestroy(6) == qxrtSuccess, "destroy");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_ReadBack)->Arg(2)->Arg(4);

// A narrow feature: 1 x 224 x 224 x 4 int8 in the native layout, read as
// float32 (pixels of a few channels, many per row).
void BM_ReadBackNarrow(benchmark::State& state) {
  qb::Feature out = ri_test::MakeFeature("out0", 2, {1, 224, 224, 4}, {1, 224, 224, 4});
  const uint32_t bytes = 224 * 224 * 4;
  Instance in(StaticModel(1, out), bytes);
  in.Start(6);
  for (auto _ : state) {
    void* data = nullptr;
    Require(qxrtRiGetOutputData(&data, 6, 0, QXRT_FEATURE_DATA_FLOAT32) == qxrtSuccess,
            "read-back");
    benchmark::DoNotOptimize(data);
    qxrtInternalHookFree(data);
  }
  Require(qxrtRiDestroy(6) == qxrtSuccess, "destroy");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_ReadBackNarrow);

void BM_MemcpyReadBackBytes(benchmark::State& state) {
  const size_t bytes = 56 * 64 * 256;
  std::vector<uint8_t> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_MemcpyReadBackBytes);

// The floor of kind 4 on this host: the valid elements' int8 codes times a
// per-channel factor into a float buffer, as the compiler vectorises the
// plain loop, without the layout conversion or the allocation.
void BM_PlainWidenByFactor(benchmark::State& state) {
  const size_t elements = 56 * 56 * 256;
  std::vector<int8_t> from(elements, 3);
  std::vector<float> factors(256, 0.25f), to(elements);
  for (auto _ : state) {
    for (size_t i = 0; i < elements; i += 256) {
      for (size_t c = 0; c < 256; ++c) to[i + c] = static_cast<float>(from[i + c]) * factors[c];
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 56 * 64 * 256);
}
BENCHMARK(BM_PlainWidenByFactor);

// Format S: pair count, 12 bytes, then (value, count) pairs; every row of
// 256 one-byte elements is made of runs of the argument's length.
constexpr qxrt_dims_t kRleDims = {1, 256, 256, 1};
constexpr uint64_t kRleBytes = 256 * 256;

void BM_RleStreamDecode(benchmark::State& state) {
  const uint32_t run = static_cast<uint32_t>(state.range(0));
  const uint32_t pairs = 256 * (256 / run);
  std::vector<uint8_t> encoded(kRleBytes, 0);
  memcpy(encoded.data(), &pairs, 4);
  for (uint32_t k = 0; k < pairs; ++k) {
    encoded[16 + 2 * k] = static_cast<uint8_t>(k);
    encoded[17 + 2 * k] = static_cast<uint8_t>(run);
  }
  std::vector<uint8_t> decoded(kRleBytes);
  for (auto _ : state) {
    Require(qxrtInternalDecodeRleStream(decoded.data(), encoded.data(), kRleBytes, kRleDims, 1) ==
                qxrtSuccess,
            "decode");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRleBytes));
}
BENCHMARK(BM_RleStreamDecode)->Arg(16)->Arg(128);

void BM_MemcpyDecodedBytes(benchmark::State& state) {
  std::vector<uint8_t> from(kRleBytes, 1), to(kRleBytes);
  for (auto _ : state) {
    memcpy(to.data(), from.data(), kRleBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRleBytes));
}
BENCHMARK(BM_MemcpyDecodedBytes);

}  // namespace

BENCHMARK_MAIN();
