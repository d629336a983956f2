// What is pending on Windows, and ending it. The helper of hibernate, sleep
// or lock is a cmd.exe that outlives whoever armed it, so the helpers are
// found among the running processes themselves: a cmd.exe counts only
// when its image is the system directory's cmd.exe, it runs as this user in
// this session, and its command line is exactly a helper's line, by the one
// definition the backend builds it from (pmk_win_helper.h). A process that
// merely looks like a helper is never listed or touched. shutdown.exe keeps
// its countdown to itself: it can be cancelled, never read back.
#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After <windows.h>, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string_view>
#include <utility>
#include <vector>

#include "common/pending.h"
#include "pmk_rules.h"
#include "pmkclock.h"
#include "win/pmk_published.h"

namespace pmk::tools {

namespace {

using pmk::win::terminated_exit_code;

constexpr ULONGLONG filetime_units_per_ms = 10000;  // 100 ns units

class unique_handle {
 public:
  explicit unique_handle(HANDLE handle = nullptr) noexcept
      : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~unique_handle() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  unique_handle(unique_handle &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  unique_handle &operator=(unique_handle &&other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  unique_handle(const unique_handle &) = delete;
  unique_handle &operator=(const unique_handle &) = delete;
  HANDLE get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }

 private:
  HANDLE handle_;
};

// ------------------------------------------------------------ ntdll

// NtQueryInformationProcess, looked up at run time: ntdll has no import
// library in every toolchain, and the command-line class is missing before
// Windows 8.1, where its answer is a failure and the PEB is read instead.
using nt_query_information_process = LONG(WINAPI *)(HANDLE process, ULONG information_class,
                                                     void *information, ULONG length,
                                                     ULONG *return_length);

constexpr ULONG process_basic_information = 0;
constexpr ULONG process_command_line_information = 60;
constexpr LONG status_info_length_mismatch = static_cast<LONG>(0xC0000004);
constexpr LONG status_buffer_overflow = static_cast<LONG>(0x80000005);
constexpr LONG status_buffer_too_small = static_cast<LONG>(0xC0000023);

// UNICODE_STRING: a length in bytes, not counting a terminator.
struct counted_text {
  USHORT length;
  USHORT maximum_length;
  wchar_t *buffer;
};

// PROCESS_BASIC_INFORMATION.
struct basic_information {
  LONG exit_status;
  void *peb;
  ULONG_PTR affinity_mask;
  LONG base_priority;
  ULONG_PTR process_id;
  ULONG_PTR parent_process_id;
};

// The parts of the PEB and of its process parameters that lead to the
// command line, laid out as the system lays them out for a process of this
// program's own width.
struct peb_start {
  BYTE reserved1[2];
  BYTE being_debugged;
  BYTE reserved2[1];
  void *reserved3[2];
  void *loader_data;
  void *process_parameters;
};

struct process_parameters_start {
  BYTE reserved1[16];
  void *reserved2[10];
  counted_text image_path_name;
  counted_text command_line;
};

nt_query_information_process query_process() {
  static const nt_query_information_process query =
      pmk::win::export_of<nt_query_information_process>(GetModuleHandleW(L"ntdll.dll"),
                                                         "NtQueryInformationProcess");
  return query;
}

// ------------------------------------------------------------ a process

ULONGLONG as_number(const FILETIME &t) {
  return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// When the process was created, in 100 ns units of the system clock; 0
// when it cannot be had.
ULONGLONG creation_time(HANDLE process) {
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (GetProcessTimes(process, &created, &exited, &kernel, &user) == FALSE) return 0;
  return as_number(created);
}

// A helper's line is a few hundred characters; a longer one is no helper's.
constexpr std::size_t longest_line = pmk::win::helper_line_size;

// The process's command line as ASCII text. A helper's line is plain ASCII,
// so a line with any other character is no helper's.
struct command_line {
  char text[longest_line];
  std::size_t length = 0;
};

bool narrow(const wchar_t *wide, std::size_t wide_length, command_line *line) {
  line->length = pmk::win::ascii_from_utf16(wide, wide_length, line->text, sizeof line->text);
  return line->length != 0;
}

// read; read but no helper's (too long, or not the text it was started with);
// or not answered at all.
enum class line_answer { read, no_helpers, not_answered };

line_answer read_line_from_ntdll(HANDLE process, command_line *line) {
  const nt_query_information_process query = query_process();
  if (query == nullptr) return line_answer::not_answered;
  // The answer is a counted text followed by the characters it points at.
  alignas(counted_text) BYTE answer[sizeof(counted_text) + longest_line * sizeof(wchar_t)];
  ULONG needed = 0;
  const LONG status =
      query(process, process_command_line_information, answer, sizeof answer, &needed);
  if (status == status_info_length_mismatch || status == status_buffer_overflow ||
      status == status_buffer_too_small)
    return line_answer::no_helpers;
  if (status < 0) return line_answer::not_answered;
  counted_text text{};
  std::memcpy(&text, answer, sizeof text);
  const BYTE *start = reinterpret_cast<const BYTE *>(text.buffer);
  if (start < answer + sizeof text || start + text.length > answer + sizeof answer)
    return line_answer::not_answered;
  return narrow(reinterpret_cast<const wchar_t *>(start), text.length / sizeof(wchar_t), line)
             ? line_answer::read
             : line_answer::no_helpers;
}

bool read_memory(HANDLE process, const void *address, void *into, std::size_t size) {
  SIZE_T got = 0;
  return ReadProcessMemory(process, address, into, size, &got) != FALSE && got == size;
}

// Before Windows 8.1: the line from the process's own parameters block.
// The id still names the process that the caller holds open, since an id is
// not given again while a handle to its process is open.
bool read_line_from_peb(DWORD pid, command_line *line) {
  const nt_query_information_process query = query_process();
  if (query == nullptr) return false;
  const unique_handle reader(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  if (!reader) return false;
  basic_information basic{};
  if (query(reader.get(), process_basic_information, &basic, sizeof basic, nullptr) < 0 ||
      basic.peb == nullptr)
    return false;
  peb_start peb{};
  process_parameters_start parameters{};
  if (!read_memory(reader.get(), basic.peb, &peb, sizeof peb) ||
      peb.process_parameters == nullptr ||
      !read_memory(reader.get(), peb.process_parameters, &parameters, sizeof parameters))
    return false;
  const std::size_t characters = parameters.command_line.length / sizeof(wchar_t);
  if (characters == 0 || characters >= longest_line) return false;
  wchar_t wide[longest_line];
  return read_memory(reader.get(), parameters.command_line.buffer, wide,
                     characters * sizeof(wchar_t)) &&
         narrow(wide, characters, line);
}

bool read_command_line(HANDLE process, DWORD pid, command_line *line) {
  switch (read_line_from_ntdll(process, line)) {
    case line_answer::read:
      return true;
    case line_answer::no_helpers:
      return false;
    case line_answer::not_answered:
      break;
  }
  return read_line_from_peb(pid, line);
}

// The parent id as the system keeps it for the process held, or 0.
ULONG_PTR parent_of(HANDLE process) {
  const nt_query_information_process query = query_process();
  basic_information basic{};
  if (query == nullptr ||
      query(process, process_basic_information, &basic, sizeof basic, nullptr) < 0)
    return 0;
  return basic.parent_process_id;
}

// ------------------------------------------------------------ who we are

// A token's user, with room for the longest SID.
struct token_user {
  alignas(TOKEN_USER) BYTE data[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  PSID sid() { return reinterpret_cast<TOKEN_USER *>(data)->User.Sid; }
};

bool user_of(HANDLE process, token_user *user) {
  HANDLE raw = nullptr;
  if (OpenProcessToken(process, TOKEN_QUERY, &raw) == FALSE) return false;
  const unique_handle token(raw);
  DWORD got = 0;
  return GetTokenInformation(token.get(), TokenUser, user->data, sizeof user->data, &got) != FALSE;
}

// What a helper must share with this process, and where it must run from.
struct this_side {
  token_user user{};
  DWORD session = 0;
  char system_directory[MAX_PATH]{};  // as the backend writes it into the line
  wchar_t shell_path[MAX_PATH + 16]{};  // the system directory's cmd.exe
};

bool know_this_side(this_side *me) {
  if (!user_of(GetCurrentProcess(), &me->user) ||
      ProcessIdToSessionId(GetCurrentProcessId(), &me->session) == FALSE)
    return false;
  const UINT narrow_length = GetSystemDirectoryA(me->system_directory, MAX_PATH);
  const UINT wide_length = GetSystemDirectoryW(me->shell_path, MAX_PATH);
  if (narrow_length == 0 || narrow_length >= MAX_PATH || wide_length == 0 ||
      wide_length >= MAX_PATH)
    return false;
  const wchar_t shell[] = L"\\cmd.exe";
  std::wmemcpy(me->shell_path + wide_length, shell, sizeof shell / sizeof shell[0]);
  return true;
}

bool image_is(HANDLE process, const wchar_t *path) {
  wchar_t image[MAX_PATH * 2];
  DWORD size = sizeof image / sizeof image[0];
  if (QueryFullProcessImageNameW(process, 0, image, &size) == FALSE) return false;
  // File names compare without regard to case, as the file system does.
  return CompareStringOrdinal(image, static_cast<int>(size), path, -1, TRUE) == CSTR_EQUAL;
}

bool is_named_shell(const PROCESSENTRY32W &entry) {
  return CompareStringOrdinal(entry.szExeFile, -1, L"cmd.exe", -1, TRUE) == CSTR_EQUAL;
}

// ------------------------------------------------------------ the helpers

// One pending helper, with the process held open: its id cannot name
// another process while it is held.
struct pending_helper {
  DWORD pid = 0;
  const char *action = nullptr;
  int remaining_s = 0;
  ULONGLONG created = 0;
  unique_handle process;
};

struct snapshot {
  DWORD error = 0;  // 0, or why there is none
  std::vector<PROCESSENTRY32W> processes;
};

snapshot take_snapshot() {
  snapshot taken;
  const unique_handle handle(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!handle) {
    taken.error = GetLastError();
    return taken;
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(handle.get(), &entry); more != FALSE;
       more = Process32NextW(handle.get(), &entry))
    taken.processes.push_back(entry);
  return taken;
}

bool inspect(const PROCESSENTRY32W &entry, this_side &me, ULONGLONG now, pending_helper *helper) {
  unique_handle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ProcessID));
  if (!process || WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return false;
  if (!image_is(process.get(), me.shell_path)) return false;
  token_user user{};
  DWORD session = 0;
  if (!user_of(process.get(), &user) || EqualSid(user.sid(), me.user.sid()) == FALSE ||
      ProcessIdToSessionId(entry.th32ProcessID, &session) == FALSE || session != me.session)
    return false;
  command_line line;
  pmk::win::helper_match match{};
  if (!read_command_line(process.get(), entry.th32ProcessID, &line) ||
      !pmk::win::match_helper_line(std::string_view(line.text, line.length),
                                   me.system_directory, &match))
    return false;

  helper->created = creation_time(process.get());
  if (helper->created == 0) return false;
  // Counted on the system clock since the helper's creation, which is all
  // that another process can read of the helper's wait.
  const ULONGLONG ran_ms =
      now > helper->created ? (now - helper->created) / filetime_units_per_ms : 0;
  const ULONGLONG delay_ms = static_cast<ULONGLONG>(match.delay_s) * 1000;
  const ULONGLONG left_ms = delay_ms > ran_ms ? delay_ms - ran_ms : 0;
  helper->pid = entry.th32ProcessID;
  helper->action = match.command->action;
  helper->remaining_s = static_cast<int>((left_ms + 999) / 1000);
  helper->process = std::move(process);
  return true;
}

ULONGLONG system_time_now() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return as_number(now);
}

// A Windows call that failed, and its error number.
struct failure {
  const char *call = nullptr;  // null: none failed
  DWORD error = 0;
};

failure failed(const char *call) {
  const DWORD error = GetLastError();
  return {call, error != 0 ? error : static_cast<DWORD>(ERROR_INVALID_FUNCTION)};
}

struct found_helpers {
  failure listing;  // why no processes could be listed
  std::vector<pending_helper> helpers;
};

// Every pending helper of this user in this session, soonest due first.
found_helpers find_helpers() {
  found_helpers found;
  this_side me;
  if (!know_this_side(&me)) {
    found.listing = failed("reading this process's user, session or system directory");
    return found;
  }
  const snapshot taken = take_snapshot();
  if (taken.error != 0) {
    found.listing = {"CreateToolhelp32Snapshot", taken.error};
    return found;
  }
  const ULONGLONG now = system_time_now();
  for (const PROCESSENTRY32W &entry : taken.processes) {
    if (!is_named_shell(entry) || entry.th32ProcessID == GetCurrentProcessId()) continue;
    pending_helper helper;
    if (inspect(entry, me, now, &helper)) found.helpers.push_back(std::move(helper));
  }
  std::sort(found.helpers.begin(), found.helpers.end(),
            [](const pending_helper &a, const pending_helper &b) {
              return a.remaining_s != b.remaining_s ? a.remaining_s < b.remaining_s
                                                    : a.pid < b.pid;
            });
  return found;
}

std::string cannot_look(const failure &why) {
  char text[200];
  std::snprintf(text, sizeof text, "cannot look for helpers: %s failed (%lu)", why.call,
                static_cast<unsigned long>(why.error));
  return text;
}

std::string failure_text(const failure &why) {
  char text[160];
  std::snprintf(text, sizeof text, "%s failed (%lu)", why.call,
                static_cast<unsigned long>(why.error));
  return text;
}

// ------------------------------------------------------------ ending a tree

struct tree_member {
  DWORD pid;
  ULONGLONG created;
};

// Ends what the helper started, once the helper itself has ended and can
// start nothing more: every process whose parent id is a member and that was
// created after it, found in a snapshot taken now. The creation time keeps a
// reused id from being hit: a process that got a member's id after that
// member ended was created later, but its own parent id is not a member's,
// which is checked again on the process held.
void end_descendants(const pending_helper &helper) {
  const snapshot taken = take_snapshot();
  std::vector<tree_member> members{{helper.pid, helper.created}};
  std::vector<unique_handle> ended;
  for (std::size_t next = 0; next < members.size(); ++next) {
    const tree_member parent = members[next];
    for (const PROCESSENTRY32W &entry : taken.processes) {
      if (entry.th32ParentProcessID != parent.pid || entry.th32ProcessID == parent.pid) continue;
      unique_handle child(OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION |
                                          SYNCHRONIZE,
                                      FALSE, entry.th32ProcessID));
      if (!child) continue;
      const ULONGLONG created = creation_time(child.get());
      const ULONG_PTR parent_id = parent_of(child.get());
      if (created == 0 || created < parent.created ||
          (parent_id != 0 && parent_id != parent.pid))
        continue;
      TerminateProcess(child.get(), terminated_exit_code);
      members.push_back({entry.th32ProcessID, created});
      ended.push_back(std::move(child));
    }
  }
  for (const unique_handle &child : ended) WaitForSingleObject(child.get(), pmk::helper_exit_wait_ms);
}

enum class ending { ended, had_ended, failed };

// Ends one helper and then its tree. The helper goes first, so that a
// `timeout` that dies under it cannot let it go on to its action.
ending end_helper(const pending_helper &helper, failure *why) {
  // The right to end it is asked for only now; the id still names the
  // process held since it was found.
  const unique_handle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, helper.pid));
  if (!process) {
    *why = failed("OpenProcess");
    return WaitForSingleObject(helper.process.get(), 0) == WAIT_OBJECT_0 ? ending::had_ended
                                                                         : ending::failed;
  }
  if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return ending::had_ended;
  if (TerminateProcess(process.get(), terminated_exit_code) == FALSE) {
    *why = failed("TerminateProcess");
    return WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0 ? ending::had_ended
                                                                  : ending::failed;
  }
  WaitForSingleObject(process.get(), pmk::helper_exit_wait_ms);
  end_descendants(helper);
  return ending::ended;
}

pending_entry entry_of(const pending_helper &helper) {
  pending_entry entry;
  entry.pid = static_cast<long>(helper.pid);
  entry.action = helper.action;
  entry.remaining_s = helper.remaining_s;
  return entry;
}

}  // namespace

pending_search find_pending() {
  pending_search search;
  const found_helpers found = find_helpers();
  if (found.listing.call != nullptr) {
    search.why = cannot_look(found.listing);
    return search;
  }
  search.looked = true;
  for (const pending_helper &h : found.helpers) search.entries.push_back(entry_of(h));
  return search;
}

abort_report abort_pending() {
  abort_report report;
  report.complete = true;
  const bool dry_run = pmk::dry_run_from(GetEnvironmentVariableA);
  const found_helpers found = find_helpers();
  if (found.listing.call != nullptr) {
    report.add(abort_step::kind::cannot_look, {}, cannot_look(found.listing));
    report.complete = false;
  }
  for (const pending_helper &h : found.helpers) {
    if (dry_run) {
      report.add(abort_step::kind::would_end, entry_of(h));
      continue;
    }
    failure why;
    switch (end_helper(h, &why)) {
      case ending::ended:
        report.add(abort_step::kind::ended, entry_of(h));
        break;
      case ending::had_ended:
        break;
      case ending::failed:
        report.add(abort_step::kind::not_ended, entry_of(h), failure_text(why));
        report.complete = false;
        break;
    }
  }
  // Then the library, for what this process itself armed and for any
  // shutdown.exe countdown, whoever armed it.
  pmk_abort();
  report.add(abort_step::kind::library, {}, pmk_last_error());
  report.sent = true;
  return report;
}

}  // namespace pmk::tools

namespace pmk::tools {

namespace {

// A command line split as the C runtime splits it: blanks between
// arguments, double quotes around blanks, backslashes before a quote.
std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> arguments;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string argument;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        argument.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          argument += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        argument.append(backslashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) argument += line[i++];
      }
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

// The waiting event of `pid`, when that process holds one: dry run or not.
unique_handle waiting_event_of(DWORD pid, DWORD access, bool *dry_run) {
  for (const bool dry : {false, true}) {
    char name[96];
    waiting_event_name(pid, dry, name, sizeof name);
    unique_handle event(OpenEventA(access, FALSE, name));
    if (event) {
      *dry_run = dry;
      return event;
    }
  }
  return unique_handle();
}

bool is_named_pmkctl(const PROCESSENTRY32W &entry) {
  return CompareStringOrdinal(entry.szExeFile, -1, L"pmkctl.exe", -1, TRUE) == CSTR_EQUAL;
}

// A pmkctl.exe of this user in this session, held open.
unique_handle open_own_pmkctl(DWORD pid, this_side &me) {
  unique_handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
  if (!process || WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return unique_handle();
  token_user user{};
  DWORD session = 0;
  if (!user_of(process.get(), &user) || EqualSid(user.sid(), me.user.sid()) == FALSE ||
      ProcessIdToSessionId(pid, &session) == FALSE || session != me.session)
    return unique_handle();
  return process;
}

}  // namespace

// A waiting pmkctl.exe: its image is named pmkctl.exe (the system's record,
// which the process cannot set), it runs as this user in this session, and
// it holds its waiting event. Its arguments are read from its command line.
waiting_search find_waiting_hosts() {
  waiting_search found;
  this_side me;
  if (!know_this_side(&me)) {
    found.why = cannot_look(failed("OpenProcessToken"));
    return found;
  }
  const snapshot taken = take_snapshot();
  if (taken.error != 0) {
    found.why = cannot_look({"CreateToolhelp32Snapshot", taken.error});
    return found;
  }
  found.looked = true;
  for (const PROCESSENTRY32W &entry : taken.processes) {
    if (!is_named_pmkctl(entry) || entry.th32ProcessID == GetCurrentProcessId()) continue;
    const unique_handle process = open_own_pmkctl(entry.th32ProcessID, me);
    if (!process) continue;
    bool dry_run = false;
    if (!waiting_event_of(entry.th32ProcessID, SYNCHRONIZE, &dry_run)) continue;
    command_line line;
    if (!read_command_line(process.get(), entry.th32ProcessID, &line)) continue;
    waiting_host host;
    host.pid = static_cast<long>(entry.th32ProcessID);
    host.arguments = split_command_line(std::string_view(line.text, line.length));
    host.dry_run = dry_run;
    found.hosts.push_back(std::move(host));
  }
  std::sort(found.hosts.begin(), found.hosts.end(),
            [](const waiting_host &a, const waiting_host &b) { return a.pid < b.pid; });
  return found;
}

bool end_waiting_host(const waiting_host &host, std::string *why) {
  const unique_handle process(
      OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(host.pid)));
  if (!process) return true;  // gone
  bool dry_run = false;
  const unique_handle event =
      waiting_event_of(static_cast<DWORD>(host.pid), EVENT_MODIFY_STATE, &dry_run);
  if (!event) return true;  // no longer waiting: armed, or gone
  if (SetEvent(event.get()) == FALSE) {
    *why = "cannot set its waiting event (" + std::to_string(GetLastError()) + ")";
    return false;
  }
  if (WaitForSingleObject(process.get(), pmk::helper_exit_wait_ms) == WAIT_OBJECT_0) return true;
  *why = "still waiting after it was told to end";
  return false;
}

}  // namespace pmk::tools
