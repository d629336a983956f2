// The Win32 window's catalogue: the string tables that po/ becomes at build
// time (make_string_tables.py), one resource language per translation,
// read in the user's display language, English where a language or a
// message is missing.
#ifndef PMKTIMER_STRING_TABLES_H
#define PMKTIMER_STRING_TABLES_H

#ifndef NOMINMAX
#  define NOMINMAX
#endif
#include <windows.h>

// Chooses the language and plugs the tables in as pmktimer's catalogue
// (catalogue.h). English needs no table: it is the source's own.
void use_string_tables(HINSTANCE instance);

#endif  // PMKTIMER_STRING_TABLES_H
