# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix):
#
#   cmake -S . -B build/mingw -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DPython_EXECUTABLE=python3 -DPython_INCLUDE_DIR=<a Windows CPython's include folder> \
#     -DPython_LIBRARY=<its import library, libs/python3XY.lib> -Dpybind11_DIR=...
#
# The posix thread model is the one whose libstdc++ has std::thread and std::mutex in GCC 12.
# tools/windows_check.py configures this way on every CI run, with the host interpreter's
# headers read through a Windows pyconfig.h and a generated import library.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(VORNIK_MINGW_PREFIX x86_64-w64-mingw32)
find_program(CMAKE_CXX_COMPILER NAMES ${VORNIK_MINGW_PREFIX}-g++-posix ${VORNIK_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${VORNIK_MINGW_PREFIX}-gcc-posix ${VORNIK_MINGW_PREFIX}-gcc)
find_program(CMAKE_RC_COMPILER NAMES ${VORNIK_MINGW_PREFIX}-windres)

# The target's own headers and libraries come from the mingw-w64 tree; programs, and the
# Python and pybind11 locations given on the command line, from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VORNIK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# A Python include folder made of links (as tools/windows_check.py makes one) must be read
# where it is: GCC otherwise follows a link whenever the target's path is shorter.
set(CMAKE_CXX_FLAGS_INIT "-fno-canonical-system-headers")
