# Reductions, arg-max, top-k, cumulative sums, resampling, pooling and
# normalisation operators, each beside its reference in the same run:
# memcpy of the same bytes, std::partial_sort, and OpenCV's cv::resize when
# the headers and libraries are present.
if(TARGET qx_dnn)
  vrt_add_bench(ops_pool_reduce_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ops_pool_reduce_bench.cc
                LIBS qx_dnn)
  if(TARGET ops_pool_reduce_bench)
    find_path(OPS_BENCH_OPENCV_INCLUDE opencv2/imgproc.hpp PATH_SUFFIXES opencv4)
    find_library(OPS_BENCH_OPENCV_CORE opencv_core)
    find_library(OPS_BENCH_OPENCV_IMGPROC opencv_imgproc)
    if(OPS_BENCH_OPENCV_INCLUDE AND OPS_BENCH_OPENCV_CORE AND OPS_BENCH_OPENCV_IMGPROC)
      target_include_directories(ops_pool_reduce_bench SYSTEM PRIVATE ${OPS_BENCH_OPENCV_INCLUDE})
      target_link_libraries(ops_pool_reduce_bench PRIVATE ${OPS_BENCH_OPENCV_IMGPROC}
                                                          ${OPS_BENCH_OPENCV_CORE})
      target_compile_definitions(ops_pool_reduce_bench PRIVATE OPS_BENCH_HAVE_OPENCV=1)
    endif()
  endif()
endif()
