# The tests of waiting for conditions: the deciding part, the parsers and
# the Linux readers on fixtures (unit); pmkctl against this machine's real
# CPU, network, disk and idle time (live), and pmkctl.exe under Wine (wine).
# The live and Wine tests read the whole machine, so they hold the resource
# lock "machine" and run with the machine to themselves (ctest -L live).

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
gtest_discover_tests(conditions_tests DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS unit TIMEOUT 60
                                ENVIRONMENT "${pmk_test_environment}"
                                ENVIRONMENT_MODIFICATION "${pmk_test_environment_changes}")
