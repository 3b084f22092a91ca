# Run-time instruction generation: the region generators against OpenCV
# resizing the same region on the CPU (when OpenCV is present).
if(TARGET qxrt_everything)
  vrt_add_bench(isa_gen_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/isa_gen_bench.cc
                LIBS qxrt_everything)
  if(TARGET isa_gen_bench)
    target_include_directories(isa_gen_bench PRIVATE ${PROJECT_SOURCE_DIR}/qxrt/src)
    vrt_bench_use_opencv(isa_gen_bench ISA_GEN_BENCH_HAVE_OPENCV core imgproc)
  endif()
endif()
