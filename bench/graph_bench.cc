// Graph::Resolve of an IR graph holding 48 MiB of float initializers (12
// tensors of 4 MiB), against the floor of allocating 12 blocks and copying
// the same bytes. Goal: Resolve at most 1.5x the reference. The protobuf
// parse of the serialised graph is reported beside them.
#include <benchmark/benchmark.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "model/graph.h"
#include "model_builder/ir_writer.h"
#include "model_ir.pb.h"

namespace {

constexpr int kTensors = 12;
// 4 << 20 bytes is 4 MiB, so each tensor holds 1,048,576 floats and the 12 tensors together hold
// 48 MiB.
constexpr int64_t kFloatsPerTensor = (4 << 20) / sizeof(float);

const std::string& SerialisedGraph() {
  // Built once on first call through a function-local static, so the encode cost falls outside
  // every timed loop and all benchmarks share the same bytes.
  static const std::string bytes = [] {
    ir_builder::Graph g;
    g.name = "bench";
    std::vector<float> values(kFloatsPerTensor);
    // i % 977 keeps the factor in 0..976, so every float is one of 977 values between 0 and 488.
    for (int64_t i = 0; i < kFloatsPerTensor; ++i) values[i] = static_cast<float>(i % 977) * 0.5f;
    for (int t = 0; t < kTensors; ++t) {
      g.initializer.push_back(
          ir_builder::Tensor::Floats("w" + std::to_string(t), {kFloatsPerTensor}, values));
    }
    return ir_builder::Encode(g);
  }();
  return bytes;
}

const VANTREL_IR::GraphProto& ParsedGraph() {
  // Parsed once and reused, so BM_GraphResolve and the reference time only their own work and
  // never the protobuf parse.
  static const VANTREL_IR::GraphProto proto = [] {
    VANTREL_IR::GraphProto p;
    p.ParseFromString(SerialisedGraph());
    return p;
  }();
  return proto;
}

void BM_GraphResolve(benchmark::State& state) {
  const VANTREL_IR::GraphProto& proto = ParsedGraph();
  for (auto _ : state) {
    // A fresh Graph each iteration makes every Resolve start from empty, so it pays for all 48 MiB
    // of initializers each time.
    vanto::dnn::Graph graph;
    if (graph.Resolve(proto) != 0) state.SkipWithError("Resolve failed");
    benchmark::DoNotOptimize(graph.initializers().size());
  }
  // Bytes per iteration: 12 x 1,048,576 x 4 = 50,331,648, the same figure as the reference below,
  // so the two throughputs compare directly.
  state.SetBytesProcessed(state.iterations() * kTensors * kFloatsPerTensor * 4);
}
BENCHMARK(BM_GraphResolve)->Unit(benchmark::kMillisecond);

void BM_AllocAndCopyReference(benchmark::State& state) {
  const VANTREL_IR::GraphProto& proto = ParsedGraph();
  const size_t bytes = kFloatsPerTensor * sizeof(float);
  for (auto _ : state) {
    std::vector<void*> blocks;
    for (const auto& t : proto.initializer()) {
      void* block = std::malloc(bytes);
      // Copies 4 MiB from each initializer's float data, the byte count each built tensor holds.
      std::memcpy(block, t.float_data().data(), bytes);
      blocks.push_back(block);
    }
    // Makes the copied blocks count as written before they are freed, so the copies cannot be
    // dropped.
    benchmark::ClobberMemory();
    for (void* b : blocks) std::free(b);
  }
  state.SetBytesProcessed(state.iterations() * kTensors * kFloatsPerTensor * 4);
}
BENCHMARK(BM_AllocAndCopyReference)->Unit(benchmark::kMillisecond);

void BM_ParseGraph(benchmark::State& state) {
  const std::string& bytes = SerialisedGraph();
  for (auto _ : state) {
    VANTREL_IR::GraphProto proto;
    // Parses from a stream over the shared bytes rather than copying them into a new string for
    // each message.
    google::protobuf::io::ArrayInputStream stream(bytes.data(), static_cast<int>(bytes.size()));
    if (!proto.ParseFromZeroCopyStream(&stream)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(proto.initializer_size());
  }
  // Throughput here counts the serialised size, not the 48 MiB of floats.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_ParseGraph)->Unit(benchmark::kMillisecond);

}  // namespace
