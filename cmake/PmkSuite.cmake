# The suite, as the workflow preset "suite" runs it (scripts/test.sh): this
# tree's own tests, the tests of the trees beside it (built by the target
# suite_trees, each by its preset, and read by ctest with this tree's), and
# the stages that are scripts, each a test with its label. One ctest run
# then knows every test: `ctest --preset LABEL` runs one stage, and
# `ctest --test-dir build/test -N` lists them all.

# The trees beside this one, each built by its preset (scripts/build-tree.sh).
set(pmk_suite_trees asan tsan fuzz mingw)
set(pmk_suite_tree_dirs "${PROJECT_SOURCE_DIR}/build/asan" "${PROJECT_SOURCE_DIR}/build/tsan"
                        "${PROJECT_SOURCE_DIR}/build/fuzz/tree" "${PROJECT_SOURCE_DIR}/build/windows")
add_custom_target(suite_trees)
foreach(tree IN LISTS pmk_suite_trees)
  add_custom_target(suite_tree_${tree}
                    COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/build-tree.sh" ${tree}
                    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" VERBATIM)
  add_dependencies(suite_trees suite_tree_${tree})
endforeach()
set(pmk_suite_include "${CMAKE_CURRENT_BINARY_DIR}/suite_trees.cmake")
file(WRITE "${pmk_suite_include}" "# The tests of the trees beside this one, where they are built.\n")
foreach(dir IN LISTS pmk_suite_tree_dirs)
  file(APPEND "${pmk_suite_include}"
       "if(EXISTS \"${dir}/CTestTestfile.cmake\")\n  subdirs(\"${dir}\")\nendif()\n")
endforeach()
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${pmk_suite_include}")

# A stage that is a script, as a test: its label, its time limit, the
# environment it depends on whatever the caller exported, and what it
# shares with others (fixtures) or must not share (resource locks).
#   pmk_suite_test(NAME LABEL SECONDS [FIXTURES_SETUP F...] [FIXTURES_REQUIRED F...]
#                  [RESOURCE_LOCK R...] [ENVIRONMENT V=X...] COMMAND ...)
set(pmk_suite_environment_changes ${pmk_caller_environment_changes} XDG_SESSION_ID=unset:)
function(pmk_suite_test name label seconds)
  cmake_parse_arguments(PARSE_ARGV 3 arg ""  -
                        "FIXTURES_SETUP;FIXTURES_REQUIRED;RESOURCE_LOCK;ENVIRONMENT;COMMAND")
  add_test(NAME ${name} COMMAND ${arg_COMMAND} WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}")
  set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT ${seconds}
                       ENVIRONMENT_MODIFICATION "${pmk_suite_environment_changes}")
  foreach(property FIXTURES_SETUP FIXTURES_REQUIRED RESOURCE_LOCK ENVIRONMENT)
    if(arg_${property})
      set_tests_properties(${name} PROPERTIES ${property} "${arg_${property}}")
    endif()
  endforeach()
endfunction()

set(pmk_scripts "${PROJECT_SOURCE_DIR}/scripts")
# The tree of the Wine stages is built by the build step; the stages side by
# side only use it.
set(pmk_windows_tree PMK_WINDOWS_TREE_READY=1)

pmk_suite_test(Docs.LinksResolve docs 120 COMMAND bash "${pmk_scripts}/check-links.sh")

# bindings/python is built in place, by this and by the packaging; and a
# library search must not meet the Debian packages' install.
pmk_suite_test(Python.PackageWorksAgainstTheLibrary python 600
               RESOURCE_LOCK python_source system_packages
               COMMAND bash "${pmk_scripts}/test-python.sh" "$<TARGET_FILE:pmkclock>"
                       "$<TARGET_FILE:failing_posix_spawn>")

pmk_suite_test(YyjsonFetch.FetchesPinnedAndRefusesOffline fetch 900
               COMMAND bash "${pmk_scripts}/test-yyjson-fetch.sh")
# Its clang tree's tests run as Windows programs, 8 at a time.
pmk_suite_test(Windows.DevelopersBuilds windows 1200 ENVIRONMENT PMK_WINE_PARALLEL=8
               COMMAND bash "${pmk_scripts}/test-windows-builds.sh")
set_tests_properties(Windows.DevelopersBuilds PROPERTIES RESOURCE_GROUPS wine:8)

# pmktimer's GTK 4 window, each scenario at each scale a test of its own,
# by the names its driver lists; each in namespaces with its own Xvfb, 8 at
# a time (tests/resources.json).
pmk_suite_test(GuiGtk.WithoutGtkTheBuildSaysSoAndHasNoWindow gui-linux 600
               COMMAND bash "${pmk_scripts}/test-gui-linux.sh" --without-gtk)
set(pmk_gtk_scenarios "")
if(TARGET pmktimer AND NOT WIN32)
  execute_process(COMMAND /usr/bin/python3 "${PROJECT_SOURCE_DIR}/tests/gui/gtk/driver.py" list
                  OUTPUT_VARIABLE pmk_gtk_scenarios RESULT_VARIABLE listed ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT listed EQUAL 0 OR pmk_gtk_scenarios STREQUAL "")
    message(WARNING "pmkclock: the Linux GUI driver lists no scenarios (python3-dbus?)")
    set(pmk_gtk_scenarios "")
  endif()
  string(REPLACE "\n" ";" pmk_gtk_scenarios "${pmk_gtk_scenarios}")
endif()
foreach(scale 1 2)
  foreach(scenario IN LISTS pmk_gtk_scenarios)
    if(scenario MATCHES "^live-")
      continue()  # the live test's (tests/CMakeLists.txt)
    endif()
    set(name GuiGtk.${scenario})
    if(NOT scale EQUAL 1)
      set(name GuiGtk.${scenario}-scale${scale})
    endif()
    pmk_suite_test(${name} gui-linux 300
                   COMMAND bash "${pmk_scripts}/test-gui-linux.sh" --one ${scale} ${scenario}
                           "$<TARGET_FILE:pmktimer>")
    set_tests_properties(${name} PROPERTIES RESOURCE_GROUPS gui_linux:1)
  endforeach()
endforeach()

pmk_suite_test(Soak.LinuxHoldsUnderLongUse soak 600
               COMMAND bash "${pmk_scripts}/soak.sh" --linux "${PROJECT_BINARY_DIR}")
set_tests_properties(Soak.LinuxHoldsUnderLongUse PROPERTIES SKIP_RETURN_CODE 77)
pmk_suite_test(Soak.WineHoldsUnderLongUse soak 600 ENVIRONMENT ${pmk_windows_tree}
               COMMAND bash "${pmk_scripts}/soak-wine.sh")
set_tests_properties(Soak.WineHoldsUnderLongUse PROPERTIES RESOURCE_GROUPS wine:2)
# A soak's quiet spells are bounded waits: they start once the tests that
# build whole trees (dist/, the Windows developers' builds, the fetch) are
# over, not in the middle of the compilers.
set_tests_properties(Soak.LinuxHoldsUnderLongUse Soak.WineHoldsUnderLongUse PROPERTIES
                     DEPENDS "Packages.DistIsMade;Windows.DevelopersBuilds;YyjsonFetch.FetchesPinnedAndRefusesOffline")

# dist/, made once (scripts/package.sh); then each package as its user meets
# it, side by side. Without a yyjson source tree for Windows nothing can be
# packaged, and they say so and skip (77). Installing the Debian packages
# changes the system's package database for a while, and puts a library
# where the wheels' checks must find none (system_packages).
pmk_suite_test(Packages.DistIsMade packages 1200 FIXTURES_SETUP dist
               RESOURCE_LOCK python_source
               COMMAND bash "${pmk_scripts}/test-packages.sh" --make-dist)
# Each: its section of scripts/test-packages.sh, label, behaviour, locks (- for none).
set(pmk_package_sections
    sums packages ChecksumsListEveryDownload  -
    zip packages WindowsZipHoldsAndHostsUseIt  -
    msi packages MsiInstallsUpgradesAndUninstalls  -
    python packages WheelsAndSdistAreUsable system_packages
    node packages NpmPackageWorksOnLinuxAndUnderWine  -
    signing release SigningSignsAndRefusesFaults  -
    workflows release WorkflowsPassActionlint  -
    reproducible release SecondBuildIsByteForByteTheSame  -
    debian packages DebianPackagesInstallAndRemoveCleanly system_packages,apt)
while(pmk_package_sections)
  list(POP_FRONT pmk_package_sections section label behaviour locks)
  if(label STREQUAL "release")
    set(area Release)
  else()
    set(area Packages)
  endif()
  pmk_suite_test(${area}.${behaviour} ${label} 1200 FIXTURES_REQUIRED dist
                 COMMAND bash "${pmk_scripts}/test-packages.sh" ${section})
  set_tests_properties(${area}.${behaviour} PROPERTIES SKIP_RETURN_CODE 77)
  if(section MATCHES "^(zip|msi|node)$")  # one Wine program at a time
    set_tests_properties(${area}.${behaviour} PROPERTIES RESOURCE_GROUPS wine:1)
  endif()
  if(NOT locks STREQUAL "-")
    string(REPLACE "," ";" locks "${locks}")
    set_tests_properties(${area}.${behaviour} PROPERTIES RESOURCE_LOCK "${locks}")
  endif()
endwhile()
set_tests_properties(Packages.DistIsMade PROPERTIES SKIP_RETURN_CODE 77)
