# Layout conversion, padding and quantisation figures of the accelerator
# runtime; memcpy, a scalar loop and OpenCV's cv::merge (when present) are the
# references measured in the same run.
if(TARGET qxrt_everything)
  vrt_add_bench(qxrt_layout_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/qxrt_layout_bench.cc
                LIBS qxrt_everything)
  if(TARGET qxrt_layout_bench)
    find_path(QXRT_BENCH_OPENCV_INCLUDE opencv2/core.hpp PATH_SUFFIXES opencv4)
    find_library(QXRT_BENCH_OPENCV_CORE opencv_core)
    if(QXRT_BENCH_OPENCV_INCLUDE AND QXRT_BENCH_OPENCV_CORE)
      target_include_directories(qxrt_layout_bench SYSTEM PRIVATE ${QXRT_BENCH_OPENCV_INCLUDE})
      target_link_libraries(qxrt_layout_bench PRIVATE ${QXRT_BENCH_OPENCV_CORE})
      target_compile_definitions(qxrt_layout_bench PRIVATE QXRT_BENCH_HAVE_OPENCV=1)
    endif()
  endif()
endif()
