# Host-side segment operators: softmax, multiply-add, stepwise fit, the
# write-back with re-layout and ROI align on the CPU, each against its
# reference in the same run (OpenCV for ROI align); the qxDNNResize round trip.
if(VRT_BUILD_BENCH AND TARGET qxrt_everything AND TARGET qxm_builder AND TARGET qx_dnn)
  vrt_add_bench(hostops_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostops_bench.cc
                LIBS qxrt_everything qx_dnn qxm_builder ZLIB::ZLIB)
  if(TARGET hostops_bench)
    target_include_directories(hostops_bench PRIVATE ${PROJECT_SOURCE_DIR}/qxrt/src)
    vrt_bench_use_opencv(hostops_bench HOSTOPS_BENCH_HAVE_OPENCV core imgproc)
  endif()
endif()
