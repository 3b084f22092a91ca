// Debug tools against references measured in the same run:
// - building an instruction-info list (slot 20 of qxrt_debug) over a
//   synthetic first-march stream, against the memory traffic of the list
//   alone: a plain loop that reads each word's opcode and writes a zeroed
//   36-byte record;
// - the CRC of one 64 MiB output, against memcpy plus zlib's crc32;
// - the text dump of one int8 output of 1 M elements, against a plain stdio
//   loop that writes the same values with the same formats;
// - a 64 MiB accelerator-memory dump to a file, against fwrite of the bytes;
// - loading four NV12 1920 x 1080 images with re-layout, against two memcpy
//   passes over the file's bytes;
// - finding the new function-call time among 100 000 old entries per core,
//   against one zlib crc32 pass over the same line bytes;
// - shrinking to, and duplicating, the middle tenth of 10 funccalls that run
//   the instruction-info stream, against GetInstInfo on the same stream.
#include <malloc.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "core/dyn_array.h"
#include "core/memory.h"
#include "debug/debug_file.h"
#include "isa/testing/raw_stream.h"
#include "model_builder/qxm_writer.h"
#include "qxrt/qxrt.h"
#include "ri/ri_test_models.h"

namespace {

using qxrt_isa_testing::RawStream;

// Lists of both sizes come from the heap and are reused, so that the 1 M
// figure measures the builder and not the kernel's page faults on a fresh
// 36 MB mapping each iteration (glibc maps blocks above 32 MB anew each
// time; the 100 k list is reused from the heap). The reference runs under
// the same setting.
const bool kHeapForLargeBlocks = [] {
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  return true;
}();

// Repeats a 20-instruction group of sets, synchronous work, asynchronous work
// with their checks and nops, then ends with a return.
const std::vector<uint64_t>& Stream(size_t count) {
  static std::vector<uint64_t> words[2];
  std::vector<uint64_t>& out = words[count > 100000 ? 1 : 0];
  if (out.size() == count) return out;
  RawStream group(qxrt_isa_testing::kMarchQ5);
  group.Set(0, 0, 4096, 0x100).Async(32, {{4, 3}, {5, 2}});
  group.Set(1, 1, 64).Set(0, 2, 256).Async(33, {{3, 16}, {5, 8}, {6, 1}});
  group.Set(0, 3, 512).Work7().Check({32}).Nop();
  group.Set(0, 4, 1024, 0x40).Async(34, {{5, 4}, {6, 4}}).Check({33}).Check({34});
  group.Set(0, 5, 2048).Set(1, 0, 64).Work7().Nop().Set(0, 1, 128).Work7().Nop();
  const std::vector<uint64_t>& g = group.words();
  out.clear();
  out.reserve(count);
  while (out.size() + g.size() < count) out.insert(out.end(), g.begin(), g.end());
  while (out.size() + 1 < count) out.push_back(0);
  out.push_back(uint64_t{9} << 58);
  return out;
}

// GetInstInfo over the whole of a "Q5 " stream, once per iteration.
void TimeGetInstInfo(benchmark::State& state, const std::vector<uint64_t>& words) {
  const uint32_t bytes = static_cast<uint32_t>(words.size() * 8);
  for (auto _ : state) {
    qxrt_inst_info_t* list = nullptr;
    if (qxrt_debug.GetInstInfo(&list, words.data(), bytes, qxrt_isa_testing::kMarchQ5) != 0) {
      state.SkipWithError("GetInstInfo failed");
      break;
    }
    benchmark::DoNotOptimize(list);
    free(list);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * words.size()));
}

void BM_GetInstInfo(benchmark::State& state) {
  TimeGetInstInfo(state, Stream(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_GetInstInfo)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void Require(bool ok, const char* what);

// Groups of sets and synchronous work only, with nops, ended by a return:
// duplication doubles the instruction after each marked one, which an
// asynchronous instruction does not survive.
std::vector<uint64_t> SyncStream(size_t count) {
  RawStream group(qxrt_isa_testing::kMarchQ5);
  group.Set(0, 0, 4096, 0x100).Set(1, 1, 64).Work7().Nop();
  group.Set(0, 2, 256).Work7().Work7().Set(0, 3, 512).Work7().Nop();
  const std::vector<uint64_t>& g = group.words();
  std::vector<uint64_t> out;
  out.reserve(count);
  while (out.size() + g.size() < count) out.insert(out.end(), g.begin(), g.end());
  while (out.size() + 1 < count) out.push_back(0);
  out.push_back(uint64_t{9} << 58);
  return out;
}

// Ten funccalls of count / 10 instructions each in one device block.
struct TenCalls {
  TenCalls(size_t count, bool sync_only) {
    const std::vector<uint64_t> call = sync_only ? SyncStream(count / 10) : Stream(count / 10);
    const uint32_t call_bytes = static_cast<uint32_t>(call.size() * 8);
    Require(qxrtInternalDeviceMalloc(&block, call_bytes * 10, 0, QXRT_POOL_NONE) == qxrtSuccess,
            "block");
    for (int f = 0; f < 10; ++f) {
      uint8_t* at = static_cast<uint8_t*>(block) + size_t{call_bytes} * f;
      memcpy(at, call.data(), call_bytes);
      fcs[f].kind = 2;
      fcs[f].march = qxrt_isa_testing::kMarchQ5;
      fcs[f].inst_addr = reinterpret_cast<uintptr_t>(at);
      fcs[f].inst_num = static_cast<uint32_t>(call.size());
    }
    total = static_cast<uint32_t>(call.size() * 10);
  }
  ~TenCalls() { qxrtInternalOpuMemFree(block); }
  qxrt_shrink_fc_inst_config_t MiddleTenth() {
    qxrt_shrink_fc_inst_config_t config = {};
    config.param.fc_num = 10;
    config.param.use_total_inst_range = 1;
    config.param.total_inst_begin = total / 20 * 9;
    config.param.total_inst_end = total / 20 * 11;
    config.param.funccalls = fcs;
    config.param.march = QXRT_MARCH_UNKNOWN;
    return config;
  }
  void* block = nullptr;
  qxrt_funccall_t fcs[10] = {};
  uint32_t total = 0;
};

void RunRangeTool(benchmark::State& state, bool sync_only,
                  int (*tool)(qxrt_shrink_fc_inst_result_t*, qxrt_shrink_fc_inst_config_t*)) {
  TenCalls calls(static_cast<size_t>(state.range(0)), sync_only);
  for (auto _ : state) {
    qxrt_shrink_fc_inst_config_t config = calls.MiddleTenth();
    qxrt_shrink_fc_inst_result_t result = {};
    if (tool(&result, &config) != 0) {
      state.SkipWithError("range tool failed");
      break;
    }
    benchmark::DoNotOptimize(result.insts_cpu);
    qxrt_debug.ReleaseShrinkFcInstResult(&result);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * calls.total));
}

void BM_ShrinkMiddleTenth(benchmark::State& state) {
  RunRangeTool(state, false, qxrt_debug.ShrinkFunccallInsts);
}
BENCHMARK(BM_ShrinkMiddleTenth)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_DuplicateMiddleTenth(benchmark::State& state) {
  RunRangeTool(state, true, qxrt_debug.DuplicateInstInRange);
}
BENCHMARK(BM_DuplicateMiddleTenth)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The reference of the duplication: GetInstInfo on its stream.
void BM_GetInstInfoSyncStream(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  std::vector<uint64_t> words;
  const std::vector<uint64_t> call = SyncStream(count / 10);
  for (int f = 0; f < 10; ++f) words.insert(words.end(), call.begin(), call.end());
  TimeGetInstInfo(state, words);
}
BENCHMARK(BM_GetInstInfoSyncStream)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_OpcodePassReference(benchmark::State& state) {
  const std::vector<uint64_t>& words = Stream(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    qxrt_inst_info_t* list =
        static_cast<qxrt_inst_info_t*>(calloc(words.size(), sizeof(qxrt_inst_info_t)));
    for (size_t i = 0; i < words.size(); ++i) {
      uint64_t word;
      memcpy(&word, &words[i], sizeof word);
      qxrt_inst_info_t record;
      memset(&record, 0, sizeof record);
      record.opcode = static_cast<uint32_t>(word >> 58);
      memcpy(&list[i], &record, sizeof record);
    }
    benchmark::DoNotOptimize(list);
    benchmark::ClobberMemory();
    free(list);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * words.size()));
}
BENCHMARK(BM_OpcodePassReference)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

namespace qb = qxm_builder;

void Require(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "qxrt_debug_bench: %s failed\n", what);
    abort();
  }
}

// A started run instance of a model whose one output is `output` (int8,
// layout 0, shifts of 3), its bytes filled with a pattern.
struct OutputInstance {
  static constexpr uint32_t kId = 3;
  qb::Written written;
  qxrt_qxm_handle_t qxm = 0;
  qxrt_model_handle_t model = 0;
  void* input = nullptr;
  void* output = nullptr;
  uint32_t output_bytes = 0;

  explicit OutputInstance(std::array<uint32_t, 4> valid) {
    qb::Feature out = ri_test::MakeFeature("out", 2, valid, valid);
    out.SetShifts(std::vector<uint8_t>(valid[3], 3));
    qb::Feature in = ri_test::DdrInput();
    in.SetShifts(std::vector<uint8_t>(in.valid[3], 0));
    qb::QxmFile file;
    file.SetMarch("Q5A");
    file.models.push_back(ri_test::ModelOf({in}, {out}));
    written = qb::Write(file);
    Require(qxrtLoadQXMFromAddr(&qxm, written.bytes.data(), written.bytes.size()) == qxrtSuccess,
            "load");
    Require(qxrtGetModelHandle(&model, qxm, "m") == qxrtSuccess, "model handle");
    output_bytes = valid[0] * valid[1] * valid[2] * valid[3];
    Require(qxrtInternalDeviceMalloc(&input, 4096, 0, QXRT_POOL_NONE) == qxrtSuccess, "input");
    Require(qxrtInternalDeviceMalloc(&output, output_bytes, 0, QXRT_POOL_NONE) == qxrtSuccess,
            "output");
    qxrt_ri_config_t config = {};
    config.version = QXRT_RI_CONFIG_VERSION;
    config.output_region = reinterpret_cast<uint64_t>(output);
    config.output_region_size = output_bytes;
    const qxrt_feature_handle_t* inputs = nullptr;
    Require(qxrtGetInputFeatureHandles(&inputs, model) == qxrtSuccess, "input handle");
    qxrt_ri_input_info_t info = {};
    info.input_source = QXRT_INPUT_SOURCE_DDR;
    info.feature_handle = inputs[0];
    info.feature_ptr = reinterpret_cast<uint64_t>(input);
    const qxrt_ri_input_info_t* per_input[1] = {&info};
    const uint32_t counts[1] = {1};
    qxrt_funccall_t* fcs = nullptr;
    uint32_t count = 0;
    Require(
        qxrtRiBatchStart(&fcs, &count, model, per_input, counts, &config, kId, 7) == qxrtSuccess,
        "start");
    uint8_t* bytes = static_cast<uint8_t*>(output);
    for (uint32_t k = 0; k < output_bytes; ++k) bytes[k] = static_cast<uint8_t>(k * 37 + 11);
  }
  ~OutputInstance() {
    qxrtRiDestroy(kId);
    qxrtInternalOpuMemFree(output);
    qxrtInternalOpuMemFree(input);
    qxrtOffloadQXM(qxm);
  }
};

constexpr std::array<uint32_t, 4> k64MiB = {1, 1024, 1024, 64};

void BM_OutputCrc64MiB(benchmark::State& state) {
  OutputInstance instance(k64MiB);
  for (auto _ : state) {
    uint32_t* crcs = nullptr;
    Require(
        qxrtGetOutputCrcAndVerify(&crcs, OutputInstance::kId, nullptr, 0, nullptr) == qxrtSuccess,
        "crc");
    benchmark::DoNotOptimize(crcs[0]);
    free(crcs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (64 << 20));
}
BENCHMARK(BM_OutputCrc64MiB)->Unit(benchmark::kMillisecond);

void BM_MemcpyZlibCrcReference64MiB(benchmark::State& state) {
  std::vector<uint8_t> from(64 << 20);
  for (size_t k = 0; k < from.size(); ++k) from[k] = static_cast<uint8_t>(k * 37 + 11);
  for (auto _ : state) {
    uint8_t* to = static_cast<uint8_t*>(malloc(from.size()));
    memcpy(to, from.data(), from.size());
    benchmark::DoNotOptimize(crc32(0, to, static_cast<uInt>(from.size())));
    free(to);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (64 << 20));
}
BENCHMARK(BM_MemcpyZlibCrcReference64MiB)->Unit(benchmark::kMillisecond);

constexpr std::array<uint32_t, 4> k1M = {1, 1024, 1, 1024};

std::string BenchDir() {
  char pattern[] = "/tmp/qxrt_debug_bench_XXXXXX";
  Require(mkdtemp(pattern) != nullptr, "temporary directory");
  return pattern;
}

void BM_OutputDump1M(benchmark::State& state) {
  OutputInstance instance(k1M);
  const std::string dir = BenchDir();
  for (auto _ : state) {
    Require(qxrtDumpModelOutputToFile(dir.c_str(), "b", OutputInstance::kId) == qxrtSuccess,
            "dump");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_OutputDump1M)->Unit(benchmark::kMillisecond);

void BM_StdioDumpReference1M(benchmark::State& state) {
  std::vector<int8_t> values(1 << 20);
  for (size_t k = 0; k < values.size(); ++k) values[k] = static_cast<int8_t>(k * 37 + 11);
  const std::string dir = BenchDir();
  const std::string int_path = dir + "/int.txt", float_path = dir + "/float.txt";
  for (auto _ : state) {
    FILE* integer = fopen(int_path.c_str(), "w");
    FILE* floating = fopen(float_path.c_str(), "w");
    for (size_t line = 0; line < 1024; ++line) {
      for (size_t c = 0; c < 1024; ++c) {
        const int8_t v = values[line * 1024 + c];
        fprintf(integer, "%d ", v);
        fprintf(floating, "%.20e ", static_cast<double>(static_cast<float>(v) / ldexpf(1.0f, 3)));
      }
      fprintf(integer, "\n");
      fprintf(floating, "\n");
    }
    fclose(integer);
    fclose(floating);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_StdioDumpReference1M)->Unit(benchmark::kMillisecond);

void BM_DumpOpuMem64MiB(benchmark::State& state) {
  constexpr uint32_t kBytes = 64u << 20;
  void* block = nullptr;
  Require(qxrtInternalDeviceMalloc(&block, kBytes, 0, QXRT_POOL_NONE) == qxrtSuccess, "block");
  memset(block, 0x5A, kBytes);
  const std::string path = BenchDir() + "/mem.bin";
  for (auto _ : state) {
    Require(qxrtInternalDumpOpuMem(reinterpret_cast<uintptr_t>(block), kBytes, path.c_str()) ==
                qxrtSuccess,
            "dump");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
  qxrtInternalOpuMemFree(block);
}
BENCHMARK(BM_DumpOpuMem64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FwriteReference64MiB(benchmark::State& state) {
  constexpr size_t kBytes = 64u << 20;
  std::vector<uint8_t> bytes(kBytes, 0x5A);
  const std::string path = BenchDir() + "/mem.bin";
  for (auto _ : state) {
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, kBytes, f);
    fclose(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_FwriteReference64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Four NV12 1920 x 1080 images without stride in the file, loaded at stride
// 2048 (so both planes are re-laid).
constexpr uint32_t kImageHeight = 1080, kImageWidth = 1920, kImageStride = 2048, kImages = 4;
constexpr size_t kImageFileBytes = size_t{kImageWidth} * kImageHeight * 3 / 2 * kImages;

void BM_LoadNv12Images(benchmark::State& state) {
  const std::string path = BenchDir() + "/nv12.raw";
  {
    std::vector<uint8_t> bytes(kImageFileBytes, 0x33);
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  for (auto _ : state) {
    uint64_t y = 0, uv = 0;
    Require(qxrtInternalReadGrayOrNV12ToOpu(&y, &uv, path.c_str(), kImageHeight, kImageWidth,
                                            kImageStride, kImages, false, false) == qxrtSuccess,
            "load");
    qxrtInternalOpuMemFree(reinterpret_cast<void*>(y));
    qxrtInternalOpuMemFree(reinterpret_cast<void*>(uv));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageFileBytes));
}
BENCHMARK(BM_LoadNv12Images)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TwoMemcpyReference(benchmark::State& state) {
  std::vector<uint8_t> file(kImageFileBytes, 0x33), a(kImageFileBytes), b(kImageFileBytes);
  for (auto _ : state) {
    memcpy(a.data(), file.data(), kImageFileBytes);
    memcpy(b.data(), a.data(), kImageFileBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageFileBytes));
}
BENCHMARK(BM_TwoMemcpyReference)->Unit(benchmark::kMillisecond)->UseRealTime();

// Logs of two cores: 100 000 lines before, one more after.
std::string TimeLog(uint32_t lines) {
  std::string text = "index\ttime\n";
  for (uint32_t k = 0; k < lines; ++k) {
    text += std::to_string(k) + "\tcall " + std::to_string(k * 7) + "\t" +
            std::to_string(100 + k % 900) + "us\n";
  }
  return text;
}

void BM_GetFunccallTime(benchmark::State& state) {
  const std::string before = TimeLog(100000), after = TimeLog(100001);
  qxrt_dyn_array_t old_entries[2] = {}, new_entries[2] = {};
  for (int core = 0; core < 2; ++core) {
    Require(ParseFcTimeEntry(&old_entries[core], before.c_str()) == qxrtSuccess, "parse");
    Require(ParseFcTimeEntry(&new_entries[core], after.c_str()) == qxrtSuccess, "parse");
  }
  for (auto _ : state) {
    int32_t time = 0;
    Require(GetFunccallTime(&time, old_entries, new_entries) == qxrtSuccess, "time");
    benchmark::DoNotOptimize(time);
  }
  FreeFcTimeAllCores(old_entries);
  FreeFcTimeAllCores(new_entries);
}
BENCHMARK(BM_GetFunccallTime)->Unit(benchmark::kMillisecond);

void BM_CrcOfLinesReference(benchmark::State& state) {
  const std::string before = TimeLog(100000), after = TimeLog(100001);
  for (auto _ : state) {
    uLong crc = 0;
    for (const std::string* text : {&before, &after, &before, &after}) {
      crc =
          crc32(crc, reinterpret_cast<const Bytef*>(text->data()), static_cast<uInt>(text->size()));
    }
    benchmark::DoNotOptimize(crc);
  }
}
BENCHMARK(BM_CrcOfLinesReference)->Unit(benchmark::kMillisecond);

}  // namespace
