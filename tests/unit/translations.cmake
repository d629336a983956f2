# The catalogues of po/ and what a window makes of a partly translated one.
# Label: i18n.
find_program(PMK_MSGFMT_FOR_TESTS msgfmt)
if(PMK_MSGFMT_FOR_TESTS AND NOT WIN32)
  foreach(check complete template plural)
    if(check STREQUAL "complete")
      set(name "EveryLanguageCompleteAndChecked")
    elseif(check STREQUAL "template")
      set(name "TemplateIsCurrent")
    else()
      set(name "PluralFormsAsGettextKnowsThem")
    endif()
    add_test(NAME Translations.${name}
             COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/translations_test.sh" ${check})
    set_tests_properties(Translations.${name} PROPERTIES LABELS i18n TIMEOUT 120
                         ENVIRONMENT_MODIFICATION "LANGUAGE=unset:;LC_ALL=set:C.UTF-8")
  endforeach()

  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_FOUND)
    add_test(NAME Translations.StringTablesLeaveWhatIsMissingToEnglish
             COMMAND "${Python3_EXECUTABLE}" "${CMAKE_CURRENT_LIST_DIR}/string_tables_test.py"
                     "${PROJECT_SOURCE_DIR}/po/pmktimer.pot"
                     "${CMAKE_CURRENT_LIST_DIR}/fixtures/partly-translated")
    set_tests_properties(Translations.StringTablesLeaveWhatIsMissingToEnglish PROPERTIES
                         LABELS i18n TIMEOUT 60)
    add_test(NAME Translations.EachControlHasItsOwnMnemonic
             COMMAND "${Python3_EXECUTABLE}" "${CMAKE_CURRENT_LIST_DIR}/mnemonics_check.py"
                     "${PROJECT_SOURCE_DIR}/po")
    set_tests_properties(Translations.EachControlHasItsOwnMnemonic PROPERTIES
                         LABELS i18n TIMEOUT 60)
  endif()

  # glibc's gettext on the partly translated fixture, as the GTK window reads it.
  if(TARGET pmktimer_model)
    set(fixture_locale "${CMAKE_CURRENT_BINARY_DIR}/fixture-locale")
    set(fixture_mo "${fixture_locale}/de/LC_MESSAGES/pmktimer.mo")
    add_custom_command(OUTPUT "${fixture_mo}"
                       COMMAND ${CMAKE_COMMAND} -E make_directory "${fixture_locale}/de/LC_MESSAGES"
                       COMMAND "${PMK_MSGFMT_FOR_TESTS}" -o "${fixture_mo}"
                               "${CMAKE_CURRENT_LIST_DIR}/fixtures/partly-translated/de.po"
                       DEPENDS "${CMAKE_CURRENT_LIST_DIR}/fixtures/partly-translated/de.po" VERBATIM)
    add_custom_target(translation_fixture ALL DEPENDS "${fixture_mo}")
    add_executable(translation_fallback_tests "${CMAKE_CURRENT_LIST_DIR}/translation_fallback_test.cpp"
                   $<TARGET_OBJECTS:pmktimer_model> "${PROJECT_SOURCE_DIR}/tools/common/when.cpp"
                   "${PROJECT_SOURCE_DIR}/tools/common/conditions.cpp"
                   "${PROJECT_SOURCE_DIR}/tools/common/every.cpp")
    add_dependencies(translation_fallback_tests translation_fixture)
    target_compile_options(translation_fallback_tests PRIVATE ${PMK_WARNINGS})
    target_compile_definitions(translation_fallback_tests PRIVATE
                               PMK_FIXTURE_LOCALEDIR="${fixture_locale}")
    target_include_directories(translation_fallback_tests PRIVATE
                               "${PROJECT_SOURCE_DIR}/tools/pmktimer" "${PROJECT_SOURCE_DIR}/tools"
                               "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(translation_fallback_tests PRIVATE GTest::gtest_main)
    gtest_discover_tests(translation_fallback_tests DISCOVERY_TIMEOUT 60 TEST_PREFIX Translations.
                         PROPERTIES LABELS i18n TIMEOUT 60
                                    ENVIRONMENT_MODIFICATION "LANGUAGE=unset:;TZ=set:UTC")
  endif()
endif()
