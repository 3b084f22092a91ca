# Vector level of the x86-64 build.
#
# VRT_X86_LEVEL selects the instruction set the whole tree is compiled for:
#   auto      x86-64-v3 (AVX2, FMA, BMI2) when the compiler emits it and the
#             build machine runs it, baseline x86-64 otherwise;
#   v3        x86-64-v3, checked like auto but refused when it cannot run;
#   baseline  the x86-64 baseline (SSE2); the BLAS kernels keep their
#             run-time FMA dispatch.
# At v3, SIMDe maps the NEON intrinsics onto AVX2 and FMA instructions, and
# every explicit std::fma becomes one instruction instead of a libm call.
# -ffp-contract=off still holds: only the fused operations the code writes
# out are fused. On other processors (aarch64: NEON is the baseline) the
# option has no effect.
set(VRT_X86_LEVEL "auto" CACHE STRING "x86-64 vector level: auto, v3 or baseline")
set_property(CACHE VRT_X86_LEVEL PROPERTY STRINGS auto v3 baseline)

set(VRT_X86_V3 OFF)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  if(NOT VRT_X86_LEVEL MATCHES "^(auto|v3|baseline)$")
    message(FATAL_ERROR "VRT_X86_LEVEL must be auto, v3 or baseline, not '${VRT_X86_LEVEL}'")
  endif()
  if(NOT VRT_X86_LEVEL STREQUAL "baseline")
    include(CheckCXXSourceRuns)
    set(CMAKE_REQUIRED_FLAGS "-march=x86-64-v3")
    check_cxx_source_runs([=[
      #include <immintrin.h>
      int main() {
        volatile float a = 1.5f, b = 2.0f, c = 0.25f;
        __m256 r = _mm256_fmadd_ps(_mm256_set1_ps(a), _mm256_set1_ps(b), _mm256_set1_ps(c));
        __m256i i = _mm256_add_epi32(_mm256_set1_epi32(1), _mm256_set1_epi32(2));
        return _mm256_cvtss_f32(r) == 3.25f && _mm256_extract_epi32(i, 7) == 3 ? 0 : 1;
      }]=] VRT_HOST_RUNS_X86_64_V3)
    unset(CMAKE_REQUIRED_FLAGS)
    if(VRT_HOST_RUNS_X86_64_V3)
      set(VRT_X86_V3 ON)
    elseif(VRT_X86_LEVEL STREQUAL "v3")
      message(FATAL_ERROR "VRT_X86_LEVEL=v3, but this compiler or machine does not run x86-64-v3 code")
    endif()
  endif()
  if(VRT_X86_V3)
    add_compile_options(-march=x86-64-v3)
    message(STATUS "x86-64 vector level: x86-64-v3")
  else()
    message(STATUS "x86-64 vector level: baseline")
  endif()
endif()
