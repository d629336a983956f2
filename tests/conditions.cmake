# The tests of waiting for conditions: the deciding part, the parsers and
# the Linux readers on fixtures (unit); pmkctl against this machine's real
# CPU, network, disk and idle time, and pmkctl.exe under Wine (both live).
# They read the whole machine, so they run after the rest of the suite
# (ctest -L live, its last step): those that load and read the CPU alone,
# the others side by side, a lock each for the network and the disks.

add_executable(conditions_tests unit/conditions_test.cpp ../tools/common/conditions.cpp
                                ../tools/common/when.cpp)
target_compile_options(conditions_tests PRIVATE ${PMK_WARNINGS})
pmk_allow_string_concatenation(conditions_tests)
target_include_directories(conditions_tests PRIVATE "${PROJECT_SOURCE_DIR}/src"
                                                    "${PROJECT_SOURCE_DIR}/tools")
target_link_libraries(conditions_tests PRIVATE GTest::gtest_main)
if(NOT WIN32)
  target_sources(conditions_tests PRIVATE ../tools/common/condition_readers_linux.cpp
                                          ../src/linux/pmk_logind_link.cpp
                                          ../src/linux/pmk_sd_bus.cpp)
  target_link_libraries(conditions_tests PRIVATE ${CMAKE_DL_LIBS})
  if(PMK_LOGIND)
    target_compile_definitions(conditions_tests PRIVATE PMK_HAVE_SD_BUS)
  endif()
endif()
target_compile_definitions(conditions_tests PRIVATE
                           PMK_FIXTURES_DIR="${CMAKE_CURRENT_SOURCE_DIR}/unit/fixtures")
if(MINGW)
  target_link_options(conditions_tests PRIVATE -static -static-libgcc -static-libstdc++)
endif()
pmk_discover_tests(conditions_tests unit 60)

# (In the plain tree only: they need the machine to themselves.)
if(NOT WIN32 AND NOT PMK_SANITIZE AND TARGET pmkctl AND TARGET PkgConfig::LIBSYSTEMD)
  # Real load on this machine against pmkctl in dry run: stress-ng, a veth
  # pair into a namespace of the test's own, dd with direct I/O in the build
  # folder, Xvfb with xdotool, and a logind stand-in on a private bus.
  add_executable(conditions_live_tests linux/conditions_live_test.cpp linux/machine_load.cpp
                 fakes/private_logind.cpp ../tools/common/conditions.cpp ../tools/common/when.cpp
                 ../tools/common/condition_readers_linux.cpp ../src/linux/pmk_logind_link.cpp
                 ../src/linux/pmk_sd_bus.cpp)
  target_compile_options(conditions_live_tests PRIVATE ${PMK_WARNINGS})
  pmk_allow_string_concatenation(conditions_live_tests)
  target_include_directories(conditions_live_tests PRIVATE "${PROJECT_SOURCE_DIR}/src"
                             "${PROJECT_SOURCE_DIR}/tools" fakes linux)
  target_compile_definitions(conditions_live_tests PRIVATE PMK_HAVE_SD_BUS
                             PMKCTL_PATH="$<TARGET_FILE:pmkctl>"
                             PMK_BUILD_DIR="${CMAKE_CURRENT_BINARY_DIR}"
                             PMK_FAKES_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fakes")
  target_link_libraries(conditions_live_tests PRIVATE GTest::gtest_main PkgConfig::LIBSYSTEMD
                        ${CMAKE_DL_LIBS})
  add_dependencies(conditions_live_tests pmkctl)
  # Each test in a PID namespace of its own: the waits that its abort ends
  # are its own, never another run's.
  set_target_properties(conditions_live_tests PROPERTIES CROSSCOMPILING_EMULATOR
                        "/bin/sh;${CMAKE_CURRENT_SOURCE_DIR}/linux/run-in-pid-namespace.sh")
  # pmkctl.exe and pmkclock.dll from the Windows cross build (the suite's
  # build/windows); the Wine tests are skipped where they are not built.
  set(PMK_WINDOWS_TREE "${PROJECT_SOURCE_DIR}/build/windows" CACHE PATH
      "The MinGW-w64 build whose pmkctl.exe the Wine tests of conditions run")
  target_compile_definitions(conditions_live_tests PRIVATE
                             PMKCTL_EXE_PATH="${PMK_WINDOWS_TREE}/tools/pmkctl.exe"
                             PMKCLOCK_DLL_PATH="${PMK_WINDOWS_TREE}/pmkclock.dll"
                             PMKTIMER_EXE_PATH="${PMK_WINDOWS_TREE}/tools/pmktimer.exe")
  # Live and under Wine alike, they read the whole machine: label live, run
  # after the rest of the suite. What each loads and reads decides what may
  # run beside it: any process's CPU use moves the CPU's reading, so those
  # tests run alone (RUN_SERIAL); a Wine prefix is written to disk as it
  # boots, so the Wine tests share the disks' lock with the disk test; the
  # idle time's and the refusals' need neither.
  pmk_discover_tests(conditions_live_tests live 240 SKIP_RETURN_CODE 77)
  set(locks_file "${CMAKE_CURRENT_BINARY_DIR}/conditions_live_tests_locks.cmake")
  file(WRITE "${locks_file}" [=[
foreach(test IN LISTS conditions_live_tests_TESTS)
  if(test MATCHES "\\.CpuLoad")
    set_tests_properties("${test}" PROPERTIES RUN_SERIAL TRUE)
  endif()
  set(locks "")
  if(test MATCHES "\\.Traffic")
    list(APPEND locks live_network)
  endif()
  if(test MATCHES "(^|/)WineConditions\\.|\\.DirectWrites")
    list(APPEND locks live_disks)
  endif()
  if(locks)
    set_tests_properties("${test}" PROPERTIES RESOURCE_LOCK "${locks}")
  endif()
endforeach()
]=])
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${locks_file}")
endif()
