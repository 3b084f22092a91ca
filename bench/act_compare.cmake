# Elementwise activations, PRelu/Axpy/Eltwise, and the comparison and
# logical operators, against memcpy and (when present) OpenCV's compare and
# bitwise operations on the same data in the same run.
if(TARGET qx_dnn)
  vrt_add_bench(act_compare_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/act_compare_bench.cc
                LIBS qx_dnn)
  if(TARGET act_compare_bench)
    vrt_bench_use_opencv(act_compare_bench ACT_BENCH_HAVE_OPENCV core)
  endif()
endif()
