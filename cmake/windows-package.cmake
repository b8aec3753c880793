# The Windows program's resources and its installer, from packaging/windows/:
#  - the version resource and the application manifest (windres), and the
#    Event Log message table (windmc), linked into kavro-metrics.exe;
#  - target `msi`: kavro-metrics-<version>-x64.msi, built by wixl from
#    kavro-metrics.wxs and finished by packaging/windows/build-msi.sh.
# Included by CMakeLists.txt after the kavro-metrics target, for Windows only.

enable_language(RC)
set(KAVRO_WINPKG_SRC ${PROJECT_SOURCE_DIR}/packaging/windows)
set(KAVRO_WINPKG_OUT ${CMAKE_BINARY_DIR}/windows-resources)
file(MAKE_DIRECTORY ${KAVRO_WINPKG_OUT})

string(REGEX REPLACE "^([0-9]+)\\.([0-9]+)\\.([0-9]+).*" "\\1.\\2.\\3.0"
  KAVRO_VERSION_QUAD_DOTS ${PROJECT_VERSION})
configure_file(${KAVRO_WINPKG_SRC}/kavro-metrics.manifest ${KAVRO_WINPKG_OUT}/kavro-metrics.manifest @ONLY)
configure_file(${KAVRO_WINPKG_SRC}/kavro-metrics.rc.in ${KAVRO_WINPKG_OUT}/kavro-metrics.rc @ONLY)

find_program(KAVRO_WINDMC NAMES ${KAVRO_MINGW_PREFIX}-windmc windmc REQUIRED)
add_custom_command(
  OUTPUT ${KAVRO_WINPKG_OUT}/messages.rc ${KAVRO_WINPKG_OUT}/messages.h ${KAVRO_WINPKG_OUT}/MSG00409.bin
  COMMAND ${KAVRO_WINDMC} -h ${KAVRO_WINPKG_OUT} -r ${KAVRO_WINPKG_OUT} ${KAVRO_WINPKG_SRC}/messages.mc
  DEPENDS ${KAVRO_WINPKG_SRC}/messages.mc
  COMMENT "Compiling the Event Log message table")
set_source_files_properties(${KAVRO_WINPKG_OUT}/kavro-metrics.rc PROPERTIES
  OBJECT_DEPENDS "${KAVRO_WINPKG_OUT}/messages.rc;${KAVRO_WINPKG_OUT}/MSG00409.bin;${KAVRO_WINPKG_OUT}/kavro-metrics.manifest"
  COMPILE_OPTIONS "--include-dir=${KAVRO_WINPKG_OUT}")
target_sources(kavro-metrics PRIVATE ${KAVRO_WINPKG_OUT}/kavro-metrics.rc)

# The installer, built with the program (wixl and msibuild from Debian's
# wixl and msitools packages).
find_program(KAVRO_WIXL wixl)
find_program(KAVRO_MSIBUILD msibuild)
if(KAVRO_WIXL AND KAVRO_MSIBUILD)
  set(KAVRO_MSI ${CMAKE_BINARY_DIR}/kavro-metrics-${PROJECT_VERSION}-x64.msi)
  set(KAVRO_BUILD_MSI ${KAVRO_WINPKG_SRC}/build-msi.sh)
  add_custom_command(OUTPUT ${KAVRO_MSI}
    COMMAND ${KAVRO_BUILD_MSI} $<TARGET_FILE:kavro-metrics> ${PROJECT_VERSION}
      ${KAVRO_VERSION_QUAD_DOTS} ${KAVRO_MSI}
    DEPENDS kavro-metrics ${KAVRO_BUILD_MSI} ${KAVRO_WINPKG_SRC}/kavro-metrics.wxs
      ${PROJECT_SOURCE_DIR}/packaging/config.yaml ${PROJECT_SOURCE_DIR}/README.md
    COMMENT "Building kavro-metrics-${PROJECT_VERSION}-x64.msi")
  add_custom_target(msi ALL DEPENDS ${KAVRO_MSI})
else()
  message(WARNING "wixl or msibuild not found (Debian packages wixl, msitools): no installer")
endif()
