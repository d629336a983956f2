# Finds yyjson 0.12 or newer and provides the target yyjson::yyjson.
#
#   PMK_YYJSON_SOURCE_DIR   a yyjson source tree; built here as a static
#                           library (one way to get yyjson into a Windows DLL)
#   FETCHCONTENT_SOURCE_DIR_YYJSON   the same, in FetchContent's own terms
#   otherwise               yyjson's CMake package, then pkg-config
#   PMK_YYJSON_HEADER_DIR   a folder with yyjson.h alone. The sources are
#                           then compiled but nothing is linked
#                           (PMK_YYJSON_HEADERS_ONLY), which lets a Windows
#                           cross build be checked without a Windows yyjson.
#   PMK_YYJSON_FETCH        last resort (ON): yyjson 0.12.0 fetched with
#                           FetchContent from PMK_YYJSON_GIT_REPOSITORY at the
#                           full commit hash PMK_YYJSON_GIT_COMMIT, and built
#                           as PMK_YYJSON_SOURCE_DIR is.
#
# Debian's package ships no CMake version file, so the version is read from
# YYJSON_VERSION_HEX in the header that will be compiled against.

set(PMK_YYJSON_MIN_HEX 0x000C00)
set(PMK_YYJSON_MIN_TEXT 0.12)
set(PMK_YYJSON_SOURCE_DIR "" CACHE PATH "yyjson source tree to build statically")
set(PMK_YYJSON_HEADER_DIR "" CACHE PATH "folder with yyjson.h, to compile without linking")
set(PMK_YYJSON_HEADERS_ONLY FALSE)
include(PmkYyjsonFetch)
option(PMK_YYJSON_FETCH "Fetch yyjson when no installed one is found" ON)
set(PMK_YYJSON_GIT_REPOSITORY "${PMK_YYJSON_PINNED_REPOSITORY}" CACHE STRING
    "git repository that yyjson is fetched from")
set(PMK_YYJSON_GIT_COMMIT "${PMK_YYJSON_PINNED_COMMIT}" CACHE STRING
    "full hash of the yyjson commit that is fetched")
set(FETCHCONTENT_SOURCE_DIR_YYJSON "" CACHE PATH
    "yyjson source tree to build in place of the fetched one")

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

# yyjson.c built here as a static library, linked into whatever needs it.
function(pmk_build_yyjson source_tree)
  set(_yy_src "${source_tree}/src")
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
endfunction()

if(PMK_YYJSON_SOURCE_DIR)
  pmk_build_yyjson("${PMK_YYJSON_SOURCE_DIR}")
  return()
endif()
if(FETCHCONTENT_SOURCE_DIR_YYJSON)
  pmk_build_yyjson("${FETCHCONTENT_SOURCE_DIR_YYJSON}")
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

set(pmk_yyjson_override "set PMK_YYJSON_SOURCE_DIR (or FETCHCONTENT_SOURCE_DIR_YYJSON) to a \
yyjson source tree, or install yyjson with your package manager (Debian: scripts/install-deps.sh; \
vcpkg, MSYS2, Homebrew: yyjson)")
if(NOT PMK_YYJSON_FETCH)
  message(FATAL_ERROR
    "pmkclock needs yyjson ${PMK_YYJSON_MIN_TEXT} or newer and found none "
    "(no yyjson CMake package, no pkg-config module 'yyjson>=${PMK_YYJSON_MIN_TEXT}'), "
    "and PMK_YYJSON_FETCH is OFF: ${pmk_yyjson_override}.")
endif()

# The fetch runs in a CMake of its own, with this build's generator, so that
# a failure (no network, a commit that is not there) ends this configure
# with a message that says what to do, not with FetchContent's.
pmk_check_yyjson_commit("${PMK_YYJSON_GIT_COMMIT}")
set(_yy_fetch_dir "${CMAKE_BINARY_DIR}/_deps")
message(STATUS "pmkclock: fetching yyjson from ${PMK_YYJSON_GIT_REPOSITORY} "
               "at ${PMK_YYJSON_GIT_COMMIT}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "CMAKE_GENERATOR=${CMAKE_GENERATOR}"
          "${CMAKE_COMMAND}" "-DPMK_YYJSON_GIT_REPOSITORY=${PMK_YYJSON_GIT_REPOSITORY}"
          "-DPMK_YYJSON_GIT_COMMIT=${PMK_YYJSON_GIT_COMMIT}"
          "-DPMK_YYJSON_FETCH_DIR=${_yy_fetch_dir}"
          -P "${CMAKE_CURRENT_LIST_DIR}/PmkYyjsonFetch.cmake"
  RESULT_VARIABLE _yy_rc OUTPUT_VARIABLE _yy_out ERROR_VARIABLE _yy_out)
if(_yy_rc)
  # git's own words say why; the rest is FetchContent's sub-build.
  string(REGEX MATCHALL "(fatal|error): [^\n]*" _yy_why "${_yy_out}")
  if(_yy_why)
    list(REMOVE_DUPLICATES _yy_why)
    list(JOIN _yy_why "\n" _yy_out)
  endif()
  message(FATAL_ERROR
    "pmkclock needs yyjson ${PMK_YYJSON_MIN_TEXT} or newer, found none installed, and could not "
    "fetch it from ${PMK_YYJSON_GIT_REPOSITORY} at commit ${PMK_YYJSON_GIT_COMMIT} "
    "(offline?). For a build without the network, ${pmk_yyjson_override}; "
    "PMK_YYJSON_FETCH=OFF turns fetching off. The fetch said:\n${_yy_out}")
endif()
pmk_build_yyjson("${_yy_fetch_dir}/yyjson-src")
