# Cross-compiling the Windows OS layer and its tests on Linux with MinGW-w64
# (Debian: g++-mingw-w64-x86-64-posix) and running the tests under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KAVRO_MINGW_PREFIX x86_64-w64-mingw32)
# The -posix variant: std::thread and std::mutex need the POSIX thread model.
set(CMAKE_C_COMPILER ${KAVRO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KAVRO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KAVRO_MINGW_PREFIX}-windres)

# Appended, not set: a dependency prefix given on the command line
# (-DCMAKE_FIND_ROOT_PATH=...) must stay a root that packages are found in.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${KAVRO_MINGW_PREFIX})
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe per test: no MinGW runtime DLLs to place beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests run through Wine, quiet, in a prefix of this build's own so that a
# build never touches the user's ~/.wine.
find_program(KAVRO_WINE wine)
if(KAVRO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      /usr/bin/env WINEDEBUG=-all WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix ${KAVRO_WINE})
endif()
