// Single-precision GEMM and GEMV throughput of libvanto_blas against
// OpenBLAS (one thread), and the cost of the work-buffer pool.
//
// OpenBLAS is only loaded with dlopen, in its own symbol scope, so that its
// cblas_ names can never stand in for ours. Without it only our figures are
// printed. At the end, each of our figures is printed as a ratio of
// OpenBLAS's on the same problem. The products with an operand packed once
// are reported only.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "vanto_blas/vanto_blas.h"

namespace {

using SgemmFn = void (*)(int, int, int, int, int, int, float, const float*, int, const float*, int,
                         float, float*, int);
using SgemvFn = void (*)(int, int, int, int, float, const float*, int, const float*, int, float,
                         float*, int);

// Holds a name and the two entry points a benchmark calls through. The name is the library key in
// g_figures and the suffix of each registered benchmark name, and RegisterAll treats a null sgemm
// as meaning the library is absent.
struct Library {
  const char* name;
  SgemmFn sgemm;
  SgemvFn sgemv;
};

// Casts our functions to the same int-argument signatures as the cblas_ entry points, so both
// libraries run through identical call sites in Sgemm and Sgemv.
Library Ours() {
  return {"vanto", reinterpret_cast<SgemmFn>(&vanto_f32_sgemm),
          reinterpret_cast<SgemvFn>(&vanto_f32_sgemv)};
}

// OpenBLAS through dlopen; sgemm is null when it is not installed.
Library OpenBlas() {
  // Starts with null entry points, so every early return below reports the library as not
  // installed.
  Library lib{"openblas", nullptr, nullptr};
  // RTLD_LOCAL keeps OpenBLAS's symbols out of the global scope, and RTLD_DEEPBIND makes OpenBLAS
  // resolve its own references to its own definitions first, so neither library's cblas_ names can
  // bind to the other's.
  void* handle = dlopen("libopenblas.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
  if (handle == nullptr) {
    std::printf("OpenBLAS not loaded (%s): our figures only\n", dlerror());
    return lib;
  }
  auto set_threads = reinterpret_cast<void (*)(int)>(dlsym(handle, "openblas_set_num_threads"));
  auto corename = reinterpret_cast<char* (*)()>(dlsym(handle, "openblas_get_corename"));
  lib.sgemm = reinterpret_cast<SgemmFn>(dlsym(handle, "cblas_sgemm"));
  lib.sgemv = reinterpret_cast<SgemvFn>(dlsym(handle, "cblas_sgemv"));
  if (set_threads == nullptr || corename == nullptr || lib.sgemm == nullptr ||
      lib.sgemv == nullptr) {
    std::printf("OpenBLAS lacks an expected symbol: our figures only\n");
    // Returns a fresh empty Library rather than the partly filled one, so RegisterAll's single
    // check of sgemm also covers a missing sgemv or helper.
    return {"openblas", nullptr, nullptr};
  }
  // Pins OpenBLAS to one thread, so its figures are comparable to ours.
  set_threads(1);
  std::printf("OpenBLAS core: %s, 1 thread\n", corename());
  return lib;
}

// Every call reseeds with 42, so both libraries get identical operands for a problem. A and B also
// share the same leading values.
std::vector<float> Random(size_t n) {
  std::mt19937 gen(42);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

// GFLOP/s of the last run of each benchmark, by problem then library.
std::map<std::string, std::map<std::string, double>> g_figures;

// Times the whole loop itself with steady_clock. For example, 64x64x64 is 524288 flops per call;
// 10000 iterations in 0.1 s give 524288 * 10000 / 0.1 * 1e-9 ≈ 52.4 GFLOP/s. Later runs of the
// same problem and library overwrite the stored figure.
template <typename Body>
void Measure(benchmark::State& state, const std::string& problem, const char* library,
             double flops_per_call, Body body) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  const double gflops = flops_per_call * double(state.iterations()) / seconds.count() * 1e-9;
  state.counters["GFLOPS"] = gflops;
  g_figures[problem][library] = gflops;
}

void Sgemm(benchmark::State& state, Library lib, int ta, int tb, int M, int N, int K,
           std::string problem) {
  const auto A = Random(size_t(M) * K), B = Random(size_t(K) * N);
  std::vector<float> C(size_t(M) * N, 0.0f);
  // Row-major leading dimensions follow the stored layout. A transposed A is stored K x M, so lda
  // = M; otherwise lda = K. For NT 64x3136x576, B is stored 3136 x 576, so ldb = K = 576.
  const int lda = ta == CblasTrans ? M : K, ldb = tb == CblasTrans ? K : N;
  // Counts one multiply and one add per term, hence 2*M*N*K. beta = 0 overwrites C on every call,
  // so repeated calls do not accumulate.
  Measure(state, problem, lib.name, 2.0 * M * N * K, [&] {
    lib.sgemm(CblasRowMajor, ta, tb, M, N, K, 1.0f, A.data(), lda, B.data(), ldb, 0.0f, C.data(),
              N);
    benchmark::DoNotOptimize(C.data());
  });
}

// Ours with one operand (A or B, row-major as stored) packed once before
// the loop, as the operators keep constant weights.
void SgemmPacked(benchmark::State& state, bool pack_a, int M, int N, int K, std::string problem) {
  const auto A = Random(size_t(M) * K), B = Random(size_t(K) * N);
  // The packed buffer is given the same element count as the operand it packs.
  std::vector<float> C(size_t(M) * N, 0.0f), packed(pack_a ? A.size() : B.size());
  if (pack_a) {
    vanto_f32_sgemm_pack_a(CblasRowMajor, CblasNoTrans, M, K, A.data(), K, packed.data());
  } else {
    vanto_f32_sgemm_pack_b(CblasRowMajor, CblasNoTrans, N, K, B.data(), N, packed.data());
  }
  // Packing happened above, outside Measure, so its cost is left out of the GFLOP/s figure.
  Measure(state, problem, "vanto", 2.0 * M * N * K, [&] {
    if (pack_a) {
      vanto_f32_sgemm_packed_a(CblasRowMajor, CblasNoTrans, M, N, K, 1.0f, packed.data(), B.data(),
                               N, 0.0f, C.data(), N);
    } else {
      vanto_f32_sgemm_packed_b(CblasRowMajor, CblasNoTrans, M, N, K, 1.0f, A.data(), K,
                               packed.data(), 0.0f, C.data(), N);
    }
    benchmark::DoNotOptimize(C.data());
  });
}

// Uses a square n x n matrix with unit strides, so each call is 2*n*n flops. At n = 4096 that is
// about 33.6 million.
void Sgemv(benchmark::State& state, Library lib, int trans, int n, std::string problem) {
  const auto A = Random(size_t(n) * n), x = Random(n);
  std::vector<float> y(n, 0.0f);
  Measure(state, problem, lib.name, 2.0 * n * n, [&] {
    lib.sgemv(CblasRowMajor, trans, n, n, 1.0f, A.data(), n, x.data(), 1, 0.0f, y.data(), 1);
    benchmark::DoNotOptimize(y.data());
  });
}

void PoolTakeAndReturn(benchmark::State& state) {
  // Takes and returns one buffer before timing, so the loop measures only reuse of the buffer that
  // already exists.
  vanto_blas_memory_free(vanto_blas_memory_alloc(0));  // the first take creates the buffer
  for (auto _ : state) {
    void* buffer = vanto_blas_memory_alloc(0);
    benchmark::DoNotOptimize(buffer);
    vanto_blas_memory_free(buffer);
  }
}

// Gives each problem name to both libraries, so PrintRatios can pair their figures. Only the
// registered benchmark name carries the "/library" suffix.
void RegisterAll(const Library& theirs) {
  std::vector<Library> libraries = {Ours()};
  if (theirs.sgemm != nullptr) libraries.push_back(theirs);
  struct Shape {
    int M, N, K;
  };
  std::vector<Shape> shapes = {{64, 64, 64},       {256, 256, 256}, {512, 512, 512},
                               {1024, 1024, 1024}, {64, 3136, 576}, {256, 196, 2304}};
  // Adds eight shapes with M from 1 to 8, making 14 shapes. With three kinds, that registers 42
  // GEMM benchmarks, or 84 with OpenBLAS loaded.
  for (int m = 1; m <= 8; ++m) shapes.push_back({m, 512, 512});
  const struct {
    const char* name;
    int ta, tb;
  } kinds[] = {{"NN", CblasNoTrans, CblasNoTrans},
               {"NT", CblasNoTrans, CblasTrans},
               {"TN", CblasTrans, CblasNoTrans}};
  for (const auto& kind : kinds) {
    for (const auto& s : shapes) {
      const std::string problem = std::string("sgemm_") + kind.name + "/" + std::to_string(s.M) +
                                  "x" + std::to_string(s.N) + "x" + std::to_string(s.K);
      for (const auto& lib : libraries) {
        benchmark::RegisterBenchmark((problem + "/" + lib.name).c_str(), Sgemm, lib, kind.ta,
                                     kind.tb, s.M, s.N, s.K, problem)
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
  // Reported only: the conv-like shapes with the weights (A) packed once,
  // the square with B packed once.
  for (const auto& [pack_a, s] : {std::pair<bool, Shape>{true, {64, 3136, 576}},
                                  std::pair<bool, Shape>{true, {256, 196, 2304}},
                                  std::pair<bool, Shape>{false, {1024, 1024, 1024}}}) {
    // No OpenBLAS figure is ever stored under these names, so PrintRatios skips them and they
    // appear only in the benchmark output.
    const std::string problem = std::string("sgemm_NN_packed_") + (pack_a ? "A/" : "B/") +
                                std::to_string(s.M) + "x" + std::to_string(s.N) + "x" +
                                std::to_string(s.K);
    benchmark::RegisterBenchmark((problem + "/vanto").c_str(), SgemmPacked, pack_a, s.M, s.N, s.K,
                                 problem)
        ->Unit(benchmark::kMicrosecond);
  }
  for (int trans : {CblasNoTrans, CblasTrans}) {
    for (int n : {1024, 4096}) {
      // The name carries the integer value of trans, not a letter.
      const std::string problem =
          "sgemv_" + std::to_string(trans) + "/" + std::to_string(n) + "x" + std::to_string(n);
      for (const auto& lib : libraries) {
        benchmark::RegisterBenchmark((problem + "/" + lib.name).c_str(), Sgemv, lib, trans, n,
                                     problem)
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
  // Does not go through Measure, so it leaves no entry in g_figures and no ratio.
  benchmark::RegisterBenchmark("pool_take_and_return", PoolTakeAndReturn);
}

// Walks g_figures in sorted key order and prints only problems that have both libraries and a
// positive OpenBLAS figure, which avoids dividing by zero. The header is printed once, before the
// first such row. A ratio above 1 means ours was faster.
void PrintRatios() {
  bool header = false;
  for (const auto& [problem, by_library] : g_figures) {
    const auto ours = by_library.find("vanto"), theirs = by_library.find("openblas");
    if (ours == by_library.end() || theirs == by_library.end() || theirs->second <= 0) continue;
    if (!header) {
      std::printf("\n%-28s %10s %10s %8s\n", "problem", "vanto", "openblas", "ratio");
      header = true;
    }
    std::printf("%-28s %10.2f %10.2f %8.2f\n", problem.c_str(), ours->second, theirs->second,
                ours->second / theirs->second);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Loads OpenBLAS before registering anything, because the list of libraries decides which
  // benchmarks exist. Its status line is printed ahead of the benchmark table.
  RegisterAll(OpenBlas());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after the benchmarks, so it sees the figures of every benchmark the filter let through.
  PrintRatios();
  return 0;
}
