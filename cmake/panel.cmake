# panel_test(NAME SOURCES... LIBS ...) adds one unit-test executable run by ctest.
function(panel_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE PANEL_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
                                             PANEL_EXE="$<TARGET_FILE_DIR:redazedivu>/redazedivu")
  add_test(NAME ${name} COMMAND ${name})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  else()
    set_tests_properties(${name} PROPERTIES LABELS unit)
  endif()
endfunction()

# panel_bench(NAME SOURCES... LIBS ...) adds a Google Benchmark executable (not run by ctest).
function(panel_bench name)
  if(NOT PANEL_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()
