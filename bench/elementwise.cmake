# ElementWiseBinaryBroadcast kernels: flat add against memcpy, the broadcast
# loop per dimension count, and the float32 power.
if(TARGET qx_dnn)
  vrt_add_bench(elementwise_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/elementwise_bench.cc LIBS qx_dnn)
endif()
