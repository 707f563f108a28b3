# corvane_embed_text(<header> <namespace> <name> <file> [<name> <file> ...])
#
# Writes <header> with one `inline constexpr std::string_view <name>` per
# file, holding the file's text without its final newline. Runs at configure
# time; a change to any of the files configures again.
function(corvane_embed_text header ns)
  set(out "#pragma once\n// Generated from the files named below; edit those, not this.\n\n#include <string_view>\n\nnamespace ${ns} {\n")
  set(args ${ARGN})
  list(LENGTH args n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET args ${i} name)
    list(GET args ${j} file)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(READ ${file} text)
    string(REGEX REPLACE "\n$" "" text "${text}")
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${file})
    string(APPEND out "\n// ${rel}\ninline constexpr std::string_view ${name} = R\"cv_embed(${text})cv_embed\";\n")
  endforeach()
  string(APPEND out "\n}  // namespace ${ns}\n")
  # Written only when it changes, so an unchanged page rebuilds nothing.
  file(WRITE ${header}.new "${out}")
  configure_file(${header}.new ${header} COPYONLY)
endfunction()
