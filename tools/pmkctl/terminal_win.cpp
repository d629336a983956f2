#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "terminal.h"

namespace pmkctl {

namespace {

// The console runs a control handler on a thread of its own.
std::atomic<bool> g_interrupted{false};
// Set by the control handler, so that a wait ends at once instead of at its
// time limit.
HANDLE g_interrupt_event = nullptr;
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

bool interrupted() { return g_interrupted; }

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
  const DWORD keys = (g_saved_input_mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) |
                     ENABLE_PROCESSED_INPUT;
  active_ = SetConsoleMode(input, keys) != 0;
}

single_key_mode::~single_key_mode() {
  if (active_) SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), g_saved_input_mode);
}

char wait_for_key(const single_key_mode &keys, int ms) {
  const ULONGLONG give_up = GetTickCount64() + wait_limit(ms);
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  for (;;) {
    if (g_interrupted) return 0;
    const ULONGLONG now = GetTickCount64();
    if (now >= give_up) return 0;
    const DWORD left = static_cast<DWORD>(give_up - now);
    HANDLE handles[2];
    DWORD count = 0;
    if (keys.active()) handles[count++] = input;
    if (g_interrupt_event != nullptr) handles[count++] = g_interrupt_event;
    if (count == 0) {
      Sleep(left);
      return 0;
    }
    const DWORD woke = WaitForMultipleObjects(count, handles, FALSE, left);
    if (woke != WAIT_OBJECT_0 || !keys.active()) {
      if (woke == WAIT_TIMEOUT || woke == WAIT_FAILED) return 0;
      continue;
    }
    // The input handle is signalled by every console event (focus, mouse,
    // key release); only a key going down with a character counts.
    INPUT_RECORD record;
    DWORD read = 0;
    if (!ReadConsoleInputA(input, &record, 1, &read) || read == 0) return 0;
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
        record.Event.KeyEvent.uChar.AsciiChar != 0)
      return record.Event.KeyEvent.uChar.AsciiChar;
  }
}

}  // namespace pmkctl
