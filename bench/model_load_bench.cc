// Loading models: PackedModel::Load plus Release of a 48 MiB IR image (12
// float initializers of 4 MiB and a small embedded compiled model), from
// memory and from a file, against the protobuf parse of the same image alone
// in the same run. Bar: at most 3x the parse.
//
// BM_FirstLoadAgainstRepeated (runs first, before anything here starts the
// runtime): qxDNNInitializeFromDDR of a one-segment compiled model in a
// fresh (forked) process, where the runtime starts, against a second load of
// it after its release in that process. Bar: first at most 2x repeated.
// Beside it, the floor of that start-up on this host: the time to start as
// many idle threads as the runtime started (threads, thread_start_ms).
//
// BM_IrFileLoadAgainstReadAndCrc: qxDNNInitializeFromFiles plus qxDNNRelease
// of an 8 MiB IR file (two float initializers of 4 MiB), repeated, against
// reading the same file and computing the runtime's CRC-32 over it, timed
// alternately in the same run; load_ms and read_crc_ms are medians. Bar:
// load_over_read_crc at most 2.
//
// Counters of the file load: peak_rss, the process's peak resident set during
// one load (VmHWM after a reset through /proc/self/clear_refs), and
// peak_growth, that peak less the resident set just before the load, with
// growth_per_file_byte against the file size. Bar: growth at most 3x the file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/crc.h"
#include "model/model_fixtures_test_util.h"
#include "model/packed_model.h"
#include "model_builder/qxm_writer.h"
#include "model_ir.pb.h"
#include "qx_dnn.h"

namespace {

namespace fx = vanto::dnn::fixtures;

constexpr int64_t kFloatsPerTensor = (4 << 20) / sizeof(float);

// A hybrid IR image with `tensors` float initializers of 4 MiB each.
std::string IrImage(int tensors) {
  ir_builder::Graph g = fx::HybridGraph("bench", fx::QxmFile({fx::Simple("model0")}));
  std::vector<float> values(kFloatsPerTensor);
  for (int64_t i = 0; i < kFloatsPerTensor; ++i) values[i] = static_cast<float>(i % 977) * 0.5f;
  for (int t = 0; t < tensors; ++t) {
    g.initializer.push_back(
        ir_builder::Tensor::Floats("w" + std::to_string(t), {kFloatsPerTensor}, values));
  }
  return fx::SingleIr(g);
}

// `image` written to a new temporary file, removed at exit; empty on failure.
std::string TempFile(const std::string& image) {
  char name[] = "/tmp/model_load_bench.XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return std::string();
  const bool written = write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size());
  close(fd);
  static std::vector<std::string> remove_at_exit;
  if (remove_at_exit.empty()) {
    std::atexit([] {
      for (const std::string& path : remove_at_exit) std::remove(path.c_str());
    });
  }
  remove_at_exit.push_back(name);
  return written ? std::string(name) : std::string();
}

// The 48 MiB image, and the same image as a file.
const std::string& Image() {
  static const std::string image = IrImage(12);
  return image;
}
const std::string& ImageFile() {
  static const std::string path = TempFile(Image());
  return path;
}

// Silences standard output (the loader prints the builder version) while alive.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

// A /proc/self/status field in kB, 0 when absent.
double StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + key.size());
  }
  return 0;
}

bool LoadAndRelease(const char* path) {
  vanto::dnn::PackedModel packed;
  int status;
  if (path != nullptr) {
    status = packed.Load(&path, 1);
  } else {
    const void* image = Image().data();
    int size = static_cast<int>(Image().size());
    status = packed.Load(&image, &size, 1);
  }
  const bool loaded = status == 0 && packed.model_count() == 1;
  packed.Release();
  return loaded;
}

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Milliseconds of one qxDNNInitializeFromDDR of `bytes`, released after; a
// negative value on failure.
double TimedLoad(const std::vector<uint8_t>& bytes) {
  const void* data[] = {bytes.data()};
  const int32_t lengths[] = {static_cast<int32_t>(bytes.size())};
  qxDNNPackedModelHandle packed = nullptr;
  const auto start = std::chrono::steady_clock::now();
  const qxDNNStatus status = qxDNNInitializeFromDDR(&packed, data, lengths, 1);
  const double ms = MsSince(start);
  if (status != QX_DNN_STATUS_OK || qxDNNRelease(packed) != QX_DNN_STATUS_OK) return -1;
  return ms;
}

// Threads of this process (the "Threads" field of /proc/self/status).
int ThreadCount() { return static_cast<int>(StatusKb("Threads")); }

// Milliseconds to start `count` threads that wait until they are stopped.
double TimedThreadStart(int count) {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(count));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&] {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return stop; });
    });
  }
  const double ms = MsSince(start);
  {
    std::lock_guard<std::mutex> lock(mu);
    stop = true;
  }
  cv.notify_all();
  for (std::thread& t : threads) t.join();
  return ms;
}

double Median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

void BM_FirstLoadAgainstRepeated(benchmark::State& state) {
  qxm_builder::QxmFile file;
  file.SetMarch("R31");
  file.models.push_back(qxm_builder::DefaultModel("one_segment"));
  const std::vector<uint8_t> bytes = qxm_builder::Write(file).bytes;
  std::vector<double> first, repeated, thread_start;
  double threads_started = 0;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    const pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      QuietStdout quiet;
      const int before = ThreadCount();
      double times[4] = {TimedLoad(bytes), TimedLoad(bytes), 0, 0};
      times[3] = ThreadCount() - before;
      times[2] = TimedThreadStart(static_cast<int>(times[3]));
      _exit(write(fds[1], times, sizeof times) == sizeof times ? 0 : 1);
    }
    close(fds[1]);
    double times[4] = {-1, -1, -1, -1};
    const bool got = read(fds[0], times, sizeof times) == sizeof times;
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!got || times[0] < 0 || times[1] < 0) {
      state.SkipWithError("load failed");
      return;
    }
    first.push_back(times[0]);
    repeated.push_back(times[1]);
    thread_start.push_back(times[2]);
    threads_started = times[3];
  }
  state.counters["first_ms"] = Median(first);
  state.counters["repeated_ms"] = Median(repeated);
  state.counters["first_over_repeated"] = Median(first) / Median(repeated);
  state.counters["threads"] = threads_started;
  state.counters["thread_start_ms"] = Median(thread_start);
}
BENCHMARK(BM_FirstLoadAgainstRepeated)->Iterations(11)->Unit(benchmark::kMillisecond);

// The whole of `path`, read as a model loader reads it: one buffer of the
// file's size; empty on failure.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end > 0 && lseek(fd, 0, SEEK_SET) == 0) {
    bytes.resize(static_cast<size_t>(end));
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (done != bytes.size()) bytes.clear();
  }
  close(fd);
  return bytes;
}

void BM_IrFileLoadAgainstReadAndCrc(benchmark::State& state) {
  static const std::string image = IrImage(2);
  static const std::string path = TempFile(image);
  if (path.empty()) {
    state.SkipWithError("cannot write the image file");
    return;
  }
  QuietStdout quiet;
  std::vector<double> load, read_crc;
  for (auto _ : state) {
    const char* paths[] = {path.c_str()};
    qxDNNPackedModelHandle packed = nullptr;
    auto start = std::chrono::steady_clock::now();
    const qxDNNStatus status = qxDNNInitializeFromFiles(&packed, paths, 1);
    load.push_back(MsSince(start));
    if (status != QX_DNN_STATUS_OK || qxDNNRelease(packed) != QX_DNN_STATUS_OK) {
      state.SkipWithError("load failed");
      return;
    }

    start = std::chrono::steady_clock::now();
    const std::vector<uint8_t> bytes = ReadFile(path);
    benchmark::DoNotOptimize(qxrtInternalCrc32(bytes.data(), bytes.size()));
    read_crc.push_back(MsSince(start));
    if (bytes.empty()) {
      state.SkipWithError("cannot read the image file");
      return;
    }
  }
  state.counters["file_MiB"] = static_cast<double>(image.size()) / (1 << 20);
  state.counters["load_ms"] = Median(load);
  state.counters["read_crc_ms"] = Median(read_crc);
  state.counters["load_over_read_crc"] = Median(load) / Median(read_crc);
}
BENCHMARK(BM_IrFileLoadAgainstReadAndCrc)->Iterations(31)->Unit(benchmark::kMillisecond);

void BM_ParseFromZeroCopyStream(benchmark::State& state) {
  const std::string& image = Image();
  for (auto _ : state) {
    VANTREL_IR::ModelProto model;
    google::protobuf::io::ArrayInputStream stream(image.data(), static_cast<int>(image.size()));
    if (!model.ParseFromZeroCopyStream(&stream)) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(model);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_ParseFromZeroCopyStream)->Unit(benchmark::kMillisecond);

void BM_PackedModelLoadFromMemory(benchmark::State& state) {
  Image();
  QuietStdout quiet;
  for (auto _ : state) {
    if (!LoadAndRelease(nullptr)) {
      state.SkipWithError("Load failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Image().size()));
}
BENCHMARK(BM_PackedModelLoadFromMemory)->Unit(benchmark::kMillisecond);

void BM_PackedModelLoadFromFile(benchmark::State& state) {
  const std::string& path = ImageFile();
  if (path.empty()) {
    state.SkipWithError("cannot write the image file");
    return;
  }
  QuietStdout quiet;
  for (auto _ : state) {
    if (!LoadAndRelease(path.c_str())) {
      state.SkipWithError("Load failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Image().size()));

  // One more load, with the memory freed so far returned to the system and
  // the peak reset first.
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const double before = StatusKb("VmRSS");
  LoadAndRelease(path.c_str());
  const double peak = StatusKb("VmHWM");
  const double file_kb = static_cast<double>(Image().size()) / 1024.0;
  state.counters["peak_rss_MiB"] = peak / 1024.0;
  state.counters["peak_growth_MiB"] = (peak - before) / 1024.0;
  state.counters["growth_per_file_byte"] = (peak - before) / file_kb;
}
BENCHMARK(BM_PackedModelLoadFromFile)->Unit(benchmark::kMillisecond);

}  // namespace
