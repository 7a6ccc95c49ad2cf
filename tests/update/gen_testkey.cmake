# cmake -DPACK=<redazedivu-pack> -DDIR=<folder> -P gen_testkey.cmake
# Makes a throw-away key pair for the test builds: DIR/key.pem (private) and
# DIR/testkey.h with the public key.
file(MAKE_DIRECTORY ${DIR})
file(REMOVE ${DIR}/key.pem)
execute_process(COMMAND ${PACK} keygen ${DIR}/key.pem OUTPUT_VARIABLE pub RESULT_VARIABLE rc
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "keygen failed: ${rc}")
endif()
file(WRITE ${DIR}/testkey.h "#define PANEL_TEST_UPDATE_KEY \"${pub}\"\n")
