# Elementwise activations, PRelu/Axpy/Eltwise, and the comparison and
# logical operators, against memcpy and (when present) OpenCV's compare and
# bitwise operations on the same data in the same run.
if(TARGET qx_dnn)
  vrt_add_bench(act_compare_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/act_compare_bench.cc
                LIBS qx_dnn)
  if(TARGET act_compare_bench)
    find_path(ACT_BENCH_OPENCV_INCLUDE opencv2/core.hpp PATH_SUFFIXES opencv4)
    find_library(ACT_BENCH_OPENCV_CORE opencv_core)
    if(ACT_BENCH_OPENCV_INCLUDE AND ACT_BENCH_OPENCV_CORE)
      target_include_directories(act_compare_bench SYSTEM PRIVATE ${ACT_BENCH_OPENCV_INCLUDE})
      target_link_libraries(act_compare_bench PRIVATE ${ACT_BENCH_OPENCV_CORE})
      target_compile_definitions(act_compare_bench PRIVATE ACT_BENCH_HAVE_OPENCV=1)
    endif()
  endif()
endif()
