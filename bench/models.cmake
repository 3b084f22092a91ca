# Model loading: PackedModel::Load and Release of a 48 MiB IR image against
# its protobuf parse, with the file load's peak resident set; the first load
# in a fresh process against a repeated one; an 8 MiB IR file loaded through
# the public call against reading it and computing its CRC.
if(TARGET qx_dnn AND TARGET ir_builder AND TARGET qxm_builder)
  vrt_add_bench(model_load_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_load_bench.cc
                LIBS qx_dnn ir_builder qxm_builder)
  if(TARGET model_load_bench)
    target_include_directories(model_load_bench PRIVATE ${PROJECT_SOURCE_DIR}/qxrt/src)
  endif()
endif()
