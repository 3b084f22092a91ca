# Public interface: the handle check against plain and mutex-guarded sets.
if(TARGET qx_dnn)
  vrt_add_bench(handle_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/handle_bench.cc
    LIBS qx_dnn)
endif()
