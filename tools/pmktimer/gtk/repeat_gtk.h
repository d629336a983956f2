// The GTK window's Repeat choice, days and list of entries: widgets and
// functions of their own, which main.cpp calls at a few places.
#ifndef PMKTIMER_REPEAT_GTK_H
#define PMKTIMER_REPEAT_GTK_H

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace pmktimer {

struct repeat_part {
  GtkDropDown *choice = nullptr;
  GtkWidget *days[7] = {};
  GtkListBox *list = nullptr;
  std::function<void(const std::string &)> say;  // a sentence for the message line
};

// The Repeat choice beside WHEN (columns 3 and 4 of `when_row`), the days in
// `days_row` and the list of entries from `list_row` on; lists the entries.
void repeat_build(repeat_part &part, GtkGrid *grid, int when_row, int days_row, int list_row);

// Whether a repeat other than Never is chosen.
bool repeat_chosen(const repeat_part &part);

// Start with a repeat: makes the entry for `action` at `when`, lists it, and
// says what happened.
void repeat_start(repeat_part &part, const std::string &action, const char *when, bool dry_run);

}  // namespace pmktimer

#endif  // PMKTIMER_REPEAT_GTK_H
