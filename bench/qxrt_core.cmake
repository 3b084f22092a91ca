# Accelerator runtime core: CRC-32 against zlib, pool hits against the driver.
if(TARGET qxrt_everything)
  vrt_add_bench(qxrt_core_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/qxrt_core_bench.cc
    LIBS qxrt_everything ZLIB::ZLIB)
  if(TARGET qxrt_core_bench)
    target_include_directories(qxrt_core_bench PRIVATE ${PROJECT_SOURCE_DIR}/qxrt/src)
  endif()
endif()
