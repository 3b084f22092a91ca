# Model-file verification throughput.
if(VRT_BUILD_BENCH AND TARGET qxrt_everything AND TARGET qxm_builder)
  vrt_add_bench(qxm_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/qxm_bench.cc
                LIBS qxrt_everything qxm_builder ZLIB::ZLIB)
  if(TARGET qxm_bench)
    target_include_directories(qxm_bench PRIVATE ${PROJECT_SOURCE_DIR}/qxrt/src)
  endif()
endif()
