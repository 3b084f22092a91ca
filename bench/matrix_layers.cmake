# Conv, Deconvolution, MatMul, Lstm, Gru and RNN beside their bare GEMM calls.
if(TARGET qx_dnn)
  vrt_add_bench(matrix_layers_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/matrix_layers_bench.cc
                LIBS qx_dnn vanto_blas)
endif()
