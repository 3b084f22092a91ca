# Debug tools of the accelerator runtime: instruction-info lists, output
# checksums and output dumps, each against a plain reference.
if(TARGET qxrt_everything AND TARGET qxm_builder)
  vrt_add_bench(qxrt_debug_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/qxrt_debug_bench.cc
    LIBS qxrt_everything qxm_builder ZLIB::ZLIB)
  if(TARGET qxrt_debug_bench)
    target_include_directories(qxrt_debug_bench PRIVATE ${PROJECT_SOURCE_DIR}/qxrt/src)
  endif()
endif()
