// Loading compiled model files whose parameter sections make 16, 64 and
// 256 MiB, against what any loader must do anyway: read the file and check
// its sections (file path), or copy the image twice (memory path).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/crc.h"
#include "model_builder/qxm_writer.h"
#include "qxm/load.h"
#include "qxm/slots.h"
#include "qxrt/qxrt_qxm.h"

namespace {

namespace qb = qxm_builder;

// Holds a written image together with the temporary file it was saved to. The destructor unlinks
// that file. The move constructor lets a Fixture be placed into the cache map.
struct Fixture {
  qb::Written written;
  std::string model_name;
  std::string path;
  Fixture() = default;
  Fixture(Fixture&&) = default;
  ~Fixture() {
    if (!path.empty()) unlink(path.c_str());
  }
};

// Caches one fixture per parameter size in a static map, which never moves its nodes, so returned
// references stay valid. The first call for a size builds a parameter section of `param_mib` MiB
// (16 becomes 16,777,216 bytes) with a seed-7 generator. It then writes the image under /tmp, with
// a name that includes the process id and the size.
const Fixture& FileOf(int64_t param_mib) {
  static std::map<int64_t, Fixture> files;
  auto it = files.find(param_mib);
  if (it != files.end()) return it->second;
  Fixture fx;
  qb::QxmFile f = qb::DefaultFile("Q5 ");
  qb::Bytes param(static_cast<size_t>(param_mib) << 20);
  uint32_t x = 7;
  for (uint8_t& b : param) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  f.models[0].param = qb::MakeSection(std::move(param));
  // Keeps the model name so BM_BatchStartQueries can look the model up after loading.
  fx.model_name = f.models[0].name;
  fx.written = qb::Write(f);
  fx.path = "/tmp/qxm_load_bench_" + std::to_string(getpid()) + "_" +
            std::to_string(param_mib) + ".qxm";
  int fd = open(fx.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const auto& bytes = fx.written.bytes;
  size_t done = 0;
  // Loops over short writes and stops on the first error, in which case the file can end up
  // shorter than the image.
  while (fd >= 0 && done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (fd >= 0) close(fd);
  return files.emplace(param_mib, std::move(fx)).first->second;
}

// Reads exactly `size` bytes into a zero-filled buffer. A short read or a failed open leaves the
// tail as zeros rather than failing.
std::vector<uint8_t> ReadAll(const std::string& path, size_t size) {
  std::vector<uint8_t> buf(size);
  int fd = open(path.c_str(), O_RDONLY);
  size_t done = 0;
  while (fd >= 0 && done < size) {
    ssize_t n = read(fd, buf.data() + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (fd >= 0) close(fd);
  return buf;
}

// Reports throughput on the whole image size, unlike qxm_bench, which counts only section bytes.
void SetBytes(benchmark::State& state, const Fixture& fx) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fx.written.bytes.size()));
}

void BM_LoadFromFileAndOffload(benchmark::State& state) {
  const Fixture& fx = FileOf(state.range(0));
  for (auto _ : state) {
    qxrt_qxm_handle_t h = 0;
    // Breaks right after SkipWithError so no further iterations run on a failed load.
    if (qxrtLoadQXMFromFile(&h, fx.path.c_str()) != qxrtSuccess) {
      state.SkipWithError("load failed");
      break;
    }
    // Offloads inside the loop so every iteration pays for a complete fresh load.
    qxrtOffloadQXM(h);
  }
  SetBytes(state, fx);
}

// The file-path reference: read the whole file, then CRC each section with the runtime's own
// routine.
void BM_ReadAndRuntimeCrc32(benchmark::State& state) {
  const Fixture& fx = FileOf(state.range(0));
  for (auto _ : state) {
    std::vector<uint8_t> buf = ReadAll(fx.path, fx.written.bytes.size());
    for (const qb::Span& s : fx.written.layout.models[0].sections)
      benchmark::DoNotOptimize(qxrtInternalCrc32(buf.data() + s.pos, s.len));
  }
  SetBytes(state, fx);
}

// The same reference as above, with zlib's crc32 in place of the runtime's CRC.
void BM_ReadAndZlibCrc32(benchmark::State& state) {
  const Fixture& fx = FileOf(state.range(0));
  for (auto _ : state) {
    std::vector<uint8_t> buf = ReadAll(fx.path, fx.written.bytes.size());
    for (const qb::Span& s : fx.written.layout.models[0].sections)
      benchmark::DoNotOptimize(crc32(0L, buf.data() + s.pos, static_cast<uInt>(s.len)));
  }
  SetBytes(state, fx);
}

void BM_LoadFromAddrAndOffload(benchmark::State& state) {
  const Fixture& fx = FileOf(state.range(0));
  for (auto _ : state) {
    qxrt_qxm_handle_t h = 0;
    if (qxrtLoadQXMFromAddr(&h, fx.written.bytes.data(), fx.written.bytes.size()) !=
        qxrtSuccess) {
      state.SkipWithError("load failed");
      break;
    }
    qxrtOffloadQXM(h);
  }
  SetBytes(state, fx);
}

// The memory-path reference: two full copies of the image, through a staging buffer into a second
// buffer. ClobberMemory stops the compiler from dropping the copies.
void BM_TwoMemcpyPasses(benchmark::State& state) {
  const Fixture& fx = FileOf(state.range(0));
  const size_t n = fx.written.bytes.size();
  std::vector<uint8_t> staging(n), device(n);
  for (auto _ : state) {
    std::memcpy(staging.data(), fx.written.bytes.data(), n);
    std::memcpy(device.data(), staging.data(), n);
    benchmark::ClobberMemory();
  }
  SetBytes(state, fx);
}

// The look-ups a batch start makes, on a loaded file.
void BM_BatchStartQueries(benchmark::State& state) {
  // Loads the 16 MiB fixture once, outside the timed loop, so only the two look-ups are measured.
  const Fixture& fx = FileOf(16);
  qxrt_qxm_handle_t qxm = 0;
  qxrt_model_handle_t model = 0;
  if (qxrtLoadQXMFromAddr(&qxm, fx.written.bytes.data(), fx.written.bytes.size()) !=
          qxrtSuccess ||
      qxrtGetModelHandle(&model, qxm, fx.model_name.c_str()) != qxrtSuccess) {
    state.SkipWithError("load failed");
    return;
  }
  const qxrt_model_runtime_info_t* runtime = nullptr;
  for (auto _ : state) {
    const uint8_t* record = nullptr;
    benchmark::DoNotOptimize(qxrtInternalGetModelInfoFromHandle(&record, &model));
    benchmark::DoNotOptimize(qxrtInternalGetModelRuntimeInfo(&runtime, model));
    benchmark::DoNotOptimize(record);
  }
  qxrtOffloadQXM(qxm);
}

// Measures the bare loop overhead, as a floor for BM_BatchStartQueries.
void BM_EmptyLoop(benchmark::State& state) {
  for (auto _ : state) benchmark::ClobberMemory();
}

// Appends the 16, 64 and 256 MiB parameter sizes and millisecond units to each size-dependent
// benchmark.
#define SIZES ->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_LoadFromFileAndOffload) SIZES;
BENCHMARK(BM_ReadAndRuntimeCrc32) SIZES;
BENCHMARK(BM_ReadAndZlibCrc32) SIZES;
BENCHMARK(BM_LoadFromAddrAndOffload) SIZES;
BENCHMARK(BM_TwoMemcpyPasses) SIZES;
BENCHMARK(BM_BatchStartQueries);
BENCHMARK(BM_EmptyLoop);

}  // namespace
