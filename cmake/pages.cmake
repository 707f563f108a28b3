# The page pipeline: npm ci (when the lock changed) -> Vite build into this
# build folder's web-dist/ -> corvane-embed-assets -> generated/page_assets.cpp,
# compiled with the page server and the artwork into corvane_pages.

find_program(CORVANE_NPM npm REQUIRED)
find_program(CORVANE_NODE node REQUIRED)
find_program(CORVANE_FLOCK flock REQUIRED)

set(corvane_npm_stamp ${CMAKE_BINARY_DIR}/web/npm-ci.stamp)
set(corvane_web_stamp ${CMAKE_BINARY_DIR}/web/build.stamp)
set(CORVANE_WEB_DIST ${CMAKE_BINARY_DIR}/web-dist)
set(corvane_page_assets ${CORVANE_GENERATED_DIR}/page_assets.cpp)

file(GLOB corvane_workspace_manifests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packages/*/package.json)
set(corvane_package_files
  ${CMAKE_SOURCE_DIR}/package.json ${CMAKE_SOURCE_DIR}/package-lock.json
  ${CMAKE_SOURCE_DIR}/web/package.json ${corvane_workspace_manifests})

add_custom_command(
  OUTPUT ${corvane_npm_stamp}
  COMMAND ${CMAKE_SOURCE_DIR}/tools/npm_ci.sh ${corvane_npm_stamp}
  DEPENDS ${corvane_package_files} ${CMAKE_SOURCE_DIR}/tools/npm_ci.sh
  COMMENT "Installing the page workspace's packages when the lock changed"
  VERBATIM)

file(GLOB_RECURSE corvane_web_sources CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/web/src/*
  ${CMAKE_SOURCE_DIR}/web/public/*
  ${CMAKE_SOURCE_DIR}/packages/*/src/*)
add_custom_command(
  OUTPUT ${corvane_web_stamp}
  COMMAND ${CMAKE_SOURCE_DIR}/tools/web_build.sh ${CORVANE_WEB_DIST} ${corvane_web_stamp}
  DEPENDS ${corvane_npm_stamp} ${corvane_web_sources} ${corvane_package_files}
    ${CMAKE_SOURCE_DIR}/web/index.html ${CMAKE_SOURCE_DIR}/web/vite.config.ts
    ${CMAKE_SOURCE_DIR}/web/tsconfig.json ${CMAKE_SOURCE_DIR}/tools/web_build.sh
  COMMENT "Building the pages into web-dist/"
  VERBATIM)

add_executable(corvane-embed-assets ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp)
target_compile_options(corvane-embed-assets PRIVATE ${CORVANE_WARNINGS})
target_link_libraries(corvane-embed-assets PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto)

add_custom_command(
  OUTPUT ${corvane_page_assets}
  COMMAND corvane-embed-assets ${CORVANE_WEB_DIST} ${corvane_page_assets}
  DEPENDS ${corvane_web_stamp} corvane-embed-assets
  COMMENT "Embedding the pages"
  VERBATIM)

# The native artwork, as byte arrays; re-read when a file changes.
function(corvane_bytes_literal out_var file)
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  set(${out_var} "${hex}" PARENT_SCOPE)
endfunction()
set(corvane_icon_files ${CMAKE_SOURCE_DIR}/icons/tray-glyph.png ${CMAKE_SOURCE_DIR}/icons/tray-glyph-symbolic.svg
  ${CMAKE_SOURCE_DIR}/icons/32x32.rgba)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${corvane_icon_files})
corvane_bytes_literal(corvane_tray_glyph ${CMAKE_SOURCE_DIR}/icons/tray-glyph.png)
corvane_bytes_literal(corvane_tray_symbolic ${CMAKE_SOURCE_DIR}/icons/tray-glyph-symbolic.svg)
corvane_bytes_literal(corvane_window_icon ${CMAKE_SOURCE_DIR}/icons/32x32.rgba)
file(CONFIGURE OUTPUT ${CORVANE_GENERATED_DIR}/icon_bytes.inc CONTENT
"// Written by CMake from icons/; do not edit.
inline constexpr unsigned char kTrayGlyphPng[] = {${corvane_tray_glyph}};
inline constexpr unsigned char kTraySymbolicSvg[] = {${corvane_tray_symbolic}};
inline constexpr unsigned char kWindowIconRgba[] = {${corvane_window_icon}};
" @ONLY)

add_library(corvane_pages STATIC
  ${CMAKE_SOURCE_DIR}/src/pages.cpp
  ${CMAKE_SOURCE_DIR}/src/icons.cpp
  ${corvane_page_assets})
target_compile_options(corvane_pages PRIVATE ${CORVANE_WARNINGS})
target_include_directories(corvane_pages PUBLIC ${CMAKE_SOURCE_DIR}/src ${CORVANE_GENERATED_DIR})
target_link_libraries(corvane_pages PUBLIC corvane_core corvane_config PRIVATE PkgConfig::BROTLIDEC)
