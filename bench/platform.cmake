# Stand-in driver: submission-to-completion latency and allocation cost.
vrt_add_bench(standin_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/standin_bench.cc LIBS cnn_intf)
