# Layout conversion, padding and quantisation figures of the accelerator
# runtime; memcpy, a scalar loop and OpenCV's cv::merge (when present) are the
# references measured in the same run.
if(TARGET qxrt_everything)
  vrt_add_bench(qxrt_layout_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/qxrt_layout_bench.cc
                LIBS qxrt_everything)
  if(TARGET qxrt_layout_bench)
    vrt_bench_use_opencv(qxrt_layout_bench QXRT_BENCH_HAVE_OPENCV core)
  endif()
endif()
