# panel_embed(<out_var> DIR <folder> NAME <id> NAMESPACE <ns> FUNCTION <fn> INCLUDE <header>)
# Generates, in the build tree, a .cpp that defines
#   const panel::web::StaticFS& <ns>::<fn>()
# holding every file below <folder> (names relative to it, "/" separated;
# hidden files skipped). The generated file is rebuilt when a file changes and
# the build is re-configured when a file is added or removed.
# Text files get a precompressed "<name>.gz" twin (see embed_gen.cmake).
# The folder is collected by pattern on purpose: these files are data served
# to the browser, not sources, and every file in it is embedded.
set(PANEL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_gen.cmake)
find_program(PANEL_GZIP gzip)

function(panel_embed out)
  cmake_parse_arguments(E "" "DIR;NAME;NAMESPACE;FUNCTION;INCLUDE" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${E_DIR}/*)
  list(FILTER files EXCLUDE REGEX "/\\.[^/]*$")
  set(outfile ${CMAKE_CURRENT_BINARY_DIR}/embed_${E_NAME}.cpp)
  add_custom_command(
    OUTPUT ${outfile}
    COMMAND ${CMAKE_COMMAND} -DDIR=${E_DIR} -DOUT=${outfile} -DNAMESPACE=${E_NAMESPACE}
            -DFUNCTION=${E_FUNCTION} -DINCLUDE=${E_INCLUDE} -DGZIP=${PANEL_GZIP} -P ${PANEL_EMBED_SCRIPT}
    DEPENDS ${files} ${PANEL_EMBED_SCRIPT}
    COMMENT "Embedding ${E_DIR}"
    VERBATIM)
  set(${out} ${outfile} PARENT_SCOPE)
endfunction()
