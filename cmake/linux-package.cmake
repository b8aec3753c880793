# The Linux layout and its Debian package: the program, the systemd unit and
# an example configuration (every key commented, a conffile in the package).
#
#   cmake --install build                  # under CMAKE_INSTALL_PREFIX
#   cd build && cpack -G DEB               # kavro-metrics_<version>+debNN_<arch>.deb
#
# The unit runs /usr/bin/kavro-metrics with /etc/kavro-metrics/config.yaml,
# so the package is laid out under /usr with the configuration in /etc.

# A system agent: /usr unless the builder chose another prefix.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

install(TARGETS kavro-metrics RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/kavro-metrics.service DESTINATION lib/systemd/system)
# /etc for the /usr prefix (and the package), <prefix>/etc otherwise.
# Readable by root alone: it may hold the broker password. The unit hands it
# to the service's dynamic user with LoadCredential=.
install(FILES packaging/config.yaml DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/kavro-metrics
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Each Debian release gets its own build (its library generation), so the
# version and the file name say which: 0.1.0+deb13, which also sorts above
# +deb12 for an upgrade of the system. cpack -D CPACK_PACKAGE_VERSION=... is
# applied before the suffix (cmake/deb-version.cmake runs at cpack time).
cmake_host_system_information(RESULT kavro_distro_id QUERY DISTRIB_ID)
cmake_host_system_information(RESULT kavro_distro_version QUERY DISTRIB_VERSION_ID)
if(kavro_distro_id STREQUAL "debian" AND kavro_distro_version MATCHES "^[0-9]+$")
  set(CPACK_KAVRO_DEBIAN_SUFFIX "+deb${kavro_distro_version}")
endif()
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/deb-version.cmake)
set(KAVRO_DEB_VERSION ${PROJECT_VERSION}${CPACK_KAVRO_DEBIAN_SUFFIX})
# Debian's policy: a copyright file and a compressed changelog beside the docs.
configure_file(packaging/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/debian/changelog)
install(FILES ${CMAKE_BINARY_DIR}/debian/changelog.gz packaging/debian/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME kavro-metrics)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavro-metrics)
set(CPACK_PACKAGE_CONTACT "kavro-metrics maintainers <maintainers@kavro-metrics.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host metrics agent publishing JSON metrics to MQTT")
set(CPACK_PACKAGE_DESCRIPTION "Every interval the agent measures the host (CPU, memory, swap, disk\n\
space, disk and network counters, load, uptime, processes, GPU sensors)\n\
and publishes each figure as one small JSON message to an MQTT broker.\n\
It runs as a sandboxed systemd service.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# The configuration's absolute /etc path goes into the package, not onto
# the building machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# Runtime libraries the program links, found by dpkg-shlibdeps in Debian's
# own packages; libcurl and libarchive are loaded at run time (GPU sensor
# probe, Vector download) and OpenSSL on first use (TLS towards the broker,
# TLS checks, digests), so they are named here: the
# packages that hold the libraries this build compiled against, as each
# release names them (Debian 13's 64-bit time_t rename made libcurl4
# libcurl4t64).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
function(kavro_owning_package out soname fallback)
  set(${out} ${fallback} PARENT_SCOPE)
  find_program(KAVRO_DPKG_QUERY dpkg-query)
  find_library(lib_${soname} NAMES ${soname} NO_CACHE)
  if(NOT KAVRO_DPKG_QUERY OR NOT lib_${soname})
    return()
  endif()
  file(REAL_PATH ${lib_${soname}} real)
  execute_process(COMMAND ${KAVRO_DPKG_QUERY} -S ${real} OUTPUT_VARIABLE owner
    RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND owner MATCHES "^([^:,]+)")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  endif()
endfunction()
kavro_owning_package(kavro_curl_pkg libcurl.so.4 libcurl4)
kavro_owning_package(kavro_archive_pkg libarchive.so.13 libarchive13)
kavro_owning_package(kavro_ssl_pkg libssl.so.3 libssl3)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${kavro_curl_pkg}, ${kavro_archive_pkg}, ${kavro_ssl_pkg}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
