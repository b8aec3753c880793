# Read by cpack (CPACK_PROJECT_CONFIG_FILE) after the generator and any -D
# were applied: the Debian release a package was built on goes into its
# version, and so into its file name.
if(CPACK_GENERATOR STREQUAL "DEB" AND DEFINED CPACK_KAVRO_DEBIAN_SUFFIX)
  set(CPACK_DEBIAN_PACKAGE_VERSION "${CPACK_PACKAGE_VERSION}${CPACK_KAVRO_DEBIAN_SUFFIX}")
endif()
