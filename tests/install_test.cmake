# Installs the build into a fresh PREFIX and checks what lands there: exactly
# the agent, its page-process extension, its desktop entry and its icons, and
# an entry that desktop-file-validate accepts and that starts the installed
# agent.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DPAGE_EXTENSION=<its path under PREFIX> -P install_test.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the install failed (${rc}):\n${out}${err}")
endif()

set(want
  bin/corvane
  ${PAGE_EXTENSION}
  share/applications/app.corvane.agent.desktop
  share/icons/hicolor/128x128/apps/app.corvane.agent.png
  share/icons/hicolor/32x32/apps/app.corvane.agent.png
  share/icons/hicolor/scalable/apps/app.corvane.agent.svg
  share/icons/hicolor/symbolic/apps/app.corvane.agent-symbolic.svg)
file(GLOB_RECURSE got LIST_DIRECTORIES false RELATIVE ${PREFIX} ${PREFIX}/*)
list(SORT got)
list(SORT want)
if(NOT got STREQUAL want)
  string(REPLACE ";" "\n  " got_text "${got}")
  message(FATAL_ERROR "installed files differ from the expected ones; installed:\n  ${got_text}")
endif()

set(entry ${PREFIX}/share/applications/app.corvane.agent.desktop)
find_program(VALIDATE desktop-file-validate REQUIRED)
execute_process(COMMAND ${VALIDATE} ${entry} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  message(FATAL_ERROR "desktop-file-validate refused the entry (${rc}):\n${out}${err}")
endif()

file(STRINGS ${entry} lines)
foreach(key Name=Corvane "Comment=Corvane desktop agent" Icon=app.corvane.agent
            "Exec=\"${PREFIX}/bin/corvane\"" Categories=Office\;ProjectManagement\;)
  list(FIND lines "${key}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the entry lacks the line ${key}:\n${lines}")
  endif()
endforeach()

execute_process(COMMAND test -x ${PREFIX}/bin/corvane RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PREFIX}/bin/corvane is not executable")
endif()
file(REMOVE_RECURSE ${PREFIX})
