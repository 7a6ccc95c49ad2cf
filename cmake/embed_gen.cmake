# Script half of panel_embed (run with cmake -P): writes OUT from the files in DIR.
# Text files also get a gzip-compressed twin named <file>.gz (made with GZIP, when
# given) if that saves at least a tenth; the server sends it to browsers that
# accept gzip.
# Every file of the folder is data to embed, hence the pattern.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${DIR} ${DIR}/*)
list(FILTER files EXCLUDE REGEX "(^|/)\\.[^/]*$")
list(SORT files)
set(arrays "")
set(entries "")
set(i 0)
function(embed_one path name)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A trailing zero keeps empty files legal as arrays; it is not part of the size.
  string(APPEND arrays "const unsigned char f${i}[] = {\n${bytes}0};\n")
  string(APPEND entries "      {\"${name}\", std::string_view(reinterpret_cast<const char*>(f${i}), ${size})},\n")
  math(EXPR i "${i} + 1")
  set(arrays "${arrays}" PARENT_SCOPE)
  set(entries "${entries}" PARENT_SCOPE)
  set(i ${i} PARENT_SCOPE)
  set(embedded_size ${size} PARENT_SCOPE)
endfunction()

set(gz ${OUT}.gz.tmp)
foreach(name IN LISTS files)
  embed_one(${DIR}/${name} ${name})
  set(plain ${embedded_size})
  if(GZIP AND name MATCHES "\\.(html|js|css|svg|json|txt)$" AND plain GREATER 200)
    execute_process(COMMAND ${GZIP} -9 -n -c ${DIR}/${name} OUTPUT_FILE ${gz} RESULT_VARIABLE rc)
    file(SIZE ${gz} packed)
    math(EXPR limit "${plain} * 9 / 10")
    if(rc EQUAL 0 AND packed LESS limit)
      embed_one(${gz} ${name}.gz)
    endif()
  endif()
endforeach()
file(REMOVE ${gz})
set(text "// Generated from ${DIR}; do not edit.
#include \"${INCLUDE}\"

#include <string_view>

namespace {
${arrays}}  // namespace

namespace ${NAMESPACE} {

const ::panel::web::StaticFS& ${FUNCTION}() {
  static const ::panel::web::StaticFS files = {
${entries}  };
  return files;
}

}  // namespace ${NAMESPACE}
")
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
