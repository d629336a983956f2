// pmktimer on Linux: pmkclock's window on GTK 4. One window arms one action
// through libpmkclock.so (shutdown and restart on logind's countdown, the
// others through the helper, as pmkctl arms them), counts down to it from
// the library's own status, and warns before it through the desktop's
// notification service, whose buttons cancel it or add 5 minutes. What the
// window decides is in timer_model.h, which the Windows window shares.
//
// GTK 4 has no notification area icon on X11: a window closed while
// something is pending leaves the application running, and opening pmktimer
// again (its application menu entry) brings the window back.
//
// It speaks its user's language through glibc's gettext, with the catalogues
// that po/ makes; pmkctl's and the library's texts stay English.
#include <gtk/gtk.h>
#include <langinfo.h>
#include <libintl.h>
#include <poll.h>
#include <unistd.h>

#include <clocale>
#include <climits>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/condition_readers.h"
#include "common/conditions.h"
#include "common/exit_status.h"
#include "common/pending.h"
#include "common/status.h"
#include "common/texts.h"
#include "common/when.h"
#include "pmk_rules.h"
#include "pmkclock.h"
#include "catalogue.h"
#include "linux/pmk_published.h"
#include "repeat_gtk.h"
#include "timer_model.h"

namespace {

using namespace pmktimer;
namespace tools = pmk::tools;

constexpr const char *application_id = "org.kelvoria.pmktimer";
// Past each whole second of the library's countdown, so that the rounded-up
// seconds it reports have moved on when they are read.
constexpr gint64 tick_margin_us = 30 * 1000;
constexpr int notify_timeout_ms = 2000;
constexpr const char *notifications_name = "org.freedesktop.Notifications";
constexpr const char *notifications_path = "/org/freedesktop/Notifications";

struct timer_app {
  GtkApplication *application = nullptr;
  GtkWindow *window = nullptr;
  GtkDropDown *action = nullptr;
  GtkEntry *when = nullptr;
  GtkWidget *start = nullptr;
  GtkWidget *cancel = nullptr;
  GtkWidget *plus_5 = nullptr;
  GtkWidget *minus_5 = nullptr;
  GtkLabel *countdown = nullptr;
  GtkProgressBar *progress = nullptr;
  GtkLabel *message = nullptr;
  // What to wait for before WHEN, and its fields.
  GtkDropDown *wait = nullptr;
  GtkCheckButton *cpu = nullptr;
  GtkCheckButton *net = nullptr;
  GtkCheckButton *disk = nullptr;
  GtkEntry *cpu_below = nullptr;
  GtkEntry *net_below = nullptr;
  GtkEntry *disk_below = nullptr;
  GtkEntry *quiet_for = nullptr;
  GtkEntry *away_for = nullptr;
  GtkEntry *program = nullptr;
  GtkDropDown *programs = nullptr;  // the running programs, to fill `program` from
  GtkStringList *program_list = nullptr;
  bool listing = false;  // filling the list, which is no choice of the user's
  GtkLabel *readings = nullptr;
  // While waiting: the readers and the deciding part, or the program's pidfd.
  std::unique_ptr<tools::condition_reader> reader;
  std::unique_ptr<tools::condition_watch> watch;
  int watched = -1;
  pmktimer::repeat_part repeat;

  timer_state state;
  gint64 phase_us = 0;  // the tick runs a whole number of seconds after this
  guint tick = 0;
  bool held = false;  // running on with the window closed

  GDBusConnection *session = nullptr;
  guint actions_subscription = 0;
  guint closed_subscription = 0;
  guint32 warning_id = 0;  // the warning shown now, 0 for none
  bool told_no_notifications = false;
};

// ------------------------------------------------------------ texts

constexpr const char *text_domain = "pmktimer";

const char *catalogue_text(const char *msgid) { return dgettext(text_domain, msgid); }

const char *catalogue_plural(const char *singular, const char *plural, unsigned long n) {
  return dngettext(text_domain, singular, plural, n);
}

// The locale's own time format; C and POSIX keep pmkctl's "23:15".
std::string locale_time_of_day(const std::tm &at) {
  const char *name = std::setlocale(LC_TIME, nullptr);
  if (name == nullptr || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0 ||
      std::strncmp(name, "C.", 2) == 0)
    return {};
  // The format is the locale's own, as glibc names it.
  char shown[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const std::size_t length = std::strftime(shown, sizeof shown, nl_langinfo(T_FMT), &at);
#pragma GCC diagnostic pop
  if (length == 0) return {};
  return shown;
}

// The installed catalogues, or the build tree's when this is the build
// tree's own pmktimer (BUILD/tools/pmktimer beside BUILD/CMakeCache.txt), so
// that a build can be tried in any language before it is installed. The
// build tree is found from where the program is, not from a path compiled
// in: a packaged pmktimer holds no trace of the folder it was built in.
void bind_catalogues() {
  std::string folder = PMK_LOCALEDIR;
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    self[length] = '\0';
    std::string tree(self);
    for (int up = 0; up < 2; ++up) {  // BUILD/tools/pmktimer, then BUILD/tools
      const std::size_t slash = tree.rfind('/');
      tree.erase(slash == std::string::npos ? 0 : slash);
    }
    if (!tree.empty() && access((tree + "/CMakeCache.txt").c_str(), F_OK) == 0 &&
        access((tree + "/locale").c_str(), F_OK) == 0)
      folder = tree + "/locale";
  }
  bindtextdomain(text_domain, folder.c_str());
  bind_textdomain_codeset(text_domain, "UTF-8");
  use_catalogue({catalogue_text, catalogue_plural, locale_time_of_day});
}

std::string usage_text() {
  return "pmktimer [--warn DURATION] [ACTION WHEN]\n"
         "pmktimer --help\n\n" +
         tools::action_words_sentence() +
         "; given with WHEN it is armed at once, also by a pmktimer that is running "
         "already.\n\n" +
         tools::when_forms_text() + ". " + tools::delay_bounds_sentence + ".\n\n" +
         warn_option_text + "\n\n" + tools::dry_run_sentence + "\n";
}

void set_message(timer_app &app, const std::string &text) {
  gtk_label_set_text(app.message, text.c_str());
}

// ------------------------------------------------------------ notifications

void withdraw_warning(timer_app &app) {
  if (app.warning_id == 0 || app.session == nullptr) return;
  g_dbus_connection_call(app.session, notifications_name, notifications_path, notifications_name,
                         "CloseNotification", g_variant_new("(u)", app.warning_id), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, notify_timeout_ms, nullptr, nullptr, nullptr);
  app.warning_id = 0;
}

// A notification through the desktop's service, with the window's Cancel
// and +5 min as its buttons when `with_buttons`; its id, 0 when none could
// be shown (said once, in the window and on standard error).
guint32 notify(timer_app &app, const std::string &body, bool with_buttons, guint32 replaces) {
  if (app.session == nullptr) return 0;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  if (with_buttons) {
    for (const char *word : {"cancel", tr("Cancel"), "plus-5", tr("+5 min")})
      g_variant_builder_add(&actions, "s", word);
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(application_id));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(with_buttons ? 2 : 1));
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync(
      app.session, notifications_name, notifications_path, notifications_name, "Notify",
      g_variant_new("(susssasa{sv}i)", "pmktimer", replaces, application_id, "pmktimer",
                    body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, notify_timeout_ms, nullptr, &error);
  if (reply == nullptr) {
    if (!app.told_no_notifications) {
      app.told_no_notifications = true;
      const std::string said =
          fill(tr("Warnings cannot be shown: no notification service answers (%s)"),
               {error->message});
      std::fprintf(stderr, "pmktimer: %s\n", said.c_str());
      set_message(app, said);
    }
    g_error_free(error);
    return 0;
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  return id;
}

// ------------------------------------------------------------ the window's parts

std::time_t now() { return tools::wall_clock_now(); }

// Something to stay for: an action pending, or a wait before one.
bool busy(const timer_app &app) { return is_pending(app.state) || is_waiting(app.state); }

void enable_fields(const timer_app &app);

void show_countdown(timer_app &app) {
  const std::string line = countdown_line(app.state, now());
  gtk_label_set_text(app.countdown, line.c_str());
  gtk_label_set_text(app.readings, readings_text(app.state).c_str());
  gtk_progress_bar_set_fraction(app.progress, progress(app.state));
  const bool pending = is_pending(app.state);
  enable_fields(app);
  gtk_widget_set_sensitive(app.cancel, busy(app));
  gtk_widget_set_sensitive(app.plus_5, pending);
  gtk_widget_set_sensitive(app.minus_5, pending);
}

void release_if_done(timer_app &app);
void present(timer_app &app);
void select_action(timer_app &app, const std::string &word);

void aim_tick(timer_app &app);

// In the last minute the window comes forward too, also when it was
// closed: Cancel is the last chance.
void warn_if_due(timer_app &app) {
  const warning due = warning_due(app.state);
  if (due == warning::none) return;
  app.warning_id = notify(app, warning_text(app.state), true, app.warning_id);
  if (due == warning::last) present(app);
}

// Reads what is pending afresh: the library's remaining_s for what this
// process armed, pmkctl's list for what another armed, and looks for the
// latter while nothing is pending.
void sample_wait(timer_app &app);
wait_for chosen_wait(const timer_app &app);
void list_programs(timer_app &app);

void refresh(timer_app &app) {
  if (is_waiting(app.state)) sample_wait(app);
  const bool was_pending = is_pending(app.state);
  if (app.state.pending.from == source::own) {
    const tools::status s = tools::read_status();
    if (!s.valid) {
      set_message(app, in_own_words("The status cannot be read: %s", pmk_last_error()));
    } else {
      read_remaining(app.state, s.pending, s.remaining_s);
    }
  } else if (!is_waiting(app.state)) {
    const tools::pending_search search = tools::find_pending();
    if (search.looked) {
      if (app.state.pending.from == source::other) {
        read_other(app.state, search.entries);
      } else if (adopt_other(app.state, search.entries, now())) {
        app.phase_us = g_get_monotonic_time();
        select_action(app, app.state.pending.action);
        set_message(app, tr("Armed by another process; Cancel ends it, Start arms anew."));
      }
    }
  }
  if (was_pending && !is_pending(app.state)) withdraw_warning(app);
  if (!is_waiting(app.state) && chosen_wait(app) == wait_for::program) list_programs(app);
  show_countdown(app);
  warn_if_due(app);
  aim_tick(app);
  release_if_done(app);
}

gboolean on_tick(gpointer data) {
  auto &app = *static_cast<timer_app *>(data);
  app.tick = 0;
  refresh(app);
  return G_SOURCE_REMOVE;
}

// The next tick a whole number of seconds after the phase, so that a late
// tick neither skips a second nor shows one twice.
void aim_tick(timer_app &app) {
  if (app.tick != 0) g_source_remove(app.tick);
  const gint64 now_us = g_get_monotonic_time();
  const gint64 since = now_us > app.phase_us ? now_us - app.phase_us : 0;
  const gint64 next = app.phase_us + (since / G_USEC_PER_SEC + 1) * G_USEC_PER_SEC + tick_margin_us;
  app.tick = g_timeout_add(static_cast<guint>((next - now_us) / 1000), on_tick, &app);
}

// ------------------------------------------------------------ the wait

bool arm(timer_app &app, const std::string &action, int seconds);
void cancel(timer_app &app);

// The running programs, for what was typed in the program field.
std::vector<running_program> running_programs() {
  std::vector<running_program> programs;
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string program;
    if (!std::getline(comm, program)) continue;
    programs.push_back({std::stol(name), program});
  }
  return programs;
}

void stop_wait(timer_app &app) {
  end_wait(app.state);
  app.watch.reset();
  if (app.watched >= 0) close(app.watched);
  app.watched = -1;
}

// The wait is over: the action is armed at WHEN, read now (a time of day
// is the next one from here).
void finish_wait(timer_app &app) {
  const std::string action = app.state.wait.action;
  const tools::when_spec when = app.state.wait.when;
  stop_wait(app);
  int seconds = 0;
  if (!tools::seconds_until(when, now(), &seconds)) {
    set_message(app, tr("The local time cannot be read here, so nothing was armed."));
    return;
  }
  arm(app, action, seconds);
}

// One sample each tick: the readers' into the deciding part, or whether
// the program has ended (its pidfd turns readable).
void sample_wait(timer_app &app) {
  if (app.watched >= 0) {
    pollfd ended{app.watched, POLLIN, 0};
    if (poll(&ended, 1, 0) > 0) finish_wait(app);
    return;
  }
  if (app.watch == nullptr || app.reader == nullptr) return;
  tools::condition_sample sample;
  app.reader->read(app.watch->conditions(), &sample);
  app.watch->take(sample);
  read_watch(app.state, *app.watch);
  if (app.watch->over()) finish_wait(app);
}

// A new wait replaces what was pending, as Start replaces it.
void cancel_pending_for_wait(timer_app &app) {
  stop_wait(app);
  if (is_pending(app.state)) cancel(app);
}

// The wait that the fields ask for, begun; false, with the refusal shown,
// when they cannot be waited for.
bool begin_waiting(timer_app &app, const wait_form &form, const std::string &action,
                   const tools::when_spec &when) {
  if (form.choice == wait_for::program) {
    const program_reading program =
        read_program(form.program, running_programs(), static_cast<long>(getpid()));
    if (!program.ok) {
      set_message(app, program.refusal);
      return false;
    }
    const int fd = pmk::pidfd_open(static_cast<pid_t>(program.program.pid));
    if (fd < 0) {
      set_message(app, tr_printf("pmktimer cannot watch %s (process %ld): %s.",
                                 program.program.name.c_str(), program.program.pid,
                                 std::strerror(errno)));
      return false;
    }
    cancel_pending_for_wait(app);
    app.watched = fd;
    begin_wait(app.state, form.choice, action, when, program.program);
  } else {
    const wait_reading reading = read_wait_form(form);
    if (!reading.ok) {
      set_message(app, reading.refusal);
      return false;
    }
    if (app.reader == nullptr) app.reader = std::make_unique<tools::condition_reader>();
    for (const tools::condition_kind kind : tools::condition_kinds) {
      std::string why;
      if (reading.conditions[kind].wanted && !app.reader->can_read(kind, &why)) {
        set_message(app, unreadable_text(kind, why));
        return false;
      }
    }
    cancel_pending_for_wait(app);
    app.watch = std::make_unique<tools::condition_watch>(reading.conditions);
    begin_wait(app.state, form.choice, action, when);
  }
  set_message(app, tr("Nothing is armed while waiting; Cancel ends the wait."));
  app.phase_us = g_get_monotonic_time();
  refresh(app);
  return true;
}

// ------------------------------------------------------------ what to wait for

std::string entry_text(GtkEntry *entry) { return gtk_editable_get_text(GTK_EDITABLE(entry)); }

void set_entry(GtkEntry *entry, const std::string &text) {
  gtk_editable_set_text(GTK_EDITABLE(entry), text.c_str());
}

wait_for chosen_wait(const timer_app &app) {
  const guint index = gtk_drop_down_get_selected(app.wait);
  if (index >= std::size(wait_for_titles)) return wait_for::clock;
  return static_cast<wait_for>(index);
}

wait_form read_form(const timer_app &app) {
  wait_form form;
  form.choice = chosen_wait(app);
  form.cpu = gtk_check_button_get_active(app.cpu);
  form.net = gtk_check_button_get_active(app.net);
  form.disk = gtk_check_button_get_active(app.disk);
  form.cpu_below = entry_text(app.cpu_below);
  form.net_below = entry_text(app.net_below);
  form.disk_below = entry_text(app.disk_below);
  form.quiet_for = entry_text(app.quiet_for);
  form.away_for = entry_text(app.away_for);
  form.program = entry_text(app.program);
  return form;
}

// Only the fields of the choice take input.
void enable_fields(const timer_app &app) {
  const wait_for choice = chosen_wait(app);
  const bool idle = !is_waiting(app.state);
  const bool quiet = idle && choice == wait_for::quiet;
  for (GtkCheckButton *b : {app.cpu, app.net, app.disk}) gtk_widget_set_sensitive(GTK_WIDGET(b), quiet);
  gtk_widget_set_sensitive(GTK_WIDGET(app.cpu_below), quiet && gtk_check_button_get_active(app.cpu));
  gtk_widget_set_sensitive(GTK_WIDGET(app.net_below), quiet && gtk_check_button_get_active(app.net));
  gtk_widget_set_sensitive(GTK_WIDGET(app.disk_below),
                           quiet && gtk_check_button_get_active(app.disk));
  gtk_widget_set_sensitive(GTK_WIDGET(app.quiet_for), quiet);
  gtk_widget_set_sensitive(GTK_WIDGET(app.away_for), idle && choice == wait_for::away);
  gtk_widget_set_sensitive(GTK_WIDGET(app.program), idle && choice == wait_for::program);
  gtk_widget_set_sensitive(GTK_WIDGET(app.programs), idle && choice == wait_for::program);
  gtk_widget_set_sensitive(GTK_WIDGET(app.wait), idle);
}

void show_form(timer_app &app, const wait_form &form) {
  gtk_drop_down_set_selected(app.wait, static_cast<guint>(form.choice));
  gtk_check_button_set_active(app.cpu, form.cpu);
  gtk_check_button_set_active(app.net, form.net);
  gtk_check_button_set_active(app.disk, form.disk);
  set_entry(app.cpu_below, form.cpu_below);
  set_entry(app.net_below, form.net_below);
  set_entry(app.disk_below, form.disk_below);
  set_entry(app.quiet_for, form.quiet_for);
  set_entry(app.away_for, form.away_for);
  set_entry(app.program, form.program);
  enable_fields(app);
}

void on_wait_preset(GtkButton *button, gpointer data) {
  auto &app = *static_cast<timer_app *>(data);
  const auto *preset = static_cast<const wait_preset *>(g_object_get_data(G_OBJECT(button), "preset"));
  show_form(app, preset->form);
}

// The running programs as "name (pid)", by name, chosen from as the
// program field reads them. Kept up to date while the list is closed; what
// was chosen stays chosen while it runs.
void list_programs(timer_app &app) {
  // GtkDropDown's first child is the button that opens its list.
  GtkWidget *opener = gtk_widget_get_first_child(GTK_WIDGET(app.programs));
  if (opener != nullptr && GTK_IS_TOGGLE_BUTTON(opener) &&
      gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(opener)))
    return;
  std::vector<running_program> running = running_programs();
  std::sort(running.begin(), running.end(), [](const auto &a, const auto &b) {
    return a.name < b.name || (a.name == b.name && a.pid < b.pid);
  });
  std::vector<std::string> items;
  for (const running_program &p : running) items.push_back(program_item(p));
  GListModel *model = G_LIST_MODEL(app.program_list);
  const guint count = g_list_model_get_n_items(model);
  bool same = count == items.size();
  for (guint i = 0; same && i < count; ++i)
    same = items[i] == gtk_string_list_get_string(app.program_list, i);
  if (same) return;
  const guint selected = gtk_drop_down_get_selected(app.programs);
  const std::string chosen = selected == GTK_INVALID_LIST_POSITION
                                 ? std::string()
                                 : gtk_string_list_get_string(app.program_list, selected);
  std::vector<const char *> pointers;
  for (const std::string &item : items) pointers.push_back(item.c_str());
  pointers.push_back(nullptr);
  app.listing = true;
  gtk_string_list_splice(app.program_list, 0, count, pointers.data());
  const auto kept = std::find(items.begin(), items.end(), chosen);
  gtk_drop_down_set_selected(app.programs, kept == items.end()
                                               ? GTK_INVALID_LIST_POSITION
                                               : static_cast<guint>(kept - items.begin()));
  app.listing = false;
}

void on_form_changed(GObject *, GParamSpec *, gpointer data) {
  auto &app = *static_cast<timer_app *>(data);
  enable_fields(app);
}

void on_wait_chosen(GObject *, GParamSpec *, gpointer data) {
  auto &app = *static_cast<timer_app *>(data);
  if (chosen_wait(app) == wait_for::program) list_programs(app);
  enable_fields(app);
}

void on_program_chosen(GObject *, GParamSpec *, gpointer data) {
  auto &app = *static_cast<timer_app *>(data);
  const guint index = gtk_drop_down_get_selected(app.programs);
  if (app.listing || index == GTK_INVALID_LIST_POSITION) return;
  set_entry(app.program, gtk_string_list_get_string(app.program_list, index));
}

// ------------------------------------------------------------ the commands

bool arm(timer_app &app, const std::string &action, int seconds) {
  withdraw_warning(app);
  if (pmk_schedule(action.c_str(), seconds) == 0) {
    set_message(app, in_own_words("Not armed: %s", pmk_last_error()));
    // A request that the system failed to arm leaves nothing pending; one
    // refused by the checks leaves what was pending.
    refresh(app);
    return false;
  }
  armed(app.state, action, seconds, now());
  app.phase_us = g_get_monotonic_time();
  // A success may still carry the library's warning.
  set_message(app, pmk_last_error()[0] != '\0' ? in_own_words("Armed, with a warning: %s",
                                                               pmk_last_error())
                                                : std::string());
  refresh(app);
  return true;
}

void cancel(timer_app &app) {
  withdraw_warning(app);
  if (is_waiting(app.state)) {
    stop_wait(app);
    set_message(app, tr("The wait was cancelled; nothing was armed."));
  } else if (app.state.pending.from == source::own) {
    // The library cancels what it armed, and at logind only while logind
    // still holds that very schedule.
    pmk_abort();
    set_message(app, pmk_last_error()[0] != '\0'
                         ? in_own_words("Cancelled, with a warning: %s", pmk_last_error())
                         : std::string(tr("Cancelled.")));
  } else if (app.state.pending.from == source::other) {
    const std::string refusal = cancel_refusal(app.state, geteuid() == 0);
    if (!refusal.empty()) {
      set_message(app, refusal);
      return;
    }
    // As pmkctl abort: every helper of this user, and logind's schedule
    // where it is this user's.
    const std::string trouble = abort_trouble(tools::abort_pending());
    set_message(app, trouble.empty() ? std::string(tr("Cancelled.")) : trouble);
  }
  forget(app.state);
  refresh(app);
}

void adjust(timer_app &app, int delta_s) {
  if (!is_pending(app.state)) return;
  // The step counts from the time left now, not at the last tick: the
  // library's own status, read afresh, for what this window armed.
  int remaining_s = app.state.pending.remaining_s;
  if (app.state.pending.from == source::own) {
    const tools::status now_s = tools::read_status();
    if (now_s.valid && now_s.pending) remaining_s = now_s.remaining_s;
  }
  const int seconds = adjusted_delay(remaining_s, delta_s);
  if (seconds == remaining_s) return;
  const std::string action = app.state.pending.action;  // arming anew replaces it
  arm(app, action, seconds);
}

std::string chosen_action(const timer_app &app) {
  const guint index = gtk_drop_down_get_selected(app.action);
  if (index >= pmk::action_words.size()) return {};
  return std::string(pmk::action_words[index]);
}

void select_action(timer_app &app, const std::string &word) {
  for (std::size_t i = 0; i < pmk::action_words.size(); ++i)
    if (pmk::action_words[i] == word) gtk_drop_down_set_selected(app.action, static_cast<guint>(i));
}

// WHEN as typed, armed; a refusal is shown and arms nothing.
bool start_with(timer_app &app, const std::string &action, const char *typed,
                const wait_form &form) {
  const when_reading reading = read_when(typed, now());
  if (!reading.ok) {
    set_message(app, reading.refusal);
    return false;
  }
  if (action.empty()) {
    set_message(app, tr("Choose an action first."));
    return false;
  }
  if (form.choice == wait_for::clock) {
    stop_wait(app);
    return arm(app, action, reading.seconds);
  }
  tools::when_spec when;
  tools::parse_when(typed, &when);
  return begin_waiting(app, form, action, when);
}

void on_start(GtkButton *, gpointer data) {
  auto &app = *static_cast<timer_app *>(data);
  if (repeat_chosen(app.repeat) && !chosen_action(app).empty())
    return repeat_start(app.repeat, chosen_action(app),
                        gtk_editable_get_text(GTK_EDITABLE(app.when)), app.state.dry_run);
  start_with(app, chosen_action(app), gtk_editable_get_text(GTK_EDITABLE(app.when)),
             read_form(app));
}

void on_cancel(GtkButton *, gpointer data) { cancel(*static_cast<timer_app *>(data)); }
void on_plus_5(GtkButton *, gpointer data) { adjust(*static_cast<timer_app *>(data), step_s); }
void on_minus_5(GtkButton *, gpointer data) { adjust(*static_cast<timer_app *>(data), -step_s); }

void on_preset(GtkButton *button, gpointer data) {
  auto &app = *static_cast<timer_app *>(data);
  const char *when = static_cast<const char *>(g_object_get_data(G_OBJECT(button), "when"));
  gtk_editable_set_text(GTK_EDITABLE(app.when), when);
}

// A button of a warning, as a user's click comes from the notification
// service: it acts as the window's own button does.
void on_notification_action(GDBusConnection *, const char *, const char *, const char *,
                            const char *, GVariant *parameters, gpointer data) {
  auto &app = *static_cast<timer_app *>(data);
  guint32 id = 0;
  const char *key = nullptr;
  g_variant_get(parameters, "(u&s)", &id, &key);
  if (id == 0 || id != app.warning_id) return;
  if (std::strcmp(key, "cancel") == 0) {
    cancel(app);
  } else if (std::strcmp(key, "plus-5") == 0) {
    adjust(app, step_s);
  }
}

void on_notification_closed(GDBusConnection *, const char *, const char *, const char *,
                            const char *, GVariant *parameters, gpointer data) {
  auto &app = *static_cast<timer_app *>(data);
  guint32 id = 0;
  guint32 reason = 0;
  g_variant_get(parameters, "(uu)", &id, &reason);
  if (id == app.warning_id) app.warning_id = 0;
}

// ------------------------------------------------------------ closing

// Closing the window keeps what is pending: the application runs on, and
// says so; with nothing pending there is nothing to stay for.
gboolean on_close_request(GtkWindow *window, gpointer data) {
  auto &app = *static_cast<timer_app *>(data);
  if (!busy(app)) return FALSE;
  gtk_widget_set_visible(GTK_WIDGET(window), FALSE);
  if (!app.held) {
    app.held = true;
    g_application_hold(G_APPLICATION(app.application));
  }
  const std::string line = countdown_line(app.state, now());
  notify(app,
         is_waiting(app.state)
             ? tr_printf("%s. pmktimer runs on and waits; open pmktimer again to see it.",
                         line.c_str())
             : tr_printf("%s. pmktimer runs on; the action stays armed. Open pmktimer again to "
                         "see it.",
                         line.c_str()),
         false, 0);
  return TRUE;
}

void present(timer_app &app) {
  gtk_window_present(app.window);
  if (app.held) {
    app.held = false;
    g_application_release(G_APPLICATION(app.application));
  }
}

// With the window closed and nothing pending any more, the application ends.
void release_if_done(timer_app &app) {
  if (!app.held || busy(app)) return;
  app.held = false;
  gtk_window_destroy(app.window);
  g_application_release(G_APPLICATION(app.application));
}

// ------------------------------------------------------------ the window

GtkWidget *labelled(GtkWidget *widget, const char *name) {
  gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, name, -1);
  return widget;
}

GtkWidget *button(timer_app &app, const char *mnemonic, GCallback on_click) {
  GtkWidget *b = gtk_button_new_with_mnemonic(mnemonic);
  // The button's label widget names it; GTK 4.8 would put the label's raw
  // text, underscore and all, in front of that.
  gtk_accessible_reset_property(GTK_ACCESSIBLE(b), GTK_ACCESSIBLE_PROPERTY_LABEL);
  g_signal_connect(b, "clicked", on_click, &app);
  return b;
}

void build_window(timer_app &app) {
  app.window = GTK_WINDOW(gtk_application_window_new(app.application));
  gtk_window_set_title(app.window, app.state.dry_run ? tr("pmktimer (dry run)") : "pmktimer");
  gtk_window_set_icon_name(app.window, application_id);
  gtk_window_set_resizable(app.window, FALSE);
  g_signal_connect(app.window, "close-request", G_CALLBACK(on_close_request), &app);

  GtkWidget *grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 8);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 8);
  gtk_widget_set_margin_start(grid, 14);
  gtk_widget_set_margin_end(grid, 14);
  gtk_widget_set_margin_top(grid, 14);
  gtk_widget_set_margin_bottom(grid, 14);

  // The labels name their controls for assistive technology too, through
  // the relation that their mnemonic makes.
  GtkWidget *action_label = gtk_label_new_with_mnemonic(tr("_Action"));
  gtk_widget_set_halign(action_label, GTK_ALIGN_START);
  std::vector<std::string> titles;
  for (std::string_view word : pmk::action_words) titles.push_back(action_title(word));
  const char *items[pmk::action_words.size() + 1] = {};
  for (std::size_t i = 0; i < titles.size(); ++i) items[i] = titles[i].c_str();
  app.action = GTK_DROP_DOWN(gtk_drop_down_new_from_strings(items));
  gtk_label_set_mnemonic_widget(GTK_LABEL(action_label), GTK_WIDGET(app.action));
  gtk_grid_attach(GTK_GRID(grid), action_label, 0, 0, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), GTK_WIDGET(app.action), 1, 0, 4, 1);

  GtkWidget *when_label = gtk_label_new_with_mnemonic(tr("_When"));
  gtk_widget_set_halign(when_label, GTK_ALIGN_START);
  app.when = GTK_ENTRY(gtk_entry_new());
  gtk_editable_set_text(GTK_EDITABLE(app.when), "30m");
  gtk_entry_set_max_length(app.when, 32);
  gtk_entry_set_activates_default(app.when, TRUE);
  gtk_widget_set_tooltip_text(GTK_WIDGET(app.when),
                              tr("A delay such as 30m or 1h30m, or a time such as 23:30"));
  gtk_label_set_mnemonic_widget(GTK_LABEL(when_label), GTK_WIDGET(app.when));
  gtk_grid_attach(GTK_GRID(grid), when_label, 0, 1, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), GTK_WIDGET(app.when), 1, 1, 2, 1);

  int column = 1;
  for (const preset &p : presets) {
    GtkWidget *b = gtk_button_new_with_label(preset_label(p).c_str());
    g_object_set_data(G_OBJECT(b), "when", const_cast<char *>(p.when));
    g_signal_connect(b, "clicked", G_CALLBACK(on_preset), &app);
    gtk_grid_attach(GTK_GRID(grid), b, column++, 2, 1, 1);
  }

  // Beside WHEN: what to wait for before it counts down.
  GtkWidget *wait_label = gtk_label_new_with_mnemonic(tr("Wai_t for"));
  gtk_widget_set_halign(wait_label, GTK_ALIGN_START);
  const char *wait_items[std::size(wait_for_titles) + 1] = {};
  for (std::size_t i = 0; i < std::size(wait_for_titles); ++i) wait_items[i] = tr(wait_for_titles[i]);
  app.wait = GTK_DROP_DOWN(gtk_drop_down_new_from_strings(wait_items));
  gtk_label_set_mnemonic_widget(GTK_LABEL(wait_label), GTK_WIDGET(app.wait));
  g_signal_connect(app.wait, "notify::selected", G_CALLBACK(on_wait_chosen), &app);
  gtk_grid_attach(GTK_GRID(grid), wait_label, 0, 3, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), GTK_WIDGET(app.wait), 1, 3, 4, 1);

  GtkWidget *wait_presets_box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  for (const wait_preset &p : wait_presets) {
    GtkWidget *b = gtk_button_new_with_label(tr(p.label));
    g_object_set_data(G_OBJECT(b), "preset", const_cast<wait_preset *>(&p));
    g_signal_connect(b, "clicked", G_CALLBACK(on_wait_preset), &app);
    gtk_box_append(GTK_BOX(wait_presets_box), b);
  }
  gtk_grid_attach(GTK_GRID(grid), wait_presets_box, 1, 4, 4, 1);

  // Each bound beside its check button; the entries are named for what
  // they bound.
  const struct {
    const char *mnemonic;
    const char *name;
    const char *entry_name;
    GtkCheckButton **check;
    GtkEntry **entry;
  } bounds[] = {
      {mark("C_PU below"), mark("CPU below"), mark("CPU bound"), &app.cpu, &app.cpu_below},
      {mark("N_etwork below"), mark("Network below"), mark("Network bound"), &app.net,
       &app.net_below},
      {mark("D_isk below"), mark("Disk below"), mark("Disk bound"), &app.disk, &app.disk_below},
  };
  int row = 5;
  for (const auto &b : bounds) {
    // Named as it reads: GTK 4.8 names a check button by its raw mnemonic.
    *b.check = GTK_CHECK_BUTTON(labelled(gtk_check_button_new_with_mnemonic(tr(b.mnemonic)), tr(b.name)));
    g_signal_connect(*b.check, "notify::active", G_CALLBACK(on_form_changed), &app);
    *b.entry = GTK_ENTRY(labelled(gtk_entry_new(), tr(b.entry_name)));
    gtk_entry_set_max_length(*b.entry, 16);
    gtk_editable_set_width_chars(GTK_EDITABLE(*b.entry), 8);
    gtk_grid_attach(GTK_GRID(grid), GTK_WIDGET(*b.check), 0, row, 2, 1);
    gtk_grid_attach(GTK_GRID(grid), GTK_WIDGET(*b.entry), 2, row, 1, 1);
    ++row;
  }
  const struct {
    const char *mnemonic;
    GtkEntry **entry;
    int row;
  } fields[] = {
      {mark("_Quiet for"), &app.quiet_for, 5},
      {mark("Away f_or"), &app.away_for, 6},
      {mark("Pro_gram"), &app.program, 7},
  };
  for (const auto &f : fields) {
    GtkWidget *label = gtk_label_new_with_mnemonic(tr(f.mnemonic));
    gtk_widget_set_halign(label, GTK_ALIGN_END);
    *f.entry = GTK_ENTRY(gtk_entry_new());
    gtk_entry_set_max_length(*f.entry, 64);
    gtk_editable_set_width_chars(GTK_EDITABLE(*f.entry), 10);
    gtk_entry_set_activates_default(*f.entry, TRUE);
    gtk_label_set_mnemonic_widget(GTK_LABEL(label), GTK_WIDGET(*f.entry));
    gtk_grid_attach(GTK_GRID(grid), label, 3, f.row, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), GTK_WIDGET(*f.entry), 4, f.row, 1, 1);
  }
  gtk_widget_set_tooltip_text(GTK_WIDGET(app.program),
                              tr("A process id, or the name of a running program"));
  // The running programs, searched as one types, fill the field.
  app.program_list = gtk_string_list_new(nullptr);
  app.programs = GTK_DROP_DOWN(labelled(
      gtk_drop_down_new(G_LIST_MODEL(app.program_list),
                        gtk_property_expression_new(GTK_TYPE_STRING_OBJECT, nullptr, "string")),
      tr("Running programs")));
  gtk_drop_down_set_enable_search(app.programs, TRUE);
  g_signal_connect(app.programs, "notify::selected", G_CALLBACK(on_program_chosen), &app);
  gtk_grid_attach(GTK_GRID(grid), GTK_WIDGET(app.programs), 3, 8, 2, 1);

  app.start = button(app, tr("_Start"), G_CALLBACK(on_start));
  app.cancel = button(app, tr("_Cancel"), G_CALLBACK(on_cancel));
  app.plus_5 = button(app, tr("+5 _min"), G_CALLBACK(on_plus_5));
  // TRANSLATORS: with the real minus sign, U+2212.
  app.minus_5 = button(app, tr("\u22125 mi_n"), G_CALLBACK(on_minus_5));
  GtkWidget *buttons[] = {app.start, app.cancel, app.plus_5, app.minus_5};
  column = 1;
  for (GtkWidget *b : buttons) gtk_grid_attach(GTK_GRID(grid), b, column++, 9, 1, 1);
  gtk_window_set_default_widget(app.window, app.start);

  // The countdown and the message speak for themselves: their text is what
  // assistive technology reads; a description says which is which.
  app.countdown = GTK_LABEL(gtk_label_new(tr("Nothing pending")));
  PangoAttrList *large = pango_attr_list_new();
  pango_attr_list_insert(large, pango_attr_scale_new(1.6));
  pango_attr_list_insert(large, pango_attr_weight_new(PANGO_WEIGHT_SEMIBOLD));
  gtk_label_set_attributes(app.countdown, large);
  pango_attr_list_unref(large);
  gtk_label_set_xalign(app.countdown, 0.0f);
  // Wrapped within the window's width, so that a longer line (another
  // user's schedule) neither widens the window nor moves its controls.
  gtk_label_set_wrap(app.countdown, TRUE);
  gtk_label_set_width_chars(app.countdown, 24);
  gtk_label_set_max_width_chars(app.countdown, 24);
  gtk_accessible_update_property(GTK_ACCESSIBLE(app.countdown),
                                 GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, tr("Countdown"), -1);
  gtk_grid_attach(GTK_GRID(grid), GTK_WIDGET(app.countdown), 0, 10, 5, 1);

  // While waiting: each reading, its bound and how long it has held.
  app.readings = GTK_LABEL(gtk_label_new(""));
  gtk_label_set_xalign(app.readings, 0.0f);
  gtk_label_set_wrap(app.readings, TRUE);
  gtk_label_set_width_chars(app.readings, 44);
  gtk_label_set_max_width_chars(app.readings, 44);
  gtk_accessible_update_property(GTK_ACCESSIBLE(app.readings),
                                 GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, tr("Readings"), -1);
  gtk_grid_attach(GTK_GRID(grid), GTK_WIDGET(app.readings), 0, 11, 5, 1);

  app.progress = GTK_PROGRESS_BAR(labelled(gtk_progress_bar_new(), tr("Progress")));
  gtk_grid_attach(GTK_GRID(grid), GTK_WIDGET(app.progress), 0, 12, 5, 1);

  app.message =
      GTK_LABEL(gtk_label_new(tr("Type a delay such as 30m or 1h30m, or a time such as 23:30.")));
  gtk_label_set_wrap(app.message, TRUE);
  gtk_label_set_width_chars(app.message, 44);
  gtk_label_set_max_width_chars(app.message, 44);
  gtk_label_set_xalign(app.message, 0.0f);
  gtk_accessible_update_property(GTK_ACCESSIBLE(app.message), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                 tr("Message"), -1);
  gtk_grid_attach(GTK_GRID(grid), GTK_WIDGET(app.message), 0, 13, 5, 1);
  show_form(app, wait_form{});

  app.repeat.say = [&app](const std::string &text) { set_message(app, text); };
  repeat_build(app.repeat, GTK_GRID(grid), 1, 14, 15);

  // Esc and Ctrl+W close the window, as the window manager's close does.
  GtkEventController *keys = gtk_shortcut_controller_new();
  for (const char *trigger : {"Escape", "<Control>w"})
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(keys),
        gtk_shortcut_new(gtk_shortcut_trigger_parse_string(trigger),
                         gtk_named_action_new("window.close")));
  gtk_widget_add_controller(GTK_WIDGET(app.window), keys);

  gtk_window_set_child(app.window, grid);
}

// ------------------------------------------------------------ the command line

struct command_line {
  bool help = false;
  int warn_s = default_warn_s;
  std::string action;
  std::string when;
  std::string error;  // why it was refused
};

command_line parse_arguments(int argc, char **argv) {
  command_line parsed;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
    } else if (arg == "--warn" || arg.starts_with("--warn=")) {
      std::string value;
      if (arg == "--warn") {
        if (i + 1 < argc) value = argv[++i];
      } else {
        value = arg.substr(std::strlen("--warn="));
      }
      if (!tools::parse_duration(value.c_str(), &parsed.warn_s) || parsed.warn_s < 1 ||
          parsed.warn_s > pmk::max_delay_s)
        parsed.error = fill(tr("--warn needs a duration such as 20s, 5m or 1h30m, not '%s'"), {value});
    } else if (arg.size() > 1 && arg[0] == '-') {
      parsed.error = fill(tr("unknown option %s"), {arg});
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() == 2) {
    parsed.action = positional[0];
    parsed.when = positional[1];
  } else if (!positional.empty() && parsed.error.empty()) {
    parsed.error = tr("expected ACTION WHEN, or nothing");
  }
  return parsed;
}

// This start's command line, or a later start's that it handed over.
int on_command_line(GApplication *, GApplicationCommandLine *line, gpointer data) {
  auto &app = *static_cast<timer_app *>(data);
  int argc = 0;
  char **argv = g_application_command_line_get_arguments(line, &argc);
  const command_line parsed = parse_arguments(argc, argv);
  g_strfreev(argv);
  if (!parsed.error.empty()) {
    g_application_command_line_printerr(line, "pmktimer: %s\n\n%s", parsed.error.c_str(),
                                        usage_text().c_str());
    set_message(app, parsed.error);
    if (g_application_command_line_get_is_remote(line)) present(app);
    return tools::exit_usage;
  }
  if (parsed.help) {
    g_application_command_line_print(line, "%s", usage_text().c_str());
    return tools::exit_due;
  }
  app.state.warn.warn_s = parsed.warn_s;
  present(app);
  int code = tools::exit_due;
  if (!parsed.action.empty()) {
    gtk_editable_set_text(GTK_EDITABLE(app.when), parsed.when.c_str());
    select_action(app, parsed.action);
    // A command line arms at WHEN, whatever the window waits for.
    if (!start_with(app, parsed.action, parsed.when.c_str(), wait_form{})) {
      g_application_command_line_printerr(line, "pmktimer: %s\n",
                                          gtk_label_get_text(app.message));
      code = pmk::is_action_word(parsed.action.c_str()) ? tools::exit_backend_failed
                                                         : tools::exit_usage;
    }
  }
  return code;
}

void on_startup(GApplication *, gpointer data) {
  auto &app = *static_cast<timer_app *>(data);
  app.session = g_application_get_dbus_connection(G_APPLICATION(app.application));
  if (app.session != nullptr) {
    g_object_ref(app.session);
    app.actions_subscription = g_dbus_connection_signal_subscribe(
        app.session, notifications_name, notifications_name, "ActionInvoked", notifications_path,
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_notification_action, &app, nullptr);
    app.closed_subscription = g_dbus_connection_signal_subscribe(
        app.session, notifications_name, notifications_name, "NotificationClosed",
        notifications_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_notification_closed, &app,
        nullptr);
  }
  build_window(app);
  app.phase_us = g_get_monotonic_time();
  refresh(app);
}

void on_shutdown(GApplication *, gpointer data) {
  auto &app = *static_cast<timer_app *>(data);
  if (app.tick != 0) g_source_remove(app.tick);
  app.tick = 0;
  if (app.session != nullptr) {
    g_dbus_connection_signal_unsubscribe(app.session, app.actions_subscription);
    g_dbus_connection_signal_unsubscribe(app.session, app.closed_subscription);
    g_object_unref(app.session);
    app.session = nullptr;
  }
}

}  // namespace

int main(int argc, char **argv) {
  std::setlocale(LC_ALL, "");
  bind_catalogues();
  // Help and a refused command line need no display.
  const command_line parsed = parse_arguments(argc, argv);
  if (parsed.help) {
    std::fputs(usage_text().c_str(), stdout);
    return tools::exit_due;
  }
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "pmktimer: %s\n\n%s", parsed.error.c_str(), usage_text().c_str());
    return tools::exit_usage;
  }
  if (!gtk_init_check()) {
    std::fprintf(stderr, "pmktimer: %s\n",
                 tr("cannot open a display (DISPLAY or WAYLAND_DISPLAY names none that can be "
                    "reached); nothing was armed. pmkctl arms and counts down without one."));
    return tools::exit_backend_failed;
  }
  timer_app app;
  app.state.dry_run = pmk::dry_run_from_getenv();
  app.application = gtk_application_new(application_id, G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app.application, "startup", G_CALLBACK(on_startup), &app);
  g_signal_connect(app.application, "command-line", G_CALLBACK(on_command_line), &app);
  g_signal_connect(app.application, "shutdown", G_CALLBACK(on_shutdown), &app);
  const int code = g_application_run(G_APPLICATION(app.application), argc, argv);
  g_object_unref(app.application);
  return code;
}
