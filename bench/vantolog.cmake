# Log library: cost of a suppressed statement and throughput of records.
if(TARGET vantolog)
  vrt_add_bench(vantolog_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/vantolog_bench.cc LIBS vantolog)
endif()
