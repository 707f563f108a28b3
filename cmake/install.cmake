# `cmake --install build --prefix PREFIX`: the agent, its page-process
# extension, its desktop entry and its icons in the hicolor theme. The test
# programs and the probe are never installed. Nothing goes into an autostart
# folder: launch at login stays off.
include(GNUInstallDirs)

install(TARGETS corvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS corvane_page_process LIBRARY DESTINATION ${CORVANE_PAGE_EXTENSIONS_DESTINATION})

# The entry names the installed program by its full path, and the prefix is
# only known at install time (--prefix), so the entry is written then.
set(corvane_desktop_entry ${CMAKE_BINARY_DIR}/install/app.corvane.agent.desktop)
install(CODE "
  set(CORVANE_INSTALLED_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/corvane\")
  configure_file(\"${CMAKE_SOURCE_DIR}/data/app.corvane.agent.desktop.in\" \"${corvane_desktop_entry}\" @ONLY)
")
install(FILES ${corvane_desktop_entry} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

set(corvane_icons ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
install(FILES ${CMAKE_SOURCE_DIR}/icons/32x32.png DESTINATION ${corvane_icons}/32x32/apps RENAME app.corvane.agent.png)
install(FILES ${CMAKE_SOURCE_DIR}/icons/128x128.png DESTINATION ${corvane_icons}/128x128/apps RENAME app.corvane.agent.png)
install(FILES ${CMAKE_SOURCE_DIR}/icons/app-icon.svg DESTINATION ${corvane_icons}/scalable/apps RENAME app.corvane.agent.svg)
# The tray glyph, the name the notifier hosts are given.
install(FILES ${CMAKE_SOURCE_DIR}/icons/tray-glyph-symbolic.svg DESTINATION ${corvane_icons}/symbolic/apps
  RENAME app.corvane.agent-symbolic.svg)
