# Cross-builds the Windows program with Debian's mingw-w64 toolchain (x86-64):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake && cmake --build build-win
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DIBSNAP_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DIBSNAP_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${DIBSNAP_MINGW_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${DIBSNAP_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${DIBSNAP_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# NOTE: the program must start on a bare Windows: the C++ and GCC runtimes are linked in, so
# only system DLLs are imported.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
