# The Windows OS layer (kavro_winos): the Win32 side of HostStats, the PDH
# load source, the per-process queries, the platform files and the MQTT
# transport's sockets (TCP stream, waker, poll). Included by the
# top-level CMakeLists.txt when building for Windows, after kavro_core.
#
# With KAVRO_WINDOWS_LANE (preset windows-cross) this is all that is built:
# the OS layer and its GoogleTest suites, run under Wine by ctest; the lane
# needs no third-party library besides GoogleTest and nlohmann/json. Without
# it (preset windows, vcpkg) the full agent links kavro_winos.

option(KAVRO_WINDOWS_LANE "Build only the Windows OS layer and its tests (cross lane)" OFF)

# Portable pieces the OS layer needs. The full Windows build takes them out of
# kavro_lib's sources (CMakeLists.txt) so that each is compiled once.
set(KAVRO_WINOS_PORTABLE_SRC
  ${CMAKE_CURRENT_SOURCE_DIR}/src/host/win_arith.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/host/cpu_busy.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/host/load_sampler.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/win_command_line.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/mqtt/tcp_stream.cpp)
file(GLOB KAVRO_WINOS_WINDOWS_SRC CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/src/host/*_windows.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/*_windows.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/mqtt/*_windows.cpp)
add_library(kavro_winos STATIC ${KAVRO_WINOS_PORTABLE_SRC} ${KAVRO_WINOS_WINDOWS_SRC})
kavro_unity(kavro_winos)
target_link_libraries(kavro_winos PUBLIC kavro_core)
target_compile_definitions(kavro_winos PUBLIC
  _WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000000 UNICODE _UNICODE NOMINMAX)
target_compile_options(kavro_winos PRIVATE ${KAVRO_WARNINGS})
target_link_libraries(kavro_winos PUBLIC pdh iphlpapi psapi ntdll advapi32 ws2_32 crypt32)

if(NOT KAVRO_WINDOWS_LANE OR NOT KAVRO_BUILD_TESTS)
  return()
endif()

# nlohmann/json, header-only. Copied into the build tree from the Debian
# package rather than adding /usr/include, whose Linux headers must never
# reach a Windows compile.
if(NOT TARGET nlohmann_json::nlohmann_json)
  set(KAVRO_JSON_SRC /usr/include/nlohmann CACHE PATH "nlohmann/json headers for the Windows lane")
  if(EXISTS ${KAVRO_JSON_SRC}/json.hpp)
    file(COPY ${KAVRO_JSON_SRC} DESTINATION ${CMAKE_BINARY_DIR}/third_party/include)
    add_library(kavro_nlohmann_json INTERFACE)
    target_include_directories(kavro_nlohmann_json SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/third_party/include)
    add_library(nlohmann_json::nlohmann_json ALIAS kavro_nlohmann_json)
  endif()
endif()

# GoogleTest from the Debian source package, built for Windows here.
set(KAVRO_GTEST_SRC /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows lane")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${KAVRO_GTEST_SRC} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

enable_testing()

# Wine builds its prefix on first start, and every fresh wineserver spends
# seconds starting Wine's own services. The setup test builds the prefix once
# and starts a server that outlives each test by 30 s (then ends by itself),
# so the tests share one warm server and cannot race to build the prefix.
set(KAVRO_WINE_ENV WINEDEBUG=-all WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix)
find_program(KAVRO_WINEBOOT wineboot)
find_program(KAVRO_WINESERVER wineserver)
if(CMAKE_CROSSCOMPILING AND KAVRO_WINEBOOT AND KAVRO_WINESERVER)
  set(KAVRO_WINE_SETUP
    "if [ ! -d \"$WINEPREFIX\" ]; then '${KAVRO_WINEBOOT}' --init && '${KAVRO_WINESERVER}' -w; fi; \
'${KAVRO_WINESERVER}' -p30; '${KAVRO_WINEBOOT}'")
  add_test(NAME windows_wineprefix
    COMMAND /usr/bin/env ${KAVRO_WINE_ENV} /bin/sh -c "(${KAVRO_WINE_SETUP}) </dev/null >/dev/null 2>&1")
  set_tests_properties(windows_wineprefix PROPERTIES FIXTURES_SETUP wineprefix LABELS windows
    TIMEOUT 300)
endif()

# A small child program for the child-process tests.
add_executable(win_child_helper tests/windows/helpers/child_helper.cpp)
target_compile_definitions(win_child_helper PRIVATE UNICODE _UNICODE)
target_link_libraries(win_child_helper PRIVATE shell32)

# A service body built from the service module, for the service tests.
add_executable(win_service_helper tests/windows/helpers/service_helper.cpp)
target_link_libraries(win_service_helper PRIVATE kavro_winos)
target_link_options(win_service_helper PRIVATE -municode)

# Each executable is one ctest test: every Wine start costs seconds, so the
# cases are not registered one by one.
function(kavro_windows_test name)
  add_executable(${name} ${ARGN})
  kavro_unity(${name})
  target_link_libraries(${name} PRIVATE kavro_winos GTest::gtest GTest::gtest_main)
  if(TARGET nlohmann_json::nlohmann_json)
    target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    KAVRO_CHILD_HELPER="$<TARGET_FILE_NAME:win_child_helper>"
    KAVRO_SERVICE_HELPER="$<TARGET_FILE_NAME:win_service_helper>")
  add_dependencies(${name} win_child_helper win_service_helper)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS windows TIMEOUT 120
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${name}>)
  if(TEST windows_wineprefix)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wineprefix)
  endif()
endfunction()

file(GLOB KAVRO_WINARITH_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit/winarith/*_test.cpp)
# The portable pieces the Windows layer builds on run here too.
kavro_windows_test(win_unit_winarith ${KAVRO_WINARITH_TESTS}
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit/host/load_sampler_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit/host/cpu_busy_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit/wire/wire_test.cpp)

file(GLOB KAVRO_WINDOWS_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/windows/*_test.cpp)
foreach(src ${KAVRO_WINDOWS_TESTS})
  get_filename_component(stem ${src} NAME_WE)
  kavro_windows_test(win_${stem} ${src})
endforeach()
