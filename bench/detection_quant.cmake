# Linear quantisation and detection post-processing beside memcpy,
# std::stable_sort and (when present) OpenCV's remap in the same run.
if(TARGET qx_dnn)
  vrt_add_bench(detection_quant_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/detection_quant_bench.cc
                LIBS qx_dnn)
  if(TARGET detection_quant_bench)
    vrt_bench_use_opencv(detection_quant_bench DETECTION_BENCH_HAVE_OPENCV imgproc core)
  endif()
endif()
