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

# Windows libraries (a Windows build of yyjson, say) are looked for in the
# toolchain's own prefix and in CMAKE_PREFIX_PATH, never among the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${PMK_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config too must answer with Windows packages only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/${PMK_MINGW_TRIPLET}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
