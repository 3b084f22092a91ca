# Host-side segment operators: softmax, multiply-add, stepwise fit and the
# write-back with re-layout, each against its reference in the same run.
if(VRT_BUILD_BENCH AND TARGET qxrt_everything AND TARGET qxm_builder)
  vrt_add_bench(hostops_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostops_bench.cc
                LIBS qxrt_everything qxm_builder ZLIB::ZLIB)
  if(TARGET hostops_bench)
    target_include_directories(hostops_bench PRIVATE ${PROJECT_SOURCE_DIR}/qxrt/src)
  endif()
endif()
