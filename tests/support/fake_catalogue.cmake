# The fake catalogue server used by the game agent's tests and the
# real-systemd box (see the usage at the top of fake_catalogue.cpp).
if(NOT TARGET fake_catalogue)
  add_executable(fake_catalogue ${PROJECT_SOURCE_DIR}/tests/support/fake_catalogue.cpp)
  target_link_libraries(fake_catalogue PRIVATE OpenSSL::Crypto Threads::Threads)
  set_target_properties(fake_catalogue PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
