# vrt_model_exec: the perf mode's inference loop against a bare submit, wait
# and release loop, and the image reader against its OpenCV calls alone.
if(TARGET vrt_model_exec_lib AND TARGET qxm_builder)
  vrt_add_bench(tool_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/tool_bench.cc
                LIBS vrt_model_exec_lib qxm_builder)
endif()
