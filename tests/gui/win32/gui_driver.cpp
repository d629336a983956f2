// pmktimer.exe driven as a user would drive it, in a real Win32 GUI (Wine
// on a virtual X server): the window is found by its class, its controls by
// the ids of tools/pmktimer/controls.h, text is read with WM_GETTEXT and
// buttons are pressed with BM_CLICK, all through SendMessageTimeout. Every
// program the helper starts is a logging stand-in in the system directory,
// so an action that ran shows in the log.
//
//   pmk_gui_driver.exe list        the scenarios, one a line
//   pmk_gui_driver.exe SCENARIO    runs one with the pmktimer.exe and
//                                  pmkctl.exe beside it, prints its checks
//                                  and "gui/SCENARIO: N passed, N failed"
//
// PMK_STANDIN_LOG names the stand-ins' log; PMK_GUI_SHOTS, when set, a
// folder for screenshots (BMP, turned into PNG by scripts/test-gui.sh);
// PMK_GUI_DPI the DPI that the run set (LogPixels).
//
// Where Wine and Windows differ, and what this can show of it:
// - Wine shows a balloon as a visible tooltips_class32 window with
//   TTS_BALLOON and never sends NIN_BALLOONSHOW; Windows 10 and later show
//   a notification instead. The checks look for the window.
// - Wine reports every manifest's DPI awareness as per-monitor, and
//   comctl32 as 5.81 whichever is loaded: the manifest is read from the
//   binary, and common controls 6 known by the path of the loaded DLL.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After <windows.h>, which they need.
#include <commctrl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "../../../tools/pmktimer/controls.h"
#include "check.h"
#include "processes.h"
#include "run_program.h"

namespace {

// Limits for polls: how long the window may take to appear, a click to
// show, and a due action to reach the log on a loaded machine.
constexpr std::uint64_t appear_limit_ms = 30000;
constexpr std::uint64_t change_limit_ms = 10000;
constexpr std::uint64_t due_limit_ms = 30000;
constexpr UINT message_limit_ms = 5000;
// Wine takes a balloon down by itself 10 s after it showed at the least;
// one that goes because of what was done must go before that. It is seen a
// poll after it showed (later on a loaded machine), hence the margin.
constexpr std::uint64_t wine_balloon_ms = 10000;
constexpr std::uint64_t balloon_seen_margin_ms = 2000;
constexpr std::uint64_t balloon_gone_limit_ms = 3000;
// How long the countdown is watched, at the least and at the most.
constexpr std::uint64_t countdown_watch_ms = 3500;
constexpr std::uint64_t countdown_watch_limit_ms = 30000;
constexpr DWORD program_limit_ms = 60000;
constexpr DWORD poll_ms = 50;

constexpr int lock_index = 4;  // the action list's order is pmk::action_words'

std::wstring g_folder;  // where pmktimer.exe and pmkctl.exe are
std::string g_log_path;
std::wstring g_shots;
std::string g_scenario;
UINT g_dpi = 0;  // the DPI the stage set for this run, from PMK_GUI_DPI

std::uint64_t now_ms() { return GetTickCount64(); }

std::string narrow(const std::wstring &text) {
  std::string out;
  for (wchar_t c : text) out += c < 128 ? static_cast<char>(c) : '?';
  return out;
}

// Polls `done` until it holds or `limit_ms` have passed; says so when they
// have, as the check that follows cannot tell a slow machine from a fault.
bool wait_until(const std::function<bool()> &done, std::uint64_t limit_ms) {
  for (const std::uint64_t until = now_ms() + limit_ms;; Sleep(poll_ms)) {
    if (done()) return true;
    if (now_ms() >= until) {
      std::printf("  info waited %llu ms in vain (the machine may be overloaded)\n",
                  static_cast<unsigned long long>(limit_ms));
      return false;
    }
  }
}

// ---------------------------------------------------------------- pmktimer

struct timer_process {
  HANDLE process = nullptr;
  DWORD pid = 0;
  HWND window = nullptr;
  std::uint64_t started_ms = 0;  // just before it was started
};

timer_process start_timer(const std::wstring &arguments) {
  timer_process started;
  started.started_ms = now_ms();
  const std::wstring program = g_folder + L"\\pmktimer.exe";
  std::wstring command = L"\"" + program + L"\" " + arguments;
  std::vector<wchar_t> line(command.begin(), command.end());
  line.push_back(L'\0');
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                     &startup, &info) == FALSE) {
    check(false, "pmktimer.exe starts", "CreateProcess failed " + std::to_string(GetLastError()));
    return started;
  }
  CloseHandle(info.hThread);
  started.process = info.hProcess;
  started.pid = info.dwProcessId;
  return started;
}

// The window of class PmkTimerWindow that process `pid` owns.
HWND window_of(DWORD pid) {
  for (HWND w = FindWindowExW(nullptr, nullptr, PMKTIMER_CLASS, nullptr); w != nullptr;
       w = FindWindowExW(nullptr, w, PMKTIMER_CLASS, nullptr)) {
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    if (owner == pid) return w;
  }
  return nullptr;
}

bool find_window(timer_process &timer) {
  const bool found = wait_until(
      [&] {
        timer.window = window_of(timer.pid);
        return timer.window != nullptr && IsWindowVisible(timer.window) != FALSE;
      },
      appear_limit_ms);
  check(found, "the window appears, found by its class");
  return found;
}

bool ended(const timer_process &timer, DWORD limit_ms) {
  return timer.process != nullptr && WaitForSingleObject(timer.process, limit_ms) == WAIT_OBJECT_0;
}

void end_timer(timer_process &timer) {
  if (timer.process == nullptr) return;
  if (!ended(timer, 0)) TerminateProcess(timer.process, 1);
  WaitForSingleObject(timer.process, program_limit_ms);
  CloseHandle(timer.process);
  timer.process = nullptr;
}

std::wstring text_of(HWND window) {
  wchar_t buffer[512] = {};
  DWORD_PTR got = 0;
  if (SendMessageTimeoutW(window, WM_GETTEXT, std::size(buffer), reinterpret_cast<LPARAM>(buffer),
                          SMTO_ABORTIFHUNG, message_limit_ms, &got) == 0)
    return L"(no answer)";
  return std::wstring(buffer, std::min<std::size_t>(got, std::size(buffer) - 1));
}

std::wstring control_text(const timer_process &timer, int id) {
  return text_of(GetDlgItem(timer.window, id));
}

LRESULT send(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  DWORD_PTR result = 0;
  if (SendMessageTimeoutW(window, message, wparam, lparam, SMTO_ABORTIFHUNG, message_limit_ms,
                          &result) == 0)
    check(false, "the window answers message " + std::to_string(message));
  return static_cast<LRESULT>(result);
}

void click(const timer_process &timer, int id) {
  send(GetDlgItem(timer.window, id), BM_CLICK, 0, 0);
}

void set_when(const timer_process &timer, const wchar_t *text) {
  send(GetDlgItem(timer.window, IDC_WHEN), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
}

void choose_lock(const timer_process &timer) {
  send(GetDlgItem(timer.window, IDC_ACTION), CB_SETCURSEL, lock_index, 0);
}

// The notification area's menu commands reach the window as WM_COMMAND.
// Exit opens a message box and returns only when it is closed, so it is
// posted rather than sent.
void menu_command(const timer_process &timer, int id) {
  if (id == IDM_EXIT) {
    PostMessageW(timer.window, WM_COMMAND, MAKEWPARAM(id, 0), 0);
  } else {
    send(timer.window, WM_COMMAND, MAKEWPARAM(id, 0), 0);
  }
}

// ---------------------------------------------------------------- the countdown

struct countdown {
  bool parsed = false;
  std::wstring action;
  int seconds = 0;
  std::wstring text;
};

// "Lock in 0:09:59 (at 23:15)".
countdown read_countdown(const timer_process &timer) {
  countdown c;
  c.text = control_text(timer, IDC_COUNTDOWN);
  const std::size_t in = c.text.find(L" in ");
  if (in == std::wstring::npos) return c;
  int h = 0, m = 0, s = 0;
  if (std::swscanf(c.text.c_str() + in, L" in %d:%2d:%2d", &h, &m, &s) != 3 ||
      c.text.find(L" (at ", in) == std::wstring::npos)
    return c;
  c.action = c.text.substr(0, in);
  c.seconds = h * 3600 + m * 60 + s;
  c.parsed = true;
  return c;
}

// Arms through the window: the action list, WHEN and Start.
struct armed_window {
  std::uint64_t clicked_ms = 0;  // just before Start
  std::uint64_t done_ms = 0;     // once Start's work was done
};

armed_window arm_lock(const timer_process &timer, const wchar_t *when) {
  choose_lock(timer);
  set_when(timer, when);
  armed_window armed;
  armed.clicked_ms = now_ms();
  click(timer, IDC_START);
  armed.done_ms = now_ms();
  return armed;
}

bool shows_nothing_pending(const timer_process &timer) {
  return control_text(timer, IDC_COUNTDOWN) == L"Nothing pending";
}

// ---------------------------------------------------------------- the system

std::vector<std::string> running_names() {
  std::vector<std::string> names;
  for (const PROCESSENTRY32 &e : all_processes()) names.emplace_back(e.szExeFile);
  return names;
}

bool runs(const char *name) {
  const std::vector<std::string> names = running_names();
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string &n) { return _stricmp(n.c_str(), name) == 0; });
}

// The prefix is the scenario's own, so any helper in it is one of its own.
bool no_helper_runs() { return !runs("cmd.exe") && !runs("timeout.exe"); }

std::string standin_log() { return without_returns(read_file(g_log_path)); }

// How many helper waits (timeout.exe) the stand-ins have logged.
std::size_t helper_waits_logged() {
  const std::string log = standin_log();
  std::size_t count = 0;
  for (std::size_t at = log.find("timeout.exe /t "); at != std::string::npos;
       at = log.find("timeout.exe /t ", at + 1))
    ++count;
  return count;
}

// Waits until a helper armed since `before` was counted has started its
// wait: only then has it surely come far enough under Wine for another
// process to read its command line, as pmkctl status does.
bool helper_started_since(std::size_t before) {
  return wait_until([before] { return helper_waits_logged() > before; }, appear_limit_ms);
}

// When balloon_visible() first saw the balloon that is up now (0: none).
std::uint64_t g_balloon_up_since_ms = 0;

// A balloon over the notification area, as Wine shows one.
bool balloon_visible() {
  bool seen = false;
  EnumWindows(
      [](HWND w, LPARAM found) -> BOOL {
        wchar_t name[64] = {};
        GetClassNameW(w, name, static_cast<int>(std::size(name)));
        if (std::wcscmp(name, L"tooltips_class32") == 0 && IsWindowVisible(w) != FALSE &&
            (GetWindowLongW(w, GWL_STYLE) & TTS_BALLOON) != 0)
          *reinterpret_cast<bool *>(found) = true;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&seen));
  if (!seen) {
    g_balloon_up_since_ms = 0;
  } else if (g_balloon_up_since_ms == 0) {
    g_balloon_up_since_ms = now_ms();
  }
  return seen;
}

// Waits for the balloon to be taken down by what was just done: for
// balloon_gone_limit_ms, or, when that is longer, until a little before Wine
// would take it down by itself.
bool balloon_taken_down() {
  const std::uint64_t now = now_ms();
  const std::uint64_t up_since = g_balloon_up_since_ms != 0 ? g_balloon_up_since_ms : now;
  const std::uint64_t wine_would = up_since + wine_balloon_ms - balloon_seen_margin_ms;
  return wait_until([] { return !balloon_visible(); },
                    std::max(balloon_gone_limit_ms, wine_would > now ? wine_would - now : 0));
}

// The tooltips of the icons in the notification area. Wine draws the icons
// in the taskbar itself, each one a tool of one tooltip control of
// Explorer's, placed over the icon; their texts are read through memory
// lent in Explorer.
std::vector<std::wstring> tray_tips() {
  std::vector<std::wstring> tips;
  const HWND tray = FindWindowW(L"Shell_TrayWnd", nullptr);
  DWORD explorer = 0;
  if (tray == nullptr || GetWindowThreadProcessId(tray, &explorer) == 0) return tips;
  HANDLE process =
      OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, explorer);
  if (process == nullptr) return tips;
  constexpr std::size_t text_offset = 1024;
  constexpr std::size_t text_size = 512;  // characters
  BYTE *lent = static_cast<BYTE *>(VirtualAllocEx(process, nullptr, text_offset + text_size * 2,
                                                  MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  for (HWND w = FindWindowExW(nullptr, nullptr, L"tooltips_class32", nullptr);
       lent != nullptr && w != nullptr;
       w = FindWindowExW(nullptr, w, L"tooltips_class32", nullptr)) {
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    if (owner != explorer || (GetWindowLongW(w, GWL_STYLE) & TTS_BALLOON) != 0) continue;
    const LRESULT count = send(w, TTM_GETTOOLCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
      TTTOOLINFOW tool{};
      tool.cbSize = sizeof tool;
      SIZE_T moved = 0;
      WriteProcessMemory(process, lent, &tool, sizeof tool, &moved);
      if (send(w, TTM_ENUMTOOLSW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(lent)) == 0)
        continue;
      ReadProcessMemory(process, lent, &tool, sizeof tool, &moved);
      const wchar_t empty = L'\0';
      WriteProcessMemory(process, lent + text_offset, &empty, sizeof empty, &moved);
      tool.lpszText = reinterpret_cast<wchar_t *>(lent + text_offset);
      WriteProcessMemory(process, lent, &tool, sizeof tool, &moved);
      send(w, TTM_GETTEXTW, text_size, reinterpret_cast<LPARAM>(lent));
      wchar_t text[text_size] = {};
      ReadProcessMemory(process, lent + text_offset, text, sizeof text - sizeof(wchar_t), &moved);
      // A removed icon's tool stays, with an empty place.
      if (IsRectEmpty(&tool.rect) == FALSE) tips.emplace_back(text);
    }
  }
  if (lent != nullptr) VirtualFreeEx(process, lent, 0, MEM_RELEASE);
  CloseHandle(process);
  return tips;
}

// The icon, with the action and the time left as its tooltip.
bool icon_shows(const wchar_t *text) {
  const std::vector<std::wstring> tips = tray_tips();
  return tips.size() == 1 && tips[0].find(text) != std::wstring::npos;
}

bool no_icon() { return tray_tips().empty(); }

std::string tips_seen() {
  std::string all;
  for (const std::wstring &t : tray_tips()) all += "'" + narrow(t) + "' ";
  return all.empty() ? std::string("none") : all;
}

// The message box of process `pid`, if one is up.
HWND message_box_of(DWORD pid) {
  for (HWND w = FindWindowExW(nullptr, nullptr, L"#32770", nullptr); w != nullptr;
       w = FindWindowExW(nullptr, w, L"#32770", nullptr)) {
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    if (owner == pid && IsWindowVisible(w) != FALSE) return w;
  }
  return nullptr;
}

// All the text of a message box: its static texts, joined.
std::wstring message_box_text(HWND box) {
  std::wstring all;
  for (HWND child = GetWindow(box, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    wchar_t name[32] = {};
    GetClassNameW(child, name, static_cast<int>(std::size(name)));
    if (_wcsicmp(name, L"Static") == 0) all += text_of(child) + L"\n";
  }
  return all;
}

output pmkctl(const std::string &arguments) {
  const output result = run_to_end(narrow(g_folder) + "\\pmkctl.exe", arguments, program_limit_ms);
  check(result.ran, "pmkctl.exe " + arguments + " runs to its end");
  return result;
}

// Closing the window with nothing pending ends pmktimer.
void close_idle(timer_process &timer) {
  send(timer.window, WM_CLOSE, 0, 0);
  check(ended(timer, program_limit_ms), "closing with nothing pending ends pmktimer");
  end_timer(timer);
}

void cancel_and_close(timer_process &timer) {
  click(timer, IDC_CANCEL_ACTION);
  check(wait_until(no_helper_runs, change_limit_ms), "Cancel: no helper process is left");
  close_idle(timer);
}

// ---------------------------------------------------------------- screenshots

// The screen (the virtual desktop) as a BMP file, after the window has had
// the time to paint what it was last told.
void screenshot(const timer_process &timer, const char *name) {
  if (g_shots.empty()) return;
  if (timer.window != nullptr) {
    RedrawWindow(timer.window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    // A message answered means the paint before it has been done.
    send(timer.window, WM_NULL, 0, 0);
  }
  const int width = GetSystemMetrics(SM_CXSCREEN);
  const int height = GetSystemMetrics(SM_CYSCREEN);
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY);
  SelectObject(memory, old);
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = width;
  header.biHeight = height;
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biCompression = BI_RGB;
  const DWORD row = static_cast<DWORD>((width * 3 + 3) & ~3);
  std::vector<BYTE> pixels(static_cast<std::size_t>(row) * static_cast<std::size_t>(height));
  GetDIBits(memory, bitmap, 0, static_cast<UINT>(height), pixels.data(),
            reinterpret_cast<BITMAPINFO *>(&header), DIB_RGB_COLORS);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;  // "BM"
  file.bfOffBits = sizeof file + sizeof header;
  file.bfSize = file.bfOffBits + static_cast<DWORD>(pixels.size());
  const std::wstring path = g_shots + L"\\" + std::wstring(g_scenario.begin(), g_scenario.end()) +
                            L"-" + std::wstring(name, name + std::strlen(name)) + L".bmp";
  HANDLE out = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(out, &file, sizeof file, &written, nullptr);
  WriteFile(out, &header, sizeof header, &written, nullptr);
  WriteFile(out, pixels.data(), static_cast<DWORD>(pixels.size()), &written, nullptr);
  CloseHandle(out);
  // Where the window is on it, as ImageMagick's geometry, to cut it out.
  RECT at{};
  if (timer.window == nullptr || IsWindowVisible(timer.window) == FALSE ||
      GetWindowRect(timer.window, &at) == FALSE)
    return;
  const std::wstring rect_path = path.substr(0, path.size() - 4) + L".rect";
  std::FILE *rect = _wfopen(rect_path.c_str(), L"w");
  if (rect == nullptr) return;
  std::fprintf(rect, "%ldx%ld+%ld+%ld\n", at.right - at.left, at.bottom - at.top, at.left, at.top);
  std::fclose(rect);
}

// ---------------------------------------------------------------- scenarios

// The countdown is the library's remaining_s: Start arms 600 s at a moment
// between `clicked_ms` and `done_ms`, so at a read between r0 and r1 the
// library says ceil((deadline - now) / 1000), and the window shows that as
// read at its last tick, at most a second before.
void scenario_countdown() {
  timer_process timer = start_timer(L"");
  if (!find_window(timer)) return end_timer(timer);
  check(shows_nothing_pending(timer), "it starts with nothing pending",
        narrow(control_text(timer, IDC_COUNTDOWN)));
  check(no_icon(), "with no icon in the notification area");
  const UINT dpi = GetDpiForWindow(timer.window);
  check(g_dpi == 0 || dpi == g_dpi, "the window runs at the DPI of the run",
        std::to_string(dpi) + " DPI");
  const std::size_t waits_before = helper_waits_logged();
  const armed_window armed = arm_lock(timer, L"10m");
  const countdown first = read_countdown(timer);
  check(first.parsed && first.action == L"Lock", "the countdown reads 'Lock in h:mm:ss (at ...)'",
        narrow(first.text));

  int last = -1;
  int changes = 0;
  bool in_step = true;
  bool within_a_second = true;
  std::string seen;
  std::uint64_t last_read_ms = 0;
  // Watched until it has changed twice, for countdown_watch_ms at the least.
  const std::uint64_t watched_from = now_ms();
  for (std::uint64_t now = watched_from;
       now < watched_from + countdown_watch_limit_ms &&
       (now < watched_from + countdown_watch_ms || changes < 2);
       Sleep(poll_ms), now = now_ms()) {
    const std::uint64_t r0 = now_ms();
    const countdown c = read_countdown(timer);
    const std::uint64_t r1 = now_ms();
    if (!c.parsed) continue;
    const double earliest =
        (static_cast<double>(armed.clicked_ms) + 600000.0 - static_cast<double>(r1)) / 1000.0;
    const double latest =
        (static_cast<double>(armed.done_ms) + 600000.0 - static_cast<double>(r0)) / 1000.0;
    if (c.seconds < static_cast<int>(earliest) || c.seconds > static_cast<int>(latest) + 2) {
      within_a_second = false;
      seen += " [" + std::to_string(c.seconds) + " not in " + std::to_string(earliest) + ".." +
              std::to_string(latest) + "]";
    }
    if (last >= 0 && c.seconds != last) {
      ++changes;
      // A driver that was itself held up longer than a second may miss one.
      if (c.seconds != last - 1 && r0 - last_read_ms < 900) in_step = false;
      seen += " " + std::to_string(c.seconds);
    }
    last = c.seconds;
    last_read_ms = r1;
  }
  check(within_a_second, "the countdown is the library's remaining_s within a second", seen);
  check(wait_until([] { return icon_shows(L"Lock in 0:09:"); }, change_limit_ms),
        "an icon shows in the notification area, with the action and the time left as tooltip");
  check(changes >= 2, "it counts down",
        seen + " (fewer than two changes within " +
            std::to_string(countdown_watch_limit_ms / 1000) +
            " s; the machine may be overloaded)");
  check(in_step, "a second at a time, none skipped or shown twice", seen);
  const LRESULT range = send(GetDlgItem(timer.window, IDC_PROGRESS), PBM_GETRANGE, FALSE, 0);
  const LRESULT position = send(GetDlgItem(timer.window, IDC_PROGRESS), PBM_GETPOS, 0, 0);
  const LRESULT ran_s = static_cast<LRESULT>((now_ms() - armed.clicked_ms) / 1000);
  check(range == 600 && position >= ran_s - 2 && position <= ran_s + 1,
        "the progress bar runs over the 600 s armed, as far as they have run",
        std::to_string(position) + " of " + std::to_string(range) + " after " +
            std::to_string(ran_s) + " s");
  check(helper_started_since(waits_before), "the helper that the window armed starts its wait",
        standin_log());
  const output status = pmkctl("status --json");
  check(status.out.find("\"action\":\"lock\"") != std::string::npos,
        "pmkctl status sees the helper that the window armed", status.out);

  click(timer, IDC_CANCEL_ACTION);
  check(shows_nothing_pending(timer), "Cancel: the window shows nothing pending",
        narrow(control_text(timer, IDC_COUNTDOWN)));
  check(wait_until(no_helper_runs, change_limit_ms), "Cancel: no helper process is left");
  check(wait_until(no_icon, change_limit_ms), "Cancel: the icon is gone", tips_seen());
  close_idle(timer);
}

// Lock in 5 s really runs: the stand-in logs rundll32's LockWorkStation.
void scenario_lock_runs() {
  timer_process timer = start_timer(L"");
  if (!find_window(timer)) return end_timer(timer);
  arm_lock(timer, L"5");
  const bool locked = wait_until(
      [] { return standin_log().find("user32.dll,LockWorkStation") != std::string::npos; },
      due_limit_ms);
  check(locked, "Start with lock in 5 s runs rundll32.exe user32.dll,LockWorkStation",
        standin_log());
  check(
      wait_until(
          [&] { return control_text(timer, IDC_COUNTDOWN).find(L"was due") != std::wstring::npos; },
          change_limit_ms),
      "the window says the action was due", narrow(control_text(timer, IDC_COUNTDOWN)));
  send(timer.window, WM_CLOSE, 0, 0);
  check(ended(timer, program_limit_ms), "closing once it was due ends pmktimer");
  end_timer(timer);
}

// +5 min adds 300 s, -5 min takes them away, never below the library's 5 s;
// each re-arms the helper, as pmkctl status reads its delay from its
// command line.
void scenario_adjust() {
  timer_process timer = start_timer(L"");
  if (!find_window(timer)) return end_timer(timer);
  const struct {
    const char *step;
    int control;  // 0: arm through Start with `when`
    const wchar_t *when;
    int least, most;  // what the window and the helper then say, in seconds
  } steps[] = {
      {"Start with 10m", 0, L"10m", 598, 600},
      {"+5 min", IDC_PLUS_5, nullptr, 896, 900},
      {"-5 min", IDC_MINUS_5, nullptr, 594, 600},
      {"Start with 100", 0, L"100", 98, 100},
      {"-5 min from 100 s: down to 5 s, not under", IDC_MINUS_5, nullptr, 4, 5},
  };
  for (const auto &s : steps) {
    const std::size_t waits_before = helper_waits_logged();
    if (s.control == 0) {
      arm_lock(timer, s.when);
    } else {
      click(timer, s.control);
    }
    const countdown c = read_countdown(timer);
    check(c.parsed && c.seconds >= s.least && c.seconds <= s.most,
          std::string(s.step) + ": the window counts from there", narrow(c.text));
    check(helper_started_since(waits_before), std::string(s.step) + ": the new helper starts its wait",
          standin_log());
    const output status = pmkctl("status --json");
    const std::size_t at = status.out.find("\"remaining_s\":");
    const int helper_s = at != std::string::npos ? std::atoi(status.out.c_str() + at + 14) : -1;
    check(helper_s >= s.least && helper_s <= s.most && status.out.find("},{") == std::string::npos,
          std::string(s.step) + ": one helper, armed anew for that", status.out);
  }
  cancel_and_close(timer);
}

// WHEN that is none of the forms, or that the library refuses, arms nothing
// and says why on the message line.
void scenario_refusal() {
  timer_process timer = start_timer(L"");
  if (!find_window(timer)) return end_timer(timer);
  const struct {
    const wchar_t *when;
    const wchar_t *said;
  } cases[] = {
      {L"25:00", L"Type a delay such as 30m or 1h30m, or a time such as 23:30, not '25:00'."},
      {L"0130", L"not '0130'."},
      {L"now", L"not 'now'."},
      {L"4", L"Type a delay of at least 5 seconds, not '4'."},
      {L"25h", L"Type a delay of at most 24 hours, not '25h'."},
  };
  for (const auto &c : cases) {
    arm_lock(timer, c.when);
    const std::wstring message = control_text(timer, IDC_MESSAGE);
    const std::string name = "WHEN '" + narrow(c.when) + "'";
    check(message.find(c.said) != std::wstring::npos, name + " is refused, saying why",
          narrow(message));
    check(shows_nothing_pending(timer), name + " leaves nothing pending",
          narrow(control_text(timer, IDC_COUNTDOWN)));
  }
  const output status = pmkctl("status --json");
  check(status.out == "[]\n" && !runs("cmd.exe"), "no helper was ever started", status.out);
  close_idle(timer);
}

// pmktimer --warn 20s lock 25: the icon is there while it is pending, the
// balloon by 20 s before.
timer_process start_warned() {
  timer_process timer = start_timer(L"--warn 20s lock 25");
  if (!find_window(timer)) return timer;
  const countdown c = read_countdown(timer);
  // Less the time since pmktimer was started, however slow its start.
  const int since_start_s = static_cast<int>((now_ms() - timer.started_ms + 999) / 1000);
  check(c.parsed && c.seconds <= 25 && c.seconds >= 25 - since_start_s - 1,
        "the command line armed lock in 25 s",
        narrow(c.text) + ", " + std::to_string(since_start_s) + " s after the start");
  // Unless the machine was so slow that the window came after it.
  check((c.parsed && c.seconds <= 21) || !balloon_visible(), "no balloon before the warning time");
  const bool shown = wait_until(
                         [&] {
                           const countdown now = read_countdown(timer);
                           return balloon_visible() || (now.parsed && now.seconds < 18);
                         },
                         change_limit_ms) &&
                     balloon_visible();
  check(shown, "the balloon shows by 20 s before the action",
        narrow(control_text(timer, IDC_COUNTDOWN)));
  return timer;
}

void scenario_warn_plus() {
  timer_process timer = start_warned();
  if (timer.window == nullptr) return end_timer(timer);
  click(timer, IDC_PLUS_5);
  check(balloon_taken_down(), "+5 min takes the balloon down");
  cancel_and_close(timer);
}

void scenario_warn_cancel() {
  timer_process timer = start_warned();
  if (timer.window == nullptr) return end_timer(timer);
  menu_command(timer, IDM_CANCEL_ACTION);
  check(balloon_taken_down(), "the icon's Cancel action takes the balloon down");
  check(shows_nothing_pending(timer), "and leaves nothing pending");
  check(wait_until(no_helper_runs, change_limit_ms), "and no helper process");
  close_idle(timer);
}

// Exit says that the action stays armed, and leaves it armed.
void scenario_warn_exit() {
  timer_process timer = start_warned();
  if (timer.window == nullptr) return end_timer(timer);
  menu_command(timer, IDM_EXIT);
  HWND box = nullptr;
  check(wait_until([&] { return (box = message_box_of(timer.pid)) != nullptr; }, change_limit_ms),
        "Exit says something before it exits");
  const std::wstring said = box != nullptr ? message_box_text(box) : L"";
  check(said.find(L"stays armed") != std::wstring::npos &&
            said.find(L"Lock in") != std::wstring::npos,
        "that the action stays armed", narrow(said));
  if (box != nullptr) send(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
  check(ended(timer, program_limit_ms), "and then exits");
  check(balloon_taken_down(), "the balloon is gone with it");
  check(wait_until(no_icon, change_limit_ms), "and so is the icon");
  check(helper_started_since(0), "the helper armed has started its wait", standin_log());
  const output status = pmkctl("status --json");
  check(status.out.find("\"action\":\"lock\"") != std::string::npos,
        "the lock is still armed after pmktimer has exited", status.out);
  pmkctl("abort");
  check(wait_until(no_helper_runs, change_limit_ms), "pmkctl abort then ends it");
  end_timer(timer);
}

// In the last minute the window comes to the front and stays on top, with
// Cancel focused.
void scenario_last_minute() {
  timer_process timer = start_timer(L"--minimized lock 64");
  // Unless the machine was so slow that the window came in the last minute.
  const bool hidden_at_start =
      wait_until([&] { return (timer.window = window_of(timer.pid)) != nullptr; },
                 appear_limit_ms) &&
      (IsWindowVisible(timer.window) == FALSE || [&] {
         const countdown c = read_countdown(timer);
         return c.parsed && c.seconds <= 60;
       }());
  check(hidden_at_start, "--minimized starts in the notification area, the window hidden");
  const bool forward =
      timer.window != nullptr &&
      wait_until([&] { return IsWindowVisible(timer.window) != FALSE; }, change_limit_ms + 5000);
  check(forward, "at 60 s before the action the window shows");
  if (!forward) return end_timer(timer);
  check((GetWindowLongW(timer.window, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0, "and stays on top");
  check(GetForegroundWindow() == timer.window, "in front");
  GUITHREADINFO gui{};
  gui.cbSize = sizeof gui;
  GetGUIThreadInfo(GetWindowThreadProcessId(timer.window, nullptr), &gui);
  check(gui.hwndFocus == GetDlgItem(timer.window, IDC_CANCEL_ACTION), "with Cancel focused");
  check(wait_until(balloon_visible, change_limit_ms), "and a balloon warns of the last minute");
  click(timer, IDC_CANCEL_ACTION);
  check((GetWindowLongW(timer.window, GWL_EXSTYLE) & WS_EX_TOPMOST) == 0,
        "Cancel: no longer on top");
  check(balloon_taken_down(), "Cancel: the balloon is gone");
  check(wait_until(no_helper_runs, change_limit_ms), "Cancel: no helper process is left");
  close_idle(timer);
}

// Closing the window hides it and keeps the action, with a balloon the
// first time; Show brings it back; Esc hides it too.
void scenario_close_hides() {
  timer_process timer = start_timer(L"");
  if (!find_window(timer)) return end_timer(timer);
  arm_lock(timer, L"10m");
  send(timer.window, WM_CLOSE, 0, 0);
  check(IsWindowVisible(timer.window) == FALSE && !ended(timer, 0),
        "closing hides the window; pmktimer runs on");
  check(wait_until([] { return icon_shows(L"Lock in"); }, change_limit_ms),
        "in the notification area");
  check(wait_until(balloon_visible, change_limit_ms), "a balloon says so, the first time");
  const countdown c = read_countdown(timer);
  check(c.parsed && c.seconds > 590, "the action stays armed", narrow(c.text));
  menu_command(timer, IDM_SHOW);
  check(IsWindowVisible(timer.window) != FALSE, "the icon's Show brings the window back");
  send(timer.window, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0);
  check(IsWindowVisible(timer.window) == FALSE, "Esc hides it again");
  click(timer, IDC_CANCEL_ACTION);
  check(wait_until(no_helper_runs, change_limit_ms), "Cancel while hidden: no helper is left");
  menu_command(timer, IDM_EXIT);
  check(ended(timer, program_limit_ms), "Exit with nothing pending exits at once");
  end_timer(timer);
}

// What pmkctl armed before the window started is shown, and can be cancelled.
void scenario_pending_at_start() {
  const output armed = pmkctl("--detach lock 60");
  check(armed.code == 0, "pmkctl.exe --detach lock 60 arms", armed.err);
  timer_process timer = start_timer(L"");
  if (!find_window(timer)) return end_timer(timer);
  const countdown c = read_countdown(timer);
  check(c.parsed && c.action == L"Lock" && c.seconds <= 60 && c.seconds >= 40 &&
            c.text.find(L"set by another program (process ") != std::wstring::npos,
        "the window shows the lock that pmkctl armed", narrow(c.text));
  click(timer, IDC_CANCEL_ACTION);
  check(shows_nothing_pending(timer), "Cancel: nothing pending");
  check(wait_until(no_helper_runs, change_limit_ms), "Cancel ends pmkctl's helper");
  check(standin_log().find("LockWorkStation") == std::string::npos, "the lock never ran");
  close_idle(timer);
}

// A second start brings the first window forward, hands it its command
// line, and exits.
void scenario_second_instance() {
  timer_process first = start_timer(L"");
  if (!find_window(first)) return end_timer(first);
  arm_lock(first, L"10m");
  send(first.window, WM_CLOSE, 0, 0);
  check(IsWindowVisible(first.window) == FALSE, "the first window is hidden");
  timer_process second = start_timer(L"lock 20m");
  check(ended(second, program_limit_ms), "a second pmktimer exits");
  DWORD code = 1;
  if (second.process != nullptr) GetExitCodeProcess(second.process, &code);
  check(code == 0, "with status 0", std::to_string(code));
  check(wait_until([&] { return IsWindowVisible(first.window) != FALSE; }, change_limit_ms),
        "the first window comes forward");
  check(GetForegroundWindow() == first.window, "in front");
  check(window_of(second.pid) == nullptr, "the second made no window of its own");
  const countdown c = read_countdown(first);
  check(c.parsed && c.seconds > 1190 && c.seconds <= 1200,
        "the first armed what the second was given: lock in 20 min", narrow(c.text));
  click(first, IDC_CANCEL_ACTION);
  check(wait_until(no_helper_runs, change_limit_ms), "Cancel: no helper process is left");
  send(first.window, WM_CLOSE, 0, 0);
  check(ended(first, program_limit_ms), "closing with nothing pending ends pmktimer");
  end_timer(second);
  end_timer(first);
}

// The keyboard: Enter starts, a mnemonic presses its button, Esc hides.
void scenario_keyboard() {
  timer_process timer = start_timer(L"");
  if (!find_window(timer)) return end_timer(timer);
  // With nothing pending Cancel, +5 and -5 min are disabled, and Tab passes
  // them; so it passes the days (off but for chosen days), the conditions'
  // fields (off while WHEN alone is asked for) and Remove (off with no
  // entries).
  const int tab_order[] = {IDC_WHEN,      IDC_REPEAT,    IDC_PRESET_15M,       IDC_PRESET_30M,
                           IDC_PRESET_1H, IDC_PRESET_2H, IDC_WAIT_FOR,         IDC_PRESET_DOWNLOADS,
                           IDC_PRESET_CPU_RESTS, IDC_PRESET_AWAY, IDC_START, IDC_ENTRIES,
                           IDC_ACTION};
  std::string order;
  bool in_order = true;
  HWND at = GetDlgItem(timer.window, IDC_ACTION);
  for (const int expected : tab_order) {
    at = GetNextDlgTabItem(timer.window, at, FALSE);
    order += std::to_string(GetDlgCtrlID(at)) + " ";
    in_order = in_order && GetDlgCtrlID(at) == expected;
  }
  check(in_order,
        "Tab goes Action, When, Repeat, the presets, Wait for, its presets, Start, Entries, and "
        "round again",
        order);
  choose_lock(timer);
  set_when(timer, L"10m");
  const HWND when = GetDlgItem(timer.window, IDC_WHEN);
  SetForegroundWindow(timer.window);
  send(timer.window, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(when), TRUE);
  PostMessageW(when, WM_KEYDOWN, VK_RETURN, 1);
  PostMessageW(when, WM_KEYUP, VK_RETURN, 0xC0000001);
  check(wait_until([&] { return read_countdown(timer).parsed; }, change_limit_ms),
        "Enter in WHEN starts", narrow(control_text(timer, IDC_COUNTDOWN)));
  // Alt+C: WM_SYSCHAR as the keyboard sends it, for the dialog manager.
  PostMessageW(when, WM_SYSCHAR, L'c', 0x20000001);
  check(wait_until([&] { return shows_nothing_pending(timer); }, change_limit_ms),
        "Alt+C presses Cancel", narrow(control_text(timer, IDC_COUNTDOWN)));
  PostMessageW(when, WM_KEYDOWN, VK_RETURN, 1);
  PostMessageW(when, WM_KEYUP, VK_RETURN, 0xC0000001);
  check(wait_until([&] { return read_countdown(timer).parsed; }, change_limit_ms),
        "Enter arms again");
  PostMessageW(when, WM_KEYDOWN, VK_ESCAPE, 1);
  PostMessageW(when, WM_KEYUP, VK_ESCAPE, 0xC0000001);
  check(wait_until([&] { return IsWindowVisible(timer.window) == FALSE; }, change_limit_ms),
        "Esc hides the window");
  click(timer, IDC_CANCEL_ACTION);
  check(wait_until(no_helper_runs, change_limit_ms), "Cancel: no helper process is left");
  menu_command(timer, IDM_EXIT);
  check(ended(timer, program_limit_ms), "Exit with nothing pending exits at once");
  end_timer(timer);
}

// Dry run shows in the title and on the countdown line, and arms nothing.
void scenario_dry_run() {
  SetEnvironmentVariableW(L"PMK_DRY_RUN", L"1");
  timer_process timer = start_timer(L"");
  SetEnvironmentVariableW(L"PMK_DRY_RUN", nullptr);
  if (!find_window(timer)) return end_timer(timer);
  check(text_of(timer.window).find(L"dry run") != std::wstring::npos, "the title says dry run",
        narrow(text_of(timer.window)));
  arm_lock(timer, L"10m");
  const countdown c = read_countdown(timer);
  check(c.parsed && c.text.find(L"dry run") != std::wstring::npos,
        "the countdown line says dry run", narrow(c.text));
  const output status = pmkctl("status --json");
  check(status.out == "[]\n" && !runs("cmd.exe") &&
            standin_log().find("timeout.exe") == std::string::npos,
        "no helper was started", status.out);
  click(timer, IDC_CANCEL_ACTION);
  close_idle(timer);
}

// Start with the repeat Daily makes an entry of Task Scheduler and arms
// nothing now; the entry shows in the list, and Remove there removes it.
void scenario_repeat() {
  timer_process timer = start_timer(L"");
  if (!find_window(timer)) return end_timer(timer);
  const HWND repeat = GetDlgItem(timer.window, IDC_REPEAT);
  send(repeat, CB_SETCURSEL, 1, 0);  // Daily, after Never
  send(timer.window, WM_COMMAND, MAKEWPARAM(IDC_REPEAT, CBN_SELCHANGE),
       reinterpret_cast<LPARAM>(repeat));
  check(control_text(timer, IDC_REPEAT) == L"Daily", "Repeat: Daily is chosen",
        narrow(control_text(timer, IDC_REPEAT)));
  check(IsWindowEnabled(GetDlgItem(timer.window, IDC_DAY_FIRST)) == FALSE,
        "the days stay off for Daily");
  set_when(timer, L"23:30");
  click(timer, IDC_START);  // the first action, shutdown
  const std::wstring said = control_text(timer, IDC_MESSAGE);
  check(said == L"Made the entry shutdown-2330-daily: shutdown at 23:30 (daily), armed 5m before.",
        "Start says it made the entry", narrow(said));
  check(shows_nothing_pending(timer), "and arms nothing now",
        narrow(control_text(timer, IDC_COUNTDOWN)));
  const output listed = pmkctl("every --name shutdown-2330-daily");
  check(listed.code == 0 && listed.out.find("shutdown-2330-daily") != std::string::npos,
        "pmkctl every finds the entry in Task Scheduler", listed.out + listed.err);
  const HWND list = GetDlgItem(timer.window, IDC_ENTRIES);
  check(send(list, LB_GETCOUNT, 0, 0) == 1, "the list shows the entry");
  wchar_t line[256] = {};
  if (send(list, LB_GETTEXTLEN, 0, 0) < static_cast<LRESULT>(std::size(line)))
    send(list, LB_GETTEXT, 0, reinterpret_cast<LPARAM>(line));
  check(std::wstring(line).starts_with(L"shutdown-2330-daily: shutdown at 23:30 (daily)"),
        "with its name, time and days", narrow(line));

  send(list, LB_SETCURSEL, 0, 0);
  click(timer, IDC_REMOVE_ENTRY);
  check(control_text(timer, IDC_MESSAGE) == L"Removed the entry shutdown-2330-daily.",
        "Remove says it removed the entry", narrow(control_text(timer, IDC_MESSAGE)));
  check(send(list, LB_GETCOUNT, 0, 0) == 0, "the list is empty");
  const output gone = pmkctl("every --name shutdown-2330-daily");
  check(gone.code == 2 && gone.err.find("no entry named") != std::string::npos,
        "Task Scheduler has it no more", gone.out + gone.err);
  close_idle(timer);
}

// --help and a refused command line answer in a message box, and arm nothing.
void scenario_command_line() {
  const struct {
    const wchar_t *arguments;
    const wchar_t *said;
    DWORD code;
  } cases[] = {
      {L"--help", L"pmktimer [--minimized] [--warn DURATION] [ACTION WHEN]", 0},
      {L"--bogus", L"unknown option --bogus", 2},
      {L"--warn 5x lock 60", L"--warn needs a duration such as 20s, 5m or 1h30m, not '5x'", 2},
      {L"lock", L"expected ACTION WHEN, or nothing", 2},
  };
  for (const auto &c : cases) {
    const std::string name = "pmktimer " + narrow(c.arguments);
    timer_process timer = start_timer(c.arguments);
    HWND box = nullptr;
    check(wait_until([&] { return (box = message_box_of(timer.pid)) != nullptr; }, appear_limit_ms),
          name + " shows a message box");
    const std::wstring said = box != nullptr ? message_box_text(box) : L"";
    check(said.find(c.said) != std::wstring::npos, name + " says so", narrow(said));
    check(window_of(timer.pid) == nullptr, name + " opens no window");
    if (box != nullptr) send(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
    DWORD code = 0xFFFFFFFFu;
    if (ended(timer, program_limit_ms)) GetExitCodeProcess(timer.process, &code);
    check(code == c.code, name + " then exits with " + std::to_string(c.code),
          std::to_string(code));
    end_timer(timer);
  }
  check(!runs("cmd.exe") && standin_log().find("timeout.exe") == std::string::npos,
        "nothing was armed", standin_log());
}

// Common controls 6 and per-monitor v2 DPI awareness, as far as Wine shows
// them: the DLL that was loaded, and the manifest in the binary.
void scenario_manifest() {
  timer_process timer = start_timer(L"");
  if (!find_window(timer)) return end_timer(timer);
  std::string comctl;
  HANDLE modules = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, timer.pid);
  if (modules != INVALID_HANDLE_VALUE) {
    MODULEENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Module32First(modules, &entry); more; more = Module32Next(modules, &entry))
      if (_stricmp(entry.szModule, "comctl32.dll") == 0) comctl = entry.szExePath;
    CloseHandle(modules);
  }
  std::string lower = comctl;
  for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  check(
      lower.find("\\winsxs\\") != std::string::npos &&
          lower.find("microsoft.windows.common-controls_6595b64144ccf1df_6.") != std::string::npos,
      "comctl32.dll is common controls 6, from the side-by-side store", comctl);

  const std::wstring program = g_folder + L"\\pmktimer.exe";
  HMODULE image = LoadLibraryExW(program.c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  std::string manifest;
  if (image != nullptr) {
    HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
    HGLOBAL loaded = found != nullptr ? LoadResource(image, found) : nullptr;
    const char *bytes =
        loaded != nullptr ? static_cast<const char *>(LockResource(loaded)) : nullptr;
    if (bytes != nullptr) manifest.assign(bytes, SizeofResource(image, found));
    FreeLibrary(image);
  }
  check(manifest.find("<dpiAwareness "
                      "xmlns=\"http://schemas.microsoft.com/SMI/2016/"
                      "WindowsSettings\">PerMonitorV2</dpiAwareness>") != std::string::npos,
        "the manifest asks for per-monitor v2 DPI awareness", manifest);
  check(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"") !=
            std::string::npos,
        "the manifest asks for common controls 6");
  close_idle(timer);
}

void ask_cpu_quiet(const timer_process &timer, const wchar_t *below, const wchar_t *quiet_for,
                   const wchar_t *when);

// Screenshots of the start, the countdown, the warning, Cancel and a wait, for
// people to look at (the stage runs this one alone on the display, since
// Wine's capture shows only what no other desktop covers).
void scenario_screenshots() {
  timer_process timer = start_timer(L"--warn 9m57s");
  if (!find_window(timer)) return end_timer(timer);
  screenshot(timer, "start");
  arm_lock(timer, L"10m");
  check(wait_until(
            [&] {
              const countdown c = read_countdown(timer);
              return c.parsed && c.seconds < 600;
            },
            change_limit_ms),
        "the countdown runs", narrow(control_text(timer, IDC_COUNTDOWN)));
  screenshot(timer, "countdown");
  check(wait_until(balloon_visible, change_limit_ms), "the warning shows");
  screenshot(timer, "warning");
  click(timer, IDC_CANCEL_ACTION);
  check(balloon_taken_down() && wait_until(no_icon, change_limit_ms),
        "Cancel takes the warning and the icon away");
  screenshot(timer, "cancel");
  // A wait that holds for long: the CPU below 99% for an hour.
  ask_cpu_quiet(timer, L"99%", L"1h", L"5m");
  click(timer, IDC_START);
  check(wait_until([&] { return control_text(timer, IDC_READINGS).starts_with(L"CPU use ") &&
                                control_text(timer, IDC_READINGS).find(L"measured") ==
                                    std::wstring::npos; },
                   change_limit_ms),
        "a wait shows its reading", narrow(control_text(timer, IDC_READINGS)));
  screenshot(timer, "waiting");
  click(timer, IDC_CANCEL_ACTION);
  close_idle(timer);
}

// ---------------------------------------------------------------- waits

// What to wait for: the list's item, told to the dialog as a user's choice is.
void choose_wait(const timer_process &timer, int index) {
  const HWND list = GetDlgItem(timer.window, IDC_WAIT_FOR);
  send(list, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
  send(timer.window, WM_COMMAND, MAKEWPARAM(IDC_WAIT_FOR, CBN_SELCHANGE),
       reinterpret_cast<LPARAM>(list));
}

void set_check(const timer_process &timer, int id, bool on) {
  const HWND box = GetDlgItem(timer.window, id);
  send(box, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
  send(timer.window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(box));
}

void set_text(const timer_process &timer, int id, const wchar_t *text) {
  send(GetDlgItem(timer.window, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
}

bool is_checked(const timer_process &timer, int id) {
  return send(GetDlgItem(timer.window, id), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

bool enabled(const timer_process &timer, int id) {
  return IsWindowEnabled(GetDlgItem(timer.window, id)) != FALSE;
}

constexpr int wait_quiet = 1;
constexpr int wait_away = 2;
constexpr int wait_program = 3;

// A quiet wait for the CPU alone, then lock WHEN after it.
void ask_cpu_quiet(const timer_process &timer, const wchar_t *below, const wchar_t *quiet_for,
                   const wchar_t *when) {
  choose_lock(timer);
  set_when(timer, when);
  choose_wait(timer, wait_quiet);
  set_check(timer, IDC_CPU, true);
  set_check(timer, IDC_NET, false);
  set_check(timer, IDC_DISK, false);
  set_text(timer, IDC_CPU_BELOW, below);
  set_text(timer, IDC_QUIET_FOR, quiet_for);
}

bool waiting_line(const timer_process &timer) {
  return control_text(timer, IDC_COUNTDOWN).starts_with(L"Waiting for ");
}

// The presets fill the fields; refusals of the fields and of a reading
// that Wine cannot give; a wait for a program that ends arms (dry run).
void scenario_wait_choices() {
  SetEnvironmentVariableW(L"PMK_DRY_RUN", L"1");
  timer_process timer = start_timer(L"");
  SetEnvironmentVariableW(L"PMK_DRY_RUN", nullptr);
  if (!find_window(timer)) return end_timer(timer);
  check(send(GetDlgItem(timer.window, IDC_WAIT_FOR), CB_GETCURSEL, 0, 0) == 0 &&
            !enabled(timer, IDC_CPU) && !enabled(timer, IDC_AWAY_FOR) &&
            !enabled(timer, IDC_PROGRAM),
        "it starts with a delay or a time, the conditions' fields disabled");

  click(timer, IDC_PRESET_DOWNLOADS);
  check(send(GetDlgItem(timer.window, IDC_WAIT_FOR), CB_GETCURSEL, 0, 0) == wait_quiet &&
            is_checked(timer, IDC_NET) && !is_checked(timer, IDC_CPU) &&
            control_text(timer, IDC_NET_BELOW) == L"50KB/s" &&
            control_text(timer, IDC_QUIET_FOR) == L"3m" && enabled(timer, IDC_NET_BELOW) &&
            !enabled(timer, IDC_CPU_BELOW),
        "'When downloads finish' asks for the network below 50KB/s for 3m",
        narrow(control_text(timer, IDC_NET_BELOW)));
  click(timer, IDC_PRESET_CPU_RESTS);
  check(is_checked(timer, IDC_CPU) && !is_checked(timer, IDC_NET) &&
            control_text(timer, IDC_CPU_BELOW) == L"10%" &&
            control_text(timer, IDC_QUIET_FOR) == L"5m",
        "'When the CPU rests' asks for the CPU below 10% for 5m");
  click(timer, IDC_PRESET_AWAY);
  check(send(GetDlgItem(timer.window, IDC_WAIT_FOR), CB_GETCURSEL, 0, 0) == wait_away &&
            control_text(timer, IDC_AWAY_FOR) == L"30m" && enabled(timer, IDC_AWAY_FOR) &&
            !enabled(timer, IDC_CPU),
        "'When I'm away' asks for 30m without input");

  const struct {
    const char *name;
    int choice;
    bool cpu, net, disk;
    const wchar_t *cpu_below, *quiet_for;
    const wchar_t *said;
  } refusals[] = {
      {"a CPU bound of 100%", wait_quiet, true, false, false, L"100%", L"5m",
       L"Type the CPU bound as a percent from 1 to 99, such as 10%, not '100%'."},
      {"a quiet time of 2 s", wait_quiet, true, false, false, L"10%", L"2",
       L"Type the quiet time as 5 seconds up to 24 hours, such as 3m or 1h, not '2'."},
      {"nothing ticked", wait_quiet, false, false, false, L"10%", L"5m",
       L"Tick at least one of CPU, network and disk to wait for."},
      // Wine has no disk counters (PDH and IOCTL_DISK_PERFORMANCE fail there).
      {"the disks, which Wine cannot read", wait_quiet, false, false, true, L"10%", L"5m",
       L"This computer cannot tell its disks' traffic ("},
      {"no program", wait_program, false, false, false, L"10%", L"5m",
       L"Type a program's name or process id, or choose one from the list."},
  };
  for (const auto &r : refusals) {
    choose_lock(timer);
    set_when(timer, L"10m");
    choose_wait(timer, r.choice);
    set_check(timer, IDC_CPU, r.cpu);
    set_check(timer, IDC_NET, r.net);
    set_check(timer, IDC_DISK, r.disk);
    set_text(timer, IDC_CPU_BELOW, r.cpu_below);
    set_text(timer, IDC_QUIET_FOR, r.quiet_for);
    set_text(timer, IDC_PROGRAM, L"");
    click(timer, IDC_START);
    const std::wstring message = control_text(timer, IDC_MESSAGE);
    check(message.starts_with(r.said), std::string(r.name) + " is refused in plain words",
          narrow(message));
    check(shows_nothing_pending(timer), std::string(r.name) + ": nothing waits, nothing is armed",
          narrow(control_text(timer, IDC_COUNTDOWN)));
  }

  // A program that ends: another pmktimer, showing its help until OK.
  timer_process program = start_timer(L"--help");
  HWND box = nullptr;
  check(wait_until([&] { return (box = message_box_of(program.pid)) != nullptr; }, appear_limit_ms),
        "the program to wait for runs (pmktimer --help's box)");
  choose_lock(timer);
  set_when(timer, L"10");
  choose_wait(timer, wait_program);
  // The list of running programs, filled as it opens.
  const HWND programs = GetDlgItem(timer.window, IDC_PROGRAM);
  send(programs, CB_SHOWDROPDOWN, TRUE, 0);
  const std::wstring item = L"pmktimer.exe (" + std::to_wstring(program.pid) + L")";
  const LRESULT found = send(programs, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                             reinterpret_cast<LPARAM>(item.c_str()));
  check(found != CB_ERR, "the program list shows the running programs, with their ids",
        narrow(item) + " among " + std::to_string(send(programs, CB_GETCOUNT, 0, 0)));
  send(programs, CB_SHOWDROPDOWN, FALSE, 0);
  set_text(timer, IDC_PROGRAM, std::to_wstring(program.pid).c_str());
  click(timer, IDC_START);
  check(control_text(timer, IDC_COUNTDOWN).starts_with(L"Waiting for pmktimer.exe to end, then lock in 0:00:10"),
        "the window waits for the program", narrow(control_text(timer, IDC_COUNTDOWN)));
  check(control_text(timer, IDC_READINGS).find(L"(process " + std::to_wstring(program.pid) +
                                               L") is still running") != std::wstring::npos,
        "and says that it runs", narrow(control_text(timer, IDC_READINGS)));
  Sleep(1500);
  check(waiting_line(timer), "it keeps waiting while the program runs");
  if (box != nullptr) send(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
  check(ended(program, program_limit_ms), "the program ends");
  end_timer(program);
  const bool armed = wait_until(
      [&] {
        const countdown c = read_countdown(timer);
        return c.parsed && c.action == L"Lock" && c.text.find(L"dry run") != std::wstring::npos;
      },
      change_limit_ms);
  check(armed, "once it has ended, lock is armed at WHEN (dry run)",
        narrow(control_text(timer, IDC_COUNTDOWN)));
  check(control_text(timer, IDC_READINGS).empty(), "and the readings are gone");
  click(timer, IDC_CANCEL_ACTION);
  close_idle(timer);
}

// The machine's CPU use over `ms`, all cores, from GetSystemTimes (which
// Wine reads from /proc/stat).
int cpu_percent_over(DWORD ms) {
  const auto ticks = [](const FILETIME &t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  FILETIME idle0, kernel0, user0, idle1, kernel1, user1;
  GetSystemTimes(&idle0, &kernel0, &user0);
  Sleep(ms);
  GetSystemTimes(&idle1, &kernel1, &user1);
  const std::uint64_t idle = ticks(idle1) - ticks(idle0);
  // Kernel time includes the idle time.
  const std::uint64_t total = ticks(kernel1) - ticks(kernel0) + ticks(user1) - ticks(user0);
  if (total == 0) return 0;
  return static_cast<int>(100 - idle * 100 / total);
}

// The load on every core, as the stage starts and ends it (stress-ng) when
// the file of each step appears in the scenario's folder.
bool load(bool on) {
  const char *ask = on ? "load.start" : "load.stop";
  const char *told = on ? "load.running" : "load.stopped";
  std::FILE *f = std::fopen(ask, "w");
  if (f != nullptr) std::fclose(f);
  return wait_until([told] { return GetFileAttributesA(told) != INVALID_FILE_ATTRIBUTES; },
                    appear_limit_ms);
}

// Under stress-ng on every core a quiet wait for the CPU waits, shows its
// reading, and arms nothing; Cancel ends the wait with nothing armed; once
// the load stops, lock is armed after the quiet time (dry run). The bound
// adapts to the machine: the CPU use just before the load, plus a margin.
void scenario_live_quiet() {
  constexpr int margin = 20;
  const int before = cpu_percent_over(3000);
  const int bound = std::clamp(before + margin, 5, 90);
  std::printf("  info CPU use before the load %d%%; the wait's bound %d%%\n", before, bound);
  SetEnvironmentVariableW(L"PMK_DRY_RUN", L"1");
  timer_process timer = start_timer(L"");
  SetEnvironmentVariableW(L"PMK_DRY_RUN", nullptr);
  if (!find_window(timer)) return end_timer(timer);
  check(load(true), "stress-ng runs on every core");
  const int loaded = cpu_percent_over(2000);
  check(loaded > bound, "the load is above the bound", std::to_string(loaded) + "%");

  const std::wstring bound_text = std::to_wstring(bound) + L"%";
  ask_cpu_quiet(timer, bound_text.c_str(), L"5s", L"10");
  click(timer, IDC_START);
  check(control_text(timer, IDC_COUNTDOWN) ==
            L"Waiting for the computer to be quiet, then lock in 0:00:10",
        "Start begins the wait", narrow(control_text(timer, IDC_COUNTDOWN)) + " / " +
                                     narrow(control_text(timer, IDC_MESSAGE)));
  check(wait_until([&] { return control_text(timer, IDC_READINGS).starts_with(L"CPU use ") &&
                                control_text(timer, IDC_READINGS).find(L"measured") ==
                                    std::wstring::npos; },
                   change_limit_ms),
        "the readings show the CPU use", narrow(control_text(timer, IDC_READINGS)));
  const std::wstring below = L"; below " + bound_text + L" for 0:00 of 0:05";
  Sleep(8000);
  check(waiting_line(timer) && control_text(timer, IDC_READINGS).find(below) != std::wstring::npos,
        "under the load it waits, the CPU's hold at 0:00",
        narrow(control_text(timer, IDC_READINGS)));
  check(enabled(timer, IDC_CANCEL_ACTION) && !enabled(timer, IDC_PLUS_5) &&
            !enabled(timer, IDC_CPU_BELOW),
        "while waiting: Cancel, no +5 min, the fields held");
  check(!balloon_visible(), "no warning while waiting");
  screenshot(timer, "waiting");

  click(timer, IDC_CANCEL_ACTION);
  check(shows_nothing_pending(timer) &&
            control_text(timer, IDC_MESSAGE) == L"The wait was cancelled; nothing was armed." &&
            control_text(timer, IDC_READINGS).empty(),
        "Cancel ends the wait", narrow(control_text(timer, IDC_MESSAGE)));
  check(load(false), "the load stops");
  Sleep(7000);
  check(shows_nothing_pending(timer), "a cancelled wait arms nothing once the load has gone",
        narrow(control_text(timer, IDC_COUNTDOWN)));

  check(load(true), "stress-ng runs again");
  ask_cpu_quiet(timer, bound_text.c_str(), L"5s", L"10");
  click(timer, IDC_START);
  Sleep(4000);
  check(waiting_line(timer), "a new wait waits under the load",
        narrow(control_text(timer, IDC_COUNTDOWN)));
  const std::uint64_t stopped_ms = now_ms();
  check(load(false), "the load stops");
  const bool armed = wait_until(
      [&] {
        const countdown c = read_countdown(timer);
        return c.parsed && c.action == L"Lock";
      },
      due_limit_ms + 30000);
  const std::uint64_t took_ms = now_ms() - stopped_ms;
  check(armed, "once the load has stopped, lock is armed at WHEN",
        narrow(control_text(timer, IDC_COUNTDOWN)) + " / " +
            narrow(control_text(timer, IDC_READINGS)));
  check(took_ms >= 5000, "no sooner than the quiet time after the load stopped",
        std::to_string(took_ms) + " ms");
  check(control_text(timer, IDC_COUNTDOWN).find(L"dry run: nothing armed") != std::wstring::npos,
        "in dry run", narrow(control_text(timer, IDC_COUNTDOWN)));
  click(timer, IDC_CANCEL_ACTION);
  close_idle(timer);
}

// A mouse movement over Wine's desktop, as the stage makes it (xdotool)
// when the driver writes input.request in its folder.
bool move_the_mouse() {
  std::remove("input.done");
  std::FILE *f = std::fopen("input.request", "w");
  if (f != nullptr) std::fclose(f);
  return wait_until([] { return GetFileAttributesA("input.done") != INVALID_FILE_ATTRIBUTES; },
                    change_limit_ms);
}

// How long the readings say there has been no input, in seconds; -1 when
// they say something else.
int no_input_s(const timer_process &timer) {
  int minutes = 0, seconds = 0;
  if (std::swscanf(control_text(timer, IDC_READINGS).c_str(), L"No input for %d:%d of", &minutes,
                   &seconds) != 2)
    return -1;
  return minutes * 60 + seconds;
}

// "Me to be away" reads GetLastInputInfo, which under Wine changes only
// while a Wine window receives input: mouse movements over Wine's desktop
// keep the wait waiting; once they stop, lock is armed after the away time
// (dry run). Run alone on the display, as the input is the display's.
void scenario_away_input() {
  SetEnvironmentVariableW(L"PMK_DRY_RUN", L"1");
  timer_process timer = start_timer(L"");
  SetEnvironmentVariableW(L"PMK_DRY_RUN", nullptr);
  if (!find_window(timer)) return end_timer(timer);
  choose_lock(timer);
  set_when(timer, L"10");
  choose_wait(timer, wait_away);
  set_text(timer, IDC_AWAY_FOR, L"8s");
  check(move_the_mouse(), "the mouse moves over Wine's desktop");
  click(timer, IDC_START);
  check(control_text(timer, IDC_COUNTDOWN) == L"Waiting for you to be away, then lock in 0:00:10",
        "Start begins the wait", narrow(control_text(timer, IDC_COUNTDOWN)) + " / " +
                                     narrow(control_text(timer, IDC_MESSAGE)));
  int most = 0;
  bool kept_waiting = true;
  for (const std::uint64_t until = now_ms() + 12000; now_ms() < until;) {
    move_the_mouse();
    Sleep(700);
    most = std::max(most, no_input_s(timer));
    kept_waiting = kept_waiting && waiting_line(timer);
  }
  check(kept_waiting && most >= 0 && most <= 3,
        "while the mouse moves it waits, the time without input never past 3 s",
        std::to_string(most) + " s; " + narrow(control_text(timer, IDC_READINGS)));
  const std::uint64_t last_input_ms = now_ms();
  const bool armed = wait_until(
      [&] {
        const countdown c = read_countdown(timer);
        return c.parsed && c.action == L"Lock";
      },
      due_limit_ms);
  const std::uint64_t took_ms = now_ms() - last_input_ms;
  check(armed, "once it stops, lock is armed at WHEN",
        narrow(control_text(timer, IDC_COUNTDOWN)) + " / " +
            narrow(control_text(timer, IDC_READINGS)));
  check(took_ms >= 6000, "about the away time after the last movement",
        std::to_string(took_ms) + " ms");
  check(control_text(timer, IDC_COUNTDOWN).find(L"dry run: nothing armed") != std::wstring::npos,
        "in dry run", narrow(control_text(timer, IDC_COUNTDOWN)));
  click(timer, IDC_CANCEL_ACTION);
  close_idle(timer);
}

const named_scenario scenarios[] = {
    {"countdown", scenario_countdown},
    {"lock-runs", scenario_lock_runs},
    {"adjust", scenario_adjust},
    {"refusal", scenario_refusal},
    {"warn-plus", scenario_warn_plus},
    {"warn-cancel", scenario_warn_cancel},
    {"warn-exit", scenario_warn_exit},
    {"last-minute", scenario_last_minute},
    {"close-hides", scenario_close_hides},
    {"pending-at-start", scenario_pending_at_start},
    {"second-instance", scenario_second_instance},
    {"keyboard", scenario_keyboard},
    {"dry-run", scenario_dry_run},
    {"command-line", scenario_command_line},
    {"repeat", scenario_repeat},
    {"manifest", scenario_manifest},
    {"screenshots", scenario_screenshots},
    {"wait-choices", scenario_wait_choices},
    // Alone on the display, as its input is the display's (scripts/test-gui.sh).
    {"away-input", scenario_away_input},
    // Loads the whole machine: only in the live run (scripts/test-gui.sh).
    {"live-quiet", scenario_live_quiet},
};

std::wstring environment(const wchar_t *name) {
  wchar_t value[MAX_PATH] = {};
  const DWORD length = GetEnvironmentVariableW(name, value, MAX_PATH);
  return length > 0 && length < MAX_PATH ? std::wstring(value, length) : std::wstring();
}

}  // namespace

int main(int argc, char **argv) {
  return run_scenario_program(argc, argv, "gui", scenarios, [](const char *name) {
    wchar_t program[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return false;
    g_folder = std::wstring(program, length);
    g_folder = g_folder.substr(0, g_folder.rfind(L'\\'));
    g_log_path = narrow(environment(L"PMK_STANDIN_LOG"));
    g_shots = environment(L"PMK_GUI_SHOTS");
    g_scenario = name;
    g_dpi = static_cast<UINT>(std::wcstoul(environment(L"PMK_GUI_DPI").c_str(), nullptr, 10));
    return true;
  });
}
