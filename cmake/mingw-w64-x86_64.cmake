# Cross-compiles the Windows DLL with Debian's MinGW-w64 (package
# g++-mingw-w64-x86-64-posix, the compilers of the posix thread model). No
# code of ours takes a thread or a lock from the C++ runtime: the core's
# lock is a Windows SRW lock (src/pmk_lock.h), so either thread model
# builds it; this one is the one the scripts install.
#
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PMK_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PMK_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PMK_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${PMK_MINGW_TRIPLET}-windres)

include("${CMAKE_CURRENT_LIST_DIR}/mingw-w64-find-root.cmake")
