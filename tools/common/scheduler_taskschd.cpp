// Recurring entries as tasks of Task Scheduler 2.0 (ITaskService, COM), in
// the folder \pmkclock, registered from the XML that every.cpp builds, for
// the current user and only while that user is logged on. (Task Scheduler
// 1.0 and at.exe are deprecated.) The interfaces come from the system
// headers: the MinGW-w64 ones in a cross build, the SDK's with MSVC.
#include "common/scheduler.h"

#include <windows.h>

#include <objbase.h>
#include <oleauto.h>
#include <taskschd.h>

#include <algorithm>
#include <cstdio>
#include <vector>
#include <string_view>

namespace pmk::tools {

namespace {

std::wstring widened(std::string_view text) {
  if (text.empty()) return {};
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string narrowed(const wchar_t *text) {
  if (text == nullptr || text[0] == L'\0') return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), length, nullptr, nullptr);
  narrow.resize(static_cast<std::size_t>(length > 0 ? length - 1 : 0));
  return narrow;
}

// COM on this thread for as long as it lives; a thread that has COM in
// another mode already keeps it.
struct com_apartment {
  HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  com_apartment() = default;
  com_apartment(const com_apartment &) = delete;
  com_apartment &operator=(const com_apartment &) = delete;
  ~com_apartment() {
    if (SUCCEEDED(result)) CoUninitialize();
  }
  bool usable() const { return SUCCEEDED(result) || result == RPC_E_CHANGED_MODE; }
};

template <typename Interface>
struct com_ptr {
  Interface *p = nullptr;
  com_ptr() = default;
  com_ptr(const com_ptr &) = delete;
  com_ptr &operator=(const com_ptr &) = delete;
  ~com_ptr() {
    if (p != nullptr) p->Release();
  }
  Interface **out() { return &p; }
  Interface *operator->() const { return p; }
};

struct bstr {
  BSTR text;
  explicit bstr(const std::wstring &value) : text(SysAllocString(value.c_str())) {}
  bstr() : text(nullptr) {}
  bstr(const bstr &) = delete;
  bstr &operator=(const bstr &) = delete;
  ~bstr() { SysFreeString(text); }
};

VARIANT empty_variant() {
  VARIANT v;
  VariantInit(&v);
  return v;
}

// The system's reason for `result`, with its number.
std::string reason(HRESULT result) {
  wchar_t *message = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(result), 0, reinterpret_cast<wchar_t *>(&message), 0, nullptr);
  std::string text = length > 0 ? narrowed(message) : std::string("no reason given");
  if (message != nullptr) LocalFree(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  char number[32];
  std::snprintf(number, sizeof number, " (0x%08lx)", static_cast<unsigned long>(result));
  return text + number;
}

scheduler_result failed(const char *what, HRESULT result) {
  return {false, false, std::string("Task Scheduler refused to ") + what + ": " + reason(result)};
}

// The Task Scheduler service, connected as the current user.
HRESULT connect(com_ptr<ITaskService> *service) {
  HRESULT result = CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_ITaskService, reinterpret_cast<void **>(service->out()));
  if (FAILED(result)) return result;
  return (*service)->Connect(empty_variant(), empty_variant(), empty_variant(), empty_variant());
}

// \pmkclock; made when `make` and it is not there yet.
HRESULT pmkclock_folder(ITaskService *service, bool make, com_ptr<ITaskFolder> *folder) {
  const bstr path(widened(task_folder));
  HRESULT result = service->GetFolder(path.text, folder->out());
  if (SUCCEEDED(result) || !make) return result;
  com_ptr<ITaskFolder> root;
  const bstr root_path(L"\\");
  result = service->GetFolder(root_path.text, root.out());
  if (FAILED(result)) return result;
  return root->CreateFolder(path.text, empty_variant(), folder->out());
}

bool is_not_found(HRESULT result) {
  return result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ||
         result == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
}

// A DATE of the local clock as seconds since the epoch; 0 when it is none.
std::time_t from_local_date(DATE date) {
  SYSTEMTIME local;
  SYSTEMTIME utc;
  FILETIME file;
  if (date <= 0 || !VariantTimeToSystemTime(date, &local) ||
      !TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) || !SystemTimeToFileTime(&utc, &file))
    return 0;
  const ULONGLONG ticks = (static_cast<ULONGLONG>(file.dwHighDateTime) << 32) | file.dwLowDateTime;
  return static_cast<std::time_t>(ticks / 10000000ULL - 11644473600ULL);
}

std::string today_on_the_local_clock() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  char date[16];
  std::snprintf(date, sizeof date, "%04u-%02u-%02u", now.wYear, now.wMonth, now.wDay);
  return date;
}

// The entry that `task` holds; false for a task that pmkclock did not write.
bool read_task(IRegisteredTask *task, scheduled_entry *found) {
  bstr name;
  com_ptr<ITaskDefinition> definition;
  com_ptr<IRegistrationInfo> info;
  bstr description;
  if (FAILED(task->get_Name(&name.text)) || FAILED(task->get_Definition(definition.out())) ||
      FAILED(definition->get_RegistrationInfo(info.out())) ||
      FAILED(info->get_Description(&description.text)))
    return false;
  found->entry.name = narrowed(name.text);
  if (!entry_from_task_description(narrowed(description.text), &found->entry)) return false;
  DATE next = 0;
  // Wine answers no next run time; the listing then shows none.
  if (SUCCEEDED(task->get_NextRunTime(&next)) && from_local_date(next) != 0)
    found->next_due = from_local_date(next) + found->entry.notice_s;
  return true;
}

// The names of the files in system32\Tasks\pmkclock, sorted.
std::vector<std::wstring> task_files_of_wine() {
  std::vector<std::wstring> names;
  wchar_t system[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return names;
  const std::wstring pattern = std::wstring(system, length) + L"\\Tasks\\pmkclock\\*";
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) names.emplace_back(found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string pmkctl_path_beside_this_program(bool this_is_pmkctl) {
  wchar_t path[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  if (length == 0 || length >= MAX_PATH * 4) return this_is_pmkctl ? "pmkctl.exe" : "";
  std::string self = narrowed(path);
  if (this_is_pmkctl) return self;
  return self.substr(0, self.find_last_of("\\/") + 1) + "pmkctl.exe";
}

scheduler_result add_entry(const every_entry &entry, const std::string &pmkctl_path) {
  if (!name_is_plain_word(entry.name)) return {false, true, "the name must be a plain word"};
  com_apartment com;
  if (!com.usable()) return failed("start", com.result);
  com_ptr<ITaskService> service;
  if (HRESULT result = connect(&service); FAILED(result)) return failed("connect", result);
  com_ptr<ITaskFolder> folder;
  if (HRESULT result = pmkclock_folder(service.p, true, &folder); FAILED(result))
    return failed("make the folder \\pmkclock", result);
  const bstr name(widened(entry.name));
  com_ptr<IRegisteredTask> existing;
  if (SUCCEEDED(folder->GetTask(name.text, existing.out())))
    return {false, true, "an entry named " + entry.name + " exists already"};
  const bstr xml(widened(task_xml(entry, pmkctl_path, today_on_the_local_clock())));
  com_ptr<IRegisteredTask> registered;
  VARIANT no_user = empty_variant();
  const HRESULT result = folder->RegisterTask(name.text, xml.text, TASK_CREATE, no_user,
                                              empty_variant(), TASK_LOGON_INTERACTIVE_TOKEN,
                                              empty_variant(), registered.out());
  if (FAILED(result)) return failed("register the task", result);
  return {true, false, {}};
}

scheduler_result list_entries(std::vector<scheduled_entry> *entries) {
  entries->clear();
  com_apartment com;
  if (!com.usable()) return failed("start", com.result);
  com_ptr<ITaskService> service;
  if (HRESULT result = connect(&service); FAILED(result)) return failed("connect", result);
  com_ptr<ITaskFolder> folder;
  if (HRESULT result = pmkclock_folder(service.p, false, &folder); FAILED(result)) {
    if (is_not_found(result)) return {true, false, {}};  // no folder: no entries
    return failed("open the folder \\pmkclock", result);
  }
  com_ptr<IRegisteredTaskCollection> tasks;
  if (HRESULT result = folder->GetTasks(TASK_ENUM_HIDDEN, tasks.out()); FAILED(result))
    return failed("list the tasks", result);
  LONG count = 0;
  const HRESULT counted = tasks->get_Count(&count);
  if (counted == E_NOTIMPL) {
    // Wine enumerates no collection, but finds a task by name and keeps a
    // file of that name for each; Windows never takes this way (and keeps
    // that folder from users).
    for (const std::wstring &name : task_files_of_wine()) {
      com_ptr<IRegisteredTask> task;
      const bstr task_name(name);
      scheduled_entry found;
      if (SUCCEEDED(folder->GetTask(task_name.text, task.out())) && read_task(task.p, &found))
        entries->push_back(std::move(found));
    }
    return {true, false, {}};
  }
  if (FAILED(counted)) return failed("list the tasks", counted);
  for (LONG i = 1; i <= count; ++i) {
    VARIANT index = empty_variant();
    index.vt = VT_I4;
    index.lVal = i;
    com_ptr<IRegisteredTask> task;
    scheduled_entry found;
    if (SUCCEEDED(tasks->get_Item(index, task.out())) && read_task(task.p, &found))
      entries->push_back(std::move(found));
  }
  return {true, false, {}};
}

scheduler_result lookup_entry(const std::string &name, scheduled_entry *found) {
  if (!name_is_plain_word(name)) return {false, true, "no entry named " + name};
  com_apartment com;
  if (!com.usable()) return failed("start", com.result);
  com_ptr<ITaskService> service;
  if (HRESULT result = connect(&service); FAILED(result)) return failed("connect", result);
  com_ptr<ITaskFolder> folder;
  HRESULT result = pmkclock_folder(service.p, false, &folder);
  com_ptr<IRegisteredTask> task;
  if (SUCCEEDED(result)) {
    const bstr task_name(widened(name));
    result = folder->GetTask(task_name.text, task.out());
  }
  if (is_not_found(result)) return {false, true, "no entry named " + name};
  if (FAILED(result)) return failed("open the task", result);
  if (!read_task(task.p, found)) return {false, true, "no entry named " + name};
  return {true, false, {}};
}

scheduler_result remove_entry(const std::string &name) {
  if (!name_is_plain_word(name)) return {false, true, "no entry named " + name};
  com_apartment com;
  if (!com.usable()) return failed("start", com.result);
  com_ptr<ITaskService> service;
  if (HRESULT result = connect(&service); FAILED(result)) return failed("connect", result);
  com_ptr<ITaskFolder> folder;
  HRESULT result = pmkclock_folder(service.p, false, &folder);
  if (SUCCEEDED(result)) {
    const bstr task_name(widened(name));
    result = folder->DeleteTask(task_name.text, 0);
  }
  if (is_not_found(result)) return {false, true, "no entry named " + name};
  if (FAILED(result)) return failed("delete the task", result);
  return {true, false, {}};
}

}  // namespace pmk::tools
