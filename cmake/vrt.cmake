# Helpers shared by every component's CMakeLists.txt.

# vrt_add_test(<name> SOURCES <files...> [LIBS <targets...>] [ENV <VAR=value...>]
#              [TIMEOUT <seconds>])
# Builds one GoogleTest binary and registers each of its tests with ctest.
function(vrt_add_test name)
  if(NOT VRT_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vrt_test_support GTest::gmock GTest::gtest
                                        GTest::gtest_main Threads::Threads ${CMAKE_DL_LIBS})
  set(_props TIMEOUT ${T_TIMEOUT})
  if(T_ENV)
    list(APPEND _props ENVIRONMENT "${T_ENV}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES ${_props})
endfunction()

# vrt_add_test_dir(<name> DIR <directory> [LIBS ...] [ENV ...])
# One test binary made of every *_test.cc under DIR.
function(vrt_add_test_dir name)
  cmake_parse_arguments(T "" "DIR;TIMEOUT" "LIBS;ENV;EXTRA" ${ARGN})
  file(GLOB_RECURSE _tests CONFIGURE_DEPENDS ${T_DIR}/*_test.cc)
  if(_tests)
    set(_args SOURCES ${_tests} ${T_EXTRA} LIBS ${T_LIBS})
    if(T_ENV)
      list(APPEND _args ENV ${T_ENV})
    endif()
    if(T_TIMEOUT)
      list(APPEND _args TIMEOUT ${T_TIMEOUT})
    endif()
    vrt_add_test(${name} ${_args})
  endif()
endfunction()

# vrt_add_bench(<name> SOURCES <files...> [LIBS <targets...>])
function(vrt_add_bench name)
  if(NOT VRT_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main
                                        Threads::Threads ${CMAKE_DL_LIBS})
  set_property(GLOBAL APPEND PROPERTY VRT_BENCHMARKS ${name})
endfunction()
