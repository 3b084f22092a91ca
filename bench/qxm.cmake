# Model-file verification throughput.
if(VRT_BUILD_BENCH AND TARGET qxrt_everything AND TARGET qxm_builder)
  vrt_add_bench(qxm_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/qxm_bench.cc
                LIBS qxrt_everything qxm_builder ZLIB::ZLIB)
  if(TARGET qxm_bench)
    target_include_directories(qxm_bench PRIVATE ${PROJECT_SOURCE_DIR}/qxrt/src)
  endif()
endif()

# Loading model files from the file system and from memory.
if(VRT_BUILD_BENCH AND TARGET qxrt_everything AND TARGET qxm_builder)
  vrt_add_bench(qxm_load_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/qxm_load_bench.cc
                LIBS qxrt_everything qxm_builder ZLIB::ZLIB)
  if(TARGET qxm_load_bench)
    target_include_directories(qxm_load_bench PRIVATE ${PROJECT_SOURCE_DIR}/qxrt/src)
  endif()
endif()

# Run instances: the start-continue-destroy cycle, read-back and RLE decoding.
if(VRT_BUILD_BENCH AND TARGET qxrt_everything AND TARGET qxm_builder)
  vrt_add_bench(ri_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ri_bench.cc
                LIBS qxrt_everything qxm_builder ZLIB::ZLIB)
  if(TARGET ri_bench)
    target_include_directories(ri_bench PRIVATE ${PROJECT_SOURCE_DIR}/qxrt/src)
  endif()
endif()
