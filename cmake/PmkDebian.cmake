# Debian packages through CPack's DEB generator (cpack -G DEB in the build
# tree; scripts/package.sh does it):
#
#   libpmkclock0     the shared library and its SONAME link
#   libpmkclock-dev  the header, the libpmkclock.so link, the CMake package
#                    and the pkg-config file
#   pmkctl           the terminal host and its manual page
#   pmktimer         the GTK 4 window, its desktop entry, icon, metainfo and
#                    manual page (where the window is built)
#
# Depends is computed: dpkg-shlibdeps for the libraries the binaries link,
# and between the three packages this very version of libpmkclock0. yyjson
# must be linked in (PMK_YYJSON_SOURCE_DIR), as Debian 12 has no yyjson
# package to depend on.

if(NOT PMK_YYJSON_SOURCE_DIR)
  message(FATAL_ERROR "pmkclock: the Debian packages link yyjson in statically; "
                      "set PMK_YYJSON_SOURCE_DIR to a yyjson source tree")
endif()
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "pmkclock: the Debian packages install under /usr; "
                      "configure with -DCMAKE_INSTALL_PREFIX=/usr")
endif()

set(pmk_deb_maintainer "pmkclock maintainers <maintainers@users.noreply.c-seed-cef0a59e.example>")
set(pmk_deb_release 1)
set(pmk_deb_packages runtime libpmkclock0 development libpmkclock-dev tool pmkctl)
# pmktimer, the GTK 4 window, where it is built.
if(TARGET pmktimer)
  list(APPEND pmk_deb_packages timer pmktimer)
endif()

# Every package carries the copyright file, with yyjson's notice beside ours
# as yyjson is linked in, and a changelog. The changelog's date is
# SOURCE_DATE_EPOCH's when that is set, so that a rebuild gives the same file.
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" pmk_license)
file(READ "${PMK_YYJSON_SOURCE_DIR}/LICENSE" pmk_yyjson_license)
set(pmk_deb_dir "${PROJECT_BINARY_DIR}/debian")
configure_file("${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in" "${pmk_deb_dir}/copyright" @ONLY)
string(TIMESTAMP pmk_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file("${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in" "${pmk_deb_dir}/changelog" @ONLY)
execute_process(COMMAND gzip -9 -n -c "${pmk_deb_dir}/changelog"
                OUTPUT_FILE "${pmk_deb_dir}/changelog.Debian.gz" COMMAND_ERROR_IS_FATAL ANY)
while(pmk_deb_packages)
  list(POP_FRONT pmk_deb_packages component package)
  string(TOUPPER ${component} upper)
  install(FILES "${pmk_deb_dir}/copyright" "${pmk_deb_dir}/changelog.Debian.gz"
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  # Not uploaded to Debian: there is no bug asking for the package to close.
  file(WRITE "${pmk_deb_dir}/overrides/${package}"
       "${package}: initial-upload-closes-no-bugs\n")
  install(FILES "${pmk_deb_dir}/overrides/${package}"
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component})
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
endwhile()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pmkclock)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tool)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${pmk_deb_release})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${pmk_deb_maintainer}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# pmkctl's libpmkclock.so.0 is the one built here; its package is named by
# the component dependency below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "one delayed power action: arm it, cancel it, ask what is pending
pmkclock is a small library with a plain C interface. A program uses it to
arrange one power action (shutdown, restart, sleep, hibernate, lock) after a
delay of 5 seconds to 24 hours, to cancel it, and to ask what is pending as a
compact JSON text. Shutdown and restart go to logind's own countdown, which
every user sees and may cancel; the other actions, and all of them where
there is no logind, run in a helper process that outlives the program.
logind is asked first whether the action can be done.
.
libsystemd0 is recommended, not required: the library loads it only when it
first talks to logind, and without it arms every action through the helper,
as where logind cannot be reached (a container, a system without systemd).
.
This package holds the shared library.")
# Loaded with dlopen, so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "libsystemd0")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "one delayed power action: development files
pmkclock is a small library with a plain C interface. A program uses it to
arrange one power action (shutdown, restart, sleep, hibernate, lock) after a
delay, to cancel it, and to ask what is pending.
.
This package holds the header, the CMake package (find_package(pmkclock))
and the pkg-config file.")

set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOL_DEPENDS runtime)
set(CPACK_DEBIAN_TOOL_DESCRIPTION "arm one delayed shutdown, restart, sleep, hibernate or lock
pmkctl arms one power action after a delay or at a time of day, counts it
down on the terminal (where it can be moved or cancelled) and shows or
cancels what pmkclock has pending for this user, whichever process armed it.")

if(TARGET pmktimer)
  list(APPEND CPACK_COMPONENTS_ALL timer)
  set(CPACK_DEBIAN_TIMER_PACKAGE_SECTION utils)
  set(CPACK_COMPONENT_TIMER_DEPENDS runtime)
  set(CPACK_DEBIAN_TIMER_DESCRIPTION "window that arms one delayed shutdown, restart, sleep, hibernate or lock
pmktimer is pmkclock's GTK 4 window. It arms one power action after a delay
or at a time of day, counts it down, adds or takes away 5 minutes, and
cancels it. It warns 5 minutes and 1 minute before through the desktop's
notification service, with Cancel and +5 min buttons, and shows what another
program or another user has scheduled at logind.")
endif()

set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/debian/ldconfig-trigger.cmake")

include(CPack)
