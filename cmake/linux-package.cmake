# The Linux layout and its Debian package: the program, the systemd unit and
# an example configuration (every key commented, a conffile in the package).
#
#   cmake --install build                  # under CMAKE_INSTALL_PREFIX
#   cd build && cpack -G DEB               # kavro-metrics_<version>_<arch>.deb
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
# probe, Vector download), and OpenSSL on first use (TLS checks, digests),
# so they are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, libarchive13, libssl3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
