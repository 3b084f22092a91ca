# Debug tools of the accelerator runtime: instruction-info lists against a
# plain pass over the same stream.
if(TARGET qxrt_everything)
  vrt_add_bench(qxrt_debug_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/qxrt_debug_bench.cc
    LIBS qxrt_everything)
  if(TARGET qxrt_debug_bench)
    target_include_directories(qxrt_debug_bench PRIVATE ${PROJECT_SOURCE_DIR}/qxrt/src)
  endif()
endif()
