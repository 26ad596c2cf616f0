# Cross build for 64-bit Windows with Debian's mingw-w64 (posix-threads flavour).
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
#         -DWINDEPS_PREFIX=<W>/prefix
#
# WINDEPS_PREFIX is where scripts/windows/build-deps.sh installed the static libcurl, libxml2,
# uchardet and ICU; it can also come from the environment variable of the same name.
# pkg-config is pointed at that prefix and at the mingw-w64 zlib, never at the Linux .pc files.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLET x86_64-w64-mingw32)
# The default win32 flavour of GCC 12 has no std::thread / std::mutex.
set(CMAKE_C_COMPILER   ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER  ${MINGW_TRIPLET}-windres)

if(NOT WINDEPS_PREFIX AND DEFINED ENV{WINDEPS_PREFIX})
  set(WINDEPS_PREFIX "$ENV{WINDEPS_PREFIX}")
endif()
if(NOT WINDEPS_PREFIX)
  message(FATAL_ERROR "Set WINDEPS_PREFIX (cache or environment) to the prefix built by scripts/windows/build-deps.sh")
endif()
get_filename_component(WINDEPS_PREFIX "${WINDEPS_PREFIX}" ABSOLUTE)
set(WINDEPS_PREFIX "${WINDEPS_PREFIX}" CACHE PATH "Prefix with the cross-built static dependencies")
# try_compile() projects read this file again; hand the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WINDEPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET} "${WINDEPS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# FindPkgConfig runs pkg-config at configure time, so setting the environment here is enough.
set(ENV{PKG_CONFIG_LIBDIR} "${WINDEPS_PREFIX}/lib/pkgconfig:/usr/${MINGW_TRIPLET}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# ctest runs the .exe tests through wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
