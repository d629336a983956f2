# pmktimer's translations: po/LINGUAS names the languages, po/LANG.po holds
# each. The GTK window reads .mo files; the desktop entry and the metainfo
# are made from their .in templates with every language's texts; the Win32
# window gets the same texts as string tables (make_string_tables.py).
# Nothing of a translation is kept anywhere but in its .po file.
set(pmk_po_dir "${PROJECT_SOURCE_DIR}/po")
file(STRINGS "${pmk_po_dir}/LINGUAS" pmk_linguas_lines REGEX "^[^#]")
set(pmk_languages "")
foreach(line IN LISTS pmk_linguas_lines)
  string(REGEX MATCHALL "[^ \t]+" words "${line}")
  list(APPEND pmk_languages ${words})
endforeach()
set(pmk_po_files "")
foreach(language IN LISTS pmk_languages)
  list(APPEND pmk_po_files "${pmk_po_dir}/${language}.po")
endforeach()
# A change of LINGUAS reconfigures.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${pmk_po_dir}/LINGUAS")

# .mo files into BUILD/locale/LANG/LC_MESSAGES/DOMAIN.mo, installed with
# `component`; their target is `target`.
function(pmk_add_catalogues target domain component)
  find_program(PMK_MSGFMT msgfmt REQUIRED)
  set(outputs "")
  foreach(language IN LISTS pmk_languages)
    set(mo "${CMAKE_BINARY_DIR}/locale/${language}/LC_MESSAGES/${domain}.mo")
    add_custom_command(OUTPUT "${mo}"
                       COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/locale/${language}/LC_MESSAGES"
                       COMMAND "${PMK_MSGFMT}" --check -o "${mo}" "${pmk_po_dir}/${language}.po"
                       DEPENDS "${pmk_po_dir}/${language}.po" VERBATIM)
    list(APPEND outputs "${mo}")
    install(FILES "${mo}" DESTINATION "${CMAKE_INSTALL_LOCALEDIR}/${language}/LC_MESSAGES"
            COMPONENT ${component})
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()

# `template`.in with every language's texts: `kind` is --desktop or --xml.
function(pmk_translate_file output template kind)
  find_program(PMK_MSGFMT msgfmt REQUIRED)
  add_custom_command(OUTPUT "${output}"
                     COMMAND "${PMK_MSGFMT}" ${kind} --template "${template}" -d "${pmk_po_dir}"
                             -o "${output}"
                     DEPENDS "${template}" ${pmk_po_files} "${pmk_po_dir}/LINGUAS" VERBATIM)
endfunction()

# The Win32 window's string tables: OUT_DIR/pmktimer_strings.rc and
# OUT_DIR/pmktimer_messages.h.
function(pmk_add_string_tables out_dir)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  add_custom_command(OUTPUT "${out_dir}/pmktimer_strings.rc" "${out_dir}/pmktimer_messages.h"
                     COMMAND "${Python3_EXECUTABLE}"
                             "${PROJECT_SOURCE_DIR}/tools/pmktimer/make_string_tables.py"
                             "${pmk_po_dir}/pmktimer.pot" "${pmk_po_dir}"
                             "${out_dir}/pmktimer_strings.rc" "${out_dir}/pmktimer_messages.h"
                     DEPENDS "${PROJECT_SOURCE_DIR}/tools/pmktimer/make_string_tables.py"
                             "${pmk_po_dir}/pmktimer.pot" ${pmk_po_files} "${pmk_po_dir}/LINGUAS"
                     VERBATIM)
endfunction()
