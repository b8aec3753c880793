# The dependency prefix of the cross-built Windows program: static MinGW-w64
# builds of every library the agent links. KAVRO_WIN_DEPS (cache or
# environment) names either an unpacked prefix or its .tar.xz archive; an
# archive is unpacked once into this build folder, again only when it changes.
# Without a value the prefix is looked for beside the checkout, where the
# project's shared folder keeps it.

set(KAVRO_WIN_DEPS "$ENV{KAVRO_WIN_DEPS}" CACHE STRING
    "Windows dependency prefix: an unpacked folder or its .tar.xz archive")
if(NOT KAVRO_WIN_DEPS)
  set(_kavro_default_deps ${CMAKE_CURRENT_SOURCE_DIR}/../shared/win-deps/x86_64-w64-mingw32.tar.xz)
  if(EXISTS ${_kavro_default_deps})
    set(KAVRO_WIN_DEPS ${_kavro_default_deps} CACHE STRING "" FORCE)
  endif()
endif()

if(KAVRO_WIN_DEPS)
  get_filename_component(_kavro_deps "${KAVRO_WIN_DEPS}" ABSOLUTE)
  if(NOT EXISTS "${_kavro_deps}")
    message(FATAL_ERROR "KAVRO_WIN_DEPS: ${_kavro_deps} does not exist")
  endif()
  if(NOT IS_DIRECTORY "${_kavro_deps}")
    set(_kavro_unpacked ${CMAKE_BINARY_DIR}/win-deps)
    file(SHA256 "${_kavro_deps}" _kavro_digest)
    set(_kavro_stamp ${_kavro_unpacked}/.archive-sha256)
    set(_kavro_have "")
    if(EXISTS ${_kavro_stamp})
      file(READ ${_kavro_stamp} _kavro_have)
    endif()
    if(NOT _kavro_have STREQUAL _kavro_digest)
      message(STATUS "Unpacking ${_kavro_deps}")
      file(REMOVE_RECURSE ${_kavro_unpacked})
      file(MAKE_DIRECTORY ${_kavro_unpacked})
      file(ARCHIVE_EXTRACT INPUT "${_kavro_deps}" DESTINATION ${_kavro_unpacked})
      file(WRITE ${_kavro_stamp} ${_kavro_digest})
    endif()
    set(_kavro_deps ${_kavro_unpacked})
  endif()
  # Both lists: packages are searched under the prefix, and with the
  # toolchain's ONLY modes the prefix must also count as a target root.
  set(KAVRO_WIN_DEPS_DIR ${_kavro_deps})
  list(APPEND CMAKE_PREFIX_PATH ${_kavro_deps})
  list(APPEND CMAKE_FIND_ROOT_PATH ${_kavro_deps})
  message(STATUS "Windows dependency prefix: ${_kavro_deps}")
endif()

# CMake's FindZLIB prefers the import library, which would make the program
# need zlib1.dll beside it.
set(ZLIB_USE_STATIC_LIBS ON)
