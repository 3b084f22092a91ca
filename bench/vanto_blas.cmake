# libvanto_blas benchmarks. OpenBLAS is the reference figure: loaded at run
# time with dlopen when present, never linked.
if(TARGET vanto_blas)
  vrt_add_bench(vanto_blas_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sgemm_bench.cc LIBS vanto_blas)
endif()
