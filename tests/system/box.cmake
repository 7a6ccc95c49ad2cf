# Box tests: scripts that boot a real systemd in a throw-away box (sdbox.sh).
#   include(${PROJECT_SOURCE_DIR}/tests/system/box.cmake)
#   panel_box_test(NAME my_box_test COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/my_test.sh [TIMEOUT s] [ENV A=1 ...])
# Every box test needs the "sdbox" fixture (root file system unpacked once per
# build directory), holds the "sdbox" resource lock (one box at a time), has
# the label "system", and is skipped (status 77) when not run as root.
include_guard(GLOBAL)

set(PANEL_SDBOX ${CMAKE_CURRENT_LIST_DIR}/sdbox.sh)
set(PANEL_SDBOX_BASE ${CMAKE_BINARY_DIR}/sdbox)

function(panel_box_test)
  cmake_parse_arguments(B "" "NAME;TIMEOUT" "COMMAND;ENV" ${ARGN})
  if(NOT B_TIMEOUT)
    set(B_TIMEOUT 900)
  endif()
  # Paths from the function's own folder: the include guard skips the
  # settings above in every folder but the first that includes this file.
  set(sdbox ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/sdbox.sh)
  set(sdbox_lib ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/boxlib.sh)
  set(sdbox_base ${CMAKE_BINARY_DIR}/sdbox)
  string(REPLACE "_" "-" box_name "${B_NAME}")  # machine names allow no "_"
  add_test(NAME ${B_NAME} COMMAND ${B_COMMAND})
  set_tests_properties(${B_NAME} PROPERTIES
    LABELS system
    FIXTURES_REQUIRED sdbox
    RESOURCE_LOCK sdbox
    SKIP_RETURN_CODE 77
    TIMEOUT ${B_TIMEOUT}
    ENVIRONMENT "SDBOX=${sdbox};SDBOX_LIB=${sdbox_lib};SDBOX_BASE=${sdbox_base};SDBOX_NAME=${box_name};PANEL_EXE=$<TARGET_FILE:redazedivu>;SOCKPROBE=$<TARGET_FILE:sockprobe>;FAKEPROG_STUB=$<TARGET_FILE:fakeprog_stub>;${B_ENV}")
endfunction()
