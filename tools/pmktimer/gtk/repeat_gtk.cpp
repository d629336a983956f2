// The GTK window's Repeat: the entries are made, listed and removed through
// tools/common/scheduler.h, as pmkctl every does (so the window reads no
// printed lines of pmkctl's); they run the pmkctl beside pmktimer.
#include "repeat_gtk.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "common/scheduler.h"
#include "common/when.h"
#include "repeat_model.h"

namespace pmktimer {

namespace {

using namespace pmk::tools;

void fill_list(repeat_part &part);

void on_remove(GtkButton *button, gpointer data) {
  auto &part = *static_cast<repeat_part *>(data);
  const std::string name = static_cast<const char *>(g_object_get_data(G_OBJECT(button), "entry"));
  const scheduler_result removed = remove_entry(name);
  fill_list(part);
  part.say(removed.ok ? entry_removed_text(name) : entry_not_removed_text(removed.error));
}

// A row: the entry's line, and a button that removes it.
GtkWidget *entry_row(repeat_part &part, const scheduled_entry &item) {
  GtkWidget *row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget *line = gtk_label_new(entry_line(item, wall_clock_now()).c_str());
  gtk_label_set_xalign(GTK_LABEL(line), 0.0f);
  gtk_label_set_wrap(GTK_LABEL(line), TRUE);
  gtk_widget_set_hexpand(line, TRUE);
  GtkWidget *remove = gtk_button_new_with_label("Remove");
  char name[160];
  std::snprintf(name, sizeof name, "Remove the entry %s", item.entry.name.c_str());
  gtk_accessible_update_property(GTK_ACCESSIBLE(remove), GTK_ACCESSIBLE_PROPERTY_LABEL, name, -1);
  g_object_set_data_full(G_OBJECT(remove), "entry", g_strdup(item.entry.name.c_str()), g_free);
  g_signal_connect(remove, "clicked", G_CALLBACK(on_remove), &part);
  gtk_box_append(GTK_BOX(row), line);
  gtk_box_append(GTK_BOX(row), remove);
  return row;
}

void fill_list(repeat_part &part) {
  while (GtkWidget *child = gtk_widget_get_first_child(GTK_WIDGET(part.list)))
    gtk_list_box_remove(part.list, child);
  std::vector<scheduled_entry> entries;
  const scheduler_result listed = list_entries(&entries);
  for (const scheduled_entry &item : entries)
    gtk_list_box_append(part.list, entry_row(part, item));
  if (!listed.ok && part.say) part.say(entries_not_listed_text(listed.error));
}

repeat chosen(const repeat_part &part) {
  const guint index = gtk_drop_down_get_selected(part.choice);
  return index < std::size(repeat_labels) ? static_cast<repeat>(index) : repeat::never;
}

void on_choice(GObject *, GParamSpec *, gpointer data) {
  auto &part = *static_cast<repeat_part *>(data);
  for (GtkWidget *day : part.days)
    gtk_widget_set_sensitive(day, chosen(part) == repeat::chosen_days);
}

}  // namespace

void repeat_build(repeat_part &part, GtkGrid *grid, int when_row, int days_row, int list_row) {
  GtkWidget *label = gtk_label_new_with_mnemonic("_Repeat");
  gtk_widget_set_halign(label, GTK_ALIGN_END);
  const char *items[std::size(repeat_labels) + 1] = {};
  for (std::size_t i = 0; i < std::size(repeat_labels); ++i) items[i] = repeat_labels[i];
  part.choice = GTK_DROP_DOWN(gtk_drop_down_new_from_strings(items));
  gtk_label_set_mnemonic_widget(GTK_LABEL(label), GTK_WIDGET(part.choice));
  g_signal_connect(part.choice, "notify::selected", G_CALLBACK(on_choice), &part);
  gtk_grid_attach(grid, label, 3, when_row, 1, 1);
  gtk_grid_attach(grid, GTK_WIDGET(part.choice), 4, when_row, 1, 1);

  GtkWidget *days = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  for (std::size_t i = 0; i < std::size(day_labels); ++i) {
    part.days[i] = gtk_check_button_new_with_label(day_labels[i]);
    gtk_widget_set_sensitive(part.days[i], FALSE);
    gtk_box_append(GTK_BOX(days), part.days[i]);
  }
  gtk_grid_attach(grid, days, 0, days_row, 5, 1);

  GtkWidget *entries_label = gtk_label_new("Entries");
  gtk_widget_set_halign(entries_label, GTK_ALIGN_START);
  gtk_grid_attach(grid, entries_label, 0, list_row, 5, 1);
  part.list = GTK_LIST_BOX(gtk_list_box_new());
  gtk_list_box_set_selection_mode(part.list, GTK_SELECTION_NONE);
  gtk_accessible_update_property(GTK_ACCESSIBLE(part.list), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                 "Entries", -1);
  gtk_grid_attach(grid, GTK_WIDGET(part.list), 0, list_row + 1, 5, 1);
  fill_list(part);
}

bool repeat_chosen(const repeat_part &part) { return chosen(part) != repeat::never; }

void repeat_start(repeat_part &part, const std::string &action, const char *when, bool dry_run) {
  unsigned checked = 0;
  for (std::size_t i = 0; i < std::size(part.days); ++i)
    if (gtk_check_button_get_active(GTK_CHECK_BUTTON(part.days[i]))) checked |= 1u << i;
  const repeat_request request = read_repeat(chosen(part), checked, action, when, dry_run);
  if (!request.ok) return part.say(request.refusal);
  const std::string pmkctl = pmkctl_path_beside_this_program(false);
  if (access(pmkctl.c_str(), X_OK) != 0) return part.say(pmkctl_missing_text(pmkctl));
  const scheduler_result added = add_entry(request.entry, pmkctl);
  if (!added.ok) return part.say(entry_not_made_text(added.error));
  fill_list(part);
  part.say(entry_made_text(request.entry));
}

}  // namespace pmktimer
