// The Win32 window's Repeat choice, days and list of entries: their own
// controls (controls.h) and functions, which main.cpp calls at a few places.
#ifndef PMKTIMER_REPEAT_WIN_H
#define PMKTIMER_REPEAT_WIN_H

#include <windows.h>

#include <string>

namespace pmktimer {

// Fills the choices (Never first) and the list of entries.
void repeat_init(HWND dialog);

// Whether a repeat other than Never is chosen.
bool repeat_chosen(HWND dialog);

// Start with a repeat: makes the entry for `action` at `when` and lists it;
// what happened, as one sentence for the message line.
std::wstring repeat_start(HWND dialog, const std::string &action, const std::string &when,
                          bool dry_run);

// The repeat's own commands (the choice changed, Remove); true when `id`
// was one, with a sentence for the message line in `message` (or none).
bool repeat_command(HWND dialog, WORD id, WORD code, std::wstring *message);

}  // namespace pmktimer

#endif  // PMKTIMER_REPEAT_WIN_H
