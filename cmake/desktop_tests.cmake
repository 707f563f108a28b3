# GUI tests on the real agent (corvane-probe under a private Xvfb and session
# bus), and the memory benchmark beside a trivial WebKit page. Included at the
# end of the top-level CMakeLists.txt, when every executable is known.

if(NOT CORVANE_TESTS)
  return()
endif()

set(CORVANE_PROBE_FILE "$<TARGET_FILE_DIR:corvane_core>/corvane-probe")

# Under the sanitizers only our own processes are instrumented (WebKit's
# helpers are not). The probe ends with _exit or is killed, so LeakSanitizer
# never runs in it; in the test process it stays on like everywhere else.
set(CORVANE_GUI_TEST_PROPERTIES LABELS gui TIMEOUT 300)

file(GLOB CORVANE_GUI_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/gui_*_test.cpp)
foreach(src ${CORVANE_GUI_TEST_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS} ${CORVANE_TEST_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE corvane_test_support GTest::gtest_main)
  # The tests skip themselves when the probe was not built.
  target_compile_definitions(${name} PRIVATE CORVANE_PROBE_PATH="${CORVANE_PROBE_FILE}"
    CORVANE_CRASH_DUMP_PATH="$<TARGET_FILE:corvane-crash-dump>"
    CORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(${name} corvane-crash-dump)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${CORVANE_GUI_TEST_PROPERTIES})
  if(TARGET corvane-probe)
    add_dependencies(${name} corvane-probe)
  endif()
endforeach()

# The memory benchmark and its floor, only where the shell itself is built.
if(TARGET corvane-probe AND CORVANE_BENCHMARKS)
  pkg_check_modules(CORVANE_BENCH_WEBKIT QUIET IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  if(CORVANE_BENCH_WEBKIT_FOUND)
    add_executable(trivial_page ${CMAKE_SOURCE_DIR}/bench/trivial_page.cpp)
    target_compile_options(trivial_page PRIVATE ${CORVANE_WARNINGS})
    target_include_directories(trivial_page PRIVATE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(trivial_page PRIVATE PkgConfig::CORVANE_BENCH_WEBKIT)

    # Our real pages behind a fake bridge: the floor that shows what the
    # native side adds.
    add_executable(pages_host ${CMAKE_SOURCE_DIR}/bench/pages_host.cpp)
    target_compile_options(pages_host PRIVATE ${CORVANE_WARNINGS})
    target_link_libraries(pages_host PRIVATE corvane_pages PkgConfig::CORVANE_BENCH_WEBKIT)
    foreach(floor trivial_page pages_host)
      target_compile_definitions(${floor} PRIVATE
        CORVANE_PAGE_EXTENSION_DIR="$<TARGET_FILE_DIR:corvane_page_process>")
      add_dependencies(${floor} corvane_page_process)
    endforeach()

    foreach(bench memory_bench idle_bench)
      add_executable(${bench} ${CMAKE_SOURCE_DIR}/bench/${bench}.cpp)
      target_compile_options(${bench} PRIVATE ${CORVANE_WARNINGS})
      target_link_libraries(${bench} PRIVATE corvane_bench_support)
      target_compile_definitions(${bench} PRIVATE
        CORVANE_PROBE_PATH="${CORVANE_PROBE_FILE}"
        CORVANE_TRIVIAL_PAGE_PATH="$<TARGET_FILE:trivial_page>"
        CORVANE_PAGES_HOST_PATH="$<TARGET_FILE:pages_host>")
      add_dependencies(${bench} corvane-probe trivial_page pages_host)
    endforeach()
  endif()
endif()

# Cold start to the tray icon and the popover's first paint, against the
# same pages with no native side; a timed program run by hand.
if(TARGET corvane-probe AND TARGET pages_host AND CORVANE_TEST_GIO_FOUND AND CORVANE_BENCHMARKS)
  add_executable(tray_start_timing ${CMAKE_SOURCE_DIR}/bench/tray_start_timing.cpp)
  target_compile_options(tray_start_timing PRIVATE ${CORVANE_WARNINGS})
  target_link_libraries(tray_start_timing PRIVATE corvane_bench_support)
  target_compile_definitions(tray_start_timing PRIVATE
    CORVANE_PROBE_PATH="${CORVANE_PROBE_FILE}"
    CORVANE_PAGES_HOST_PATH="$<TARGET_FILE:pages_host>"
    CORVANE_CRASH_SCRIPT_PATH="${CMAKE_BINARY_DIR}/crash-dist/forward.js")
  add_dependencies(tray_start_timing corvane-probe pages_host)
endif()
