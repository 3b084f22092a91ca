# CPU operators: main-road operators beside memcpy of the same output bytes.
if(TARGET qx_dnn)
  vrt_add_bench(layer_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/layer_bench.cc LIBS qx_dnn)
endif()
