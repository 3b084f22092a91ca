# Run-time instruction generation of the accelerator marches: the figures of
# the generators beside an OpenCV resize of the same pixels in the same run
# (when OpenCV's headers and libraries are present).
if(TARGET qxrt_everything)
  vrt_add_bench(isa_gen_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/isa_gen_bench.cc
                        ${CMAKE_CURRENT_LIST_DIR}/isa_gen_r31_bench.cc
                LIBS qxrt_everything)
  if(TARGET isa_gen_bench)
    target_include_directories(isa_gen_bench PRIVATE ${PROJECT_SOURCE_DIR}/qxrt/src)
    vrt_bench_use_opencv(isa_gen_bench ISA_GEN_BENCH_HAVE_OPENCV imgproc core)
  endif()
endif()
