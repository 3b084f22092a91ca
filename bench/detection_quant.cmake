# Linear quantisation and detection post-processing beside memcpy,
# std::stable_sort and (when present) OpenCV's remap in the same run.
if(TARGET qx_dnn)
  vrt_add_bench(detection_quant_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/detection_quant_bench.cc
                LIBS qx_dnn)
  if(TARGET detection_quant_bench)
    find_path(DETECTION_BENCH_OPENCV_INCLUDE opencv2/imgproc.hpp PATH_SUFFIXES opencv4)
    find_library(DETECTION_BENCH_OPENCV_CORE opencv_core)
    find_library(DETECTION_BENCH_OPENCV_IMGPROC opencv_imgproc)
    if(DETECTION_BENCH_OPENCV_INCLUDE AND DETECTION_BENCH_OPENCV_CORE
       AND DETECTION_BENCH_OPENCV_IMGPROC)
      target_include_directories(detection_quant_bench SYSTEM PRIVATE
                                 ${DETECTION_BENCH_OPENCV_INCLUDE})
      target_link_libraries(detection_quant_bench PRIVATE ${DETECTION_BENCH_OPENCV_IMGPROC}
                                                          ${DETECTION_BENCH_OPENCV_CORE})
      target_compile_definitions(detection_quant_bench PRIVATE DETECTION_BENCH_HAVE_OPENCV=1)
    endif()
  endif()
endif()
