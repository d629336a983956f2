# What the MinGW-w64 toolchain files share: Windows libraries (a Windows
# build of yyjson, say) are looked for in the toolchain's own prefix and in
# CMAKE_PREFIX_PATH, never among the host's, and pkg-config answers with
# Windows packages only. Included with PMK_MINGW_TRIPLET set.
set(CMAKE_FIND_ROOT_PATH /usr/${PMK_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_LIBDIR} "/usr/${PMK_MINGW_TRIPLET}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
