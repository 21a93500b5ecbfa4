# Cross-builds for 64-bit Windows 10 with Debian's mingw-w64 (GCC, posix threads) and runs what
# it builds under Wine. The third-party libraries come from scripts/windows-deps, which installs
# them into LUMEN_WIN_DEPS_PREFIX; only that prefix and the mingw-w64 sysroot are searched for
# libraries, headers and packages, so a Linux copy of a library can never be picked up.
#
#   scripts/windows-deps
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# CMake reads this file again for every try_compile, where the cache is not yet what the caller
# passed: everything below must come out the same on each pass.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LUMEN_MINGW_TRIPLET x86_64-w64-mingw32)
# The -posix compilers: std::thread, std::mutex and std::condition_variable need winpthreads,
# which the -win32 flavour of GCC 12 does not use.
set(CMAKE_C_COMPILER ${LUMEN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LUMEN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${LUMEN_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${LUMEN_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${LUMEN_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "ranlib")

# The same default as scripts/windows-deps, so that neither needs to be told where the other is.
if(DEFINED ENV{LUMEN_WIN_DEPS} AND NOT "$ENV{LUMEN_WIN_DEPS}" STREQUAL "")
  set(_lumen_win_deps "$ENV{LUMEN_WIN_DEPS}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_lumen_win_deps "$ENV{XDG_CACHE_HOME}/lumen/mingw-w64")
else()
  set(_lumen_win_deps "$ENV{HOME}/.cache/lumen/mingw-w64")
endif()
set(LUMEN_WIN_DEPS_PREFIX "${_lumen_win_deps}/prefix" CACHE PATH
  "Where scripts/windows-deps installed the third-party libraries built for mingw-w64")
set(LUMEN_WINEPREFIX "${_lumen_win_deps}/wine" CACHE PATH
  "The Wine prefix that test programs run in (never the user's own ~/.wine)")
set(LUMEN_WINEDEBUG "-all" CACHE STRING "WINEDEBUG for test programs run under Wine")
unset(_lumen_win_deps)

# Windows 10 APIs; WINVER follows _WIN32_WINNT only when sdkddkver.h comes first, so both are set.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
# A program must start under Wine, or on a bare Windows, with no DLL beside it: libgcc,
# libstdc++ and winpthread are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_USER_MAKE_RULES_OVERRIDE "${CMAKE_CURRENT_LIST_DIR}/mingw-w64-static.cmake")

set(CMAKE_FIND_ROOT_PATH /usr/${LUMEN_MINGW_TRIPLET} "${LUMEN_WIN_DEPS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# FindCURL, FindGTest and pkg_check_modules look in the prefix and nowhere else.
list(APPEND CMAKE_PREFIX_PATH "${LUMEN_WIN_DEPS_PREFIX}")
set(ENV{PKG_CONFIG_LIBDIR} "${LUMEN_WIN_DEPS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

find_program(LUMEN_WINE wine NO_CMAKE_FIND_ROOT_PATH)
find_program(LUMEN_ENV env NO_CMAKE_FIND_ROOT_PATH)
if(NOT LUMEN_WINE)
  message(FATAL_ERROR "wine is not on the PATH: scripts/windows-deps installs it")
endif()
# Test programs (and gtest_discover_tests at build time) run in the private prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR
  "${LUMEN_ENV}" "WINEPREFIX=${LUMEN_WINEPREFIX}" "WINEDEBUG=${LUMEN_WINEDEBUG}" "${LUMEN_WINE}")
