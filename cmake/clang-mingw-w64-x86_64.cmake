# Cross-compiles the Windows tree with clang in MinGW mode and lld, against
# MinGW-w64's headers and libraries and GCC's C++ runtime from Debian
# (g++-mingw-w64-x86-64-posix): a second compiler over the same Windows
# code as cmake/mingw-w64-x86_64.cmake.
#
#   cmake -S . -B build/windows-clang -DCMAKE_TOOLCHAIN_FILE=cmake/clang-mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PMK_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET x86_64-w64-windows-gnu)
set(CMAKE_CXX_COMPILER_TARGET x86_64-w64-windows-gnu)
set(CMAKE_RC_COMPILER ${PMK_MINGW_TRIPLET}-windres)
# Without a sysroot clang also searches the host's /usr/include.
set(CMAKE_SYSROOT /usr/${PMK_MINGW_TRIPLET})

# GCC's folder of the posix thread model (12-posix, say): clang 14 does not
# take a version with a suffix for GCC's, so it finds neither libstdc++'s
# headers nor GCC's libraries without being told.
file(GLOB pmk_gcc_dirs LIST_DIRECTORIES true /usr/lib/gcc/${PMK_MINGW_TRIPLET}/*-posix)
list(SORT pmk_gcc_dirs COMPARE NATURAL ORDER DESCENDING)
list(GET pmk_gcc_dirs 0 pmk_gcc_dir)
if(NOT IS_DIRECTORY "${pmk_gcc_dir}/include/c++")
  message(FATAL_ERROR "no GCC of the posix thread model for ${PMK_MINGW_TRIPLET} "
                      "(Debian: g++-mingw-w64-x86-64-posix)")
endif()
set(pmk_cxx "${pmk_gcc_dir}/include/c++")
set(CMAKE_CXX_FLAGS_INIT
    "-isystem ${pmk_cxx} -isystem ${pmk_cxx}/${PMK_MINGW_TRIPLET} -isystem ${pmk_cxx}/backward")
# GCC's driver links winpthreads, which the C++ runtime and libgcc need,
# and clang's does not. lld takes it wherever it stands on the line.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld -L${pmk_gcc_dir} -lpthread")
endforeach()

include("${CMAKE_CURRENT_LIST_DIR}/mingw-w64-find-root.cmake")
