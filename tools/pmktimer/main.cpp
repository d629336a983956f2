// pmktimer: pmkclock's window for Windows. One dialog arms one action,
// counts down to it from the library's own status, warns before it, and
// lives on in the notification area while the action is pending. What it
// decides (WHEN, +/- 5 min, the countdown line, the warnings, what another
// process armed) is timer_model.h's, which the Linux window shares; the forms
// of WHEN, the status reader and the search for helpers armed by other
// processes are shared with pmkctl (tools/common/), so that every program
// reads times and finds what is pending alike. Its texts come from the
// string tables that po/ becomes at build time (string_tables.h), in the
// user's display language; pmkctl's and the library's stay English.
#ifndef NOMINMAX
#  define NOMINMAX
#endif
#include <windows.h>
// After <windows.h>, which they need.
#include <commctrl.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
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
#include "controls.h"
#include "pmk_rules.h"
#include "pmkclock.h"
#include "string_tables.h"
#include "catalogue.h"
#include "repeat_win.h"
#include "timer_model.h"
#include "tray.h"

namespace {

using namespace pmk::tools;
using pmktimer::is_pending;
using pmktimer::source;
using pmktimer::fill;
using pmktimer::in_own_words;
using pmktimer::timer_state;
using pmktimer::tr;

constexpr UINT_PTR tick_timer = 1;
// Past each whole second of the library's countdown, so that the rounded-up
// seconds it reports have moved on when they are read.
constexpr ULONGLONG tick_margin_ms = 30;
constexpr UINT copy_data_command_line = 0x504d4b31;  // WM_COPYDATA from a second instance

// The preset buttons, in the order of the model's presets.
constexpr WORD preset_ids[] = {IDC_PRESET_15M, IDC_PRESET_30M, IDC_PRESET_1H, IDC_PRESET_2H};
static_assert(std::size(preset_ids) == std::size(pmktimer::presets));
constexpr WORD wait_preset_ids[] = {IDC_PRESET_DOWNLOADS, IDC_PRESET_CPU_RESTS, IDC_PRESET_AWAY};
static_assert(std::size(wait_preset_ids) == std::size(pmktimer::wait_presets));

constexpr const wchar_t *single_instance_mutex = L"Local\\pmkclock-pmktimer";

struct timer_app {
  HINSTANCE instance = nullptr;
  HWND window = nullptr;
  HFONT countdown_font = nullptr;
  HICON icon = nullptr;
  UINT taskbar_created = 0;
  timer_state state;       // what is pending, the warnings, dry run
  ULONGLONG phase_ms = 0;  // the tick runs a whole number of seconds after this
  bool on_top = false;
  bool hidden = false;
  bool told_hidden = false;
  tray_icon tray;
  // While waiting: the readers and the deciding part, or the program's process.
  std::unique_ptr<condition_reader> reader;
  std::unique_ptr<condition_watch> watch;
  HANDLE watched = nullptr;
};

// ------------------------------------------------------------ texts

std::wstring widen(const char *text) {
  const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), length);
  wide.resize(static_cast<std::size_t>(length - 1));
  return wide;
}

std::string narrow(const wchar_t *text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), length, nullptr, nullptr);
  utf8.resize(static_cast<std::size_t>(length - 1));
  return utf8;
}

std::wstring widen(const std::string &text) { return widen(text.c_str()); }

// The usage, for --help and a refused command line, in pmkctl's words,
// which stay English.
std::wstring usage_text() {
  const std::string text = std::string("pmktimer [--minimized] [--warn DURATION] [ACTION WHEN]\n"
                                       "pmktimer --help\n\n") +
                           action_words_sentence() + "; given with WHEN it is armed at once.\n\n" +
                           when_forms_text() + ". " + delay_bounds_sentence + ".\n\n" +
                           "--minimized   start in the notification area\n" +
                           pmktimer::warn_option_text + "\n\n" + dry_run_sentence;
  return widen(text.c_str());
}

// "Restart in 0:29:59 (at 23:15)", and what the line needs besides.
std::wstring countdown_text(const timer_app &app) {
  return widen(pmktimer::countdown_line(app.state, wall_clock_now()).c_str());
}

void set_message(const timer_app &app, const std::wstring &text) {
  SetDlgItemTextW(app.window, IDC_MESSAGE, text.c_str());
}

// The library's refusal or warning, in its own words after what happened.
void show_library_message(const timer_app &app, const char *what_happened) {
  const char *said = pmk_last_error();
  set_message(app, said[0] != '\0' ? widen(in_own_words(what_happened, said)) : std::wstring());
}

// ------------------------------------------------------------ the window's parts

bool pending(const timer_app &app) { return is_pending(app.state); }
bool waiting(const timer_app &app) { return pmktimer::is_waiting(app.state); }
// Something to stay for: an action pending, or a wait before one.
bool busy(const timer_app &app) { return pending(app) || waiting(app); }

void update_tray(timer_app &app) {
  if (busy(app) || app.hidden) {
    std::wstring tip = busy(app) ? countdown_text(app) : widen(tr("pmktimer: nothing pending"));
    app.tray.show(tip.c_str());
  } else {
    app.tray.remove();
  }
}

void enable_fields(const timer_app &app);

void update_buttons(const timer_app &app) {
  EnableWindow(GetDlgItem(app.window, IDC_CANCEL_ACTION), busy(app) ? TRUE : FALSE);
  EnableWindow(GetDlgItem(app.window, IDC_PLUS_5), pending(app) ? TRUE : FALSE);
  EnableWindow(GetDlgItem(app.window, IDC_MINUS_5), pending(app) ? TRUE : FALSE);
}

void show_countdown(timer_app &app) {
  SetDlgItemTextW(app.window, IDC_COUNTDOWN, countdown_text(app).c_str());
  SetDlgItemTextW(app.window, IDC_READINGS,
                  widen(pmktimer::readings_text(app.state).c_str()).c_str());
  const HWND bar = GetDlgItem(app.window, IDC_PROGRESS);
  const int total = std::max(app.state.pending.total_s, 1);
  SendMessageW(bar, PBM_SETRANGE32, 0, total);
  SendMessageW(bar, PBM_SETPOS,
               static_cast<WPARAM>(pmktimer::progress(app.state) * total + 0.5), 0);
  update_buttons(app);
  enable_fields(app);
  update_tray(app);
}

void bring_forward(timer_app &app) {
  app.hidden = false;
  if (IsIconic(app.window)) ShowWindow(app.window, SW_RESTORE);
  ShowWindow(app.window, SW_SHOW);
  SetForegroundWindow(app.window);
  update_tray(app);
}

void set_on_top(timer_app &app, bool on_top) {
  if (app.on_top == on_top) return;
  app.on_top = on_top;
  SetWindowPos(app.window, on_top ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

// Armed anew or first seen: the model has set the warnings whose moment
// has passed as given; a balloon of the action before goes.
void reset_warnings(timer_app &app) {
  app.tray.clear_balloon();
  if (app.state.pending.remaining_s > pmktimer::last_minute_s) set_on_top(app, false);
}

void warn_if_due(timer_app &app) {
  const pmktimer::warning due = pmktimer::warning_due(app.state);
  if (due == pmktimer::warning::none) return;
  const std::wstring text = widen(pmktimer::warning_text(app.state).c_str());
  if (due == pmktimer::warning::last) {
    app.tray.balloon(L"pmktimer", text.c_str());
    // The last chance to stop it: in front, and Cancel a key press away.
    bring_forward(app);
    set_on_top(app, true);
    SendMessageW(app.window, WM_NEXTDLGCTL,
                 reinterpret_cast<WPARAM>(GetDlgItem(app.window, IDC_CANCEL_ACTION)), TRUE);
  } else {
    app.tray.balloon(L"pmktimer", text.c_str());
  }
}

// ------------------------------------------------------------ the tick

// The next tick a whole number of seconds after the phase, so that a late
// WM_TIMER neither skips a second nor shows one twice.
void aim_tick(timer_app &app) {
  const ULONGLONG now = GetTickCount64();
  const ULONGLONG since = now > app.phase_ms ? now - app.phase_ms : 0;
  const ULONGLONG next = app.phase_ms + (since / 1000 + 1) * 1000 + tick_margin_ms;
  SetTimer(app.window, tick_timer, static_cast<UINT>(next - now), nullptr);
}

void forget_pending(timer_app &app) {
  pmktimer::forget(app.state);
  app.tray.clear_balloon();
  set_on_top(app, false);
}

// Reads what is pending afresh: the library's remaining_s for what this
// process armed, the helper's own clock for one armed elsewhere. Once due,
// the action has been handed to the system, and there is nothing left to
// count down, cancel or stay in the notification area for.
bool arm(timer_app &app, const std::string &action, int seconds);
void sample_wait(timer_app &app);
void cancel_pending_for_wait(timer_app &app);

void refresh(timer_app &app) {
  if (waiting(app)) sample_wait(app);
  const bool was_pending = pending(app);
  if (app.state.pending.from == source::own) {
    const status s = read_status();
    if (!s.valid) {
      show_library_message(app, "The status cannot be read: %s");
    } else {
      pmktimer::read_remaining(app.state, s.pending, s.remaining_s);
    }
  } else if (app.state.pending.from == source::other) {
    const pending_search search = find_pending();
    if (search.looked) pmktimer::read_other(app.state, search.entries);
  }
  if (was_pending && !pending(app)) {
    app.tray.clear_balloon();
    set_on_top(app, false);
  }
  show_countdown(app);
  warn_if_due(app);
  if (busy(app)) {
    aim_tick(app);
  } else {
    KillTimer(app.window, tick_timer);
  }
}

// ------------------------------------------------------------ the wait

// The running programs, for the program list and for what was typed there.
std::vector<pmktimer::running_program> running_programs() {
  std::vector<pmktimer::running_program> programs;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return programs;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    if (entry.th32ProcessID != 0) programs.push_back({static_cast<long>(entry.th32ProcessID),
                                                       narrow(entry.szExeFile)});
  CloseHandle(snapshot);
  std::sort(programs.begin(), programs.end(), [](const auto &a, const auto &b) {
    return _stricmp(a.name.c_str(), b.name.c_str()) < 0;
  });
  return programs;
}

void stop_wait(timer_app &app) {
  pmktimer::end_wait(app.state);
  app.watch.reset();
  if (app.watched != nullptr) CloseHandle(app.watched);
  app.watched = nullptr;
}

// The wait is over: the action is armed at WHEN, read now (a time of day
// is the next one from here).
void finish_wait(timer_app &app) {
  const std::string action = app.state.wait.action;
  const when_spec when = app.state.wait.when;
  stop_wait(app);
  int seconds = 0;
  if (!seconds_until(when, wall_clock_now(), &seconds)) {
    set_message(app, widen(tr("The local time cannot be read here, so nothing was armed.")));
    return;
  }
  arm(app, action, seconds);
}

// One sample each tick: the readers' into the deciding part, or whether
// the program has ended.
void sample_wait(timer_app &app) {
  if (app.watched != nullptr) {
    if (WaitForSingleObject(app.watched, 0) == WAIT_OBJECT_0) finish_wait(app);
    return;
  }
  if (app.watch == nullptr || app.reader == nullptr) return;
  condition_sample sample;
  app.reader->read(app.watch->conditions(), &sample);
  app.watch->take(sample);
  pmktimer::read_watch(app.state, *app.watch);
  if (app.watch->over()) finish_wait(app);
}

// The wait that the fields ask for, begun; false, with the refusal shown,
// when they cannot be waited for.
bool begin_wait(timer_app &app, const pmktimer::wait_form &form, const std::string &action,
                const when_spec &when) {
  if (form.choice == pmktimer::wait_for::program) {
    const pmktimer::program_reading program = pmktimer::read_program(
        form.program, running_programs(), static_cast<long>(GetCurrentProcessId()));
    if (!program.ok) {
      set_message(app, widen(program.refusal.c_str()));
      return false;
    }
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(program.program.pid));
    if (process == nullptr) {
      set_message(app, widen(pmktimer::tr_printf(
                                 "pmktimer may not watch %s (process %ld), so it cannot wait for it.",
                                 program.program.name.c_str(), program.program.pid)
                                 .c_str()));
      return false;
    }
    if (busy(app)) cancel_pending_for_wait(app);
    app.watched = process;
    pmktimer::begin_wait(app.state, form.choice, action, when, program.program);
  } else {
    const pmktimer::wait_reading reading = pmktimer::read_wait_form(form);
    if (!reading.ok) {
      set_message(app, widen(reading.refusal.c_str()));
      return false;
    }
    if (app.reader == nullptr) app.reader = std::make_unique<condition_reader>();
    for (const condition_kind kind : condition_kinds) {
      std::string why;
      if (reading.conditions[kind].wanted && !app.reader->can_read(kind, &why)) {
        set_message(app, widen(pmktimer::unreadable_text(kind, why).c_str()));
        return false;
      }
    }
    if (busy(app)) cancel_pending_for_wait(app);
    app.watch = std::make_unique<condition_watch>(reading.conditions);
    pmktimer::begin_wait(app.state, form.choice, action, when);
  }
  set_message(app, widen(tr("Nothing is armed while waiting; Cancel ends the wait.")));
  app.phase_ms = GetTickCount64();
  refresh(app);
  return true;
}

// What another process armed and is still pending, shown at start.
void adopt_other_pending(timer_app &app) {
  const pending_search search = find_pending();
  if (!pmktimer::adopt_other(app.state, search.entries, wall_clock_now())) return;
  app.phase_ms = GetTickCount64();
  const std::string &action = app.state.pending.action;
  const int action_index =
      static_cast<int>(std::find(pmk::action_words.begin(), pmk::action_words.end(), action) -
                       pmk::action_words.begin());
  if (action_index < static_cast<int>(pmk::action_words.size()))
    SendDlgItemMessageW(app.window, IDC_ACTION, CB_SETCURSEL, static_cast<WPARAM>(action_index), 0);
  reset_warnings(app);
  set_message(app, widen(tr("Armed before pmktimer started; Cancel ends it, Start arms anew.")));
}

// ------------------------------------------------------------ what to wait for

std::string item_text(const timer_app &app, int id) {
  wchar_t typed[128] = {};
  GetDlgItemTextW(app.window, id, typed, static_cast<int>(std::size(typed)));
  return narrow(typed);
}

bool checked(const timer_app &app, int id) {
  return IsDlgButtonChecked(app.window, id) == BST_CHECKED;
}

pmktimer::wait_for chosen_wait(const timer_app &app) {
  const LRESULT index = SendDlgItemMessageW(app.window, IDC_WAIT_FOR, CB_GETCURSEL, 0, 0);
  if (index < 0 || index >= static_cast<LRESULT>(std::size(pmktimer::wait_for_titles)))
    return pmktimer::wait_for::clock;
  return static_cast<pmktimer::wait_for>(index);
}

// The fields as typed.
pmktimer::wait_form read_form(const timer_app &app) {
  pmktimer::wait_form form;
  form.choice = chosen_wait(app);
  form.cpu = checked(app, IDC_CPU);
  form.net = checked(app, IDC_NET);
  form.disk = checked(app, IDC_DISK);
  form.cpu_below = item_text(app, IDC_CPU_BELOW);
  form.net_below = item_text(app, IDC_NET_BELOW);
  form.disk_below = item_text(app, IDC_DISK_BELOW);
  form.quiet_for = item_text(app, IDC_QUIET_FOR);
  form.away_for = item_text(app, IDC_AWAY_FOR);
  form.program = item_text(app, IDC_PROGRAM);
  return form;
}

// Only the fields of the choice take input; the others are passed by Tab.
void enable_fields(const timer_app &app) {
  const pmktimer::wait_for choice = chosen_wait(app);
  const bool idle = !pmktimer::is_waiting(app.state);
  const bool quiet = idle && choice == pmktimer::wait_for::quiet;
  const int quiet_ids[] = {IDC_CPU, IDC_NET, IDC_DISK, IDC_QUIET_FOR_LABEL, IDC_QUIET_FOR};
  for (const int id : quiet_ids) EnableWindow(GetDlgItem(app.window, id), quiet ? TRUE : FALSE);
  EnableWindow(GetDlgItem(app.window, IDC_CPU_BELOW), quiet && checked(app, IDC_CPU) ? TRUE : FALSE);
  EnableWindow(GetDlgItem(app.window, IDC_NET_BELOW), quiet && checked(app, IDC_NET) ? TRUE : FALSE);
  EnableWindow(GetDlgItem(app.window, IDC_DISK_BELOW),
               quiet && checked(app, IDC_DISK) ? TRUE : FALSE);
  const bool away = idle && choice == pmktimer::wait_for::away;
  EnableWindow(GetDlgItem(app.window, IDC_AWAY_FOR_LABEL), away ? TRUE : FALSE);
  EnableWindow(GetDlgItem(app.window, IDC_AWAY_FOR), away ? TRUE : FALSE);
  const bool program = idle && choice == pmktimer::wait_for::program;
  EnableWindow(GetDlgItem(app.window, IDC_PROGRAM_LABEL), program ? TRUE : FALSE);
  EnableWindow(GetDlgItem(app.window, IDC_PROGRAM), program ? TRUE : FALSE);
  EnableWindow(GetDlgItem(app.window, IDC_WAIT_FOR), idle ? TRUE : FALSE);
}

void show_form(const timer_app &app, const pmktimer::wait_form &form) {
  SendDlgItemMessageW(app.window, IDC_WAIT_FOR, CB_SETCURSEL, static_cast<WPARAM>(form.choice), 0);
  CheckDlgButton(app.window, IDC_CPU, form.cpu ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(app.window, IDC_NET, form.net ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(app.window, IDC_DISK, form.disk ? BST_CHECKED : BST_UNCHECKED);
  SetDlgItemTextW(app.window, IDC_CPU_BELOW, widen(form.cpu_below.c_str()).c_str());
  SetDlgItemTextW(app.window, IDC_NET_BELOW, widen(form.net_below.c_str()).c_str());
  SetDlgItemTextW(app.window, IDC_DISK_BELOW, widen(form.disk_below.c_str()).c_str());
  SetDlgItemTextW(app.window, IDC_QUIET_FOR, widen(form.quiet_for.c_str()).c_str());
  SetDlgItemTextW(app.window, IDC_AWAY_FOR, widen(form.away_for.c_str()).c_str());
  SetDlgItemTextW(app.window, IDC_PROGRAM, widen(form.program.c_str()).c_str());
  enable_fields(app);
}

// The running programs, for the program list: "name (pid)".
void list_programs(const timer_app &app) {
  const HWND list = GetDlgItem(app.window, IDC_PROGRAM);
  const std::string typed = item_text(app, IDC_PROGRAM);
  SendMessageW(list, CB_RESETCONTENT, 0, 0);
  for (const pmktimer::running_program &p : running_programs()) {
    const std::string item = pmktimer::program_item(p);
    SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(widen(item.c_str()).c_str()));
  }
  SetWindowTextW(list, widen(typed.c_str()).c_str());
}

// ------------------------------------------------------------ the commands

// Ends what is pending, this process's and any helper of this user that
// another process armed, as `pmkctl abort` does; what went wrong, if
// anything (abort_trouble).
std::wstring cancel_all(timer_app &app) {
  const abort_report report = abort_pending();
  KillTimer(app.window, tick_timer);
  forget_pending(app);
  return widen(pmktimer::abort_trouble(report).c_str());
}

void stop_wait(timer_app &app);

// A new wait replaces what was pending, as Start replaces it.
void cancel_pending_for_wait(timer_app &app) {
  stop_wait(app);
  if (pending(app)) cancel_all(app);
}

bool arm(timer_app &app, const std::string &action, int seconds) {
  // Arming at once (Start, a command line) ends a wait, as a wait's end does.
  stop_wait(app);
  if (app.state.pending.from == source::other) cancel_all(app);
  if (pmk_schedule(action.c_str(), seconds) == 0) {
    show_library_message(app, "Not armed: %s");
    // A request that the system failed to arm leaves nothing pending; one
    // refused by the checks leaves what was pending.
    refresh(app);
    return false;
  }
  pmktimer::armed(app.state, action, seconds, wall_clock_now());
  app.phase_ms = GetTickCount64();
  show_library_message(app, "Armed, with a warning: %s");
  reset_warnings(app);
  refresh(app);
  return true;
}

std::string chosen_action(const timer_app &app) {
  const LRESULT index = SendDlgItemMessageW(app.window, IDC_ACTION, CB_GETCURSEL, 0, 0);
  if (index < 0 || index >= static_cast<LRESULT>(pmk::action_words.size())) return {};
  return std::string(pmk::action_words[static_cast<std::size_t>(index)]);
}

// WHEN as typed; false, with the refusal shown, when it is none of the forms.
bool read_when(timer_app &app, const std::string &text, int *seconds) {
  const pmktimer::when_reading reading = pmktimer::read_when(text.c_str(), wall_clock_now());
  if (!reading.ok) {
    set_message(app, widen(reading.refusal.c_str()));
    return false;
  }
  *seconds = reading.seconds;
  return true;
}

void start(timer_app &app) {
  wchar_t typed[64] = {};
  GetDlgItemTextW(app.window, IDC_WHEN, typed, static_cast<int>(std::size(typed)));
  const std::string when_typed = narrow(typed);
  const std::string action = chosen_action(app);
  // A repeat makes a recurring entry; what to wait for is for one action.
  if (pmktimer::repeat_chosen(app.window) && !action.empty()) {
    set_message(app, pmktimer::repeat_start(app.window, action, when_typed, app.state.dry_run));
    return;
  }
  int seconds = 0;
  if (!read_when(app, when_typed, &seconds)) return;
  if (action.empty()) {
    set_message(app, widen(tr("Choose an action first.")));
    return;
  }
  const pmktimer::wait_form form = read_form(app);
  if (form.choice == pmktimer::wait_for::clock) {
    stop_wait(app);
    arm(app, action, seconds);
    return;
  }
  when_spec when;
  parse_when(when_typed.c_str(), &when);
  begin_wait(app, form, action, when);
}

void adjust(timer_app &app, int delta_s) {
  if (!pending(app)) return;
  // The step counts from the time left now, not at the last tick: the
  // library's own status, read afresh, for what this window armed.
  int remaining_s = app.state.pending.remaining_s;
  if (app.state.pending.from == source::own) {
    const status now_s = read_status();
    if (now_s.valid && now_s.pending) remaining_s = now_s.remaining_s;
  }
  const int seconds = pmktimer::adjusted_delay(remaining_s, delta_s);
  if (seconds == remaining_s) return;
  const std::string action = app.state.pending.action;  // arming anew replaces it
  arm(app, action, seconds);
}

void hide_to_tray(timer_app &app) {
  app.hidden = true;
  ShowWindow(app.window, SW_HIDE);
  update_tray(app);
  if (!app.told_hidden) {
    app.told_hidden = true;
    const std::string line = pmktimer::countdown_line(app.state, wall_clock_now());
    const std::string text =
        waiting(app) ? pmktimer::tr_printf("%s. pmktimer runs on here and waits.", line.c_str())
                     : pmktimer::tr_printf("%s. pmktimer runs on here; the action stays armed.",
                                           line.c_str());
    app.tray.balloon(L"pmktimer", widen(text.c_str()).c_str());
  }
}

// Closing the window keeps what is pending; with nothing pending there is
// nothing to stay for.
void close_window(timer_app &app) {
  if (busy(app)) {
    hide_to_tray(app);
  } else {
    DestroyWindow(app.window);
  }
}

void exit_program(timer_app &app) {
  if (waiting(app) && !pending(app)) {
    MessageBoxW(app.window, widen(tr("The wait ends with pmktimer, and nothing was armed.")).c_str(),
                L"pmktimer", MB_OK | MB_ICONINFORMATION);
  } else if (pending(app)) {
    const std::wstring text = widen(pmktimer::tr_printf(
        "%s.\n\nIt stays armed after pmktimer exits. pmkctl status shows it; pmkctl abort, or "
        "pmktimer's Cancel, cancels it.",
        narrow(countdown_text(app).c_str()).c_str()));
    MessageBoxW(app.window, text.c_str(), L"pmktimer", MB_OK | MB_ICONINFORMATION);
  }
  DestroyWindow(app.window);
}

void show_tray_menu(timer_app &app) {
  const HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return;
  const UINT when_pending = pending(app) ? MF_ENABLED : MF_GRAYED;
  const UINT when_busy = busy(app) ? MF_ENABLED : MF_GRAYED;
  AppendMenuW(menu, MF_STRING, IDM_SHOW, widen(tr("&Show")).c_str());
  AppendMenuW(menu, MF_STRING | when_pending, IDM_PLUS_5, widen(tr("&+5 min")).c_str());
  AppendMenuW(menu, MF_STRING | when_busy, IDM_CANCEL_ACTION,
              widen(tr("&Cancel action")).c_str());
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING, IDM_EXIT, widen(tr("E&xit")).c_str());
  SetMenuDefaultItem(menu, IDM_SHOW, FALSE);
  POINT at{};
  GetCursorPos(&at);
  // Without this the menu would not close when the user clicks elsewhere.
  SetForegroundWindow(app.window);
  TrackPopupMenu(menu, TPM_RIGHTBUTTON, at.x, at.y, 0, app.window, nullptr);
  PostMessageW(app.window, WM_NULL, 0, 0);
  DestroyMenu(menu);
}

// ------------------------------------------------------------ the command line

struct command_line {
  bool help = false;
  bool minimized = false;
  int warn_s = pmktimer::default_warn_s;
  std::string action;
  std::string when;
  std::wstring error;  // why it was refused
};

command_line parse_arguments(const std::vector<std::wstring> &args) {
  command_line parsed;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::wstring &arg = args[i];
    if (arg == L"--help" || arg == L"-h" || arg == L"/?") {
      parsed.help = true;
    } else if (arg == L"--minimized") {
      parsed.minimized = true;
    } else if (arg == L"--warn" || arg.starts_with(L"--warn=")) {
      std::wstring value;
      if (arg == L"--warn") {
        if (i + 1 < args.size()) value = args[++i];
      } else {
        value = arg.substr(std::wcslen(L"--warn="));
      }
      if (!parse_duration(narrow(value.c_str()).c_str(), &parsed.warn_s) || parsed.warn_s < 1 ||
          parsed.warn_s > pmk::max_delay_s)
        parsed.error = widen(fill(tr("--warn needs a duration such as 20s, 5m or 1h30m, not '%s'"),
                                  {narrow(value.c_str())}));
    } else if (arg.size() > 1 && arg[0] == L'-') {
      parsed.error = widen(fill(tr("unknown option %s"), {narrow(arg.c_str())}));
    } else {
      positional.push_back(narrow(arg.c_str()));
    }
  }
  if (positional.size() == 2) {
    parsed.action = positional[0];
    parsed.when = positional[1];
  } else if (!positional.empty() && parsed.error.empty()) {
    parsed.error = widen(tr("expected ACTION WHEN, or nothing"));
  }
  return parsed;
}

std::vector<std::wstring> arguments_of(const wchar_t *line, bool skip_program) {
  std::vector<std::wstring> args;
  // CommandLineToArgvW reads an empty line as this program's own name.
  if (*line == L'\0') return args;
  int count = 0;
  wchar_t **list = CommandLineToArgvW(line, &count);
  if (list == nullptr) return args;
  for (int i = skip_program ? 1 : 0; i < count; ++i) args.emplace_back(list[i]);
  LocalFree(list);
  return args;
}

void apply(timer_app &app, const command_line &parsed) {
  app.state.warn.warn_s = parsed.warn_s;
  bool show = !parsed.minimized;
  if (!parsed.action.empty()) {
    SetDlgItemTextW(app.window, IDC_WHEN, widen(parsed.when.c_str()).c_str());
    int seconds = 0;
    // A refusal must be seen, also when starting in the notification area.
    if (!read_when(app, parsed.when, &seconds) || !arm(app, parsed.action, seconds)) show = true;
  }
  if (show) {
    bring_forward(app);
  } else if (!IsWindowVisible(app.window)) {
    app.hidden = true;
    update_tray(app);
  }
}

// ------------------------------------------------------------ the dialog

HFONT make_countdown_font(HWND window) {
  const HFONT dialog_font = reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0));
  LOGFONTW font{};
  if (dialog_font == nullptr || GetObjectW(dialog_font, sizeof font, &font) == 0) return nullptr;
  font.lfHeight *= 2;
  font.lfWeight = FW_SEMIBOLD;
  return CreateFontIndirectW(&font);
}

void set_countdown_font(timer_app &app, HFONT font) {
  if (font == nullptr) return;
  SendDlgItemMessageW(app.window, IDC_COUNTDOWN, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  if (app.countdown_font != nullptr) DeleteObject(app.countdown_font);
  app.countdown_font = font;
}

// The dialog's texts; the resource script leaves them to the string tables.
struct control_text {
  int id;
  const char *text;
};
constexpr control_text control_texts[] = {
    {IDC_ACTION_LABEL, pmktimer::mark("&Action:")},
    {IDC_WHEN_LABEL, pmktimer::mark("&When:")},
    {IDC_START, pmktimer::mark("&Start")},
    {IDC_CANCEL_ACTION, pmktimer::mark("&Cancel")},
    {IDC_PLUS_5, pmktimer::mark("&+5 min")},
    // TRANSLATORS: with the real minus sign, U+2212.
    {IDC_MINUS_5, pmktimer::mark("\u22125 &min")},
    {IDC_WAIT_FOR_LABEL, pmktimer::mark("Wai&t for:")},
    {IDC_PRESET_DOWNLOADS, pmktimer::mark("When &downloads finish")},
    {IDC_PRESET_CPU_RESTS, pmktimer::mark("When the CP&U rests")},
    {IDC_PRESET_AWAY, pmktimer::mark("When I'm awa&y")},
    {IDC_CPU, pmktimer::mark("C&PU below")},
    {IDC_NET, pmktimer::mark("&Network below")},
    {IDC_DISK, pmktimer::mark("D&isk below")},
    {IDC_QUIET_FOR_LABEL, pmktimer::mark("&Quiet for:")},
    {IDC_AWAY_FOR_LABEL, pmktimer::mark("Away f&or:")},
    {IDC_PROGRAM_LABEL, pmktimer::mark("Pro&gram:")},
    {IDC_REPEAT_LABEL, pmktimer::mark("&Repeat:")},
    {IDC_ENTRIES_LABEL, pmktimer::mark("&Entries:")},
    {IDC_REMOVE_ENTRY, pmktimer::mark("Remo&ve")},
};

void init_dialog(timer_app &app, HWND window) {
  app.window = window;
  for (const control_text &c : control_texts)
    SetDlgItemTextW(window, c.id, widen(tr(c.text)).c_str());
  for (std::size_t i = 0; i < std::size(preset_ids); ++i)
    SetDlgItemTextW(window, preset_ids[i], widen(pmktimer::preset_label(pmktimer::presets[i])).c_str());
  SetWindowLongPtrW(window, DWLP_USER, reinterpret_cast<LONG_PTR>(&app));
  SendMessageW(window, WM_SETICON, ICON_BIG,
               reinterpret_cast<LPARAM>(LoadIconW(app.instance, MAKEINTRESOURCEW(IDI_PMKTIMER))));
  SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(app.icon));
  for (const std::string_view word : pmk::action_words)
    SendDlgItemMessageW(window, IDC_ACTION, CB_ADDSTRING, 0,
                        reinterpret_cast<LPARAM>(widen(pmktimer::action_title(word).c_str()).c_str()));
  SendDlgItemMessageW(window, IDC_ACTION, CB_SETCURSEL, 0, 0);
  SendDlgItemMessageW(window, IDC_WHEN, EM_LIMITTEXT, 32, 0);
  for (const char *title : pmktimer::wait_for_titles)
    SendDlgItemMessageW(window, IDC_WAIT_FOR, CB_ADDSTRING, 0,
                        reinterpret_cast<LPARAM>(widen(tr(title)).c_str()));
  for (const int id : {IDC_CPU_BELOW, IDC_NET_BELOW, IDC_DISK_BELOW, IDC_QUIET_FOR, IDC_AWAY_FOR})
    SendDlgItemMessageW(window, id, EM_LIMITTEXT, 16, 0);
  show_form(app, pmktimer::wait_form{});
  SetDlgItemTextW(window, IDC_WHEN, L"30m");
  SendMessageW(window, DM_SETDEFID, IDC_START, 0);
  set_countdown_font(app, make_countdown_font(window));
  if (app.state.dry_run) SetWindowTextW(window, widen(tr("pmktimer (dry run)")).c_str());
  SetDlgItemTextW(window, IDC_COUNTDOWN, widen(tr("Nothing pending")).c_str());
  set_message(app, widen(tr("Type a delay such as 30m or 1h30m, or a time such as 23:30.")));
  app.tray.attach(window, app.icon);
  pmktimer::repeat_init(window);
}

void on_command(timer_app &app, WORD id, WORD code) {
  if (std::wstring said; pmktimer::repeat_command(app.window, id, code, &said)) {
    if (!said.empty()) set_message(app, said);
    return;
  }
  switch (id) {
    case IDC_START:
      start(app);
      break;
    case IDC_CANCEL_ACTION:
    case IDM_CANCEL_ACTION:
      if (waiting(app)) {
        stop_wait(app);
        KillTimer(app.window, tick_timer);
        set_message(app, widen(tr("The wait was cancelled; nothing was armed.")));
      } else if (const std::wstring trouble = cancel_all(app); !trouble.empty()) {
        set_message(app, trouble);
      } else {
        set_message(app, widen(tr("Cancelled: nothing is pending.")));
      }
      show_countdown(app);
      break;
    case IDC_PLUS_5:
    case IDM_PLUS_5:
      adjust(app, pmktimer::step_s);
      break;
    case IDC_MINUS_5:
      adjust(app, -pmktimer::step_s);
      break;
    case IDC_PRESET_15M:
    case IDC_PRESET_30M:
    case IDC_PRESET_1H:
    case IDC_PRESET_2H:
      for (std::size_t i = 0; i < std::size(preset_ids); ++i)
        if (preset_ids[i] == id)
          SetDlgItemTextW(app.window, IDC_WHEN, widen(pmktimer::presets[i].when).c_str());
      break;
    case IDC_WAIT_FOR:
      if (code == CBN_SELCHANGE) enable_fields(app);
      break;
    case IDC_CPU:
    case IDC_NET:
    case IDC_DISK:
      enable_fields(app);
      break;
    case IDC_PROGRAM:
      if (code == CBN_DROPDOWN) list_programs(app);
      break;
    case IDC_PRESET_DOWNLOADS:
    case IDC_PRESET_CPU_RESTS:
    case IDC_PRESET_AWAY:
      for (std::size_t i = 0; i < std::size(wait_preset_ids); ++i)
        if (wait_preset_ids[i] == id) show_form(app, pmktimer::wait_presets[i].form);
      break;
    case IDCANCEL:  // Esc, as the dialog manager sends it
      close_window(app);
      break;
    case IDM_SHOW:
      bring_forward(app);
      break;
    case IDM_EXIT:
      exit_program(app);
      break;
    default:
      break;
  }
}

INT_PTR CALLBACK dialog_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    init_dialog(*reinterpret_cast<timer_app *>(lparam), window);
    return TRUE;
  }
  auto *app = reinterpret_cast<timer_app *>(GetWindowLongPtrW(window, DWLP_USER));
  if (app == nullptr) return FALSE;
  if (message == app->taskbar_created && message != 0) {
    // The notification area came back (Explorer restarted): the icon is gone.
    app->tray.forget();
    update_tray(*app);
    return TRUE;
  }
  switch (message) {
    case WM_COMMAND:
      on_command(*app, LOWORD(wparam), HIWORD(wparam));
      return TRUE;
    case WM_TIMER:
      if (wparam == tick_timer) refresh(*app);
      return TRUE;
    case WM_CLOSE:
      close_window(*app);
      return TRUE;
    case tray_icon::callback_message:
      switch (LOWORD(lparam)) {
        case WM_CONTEXTMENU:
        case WM_RBUTTONUP:
          show_tray_menu(*app);
          break;
        case WM_LBUTTONUP:
        case NIN_SELECT:
        case NIN_KEYSELECT:
          bring_forward(*app);
          break;
        default:
          break;
      }
      return TRUE;
    case WM_COPYDATA: {
      // A second start's command line: it comes forward here, and arms.
      const auto *data = reinterpret_cast<const COPYDATASTRUCT *>(lparam);
      if (data == nullptr || data->dwData != copy_data_command_line) return FALSE;
      const std::wstring line(static_cast<const wchar_t *>(data->lpData),
                              data->cbData / sizeof(wchar_t));
      command_line parsed = parse_arguments(arguments_of(line.c_str(), false));
      parsed.minimized = false;
      if (parsed.help || !parsed.error.empty()) parsed.action.clear();
      if (!parsed.error.empty()) set_message(*app, parsed.error);
      apply(*app, parsed);
      SetWindowLongPtrW(window, DWLP_MSGRESULT, TRUE);
      return TRUE;
    }
    case WM_DPICHANGED: {
      // Per-monitor: the dialog manager scales the dialog's own font and
      // layout; the large countdown font is this program's to scale.
      const auto *suggested = reinterpret_cast<const RECT *>(lparam);
      LOGFONTW font{};
      if (app->countdown_font != nullptr &&
          GetObjectW(app->countdown_font, sizeof font, &font) != 0) {
        const UINT old_dpi = app->tray.dpi();
        font.lfHeight = MulDiv(font.lfHeight, HIWORD(wparam), static_cast<int>(old_dpi));
        set_countdown_font(*app, CreateFontIndirectW(&font));
      }
      SetWindowPos(window, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      app->tray.dpi_changed(HIWORD(wparam));
      return TRUE;
    }
    case WM_DESTROY:
      KillTimer(window, tick_timer);
      app->tray.remove();
      PostQuitMessage(0);
      return TRUE;
    default:
      return FALSE;
  }
}

// ------------------------------------------------------------ start

// A second start hands its command line to the first one's window, which
// comes forward, and ends.
bool hand_to_first_instance(const wchar_t *arguments) {
  HWND first = nullptr;
  // The first may be starting still: its window comes a moment after its mutex.
  for (int attempt = 0; attempt < 100 && first == nullptr; ++attempt) {
    first = FindWindowW(PMKTIMER_CLASS, nullptr);
    if (first == nullptr) Sleep(50);
  }
  if (first == nullptr) return false;
  DWORD first_pid = 0;
  GetWindowThreadProcessId(first, &first_pid);
  // The process the user started may hand the foreground on; the first
  // one, started earlier, may not take it by itself.
  AllowSetForegroundWindow(first_pid);
  const std::wstring line = arguments;
  COPYDATASTRUCT data{};
  data.dwData = copy_data_command_line;
  data.cbData = static_cast<DWORD>(line.size() * sizeof(wchar_t));
  data.lpData = const_cast<wchar_t *>(line.c_str());
  DWORD_PTR result = 0;
  SendMessageTimeoutW(first, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG,
                      5000, &result);
  return true;
}

// The command line past the program's name, as typed.
const wchar_t *arguments_after_program(const wchar_t *line) {
  bool quoted = false;
  for (; *line != L'\0'; ++line) {
    if (*line == L'"') quoted = !quoted;
    if (!quoted && (*line == L' ' || *line == L'\t')) break;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  return line;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  use_string_tables(instance);
  if (!dpi_functions_present()) {
    MessageBoxW(nullptr,
                widen(tr("pmktimer needs Windows 10, version 1607 or later. This version of "
                         "Windows is older: use pmkctl.exe from a command prompt instead."))
                    .c_str(),
                L"pmktimer", MB_OK | MB_ICONERROR);
    return 1;
  }
  const command_line parsed = parse_arguments(arguments_of(GetCommandLineW(), true));
  if (parsed.help || !parsed.error.empty()) {
    const std::wstring text =
        parsed.error.empty() ? usage_text() : parsed.error + L"\n\n" + usage_text();
    const UINT icon = parsed.error.empty() ? UINT{MB_ICONINFORMATION} : UINT{MB_ICONERROR};
    MessageBoxW(nullptr, text.c_str(), L"pmktimer", MB_OK | icon);
    return parsed.error.empty() ? 0 : exit_usage;
  }

  const HANDLE mutex = CreateMutexW(nullptr, FALSE, single_instance_mutex);
  if (mutex != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
    const bool handed = hand_to_first_instance(arguments_after_program(GetCommandLineW()));
    CloseHandle(mutex);
    return handed ? 0 : exit_backend_failed;
  }

  INITCOMMONCONTROLSEX controls{};
  controls.dwSize = sizeof controls;
  controls.dwICC = ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS;
  InitCommonControlsEx(&controls);

  timer_app app;
  app.instance = instance;
  app.state.dry_run = pmk::dry_run_from(GetEnvironmentVariableA);
  app.taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  app.icon = load_small_icon(instance, IDI_PMKTIMER, system_dpi());

  // The dialog's class, so that other programs (and the tests) find the
  // window by it.
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = DefDlgProcW;
  window_class.cbWndExtra = DLGWINDOWEXTRA;
  window_class.hInstance = instance;
  window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_PMKTIMER));
  window_class.hIconSm = app.icon;
  window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  window_class.lpszClassName = PMKTIMER_CLASS;
  if (RegisterClassExW(&window_class) == 0) return exit_backend_failed;

  const HWND window = CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_PMKTIMER), nullptr,
                                         dialog_proc, reinterpret_cast<LPARAM>(&app));
  if (window == nullptr) return exit_backend_failed;
  adopt_other_pending(app);
  refresh(app);
  apply(app, parsed);

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (IsDialogMessageW(window, &message) == FALSE) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  if (app.countdown_font != nullptr) DeleteObject(app.countdown_font);
  if (mutex != nullptr) CloseHandle(mutex);
  return static_cast<int>(message.wParam);
}
