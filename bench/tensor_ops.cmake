# Layout, shape-changing, index and generator CPU operators against memcpy,
# memset and the bare random engine in the same run.
if(TARGET qx_dnn)
  vrt_add_bench(tensor_ops_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/tensor_ops_bench.cc LIBS qx_dnn)
endif()
