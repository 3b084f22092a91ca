# Image padders, row converters and resizer-output readers of the model runtime.
if(TARGET qx_dnn)
  vrt_add_bench(image_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/image_bench.cc LIBS qx_dnn)
endif()
