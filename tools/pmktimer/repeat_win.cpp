// The Win32 window's Repeat: the entries are made, listed and removed
// through tools/common/scheduler.h, as pmkctl every does, so the window
// needs no pmkctl to make them, only for them to run. (Starting pmkctl every
// instead would mean reading its printed lines back.)
#include "repeat_win.h"

#include <commctrl.h>

#include <vector>

#include "common/scheduler.h"
#include "common/when.h"
#include "controls.h"
#include "repeat_model.h"

namespace pmktimer {

namespace {

using namespace pmk::tools;

std::wstring wide(const std::string &text) {
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (length <= 0) return {};
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), length);
  out.resize(static_cast<std::size_t>(length - 1));
  return out;
}

std::string utf8(const std::wstring &text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), length, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(length - 1));
  return out;
}

repeat chosen_repeat(HWND dialog) {
  const LRESULT index = SendDlgItemMessageW(dialog, IDC_REPEAT, CB_GETCURSEL, 0, 0);
  if (index < 0 || index >= static_cast<LRESULT>(std::size(repeat_labels))) return repeat::never;
  return static_cast<repeat>(index);
}

unsigned checked_days(HWND dialog) {
  unsigned days = 0;
  for (int i = 0; i < 7; ++i)
    if (IsDlgButtonChecked(dialog, IDC_DAY_FIRST + i) == BST_CHECKED) days |= 1u << i;
  return days;
}

void enable_days(HWND dialog) {
  const BOOL enable = chosen_repeat(dialog) == repeat::chosen_days ? TRUE : FALSE;
  for (int i = 0; i < 7; ++i) EnableWindow(GetDlgItem(dialog, IDC_DAY_FIRST + i), enable);
}

// Lists this user's entries; a sentence when they could not be listed.
std::wstring fill_list(HWND dialog) {
  const HWND list = GetDlgItem(dialog, IDC_ENTRIES);
  SendMessageW(list, LB_RESETCONTENT, 0, 0);
  std::vector<scheduled_entry> entries;
  const scheduler_result listed = list_entries(&entries);
  const std::time_t now = wall_clock_now();
  for (const scheduled_entry &item : entries)
    SendMessageW(list, LB_ADDSTRING, 0,
                 reinterpret_cast<LPARAM>(wide(entry_line(item, now)).c_str()));
  EnableWindow(GetDlgItem(dialog, IDC_REMOVE_ENTRY), entries.empty() ? FALSE : TRUE);
  return listed.ok ? std::wstring() : wide(entries_not_listed_text(listed.error));
}

// The name at the start of the chosen line ("NAME: ..."); empty for none.
std::string chosen_entry(HWND dialog) {
  const HWND list = GetDlgItem(dialog, IDC_ENTRIES);
  const LRESULT index = SendMessageW(list, LB_GETCURSEL, 0, 0);
  if (index == LB_ERR) return {};
  const LRESULT length = SendMessageW(list, LB_GETTEXTLEN, static_cast<WPARAM>(index), 0);
  if (length == LB_ERR) return {};
  std::wstring line(static_cast<std::size_t>(length) + 1, L'\0');
  SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(line.data()));
  line.resize(line.find(L':') == std::wstring::npos ? 0 : line.find(L':'));
  return utf8(line);
}

}  // namespace

void repeat_init(HWND dialog) {
  for (const char *label : repeat_labels)
    SendDlgItemMessageW(dialog, IDC_REPEAT, CB_ADDSTRING, 0,
                        reinterpret_cast<LPARAM>(wide(label).c_str()));
  SendDlgItemMessageW(dialog, IDC_REPEAT, CB_SETCURSEL, 0, 0);
  for (int i = 0; i < 7; ++i)
    SetDlgItemTextW(dialog, IDC_DAY_FIRST + i, wide(day_labels[i]).c_str());
  enable_days(dialog);
  fill_list(dialog);
}

bool repeat_chosen(HWND dialog) { return chosen_repeat(dialog) != repeat::never; }

std::wstring repeat_start(HWND dialog, const std::string &action, const std::string &when,
                          bool dry_run) {
  const repeat_request request =
      read_repeat(chosen_repeat(dialog), checked_days(dialog), action, when.c_str(), dry_run);
  if (!request.ok) return wide(request.refusal);
  const std::string pmkctl = pmkctl_path_beside_this_program(false);
  if (GetFileAttributesW(wide(pmkctl).c_str()) == INVALID_FILE_ATTRIBUTES)
    return wide(pmkctl_missing_text(pmkctl));
  const scheduler_result added = add_entry(request.entry, pmkctl);
  if (!added.ok) return wide(entry_not_made_text(added.error));
  const std::wstring trouble = fill_list(dialog);
  return trouble.empty() ? wide(entry_made_text(request.entry)) : trouble;
}

bool repeat_command(HWND dialog, WORD id, WORD code, std::wstring *message) {
  if (id == IDC_REPEAT) {
    if (code == CBN_SELCHANGE) enable_days(dialog);
    return true;
  }
  if (id != IDC_REMOVE_ENTRY) return false;
  const std::string name = chosen_entry(dialog);
  if (name.empty()) {
    *message = wide(choose_entry_text());
    return true;
  }
  const scheduler_result removed = remove_entry(name);
  const std::wstring trouble = fill_list(dialog);
  if (!removed.ok) {
    *message = wide(entry_not_removed_text(removed.error));
  } else {
    *message = trouble.empty() ? wide(entry_removed_text(name)) : trouble;
  }
  return true;
}

}  // namespace pmktimer
