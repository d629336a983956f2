// A check of pmkclock.dll on a Windows machine, linked against the DLL as a
// host would be. CI runs it on a hosted Windows runner; the Wine stage runs
// it with --standins, where logging stand-ins take the place of
// shutdown.exe, timeout.exe and the other programs (scripts/test-wine.sh).
//
//   real_machine_check [--standins] [PMKCTL_EXE]
//
// 1. Dry run (PMK_DRY_RUN=1): every action armed for 60 s, reported, aborted.
// 2. For real: restart in 86400 s, then abort; afterwards shutdown.exe /a
//    finds nothing to abort (with the stand-ins: their log shows the restart
//    armed and cancelled).
// 3. For real: lock in 600 s; the helper's process tree (cmd.exe and its
//    timeout.exe) is seen, then abort, and the tree is gone.
// 4. pmkctl.exe status --json (PMKCTL_EXE, or the one beside this program)
//    lists nothing pending.
// 5. Not with the stand-ins (Wine's Task Scheduler runs nothing): pmkctl.exe
//    every makes a dry-run entry due a minute ahead, lists it with its next
//    time, the task fires and its pmkctl exits 0, and --remove removes it.
// 6. pmkctl.exe reads the disks' counters (IOCTL_DISK_PERFORMANCE): a dry-run
//    wait for --disk-below shows readings and ends. Wine has no disk
//    counters, so with the stand-ins the wait must be refused, naming them.
// Every refusal text met on the way must be one of the library's own.
// Prints a line per check and "windows/real-machine-check: N passed, N failed".
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <taskschd.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "pmkclock.h"
#include "check.h"

namespace {

// The library's own refusal and failure texts, as formats: %s stands for
// any text, %d and %lu for a number.
const char *const library_formats[] = {
    "action is NULL",
    "invalid action: %s",
    "in_seconds out of range (%d..%d): %d",
    "refusing helper schedule under %d seconds",
    "helper cannot schedule %s",
    "shutdown.exe cannot schedule %s",
    "shutdown.exe schedule failed (exit %lu)",
    "CreateProcess failed (%lu)",
    "CreateProcess helper failed (%lu)",
    "ResumeThread helper failed (%lu)",
    "SetInformationJobObject helper failed (%lu): the helper would end with its host",
    "command line too long (%s)",
    "%s is not available: %s",
    "sleep is not available on this machine",
    "hibernate is not available on this machine %s",
    "cannot arm sleep: Windows PowerShell %s",
    "cannot arm %s: the system directory %s",
    "armed, but the helper runs inside a job that it could not leave: %s",
};

bool is_library_text(const std::string &text) {
  for (const char *format : library_formats) {
    std::string pattern = "^";
    for (const char *p = format; *p != '\0'; ++p) {
      if (std::strncmp(p, "%s", 2) == 0) {
        pattern += ".*";
        ++p;
      } else if (std::strncmp(p, "%d", 2) == 0) {
        pattern += "-?[0-9]+";
        ++p;
      } else if (std::strncmp(p, "%lu", 3) == 0) {
        pattern += "[0-9]+";
        p += 2;
      } else if (std::strchr("\\^$.|?*+()[]{}", *p) != nullptr) {
        pattern += '\\';
        pattern += *p;
      } else {
        pattern += *p;
      }
    }
    pattern += "$";
    if (std::regex_match(text, std::regex(pattern))) return true;
  }
  return false;
}

// Every refusal goes through here: its text must be the library's.
void check_refusal_text(const std::string &what) {
  const std::string text = pmk_last_error();
  check(is_library_text(text), what + ": the text is one of the library's own", text);
}

std::string status_text() {
  char *document = pmk_status();
  if (document == nullptr) return "(no status: " + std::string(pmk_last_error()) + ")";
  std::string text = document;
  pmk_free_string(document);
  return text;
}

std::string folder_of_this_program() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path, length);
  return folder.substr(0, folder.find_last_of('\\'));
}

// Runs COMMAND_LINE, waits up to LIMIT_MS, and gives its exit status and
// what it wrote to its standard output.
struct run_result {
  bool ran = false;
  DWORD exit_code = 0;
  std::string output;
};
run_result run(const std::string &command_line, DWORD limit_ms) {
  run_result result;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return result;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION process{};
  std::vector<char> line(command_line.begin(), command_line.end());
  line.push_back('\0');
  if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                     nullptr, &startup, &process)) {
    CloseHandle(write_end);
    write_end = nullptr;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0)
      result.output.append(buffer, got);
    if (WaitForSingleObject(process.hProcess, limit_ms) == WAIT_OBJECT_0) {
      result.ran = true;
      GetExitCodeProcess(process.hProcess, &result.exit_code);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  if (write_end != nullptr) CloseHandle(write_end);
  CloseHandle(read_end);
  return result;
}

struct process_entry {
  DWORD pid;
  DWORD parent;
  std::string name;
};
std::vector<process_entry> processes() {
  std::vector<process_entry> list;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return list;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    std::string name;
    for (const auto *c = entry.szExeFile; *c != 0; ++c)
      name += static_cast<char>(*c >= 'A' && *c <= 'Z' ? *c - 'A' + 'a' : *c);
    list.push_back({entry.th32ProcessID, entry.th32ParentProcessID, name});
  }
  CloseHandle(snapshot);
  return list;
}

// The processes this one started, and theirs, that are still there.
std::vector<process_entry> helper_tree() {
  const std::vector<process_entry> all = processes();
  std::vector<DWORD> parents{GetCurrentProcessId()};
  std::vector<process_entry> tree;
  for (std::size_t i = 0; i < parents.size(); ++i)
    for (const process_entry &p : all)
      if (p.parent == parents[i] && p.pid != parents[i]) {
        tree.push_back(p);
        parents.push_back(p.pid);
      }
  return tree;
}

std::string names_of(const std::vector<process_entry> &tree) {
  std::string names;
  for (const process_entry &p : tree) names += (names.empty() ? "" : ", ") + p.name;
  return names.empty() ? "none" : names;
}

bool has(const std::vector<process_entry> &tree, const char *name) {
  for (const process_entry &p : tree)
    if (p.name == name) return true;
  return false;
}

std::string read_file(const std::string &path) {
  std::string text;
  if (FILE *f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
    std::fclose(f);
  }
  return text;
}

void dry_run_every_action() {
  SetEnvironmentVariableA("PMK_DRY_RUN", "1");
  for (const char *action : {"shutdown", "restart", "sleep", "hibernate", "lock"}) {
    const std::string name = std::string("dry run: ") + action + " 60";
    if (pmk_schedule(action, 60) != 1) {
      check(false, name + " is armed", pmk_last_error());
      check_refusal_text(name);
      continue;
    }
    const std::string status = status_text();
    check(status.find("\"pending\":1") != std::string::npos &&
              status.find(std::string("\"action\":\"") + action + "\"") != std::string::npos &&
              status.find("\"mechanism\":\"stub\"") != std::string::npos,
          name + " is armed and reported, as a dry run", status);
    pmk_abort();
    check(status_text().find("\"pending\":0") != std::string::npos, name + " aborted",
          status_text());
  }
  // The refusals a host meets first; each text must be the library's.
  struct refusal {
    const char *action;
    int seconds;
  };
  for (const refusal &r : {refusal{nullptr, 60}, refusal{"nap", 60}, refusal{"lock", 4},
                           refusal{"restart", 86401}}) {
    const std::string name = std::string("refused: ") + (r.action ? r.action : "NULL") + " " +
                             std::to_string(r.seconds);
    check(pmk_schedule(r.action, r.seconds) == 0, name + " is refused");
    check_refusal_text(name);
  }
  SetEnvironmentVariableA("PMK_DRY_RUN", nullptr);
}

void restart_armed_and_aborted(bool standins, const std::string &standin_log) {
  if (pmk_schedule("restart", 86400) != 1) {
    check_refusal_text("restart 86400 was refused");
    return;
  }
  const std::string status = status_text();
  check(status.find("\"action\":\"restart\"") != std::string::npos &&
            status.find("\"mechanism\":\"shutdown.exe\"") != std::string::npos,
        "restart 86400 is armed through shutdown.exe", status);
  pmk_abort();
  check(status_text().find("\"pending\":0") != std::string::npos, "the restart is aborted");
  if (standins) {
    // The stand-in's log: the schedule and the cancel, and nothing else.
    const std::string log = read_file(standin_log);
    check(log.find("/r /t 86400") != std::string::npos && log.find(" /a") != std::string::npos,
          "shutdown.exe was asked for /r /t 86400 and then /a (the stand-ins' log)", log);
    return;
  }
  // Windows' own shutdown.exe: 1116 (ERROR_NO_SHUTDOWN_IN_PROGRESS) when
  // there is nothing to abort.
  char system_directory[MAX_PATH];
  GetSystemDirectoryA(system_directory, MAX_PATH);
  const run_result abort =
      run(std::string("\"") + system_directory + "\\shutdown.exe\" /a", 30000);
  check(abort.ran && abort.exit_code == 1116,
        "afterwards shutdown.exe /a finds no shutdown in progress (exit 1116)",
        "exit " + std::to_string(abort.exit_code) + ": " + abort.output);
}

void lock_tree_seen_then_gone() {
  if (pmk_schedule("lock", 600) != 1) {
    check_refusal_text("lock 600 was refused");
    return;
  }
  // The helper starts at once; its timeout.exe a moment later.
  std::vector<process_entry> tree;
  for (int i = 0; i < 200; ++i) {
    tree = helper_tree();
    if (has(tree, "cmd.exe") && has(tree, "timeout.exe")) break;
    Sleep(100);
  }
  check(has(tree, "cmd.exe") && has(tree, "timeout.exe"),
        "lock 600: its helper, cmd.exe waiting in timeout.exe, runs",
        "seen within 20 s (the machine may be overloaded): " + names_of(tree));
  std::vector<HANDLE> handles;
  for (const process_entry &p : tree)
    if (HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, p.pid)) handles.push_back(h);
  pmk_abort();
  bool gone = true;
  for (HANDLE h : handles) {
    gone = gone && WaitForSingleObject(h, 20000) == WAIT_OBJECT_0;
    CloseHandle(h);
  }
  check(gone && helper_tree().empty(), "after abort the helper's tree is gone",
        "left after 20 s (the machine may be overloaded): " + names_of(helper_tree()));
}

void pmkctl_status(const std::string &pmkctl) {
  const run_result status = run("\"" + pmkctl + "\" status --json", 60000);
  // A JSON list of what is pending, whichever process armed it; a note on
  // the standard error may follow.
  const std::string document = status.output.substr(0, status.output.find_first_of("\r\n"));
  check(status.ran && status.exit_code == 0 && document == "[]",
        "pmkctl.exe status --json: nothing pending ([])",
        "exit " + std::to_string(status.exit_code) + ": " + status.output);
}

void pmkctl_disk_reading(const std::string &pmkctl, bool standins) {
  SetEnvironmentVariableA("PMK_DRY_RUN", "1");
  // A bound no disk reaches, so that the wait ends after its quiet time.
  const run_result wait =
      run("\"" + pmkctl + "\" --json --detach --disk-below 1000GiB --quiet-for 5 lock 60", 60000);
  SetEnvironmentVariableA("PMK_DRY_RUN", nullptr);
  const std::string detail = "exit " + std::to_string(wait.exit_code) + ": " + wait.output;
  if (standins) {
    check(wait.ran && wait.exit_code == 1 &&
              wait.output.find("--disk-below: this machine cannot give it: no disk counters") !=
                  std::string::npos,
          "pmkctl.exe --disk-below under Wine: refused, naming the missing disk counters", detail);
    return;
  }
  const std::regex reading(R"re("kind":"disk","reading":[0-9])re");
  check(wait.ran && wait.exit_code == 0 && std::regex_search(wait.output, reading) &&
            wait.output.find("\"pending\":1,\"action\":\"lock\"") != std::string::npos,
        "pmkctl.exe --disk-below: the disks' counters are read and the wait ends", detail);
}

// The last run of the task \pmkclock\NAME, through Task Scheduler 2.0:
// whether it has run, and its exit status.
bool task_last_run(const std::wstring &name, HRESULT *last_result) {
  ITaskService *service = nullptr;
  ITaskFolder *folder = nullptr;
  IRegisteredTask *task = nullptr;
  VARIANT empty;
  VariantInit(&empty);
  bool ran = false;
  BSTR folder_path = SysAllocString(L"\\pmkclock");
  BSTR task_name = SysAllocString(name.c_str());
  if (SUCCEEDED(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER,
                                 IID_ITaskService, reinterpret_cast<void **>(&service))) &&
      SUCCEEDED(service->Connect(empty, empty, empty, empty)) &&
      SUCCEEDED(service->GetFolder(folder_path, &folder)) &&
      SUCCEEDED(folder->GetTask(task_name, &task))) {
    DATE last = 0;
    LONG result = 0;
    // A task that never ran answers SCHED_S_TASK_HAS_NOT_RUN.
    ran = task->get_LastTaskResult(&result) == S_OK && result != SCHED_S_TASK_HAS_NOT_RUN &&
          SUCCEEDED(task->get_LastRunTime(&last)) && last > 1.0;
    *last_result = result;
  }
  if (task != nullptr) task->Release();
  if (folder != nullptr) folder->Release();
  if (service != nullptr) service->Release();
  SysFreeString(folder_path);
  SysFreeString(task_name);
  return ran;
}

void every_entry_fires(const std::string &pmkctl) {
  const char *name = "real-machine-check";
  run("\"" + pmkctl + "\" every --remove " + name, 60000);  // one left by a run cut short
  // The action at the next whole minute at least 20 s away, on the local
  // clock, armed 5 s before.
  SYSTEMTIME now;
  GetLocalTime(&now);
  int minutes = now.wHour * 60 + now.wMinute + (now.wSecond >= 40 ? 2 : 1);
  char hhmm[8];
  std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", minutes / 60 % 24, minutes % 60);
  SetEnvironmentVariableA("PMK_DRY_RUN", "1");
  const run_result made = run("\"" + pmkctl + "\" every " + hhmm + " lock --notice 5s --name " +
                                  name, 60000);
  SetEnvironmentVariableA("PMK_DRY_RUN", nullptr);
  check(made.ran && made.exit_code == 0, std::string("pmkctl.exe every ") + hhmm +
                                             " lock: a dry-run task in \\pmkclock", made.output);
  const run_result listed = run("\"" + pmkctl + "\" every", 60000);
  check(listed.exit_code == 0 && listed.output.find(name) != std::string::npos &&
            listed.output.find("dry run") != std::string::npos &&
            listed.output.find(hhmm) != std::string::npos,
        "pmkctl.exe every lists it, a dry run, with its next time", listed.output);
  HRESULT last_result = E_FAIL;
  bool ran = false;
  for (int i = 0; i < 240 && !ran; ++i) {
    ran = task_last_run(L"real-machine-check", &last_result);
    if (!ran) Sleep(500);
  }
  check(ran && last_result == 0, "the task fired and its pmkctl.exe exited 0",
        "ran " + std::to_string(ran) + ", last result " +
            std::to_string(static_cast<unsigned long>(last_result)));
  const run_result removed = run("\"" + pmkctl + "\" every --remove " + name, 60000);
  const run_result gone = run("\"" + pmkctl + "\" every --name " + name, 60000);
  check(removed.exit_code == 0 && gone.exit_code == 2 &&
            gone.output.find("no entry named") != std::string::npos,
        "pmkctl.exe every --remove removes it", removed.output + gone.output);
}

}  // namespace

int main(int argc, char **argv) {
  bool standins = false;
  std::string pmkctl = folder_of_this_program() + "\\pmkctl.exe";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--standins") == 0)
      standins = true;
    else
      pmkctl = argv[i];
  }
  std::string standin_log;
  if (standins) {
    // The stand-ins log every start here; they inherit the variable.
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    standin_log = std::string(temp) + "pmk-real-machine-check-" +
                  std::to_string(GetCurrentProcessId()) + ".log";
    DeleteFileA(standin_log.c_str());
    SetEnvironmentVariableA("PMK_STANDIN_LOG", standin_log.c_str());
  }
  std::printf("windows/real-machine-check%s\n", standins ? " (with the logging stand-ins)" : "");
  dry_run_every_action();
  restart_armed_and_aborted(standins, standin_log);
  lock_tree_seen_then_gone();
  pmkctl_status(pmkctl);
  pmkctl_disk_reading(pmkctl, standins);
  if (!standins) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    every_entry_fires(pmkctl);
    CoUninitialize();
  }
  if (standins) DeleteFileA(standin_log.c_str());
  std::printf("windows/real-machine-check: %d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}
