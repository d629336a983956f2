#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/pending.h"
#include "terminal.h"

namespace pmkctl {

namespace {

// The console runs a control handler on a thread of its own.
std::atomic<bool> g_interrupted{false};
// Set by the control handler, so that a wait ends at once instead of at its
// time limit. Like the handler it stays for the life of the process.
HANDLE g_interrupt_event = nullptr;
// Held while waiting: `abort` in another process sets it to end the wait.
HANDLE g_waiting_event = nullptr;
DWORD g_saved_input_mode = 0;
std::size_t g_last_line_length = 0;

BOOL WINAPI on_console_control(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  g_interrupted = true;
  if (g_interrupt_event != nullptr) SetEvent(g_interrupt_event);
  return TRUE;
}

// Windows 10 and later consoles understand the terminal escapes once asked;
// older ones, and some hosts, do not.
bool escapes_understood() {
  static const bool understood = [] {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(out, &mode)) return false;
    return SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  }();
  return understood;
}

DWORD wait_limit(int ms) { return ms > 0 ? static_cast<DWORD>(ms) : 0; }

}  // namespace

void catch_interrupts() {
  if (g_interrupt_event == nullptr) g_interrupt_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_console_control, TRUE);
}

bool interrupted() {
  return g_interrupted ||
         (g_waiting_event != nullptr && WaitForSingleObject(g_waiting_event, 0) == WAIT_OBJECT_0);
}

bool output_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

void redraw_line(const char *text) {
  const std::size_t length = std::strlen(text);
  if (escapes_understood()) {
    std::printf("\r\033[K%s", text);
  } else {
    // Blanks over what is left of a longer line before.
    const int pad = g_last_line_length > length ? static_cast<int>(g_last_line_length - length) : 0;
    std::printf("\r%s%*s", text, pad, "");
  }
  g_last_line_length = length;
}

single_key_mode::single_key_mode() {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (!GetConsoleMode(input, &g_saved_input_mode)) return;
  // ENABLE_PROCESSED_INPUT stays on, so Ctrl+C still reaches the handler.
  // QuickEdit goes off: a click would otherwise start a selection, and the
  // console holds our output (the countdown included) until it ends. The
  // QuickEdit bit counts only with ENABLE_EXTENDED_FLAGS.
  const DWORD line_editing = ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_QUICK_EDIT_MODE;
  const DWORD keys =
      (g_saved_input_mode & ~line_editing) | ENABLE_PROCESSED_INPUT | ENABLE_EXTENDED_FLAGS;
  active_ = SetConsoleMode(input, keys) != 0;
}

single_key_mode::~single_key_mode() {
  // With ENABLE_EXTENDED_FLAGS, so that QuickEdit comes back as it was.
  if (active_)
    SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), g_saved_input_mode | ENABLE_EXTENDED_FLAGS);
}

wake wait_for_event(const single_key_mode &keys, const watched_process *process, int ms) {
  wake woke;
  const ULONGLONG give_up = GetTickCount64() + wait_limit(ms);
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE handles[3];
  DWORD count = 0;
  DWORD key_slot = MAXDWORD;
  DWORD process_slot = MAXDWORD;
  if (keys.active()) {
    key_slot = count;
    handles[count++] = input;
  }
  if (process != nullptr && process->native() != -1) {
    process_slot = count;
    handles[count++] = reinterpret_cast<HANDLE>(process->native());
  }
  if (g_interrupt_event != nullptr) handles[count++] = g_interrupt_event;
  for (;;) {
    if (g_interrupted) return woke;
    const ULONGLONG now = GetTickCount64();
    if (now >= give_up) return woke;
    const DWORD left = static_cast<DWORD>(give_up - now);
    if (count == 0) {
      Sleep(left);
      return woke;
    }
    const DWORD signalled = WaitForMultipleObjects(count, handles, FALSE, left);
    if (signalled == WAIT_TIMEOUT || signalled == WAIT_FAILED) return woke;
    const DWORD slot = signalled - WAIT_OBJECT_0;
    if (slot == process_slot) {
      woke.process_ended = true;
      return woke;
    }
    if (slot != key_slot) continue;  // the interrupt event
    // The input handle is signalled by every console event (focus, mouse,
    // key release); only a key going down with a character counts.
    INPUT_RECORD record;
    DWORD read = 0;
    if (!ReadConsoleInputA(input, &record, 1, &read) || read == 0) return woke;
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
        record.Event.KeyEvent.uChar.AsciiChar != 0) {
      woke.key = record.Event.KeyEvent.uChar.AsciiChar;
      return woke;
    }
  }
}

// Windows has no process name of one's own to set: the wait holds an event
// named after this process instead, which `status` looks for and `abort`
// sets.
waiting_mark::waiting_mark(bool dry_run) {
  char name[96];
  pmk::tools::waiting_event_name(GetCurrentProcessId(), dry_run, name, sizeof name);
  g_waiting_event = CreateEventA(nullptr, TRUE, FALSE, name);
}

waiting_mark::~waiting_mark() {
  if (g_waiting_event != nullptr) CloseHandle(g_waiting_event);
  g_waiting_event = nullptr;
}

}  // namespace pmkctl
