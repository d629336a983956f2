#include "tray.h"

// After <windows.h>, which it needs.
#include <shellapi.h>

#include <cwchar>

#include "controls.h"
#include "win/pmk_published.h"

namespace {

constexpr UINT icon_id = 1;

using get_dpi_for_window_fn = UINT(WINAPI *)(HWND);
using get_dpi_for_system_fn = UINT(WINAPI *)();
using get_system_metrics_for_dpi_fn = int(WINAPI *)(int, UINT);

template <typename function>
function user32_function(const char *name) {
  return pmk::win::export_of<function>(GetModuleHandleW(L"user32.dll"), name);
}

struct dpi_functions {
  get_dpi_for_window_fn for_window = user32_function<get_dpi_for_window_fn>("GetDpiForWindow");
  get_dpi_for_system_fn for_system = user32_function<get_dpi_for_system_fn>("GetDpiForSystem");
  get_system_metrics_for_dpi_fn metrics =
      user32_function<get_system_metrics_for_dpi_fn>("GetSystemMetricsForDpi");
};

// The lookup runs once, on first use, and later calls share the result.
const dpi_functions &dpi_api() {
  static const dpi_functions functions;
  return functions;
}

// The shell identifies the icon by window and uID together, so each call has to start from this
// same pair. The zeroed rest leaves unused fields empty.
NOTIFYICONDATAW icon_data(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = icon_id;
  return data;
}

template <std::size_t size>
void copy_text(wchar_t (&into)[size], const wchar_t *text) {
  std::swprintf(into, size, L"%ls", text);
}

}  // namespace

bool dpi_functions_present() {
  const dpi_functions &f = dpi_api();
  return f.for_window != nullptr && f.for_system != nullptr && f.metrics != nullptr;
}

UINT system_dpi() { return dpi_api().for_system(); }

HICON load_small_icon(HINSTANCE instance, int id, UINT dots_per_inch) {
  const int size = dpi_api().metrics(SM_CXSMICON, dots_per_inch);
  return static_cast<HICON>(
      LoadImageW(instance, MAKEINTRESOURCEW(id), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
}

tray_icon::~tray_icon() {
  // The icon is taken out of the notification area before its handle is destroyed. Only own_icon_
  // is destroyed here; the handle given to attach is left to the caller.
  remove();
  if (own_icon_ != nullptr) DestroyIcon(own_icon_);
}

void tray_icon::attach(HWND window, HICON icon) {
  window_ = window;
  icon_ = icon;
  dpi_ = dpi_api().for_window(window);
}

void tray_icon::show(const wchar_t *tip) {
  if (window_ == nullptr) return;
  NOTIFYICONDATAW data = icon_data(window_);
  // NIF_SHOWTIP is needed because version 4 icons do not show the standard tooltip without it.
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = callback_message;
  data.hIcon = icon_;
  copy_text(data.szTip, tip);
  if (added_) {
    // Unchanged text is not sent again: the tooltip would flicker.
    if (std::wcscmp(tip_, data.szTip) == 0) return;
    Shell_NotifyIconW(NIM_MODIFY, &data);
  } else {
    // On failure added_ stays false, so the next show tries to add the icon again.
    if (Shell_NotifyIconW(NIM_ADD, &data) == FALSE) return;
    added_ = true;
    // The version has to be set after every add; version 4 puts the event in the low word of
    // lParam.
    data.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &data);
  }
  copy_text(tip_, data.szTip);
}

void tray_icon::remove() {
  if (!added_) return;
  NOTIFYICONDATAW data = icon_data(window_);
  Shell_NotifyIconW(NIM_DELETE, &data);
  added_ = false;
  balloon_up_ = false;
  tip_[0] = L'\0';
}

void tray_icon::balloon(const wchar_t *title, const wchar_t *text) {
  if (!added_) return;
  NOTIFYICONDATAW data = icon_data(window_);
  // NIF_INFO alone leaves the icon and tooltip untouched.
  data.uFlags = NIF_INFO;
  data.dwInfoFlags = NIIF_WARNING;
  copy_text(data.szInfoTitle, title);
  copy_text(data.szInfo, text);
  // Set only on success, so clear_balloon sends nothing when no balloon was accepted.
  if (Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE) balloon_up_ = true;
}

void tray_icon::clear_balloon() {
  if (!added_ || !balloon_up_) return;
  // An empty text takes the balloon down.
  NOTIFYICONDATAW data = icon_data(window_);
  data.uFlags = NIF_INFO;
  Shell_NotifyIconW(NIM_MODIFY, &data);
  balloon_up_ = false;
}

void tray_icon::dpi_changed(UINT dots_per_inch) {
  dpi_ = dots_per_inch;
  const HICON fresh = load_small_icon(
      reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(window_, GWLP_HINSTANCE)), IDI_PMKTIMER, dpi_);
  // If loading fails, the old icon stays in use, though dpi_ already holds the new value.
  if (fresh == nullptr) return;
  if (own_icon_ != nullptr) DestroyIcon(own_icon_);
  own_icon_ = fresh;
  icon_ = fresh;
  if (!added_) return;
  NOTIFYICONDATAW data = icon_data(window_);
  data.uFlags = NIF_ICON;
  data.hIcon = icon_;
  Shell_NotifyIconW(NIM_MODIFY, &data);
}
