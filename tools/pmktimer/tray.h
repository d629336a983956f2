// pmktimer's icon in the notification area, its tooltip and its balloons,
// and the DPI functions of Windows 10 1607 that the program needs, looked
// up at run time so that an older Windows gets a plain message rather than
// a loader error.
#ifndef PMKTIMER_TRAY_H
#define PMKTIMER_TRAY_H

#ifndef NOMINMAX
#  define NOMINMAX
#endif
#include <windows.h>

// True when this Windows has what pmktimer needs of it (Windows 10 1607).
bool dpi_functions_present();

// The system's DPI, and the small icon resource `id` at `dpi`.
UINT system_dpi();
HICON load_small_icon(HINSTANCE instance, int id, UINT dpi);

class tray_icon {
 public:
  // What the icon sends to the window: in the low word of lParam, the event.
  static constexpr UINT callback_message = WM_APP + 1;

  tray_icon() = default;
  ~tray_icon();
  tray_icon(const tray_icon &) = delete;
  tray_icon &operator=(const tray_icon &) = delete;

  void attach(HWND window, HICON icon);
  // Adds the icon when it is not there, and sets its tooltip.
  void show(const wchar_t *tip);
  void remove();
  // The notification area is gone and came back: the icon must be added anew.
  void forget() { added_ = false; }
  // A balloon (a notification on Windows 10 and later) over the icon.
  void balloon(const wchar_t *title, const wchar_t *text);
  void clear_balloon();
  UINT dpi() const { return dpi_; }
  void dpi_changed(UINT dpi);

 private:
  HWND window_ = nullptr;
  HICON icon_ = nullptr;
  HICON own_icon_ = nullptr;  // loaded here for a new DPI
  UINT dpi_ = 96;
  bool added_ = false;
  bool balloon_up_ = false;
  wchar_t tip_[128] = {};
};

#endif  // PMKTIMER_TRAY_H
