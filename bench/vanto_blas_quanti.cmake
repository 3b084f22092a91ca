# Integer products of libvanto_blas. OpenBLAS sgemm is a reported-only
# reference, loaded at run time with dlopen when present, never linked.
if(TARGET vanto_blas)
  vrt_add_bench(vanto_blas_i8_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/vanto_blas_i8_bench.cc
                LIBS vanto_blas)
endif()
