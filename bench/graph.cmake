# Model graph: resolving an IR graph's constant tensors against plain copies.
if(TARGET qx_dnn AND TARGET ir_builder)
  vrt_add_bench(graph_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/graph_bench.cc
                LIBS qx_dnn ir_builder)
endif()
