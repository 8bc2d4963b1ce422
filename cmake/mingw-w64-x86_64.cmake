# Cross-builds Teskar for Windows x64 with Debian's mingw-w64 (the POSIX
# thread model, which gives std::thread). The programs link the C and C++
# runtimes statically, so that they run on a Windows machine with nothing
# else installed. Tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TESKAR_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TESKAR_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TESKAR_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TESKAR_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TESKAR_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Programs built here run through Wine's starter (test discovery, ctest).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
