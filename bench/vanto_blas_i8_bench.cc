// int8 products: the table entries against the reference kernels, the
// cache-blocked kernels against the intrinsics kernels, the tt path against
// the nt path on a pre-transposed A, and the int8 rate beside OpenBLAS sgemm
// (reported only). A table of the ratios follows the benchmark output.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vanto_blas/vanto_blas_quanti.h"

namespace {

struct Operands {
  std::vector<int8_t> a, b;
  std::vector<int32_t> c;
  // A is M×K, B is K×N and C is M×N; the same buffers serve the transposed kernels, which only
  // reinterpret them.
  Operands(int64_t M, int64_t N, int64_t K) : a(M * K), b(K * N), c(M * N) {
    // The fixed seed gives every benchmark and every run identical operands; each 32-bit draw is
    // narrowed to int8.
    std::mt19937 rng(1);
    for (auto& x : a) x = static_cast<int8_t>(rng());
    for (auto& x : b) x = static_cast<int8_t>(rng());
  }
};

using Kernel = void (*)(int M, int N, int K, const int8_t* A, const int8_t* B, int32_t* C);

void Run(benchmark::State& state, Kernel kernel) {
  const int M = static_cast<int>(state.range(0)), N = static_cast<int>(state.range(1)),
            K = static_cast<int>(state.range(2));
  Operands op(M, N, K);
  // The operands are built once outside the timed loop, so only the kernel call is measured.
  for (auto _ : state) {
    kernel(M, N, K, op.a.data(), op.b.data(), op.c.data());
    // DoNotOptimize plus ClobberMemory force C's writes to count as observed, so the kernel call
    // cannot be discarded as dead.
    benchmark::DoNotOptimize(op.c.data());
    benchmark::ClobberMemory();
  }
  // kIsIterationInvariantRate multiplies 2·M·N·K by the iteration count and divides by elapsed
  // time, with kIs1000 giving decimal prefixes; for 256³ each call is 33,554,432 operations, so 1
  // ms per call reports about 33.55 GOP/s.
  state.counters["GOP/s"] = benchmark::Counter(2.0 * M * N * K, benchmark::Counter::kIsIterationInvariantRate,
                                                                    benchmark::Counter::OneK::kIs1000);
}

void GemmNn(int M, int N, int K, const int8_t* A, const int8_t* B, int32_t* C) {
  // These are the same 101/111 codes that cblas_sgemm receives below, with row-major leading
  // dimensions: lda = K, ldb = N and ldc = N, alpha 1 and beta 0.
  vanto_i8_i32_gemm(101, 111, 111, M, N, K, 1, A, K, B, N, 0, C, N);
}
void GemmTn(int M, int N, int K, const int8_t* A, const int8_t* B, int32_t* C) {
  // Here A is read as K×M storage, so its leading dimension is M rather than K.
  vanto_i8_i32_gemm(101, 112, 111, M, N, K, 1, A, M, B, N, 0, C, N);
}
void RefNn(int M, int N, int K, const int8_t* A, const int8_t* B, int32_t* C) {
  seq_matrix_mul_i8_i32_nn_c(M, N, K, 1, A, B, 0, C);
}
void RefTn(int M, int N, int K, const int8_t* A, const int8_t* B, int32_t* C) {
  seq_matrix_mul_i8_i32_tn_c(M, N, K, 1, A, B, 0, C);
}
void NnNeon(int M, int N, int K, const int8_t* A, const int8_t* B, int32_t* C) {
  vanto_i8_i32_gemm_nn_neon(M, N, K, 1, A, B, 0, C);
}
void TnNeon(int M, int N, int K, const int8_t* A, const int8_t* B, int32_t* C) {
  vanto_i8_i32_gemm_tn_neon(M, N, K, 1, A, B, 0, C);
}
void NtNeon(int M, int N, int K, const int8_t* A, const int8_t* B, int32_t* C) {
  vanto_i8_i32_gemm_nt_neon(M, N, K, 1, A, B, 0, C);
}
void TtNeon(int M, int N, int K, const int8_t* A, const int8_t* B, int32_t* C) {
  vanto_i8_i32_gemm_tt_neon(M, N, K, 1, A, B, 0, C);
}
void NnIntrinsics(int M, int N, int K, const int8_t* A, const int8_t* B, int32_t* C) {
  // This kernel takes C before the trailing 0, whereas the neon kernels take the 0 before C.
  vanto_i8_i32_gemm_nn_instrics_kernel(M, N, K, 1, A, B, C, 0);
}
void TnIntrinsics(int M, int N, int K, const int8_t* A, const int8_t* B, int32_t* C) {
  vanto_i8_i32_gemm_tn_instrics_kernel(M, N, K, 1, A, B, C, 0);
}

// The three equal arguments make the run name end in "/256/256/256", which main's ratio lookups
// depend on.
void Cube(benchmark::internal::Benchmark* b, int64_t n) { b->Args({n, n, n}); }

#define VANTO_BENCH(fn, name) BENCHMARK_CAPTURE(Run, name, fn)->Unit(benchmark::kMillisecond)
VANTO_BENCH(GemmNn, gemm_nn)->Apply([](auto* b) { Cube(b, 256); });
VANTO_BENCH(RefNn, reference_nn)->Apply([](auto* b) { Cube(b, 256); });
VANTO_BENCH(GemmTn, gemm_tn)->Apply([](auto* b) { Cube(b, 256); });
VANTO_BENCH(RefTn, reference_tn)->Apply([](auto* b) { Cube(b, 256); });
VANTO_BENCH(NnNeon, nn_neon)->Args({1024, 1024, 1024})->Args({64, 3136, 576})->Args({512, 512, 512});
VANTO_BENCH(NnIntrinsics, nn_intrinsics)->Args({1024, 1024, 1024})->Args({64, 3136, 576});
VANTO_BENCH(TnNeon, tn_neon)->Args({1024, 1024, 1024})->Args({64, 3136, 576})->Args({512, 512, 512});
VANTO_BENCH(TnIntrinsics, tn_intrinsics)->Args({1024, 1024, 1024})->Args({64, 3136, 576});
VANTO_BENCH(TtNeon, tt_neon)->Args({512, 512, 512});
VANTO_BENCH(NtNeon, nt_neon)->Args({512, 512, 512});
#undef VANTO_BENCH

// OpenBLAS sgemm at one thread, loaded in its own symbol scope.
using Sgemm = void (*)(int, int, int, int, int, int, float, const float*, int, const float*, int,
                       float, float*, int);
Sgemm LoadOpenBlas() {
  // RTLD_LOCAL keeps OpenBLAS symbols out of the global scope, and RTLD_DEEPBIND makes the library
  // resolve its own symbols first. A missing library returns null, and main then skips the sgemm
  // benchmark.
  void* handle = dlopen("libopenblas.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
  if (handle == nullptr) return nullptr;
  if (auto set_threads = reinterpret_cast<void (*)(int)>(dlsym(handle, "openblas_set_num_threads")))
    set_threads(1);
  if (auto corename = reinterpret_cast<char* (*)()>(dlsym(handle, "openblas_get_corename")))
    std::printf("OpenBLAS core: %s\n", corename());
  // A library without cblas_sgemm also yields null.
  return reinterpret_cast<Sgemm>(dlsym(handle, "cblas_sgemm"));
}

void OpenBlasSgemm(benchmark::State& state, Sgemm sgemm) {
  const int n = static_cast<int>(state.range(0));
  // Sizing with size_t avoids int overflow in n·n; b and c start as copies of a's 0.5 fill.
  std::vector<float> a(static_cast<std::size_t>(n) * n, 0.5f), b(a), c(a);
  for (auto _ : state) {
    sgemm(101, 111, 111, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
    benchmark::DoNotOptimize(c.data());
  }
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * n * n * n, benchmark::Counter::kIsIterationInvariantRate,
                                                                      benchmark::Counter::OneK::kIs1000);
}

// Keeps the time of every run for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Times are keyed by run name, so a name seen again overwrites the earlier time. Every
    // benchmark here reports in milliseconds, so the ratios compare like units.
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio(const char* what, const std::string& ours, const std::string& theirs,
                  const char* bar) const {
    const auto a = times_.find(ours), b = times_.find(theirs);
    // A pair with either side absent, for example excluded by a benchmark filter, prints nothing.
    if (a == times_.end() || b == times_.end()) return;
    // Theirs over ours means that above 1 ours is faster: reference 30 ms against ours 10 ms
    // prints 3.00x.
    std::printf("%-44s %8.2fx  (bar %s)\n", what, b->second / a->second, bar);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // The sgemm benchmark is registered only when the load succeeded, and always before Initialize
  // parses the flags.
  if (Sgemm sgemm = LoadOpenBlas()) {
    benchmark::RegisterBenchmark("openblas_sgemm", OpenBlasSgemm, sgemm)
        ->Arg(512)
        ->Arg(1024)
        ->Unit(benchmark::kMillisecond);
  } else {
    std::printf("OpenBLAS not found: no sgemm reference\n");
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nspeed ratios (reference time / our time)\n");
  reporter.PrintRatio("gemm nn 256^3 vs reference", "Run/gemm_nn/256/256/256",
                      "Run/reference_nn/256/256/256", ">= 3");
  reporter.PrintRatio("gemm tn 256^3 vs reference", "Run/gemm_tn/256/256/256",
                      "Run/reference_tn/256/256/256", ">= 3");
  // The 512³ neon runs are left out because no intrinsics run exists at that size.
  for (const char* shape : {"1024/1024/1024", "64/3136/576"}) {
    for (const char* p : {"nn", "tn"}) {
      const std::string what = std::string(p) + "_neon " + shape + " vs intrinsics";
      reporter.PrintRatio(what.c_str(), std::string("Run/") + p + "_neon/" + shape,
                          std::string("Run/") + p + "_intrinsics/" + shape, ">= 1.0");
    }
  }
  // This prints nt time over tt time: tt at 12 ms and nt at 10 ms gives 0.83x, the limit where tt
  // is 1.2 times slower.
  reporter.PrintRatio("nt_neon 512^3 vs tt_neon (time ratio inverse)", "Run/tt_neon/512/512/512",
                      "Run/nt_neon/512/512/512", ">= 1/1.2 = 0.83");
  benchmark::Shutdown();
  return 0;
}
