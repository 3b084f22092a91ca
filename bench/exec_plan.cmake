# Running a model's plan: layout converters against memcpy.
if(TARGET qx_dnn)
  vrt_add_bench(exec_plan_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/exec_plan_bench.cc LIBS qx_dnn)
endif()
