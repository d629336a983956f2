# yyjson's upstream repository and the commit of its release 0.12.0, which
# the build fetches when no yyjson is installed (cmake/PmkYyjson.cmake) and
# the scripts fetch for a clone that has no yyjson source tree beside it
# (scripts/windows-yyjson-dir.sh).
#
# Included, it only names the pin. Run as a script, it fetches:
#
#   cmake [-DPMK_YYJSON_GIT_REPOSITORY=URL] [-DPMK_YYJSON_GIT_COMMIT=HASH]
#         -DPMK_YYJSON_FETCH_DIR=FOLDER -P cmake/PmkYyjsonFetch.cmake
#
# and leaves the tree in FOLDER/yyjson-src. A tree fetched before at the same
# commit is kept as it is, without the network.
set(PMK_YYJSON_PINNED_REPOSITORY "https://github.com/ibireme/yyjson.git")
set(PMK_YYJSON_PINNED_COMMIT 8b4a38dc994a110abaec8a400615567bd996105f)   # tag 0.12.0

# git checks what it checks out against a full commit hash, which a tag or a
# branch, moved or replaced upstream, would not be.
function(pmk_check_yyjson_commit commit)
  string(LENGTH "${commit}" hash_length)
  if(NOT commit MATCHES "^[0-9a-f]+$" OR NOT hash_length EQUAL 40)
    message(FATAL_ERROR "PMK_YYJSON_GIT_COMMIT must be a full commit hash (40 hex digits), "
                        "not '${commit}': a tag or a branch can be moved")
  endif()
endfunction()

if(NOT CMAKE_SCRIPT_MODE_FILE OR NOT CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  return()
endif()

if(NOT PMK_YYJSON_GIT_REPOSITORY)
  set(PMK_YYJSON_GIT_REPOSITORY "${PMK_YYJSON_PINNED_REPOSITORY}")
endif()
if(NOT PMK_YYJSON_GIT_COMMIT)
  set(PMK_YYJSON_GIT_COMMIT "${PMK_YYJSON_PINNED_COMMIT}")
endif()
if(NOT PMK_YYJSON_FETCH_DIR)
  message(FATAL_ERROR "PmkYyjsonFetch.cmake: set PMK_YYJSON_FETCH_DIR")
endif()
pmk_check_yyjson_commit("${PMK_YYJSON_GIT_COMMIT}")

include(FetchContent)
# The tree is only fetched: it is built by the project that asked for it, as
# PMK_YYJSON_SOURCE_DIR is, never through yyjson's own CMake project.
FetchContent_Populate(yyjson
  QUIET
  GIT_REPOSITORY "${PMK_YYJSON_GIT_REPOSITORY}"
  GIT_TAG "${PMK_YYJSON_GIT_COMMIT}"
  GIT_PROGRESS OFF
  SOURCE_DIR "${PMK_YYJSON_FETCH_DIR}/yyjson-src"
  SUBBUILD_DIR "${PMK_YYJSON_FETCH_DIR}/yyjson-subbuild"
  BINARY_DIR "${PMK_YYJSON_FETCH_DIR}/yyjson-build")

# What arrived is the commit asked for, whatever the checkout step did.
find_package(Git QUIET REQUIRED)
execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse HEAD
                WORKING_DIRECTORY "${PMK_YYJSON_FETCH_DIR}/yyjson-src"
                OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(rc OR NOT head STREQUAL PMK_YYJSON_GIT_COMMIT)
  message(FATAL_ERROR "the fetched yyjson is at '${head}', not at ${PMK_YYJSON_GIT_COMMIT}")
endif()
if(NOT EXISTS "${PMK_YYJSON_FETCH_DIR}/yyjson-src/src/yyjson.c")
  message(FATAL_ERROR "the fetched yyjson has no src/yyjson.c")
endif()
