// Verification of a model file with 64 MiB of sections, against the
// runtime's own CRC-32 and zlib's over the same section bytes.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include "core/crc.h"
#include "model_builder/qxm_writer.h"
#include "qxrt/qxrt_qxm.h"

namespace {

namespace qb = qxm_builder;

// Builds the file once in a function-local static, and all three benchmarks share it. The four
// sections hold 48 + 8 + 4 + 4 = 64 MiB.
const qb::Written& File() {
  static const qb::Written w = [] {
    qb::QxmFile f = qb::DefaultFile("Q5 ");
    qb::Model& m = f.models[0];
    qb::Bytes param(48u << 20), inst(8u << 20), aux(4u << 20), extra(4u << 20);
    uint32_t x = 1;
    for (qb::Bytes* s : {&param, &inst, &aux, &extra})
      for (uint8_t& b : *s) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    m.param = qb::MakeSection(std::move(param));
    m.inst = qb::MakeSection(std::move(inst));
    m.aux = qb::MakeSection(std::move(aux));
    m.extra = qb::MakeSection(std::move(extra));
    return qb::Write(f);
  }();
  return w;
}

// Sums the section lengths recorded in the writer's layout. This is the byte count shared by all
// three benchmarks, rather than the whole file size.
uint64_t SectionBytes() {
  uint64_t n = 0;
  for (const qb::Span& s : File().layout.models[0].sections) n += s.len;
  return n;
}

void BM_VerifyQXM(benchmark::State& state) {
  const qb::Written& w = File();
  for (auto _ : state) {
    // A failed verification marks the run as errored, but the loop keeps going.
    if (qxrtVerifyQXM(w.bytes.data()) != qxrtSuccess) state.SkipWithError("verification failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SectionBytes()));
}

void BM_RuntimeCrc32(benchmark::State& state) {
  const qb::Written& w = File();
  for (auto _ : state)
    for (const qb::Span& s : w.layout.models[0].sections)
      benchmark::DoNotOptimize(qxrtInternalCrc32(w.bytes.data() + s.pos, s.len));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SectionBytes()));
}

void BM_ZlibCrc32(benchmark::State& state) {
  const qb::Written& w = File();
  for (auto _ : state)
    for (const qb::Span& s : w.layout.models[0].sections)
      benchmark::DoNotOptimize(crc32(0L, w.bytes.data() + s.pos, static_cast<uInt>(s.len)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SectionBytes()));
}

BENCHMARK(BM_VerifyQXM)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RuntimeCrc32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibCrc32)->Unit(benchmark::kMillisecond);

}  // namespace
