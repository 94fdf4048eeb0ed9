# One static library per subsystem folder, with its tests and benchmarks
# found by file name so that adding a source file needs no build edit:
#
#   <name>.cpp            part of the library tvx_<folder>
#   <name>_test.cpp       a test program of its own, <folder>_<name>_test, so
#                         that one module's tests build and run apart
#   <name>_bench.cpp      part of the benchmark program <folder>_bench
#   <name>_testprog.cpp   a helper program of its own that tests start;
#                         tests find it in TVX_TESTPROG_DIR
#   <name>_main.cpp       the entry of a program; the folder's CMakeLists adds
#                         it with add_executable and links tvx_<folder>
#
# Every test program also links tvx_testsupport (scratch folders, whole-file
# reads and writes).
#
# Usage: tvx_module(<folder> [DEPENDS <targets>...] [TEST_DEPENDS <targets>...])
function(tvx_module folder)
  cmake_parse_arguments(ARG "" "" "DEPENDS;TEST_DEPENDS" ${ARGN})
  set(lib tvx_${folder})

  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources ${all_sources})
  list(FILTER lib_sources EXCLUDE REGEX "_(test|bench|testprog|main)\\.cpp$")
  set(test_sources ${all_sources})
  list(FILTER test_sources INCLUDE REGEX "_test\\.cpp$")
  set(bench_sources ${all_sources})
  list(FILTER bench_sources INCLUDE REGEX "_bench\\.cpp$")
  set(prog_sources ${all_sources})
  list(FILTER prog_sources INCLUDE REGEX "_testprog\\.cpp$")

  if(NOT lib_sources)
    message(STATUS "${folder}: no sources yet")
    return()
  endif()
  add_library(${lib} STATIC ${lib_sources})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${lib} PUBLIC ${ARG_DEPENDS})

  if(TVX_TESTS AND test_sources)
    set(support tvx_testsupport)
    if(folder STREQUAL "testsupport")
      set(support)
    endif()
    set(progs)
    foreach(src IN LISTS prog_sources)
      get_filename_component(prog ${src} NAME_WE)
      add_executable(${prog} ${src})
      target_link_libraries(${prog} PRIVATE ${lib})
      list(APPEND progs ${prog})
    endforeach()

    foreach(src IN LISTS test_sources)
      get_filename_component(name ${src} NAME_WE)
      set(test ${folder}_${name})
      add_executable(${test} ${src})
      target_link_libraries(${test} PRIVATE ${lib} ${support} ${ARG_TEST_DEPENDS}
                            GTest::gtest GTest::gtest_main GTest::gmock)
      target_compile_definitions(${test} PRIVATE
                                 TVX_TESTPROG_DIR="${CMAKE_CURRENT_BINARY_DIR}")
      if(progs)
        add_dependencies(${test} ${progs})
      endif()
      gtest_discover_tests(${test} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${folder})
    endforeach()
  endif()

  if(TVX_BENCHMARKS AND bench_sources)
    add_executable(${folder}_bench ${bench_sources})
    target_link_libraries(${folder}_bench PRIVATE ${lib} ${ARG_TEST_DEPENDS}
                          benchmark::benchmark benchmark::benchmark_main)
  endif()
endfunction()
