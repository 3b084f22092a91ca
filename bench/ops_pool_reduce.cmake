# Reductions, arg-max, top-k, cumulative sums, resampling, pooling and
# normalisation operators, each beside its reference in the same run:
# memcpy of the same bytes, std::partial_sort, and OpenCV's cv::resize when
# the headers and libraries are present.
if(TARGET qx_dnn)
  vrt_add_bench(ops_pool_reduce_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ops_pool_reduce_bench.cc
                LIBS qx_dnn)
  if(TARGET ops_pool_reduce_bench)
    vrt_bench_use_opencv(ops_pool_reduce_bench OPS_BENCH_HAVE_OPENCV imgproc core)
  endif()
endif()
