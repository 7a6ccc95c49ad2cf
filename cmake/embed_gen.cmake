# Script half of panel_embed (run with cmake -P): writes OUT from the files in DIR.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${DIR} ${DIR}/*)
list(FILTER files EXCLUDE REGEX "(^|/)\\.[^/]*$")
list(SORT files)
set(arrays "")
set(entries "")
set(i 0)
foreach(name IN LISTS files)
  file(READ ${DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A trailing zero keeps empty files legal as arrays; it is not part of the size.
  string(APPEND arrays "const unsigned char f${i}[] = {\n${bytes}0};\n")
  string(APPEND entries "      {\"${name}\", std::string_view(reinterpret_cast<const char*>(f${i}), ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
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
