# Extra targets of the game agent: the fake catalogue server, which the unit
# tests start on loopback.
include(${PROJECT_SOURCE_DIR}/tests/support/fake_catalogue.cmake)
if(TARGET gameagent_test)
  add_dependencies(gameagent_test fake_catalogue)
  target_compile_definitions(gameagent_test PRIVATE FAKE_CATALOGUE="$<TARGET_FILE:fake_catalogue>")
endif()
