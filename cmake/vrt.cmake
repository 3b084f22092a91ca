# Helpers shared by every component's CMakeLists.txt.

# vrt_add_shared_library(<name> <sources...>) and vrt_add_program(<name> <sources...>)
# The runtime's shared libraries and programs. When VRT_OBJECTS_ONLY is set
# (the board configuration without the board's libraries: see
# platform/CMakeLists.txt) each is an object library instead, so that every
# source compiles for the board and nothing links.
#
# A library's calls to its own functions are bound when it is linked
# (-Bsymbolic-functions), not through a lazily resolved PLT slot on the first
# call of each: a fresh process would otherwise pay a symbol look-up across
# every loaded library for each of the few hundred functions its first model
# load reaches. Data symbols (singletons, type information) stay shared.
function(vrt_add_shared_library name)
  if(VRT_OBJECTS_ONLY)
    add_library(${name} OBJECT ${ARGN})
  else()
    add_library(${name} SHARED ${ARGN})
    target_link_options(${name} PRIVATE -Wl,-Bsymbolic-functions)
  endif()
endfunction()

function(vrt_add_program name)
  if(VRT_OBJECTS_ONLY)
    add_library(${name} OBJECT ${ARGN})
  else()
    add_executable(${name} ${ARGN})
  endif()
endfunction()

# vrt_add_test(<name> SOURCES <files...> [LIBS <targets...>] [ENV <VAR=value...>]
#              [TIMEOUT <seconds>] [LABELS <labels...>])
# Builds one GoogleTest binary and registers each of its tests with ctest.
function(vrt_add_test name)
  if(NOT VRT_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vrt_test_support GTest::gmock GTest::gtest
                                        GTest::gtest_main Threads::Threads ${CMAKE_DL_LIBS})
  # Under a cross build's emulator a test starts the built programs, itself
  # included, through the same emulator (testing/support/child_process.h).
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " _emulator)
    list(APPEND T_ENV "VRT_TEST_EMULATOR=${_emulator}")
  endif()
  set(_props TIMEOUT ${T_TIMEOUT})
  if(T_ENV)
    list(APPEND _props ENVIRONMENT "${T_ENV}")
  endif()
  if(T_LABELS)
    list(APPEND _props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES ${_props})
endfunction()

# vrt_add_test_dir(<name> DIR <directory> [LIBS ...] [ENV ...] [LABELS ...])
# One test binary made of every *_test.cc under DIR.
function(vrt_add_test_dir name)
  cmake_parse_arguments(T "" "DIR;TIMEOUT" "LIBS;ENV;EXTRA;LABELS" ${ARGN})
  file(GLOB_RECURSE _tests CONFIGURE_DEPENDS ${T_DIR}/*_test.cc)
  if(_tests)
    set(_args SOURCES ${_tests} ${T_EXTRA} LIBS ${T_LIBS})
    if(T_ENV)
      list(APPEND _args ENV ${T_ENV})
    endif()
    if(T_TIMEOUT)
      list(APPEND _args TIMEOUT ${T_TIMEOUT})
    endif()
    if(T_LABELS)
      list(APPEND _args LABELS ${T_LABELS})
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
