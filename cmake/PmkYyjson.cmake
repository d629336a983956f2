# Finds yyjson 0.12 or newer and provides the target yyjson::yyjson.
#
#   PMK_YYJSON_SOURCE_DIR   a yyjson source tree; built here as a static
#                           library (one way to get yyjson into a Windows DLL)
#   otherwise               yyjson's CMake package, then pkg-config
#   PMK_YYJSON_HEADER_DIR   last resort: a folder with yyjson.h alone. The
#                           sources are then compiled but nothing is linked
#                           (PMK_YYJSON_HEADERS_ONLY), which lets a Windows
#                           cross build be checked without a Windows yyjson.
#
# Debian's package ships no CMake version file, so the version is read from
# YYJSON_VERSION_HEX in the header that will be compiled against.

set(PMK_YYJSON_MIN_HEX 0x000C00)
set(PMK_YYJSON_MIN_TEXT 0.12)
set(PMK_YYJSON_SOURCE_DIR "" CACHE PATH "yyjson source tree to build statically")
set(PMK_YYJSON_HEADER_DIR "" CACHE PATH "folder with yyjson.h, to compile without linking")
set(PMK_YYJSON_HEADERS_ONLY FALSE)

function(pmk_check_yyjson_header include_dirs)
  foreach(dir IN LISTS include_dirs)
    if(EXISTS "${dir}/yyjson.h")
      file(STRINGS "${dir}/yyjson.h" line REGEX "^#define[ \t]+YYJSON_VERSION_HEX[ \t]+")
      string(REGEX MATCH "0x[0-9A-Fa-f]+" hex "${line}")
      file(STRINGS "${dir}/yyjson.h" vline REGEX "^#define[ \t]+YYJSON_VERSION_STRING[ \t]+")
      string(REGEX MATCH "\"[^\"]*\"" version "${vline}")
      if(NOT hex)
        message(FATAL_ERROR "pmkclock: cannot read YYJSON_VERSION_HEX from ${dir}/yyjson.h")
      endif()
      math(EXPR found "${hex}")
      math(EXPR wanted "${PMK_YYJSON_MIN_HEX}")
      if(found LESS wanted)
        message(FATAL_ERROR "pmkclock needs yyjson ${PMK_YYJSON_MIN_TEXT} or newer; "
                            "${dir}/yyjson.h is version ${version}")
      endif()
      message(STATUS "pmkclock: yyjson ${version} from ${dir}")
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "pmkclock: yyjson.h not found in '${include_dirs}'")
endfunction()

if(PMK_YYJSON_SOURCE_DIR)
  set(_yy_src "${PMK_YYJSON_SOURCE_DIR}/src")
  pmk_check_yyjson_header("${_yy_src}")
  add_library(pmk_yyjson_static STATIC "${_yy_src}/yyjson.c")
  target_include_directories(pmk_yyjson_static SYSTEM PUBLIC "${_yy_src}")
  set_target_properties(pmk_yyjson_static PROPERTIES POSITION_INDEPENDENT_CODE ON
                                                     C_VISIBILITY_PRESET hidden)
  # yyjson.h marks its functions visibility("default") on ELF, which would
  # put them in libpmkclock.so's dynamic symbol table beside the five, for a
  # host's own yyjson to collide with. Declared plain, they stay hidden.
  target_compile_definitions(pmk_yyjson_static PUBLIC yyjson_api=)
  add_library(yyjson::yyjson ALIAS pmk_yyjson_static)
  return()
endif()

find_package(yyjson CONFIG QUIET)
if(TARGET yyjson::yyjson)
  get_target_property(_yy_inc yyjson::yyjson INTERFACE_INCLUDE_DIRECTORIES)
  pmk_check_yyjson_header("${_yy_inc}")
  return()
endif()

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(PMK_YYJSON QUIET IMPORTED_TARGET "yyjson>=${PMK_YYJSON_MIN_TEXT}")
endif()
if(PMK_YYJSON_FOUND)
  add_library(yyjson::yyjson ALIAS PkgConfig::PMK_YYJSON)
  message(STATUS "pmkclock: yyjson ${PMK_YYJSON_VERSION} from pkg-config")
  return()
endif()

if(PMK_YYJSON_HEADER_DIR)
  pmk_check_yyjson_header("${PMK_YYJSON_HEADER_DIR}")
  add_library(pmk_yyjson_headers INTERFACE)
  target_include_directories(pmk_yyjson_headers SYSTEM INTERFACE "${PMK_YYJSON_HEADER_DIR}")
  add_library(yyjson::yyjson ALIAS pmk_yyjson_headers)
  set(PMK_YYJSON_HEADERS_ONLY TRUE)
  message(STATUS "pmkclock: no yyjson library; compiling only, nothing is linked")
  return()
endif()

message(FATAL_ERROR
  "pmkclock needs yyjson ${PMK_YYJSON_MIN_TEXT} or newer and found none "
  "(no yyjson CMake package, no pkg-config module 'yyjson>=${PMK_YYJSON_MIN_TEXT}'). "
  "Install it with your package manager (Debian: scripts/install-deps.sh; "
  "vcpkg, MSYS2, Homebrew: yyjson), or set PMK_YYJSON_SOURCE_DIR to a yyjson source tree.")
