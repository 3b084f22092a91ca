# Task scheduling: a task's round trip through the scheduling threads (and an
# inference's through the public calls) against the stand-in's own
# submit-and-wait, and the slicing of descriptors against memcpy of the same
# bytes.
if(TARGET qx_dnn AND TARGET qxm_builder)
  vrt_add_bench(scheduling_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/scheduling_bench.cc
                LIBS qx_dnn qxm_builder)
endif()
