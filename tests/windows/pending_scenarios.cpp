// `pmkctl.exe status` and `pmkctl.exe abort` under a real Win32 (Wine),
// across processes: a host arms and exits, and another pmkctl.exe finds
// what it left. Every program the helpers start is a logging stand-in
// (standin.c) in the system directory, so an action that ran shows in the
// log.
//
//   pmk_wine_pending.exe SCENARIO   runs one scenario with the pmkctl.exe
//                                   beside it, prints its checks and
//                                   "N passed, N failed"
//
// status and abort reach every helper of the user in the session, so each
// scenario runs in a Wine prefix of its own (scripts/test-wine-pending.sh),
// where no other test's helper can be listed or ended.
//
// Where Wine and Windows differ, and what this can show of it:
// - Wine 8 does not answer NtQueryInformationProcess for the command line,
//   so pmkctl reads every line here from the process's PEB.
// - Wine runs every process as one user in one session, so a helper of
//   another user or session cannot be made here.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <sddl.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "processes.h"
#include "run_program.h"
#include "win/pmk_win_helper.h"

namespace {

// How long a process tree may take to be gone once abort has returned, and
// a helper to start its wait, on a loaded machine; each wait ends as soon
// as what it waits for has come.
constexpr DWORD tree_end_limit_ms = 30000;
constexpr std::uint64_t start_limit_ms = 30000;
// How long a due action that must not come is watched for in the log.
constexpr std::uint64_t start_grace_ms = 6000;
constexpr DWORD pmkctl_time_limit_ms = 60000;

std::string g_pmkctl;
std::string g_log_path;

std::uint64_t now_ms() { return GetTickCount64(); }

std::string system_directory() {
  char buffer[MAX_PATH];
  const UINT length = GetSystemDirectoryA(buffer, sizeof buffer);
  return length > 0 && length < sizeof buffer ? std::string(buffer, length) : std::string();
}


// pmkctl.exe with `arguments`, run to its end, its output into files.
output pmkctl(const std::string &arguments) {
  const output result = run_to_end(g_pmkctl, arguments, pmkctl_time_limit_ms);
  check(result.ran, "pmkctl.exe " + arguments + " runs to its end");
  return result;
}

// ---------------------------------------------------------------- processes

std::string names_of(const std::vector<process> &processes) {
  std::string text;
  for (const process &p : processes)
    text += (text.empty() ? "" : ", ") + p.name + " " + std::to_string(p.id);
  return text.empty() ? std::string("none") : text;
}

// Processes held open across the call that should end them (or leave them
// be), so that an id reused meanwhile cannot pass for a survivor or hide one.
class watched {
 public:
  watched() = default;
  watched(const watched &) = delete;
  watched &operator=(const watched &) = delete;
  ~watched() {
    for (HANDLE h : handles_)
      if (h != nullptr) CloseHandle(h);
  }
  void add(const std::vector<process> &members) {
    for (const process &p : members) {
      members_.push_back(p);
      handles_.push_back(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, p.id));
    }
  }
  bool all_open() const {
    for (HANDLE h : handles_)
      if (h == nullptr) return false;
    return !handles_.empty();
  }
  // The members still running after `grace_ms`.
  std::vector<process> running(DWORD grace_ms) const {
    std::vector<process> left;
    for (std::size_t i = 0; i < members_.size(); ++i)
      if (handles_[i] != nullptr && WaitForSingleObject(handles_[i], grace_ms) == WAIT_TIMEOUT)
        left.push_back(members_[i]);
    return left;
  }
  void end_all() {
    for (HANDLE h : handles_)
      if (h != nullptr) TerminateProcess(h, 1);
    for (HANDLE h : handles_)
      if (h != nullptr) WaitForSingleObject(h, tree_end_limit_ms);
  }
  const std::vector<process> &members() const { return members_; }

 private:
  std::vector<process> members_;
  std::vector<HANDLE> handles_;
};

// A helper and what it has started, once its wait runs.
std::vector<process> tree_of(DWORD helper) {
  std::vector<process> below;
  for (std::uint64_t until = now_ms() + start_limit_ms; now_ms() < until; Sleep(50)) {
    below = descendants_of(helper);
    bool waiting = false;
    for (const process &p : below)
      waiting = waiting || _stricmp(p.name.c_str(), "timeout.exe") == 0;
    if (waiting) break;
  }
  below.insert(below.begin(), {helper, "cmd.exe"});
  return below;
}

bool holds_timeout(const std::vector<process> &tree) {
  for (const process &p : tree)
    if (_stricmp(p.name.c_str(), "timeout.exe") == 0) return true;
  return false;
}

// The helper that pmkctl.exe --detach armed and left: the cmd.exe it
// started. 0 when there is none.
DWORD helper_left_by(DWORD host) {
  for (const process &p : descendants_of(host))
    if (_stricmp(p.name.c_str(), "cmd.exe") == 0) return p.id;
  return 0;
}

// Starts `line` as the backend starts a helper: the system directory's
// cmd.exe (or `image`), hidden, in a process group of its own, in the
// system directory. Gives its id, or 0. Wide, so that a line can hold what
// no ANSI text can.
DWORD start_as_helper(const std::wstring &line, const std::string &image = {}) {
  const std::string program = image.empty() ? system_directory() + "\\cmd.exe" : image;
  const std::wstring wide_program(program.begin(), program.end());
  const std::string directory = system_directory();
  const std::wstring wide_directory(directory.begin(), directory.end());
  std::vector<wchar_t> text(line.begin(), line.end());
  text.push_back(L'\0');
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION p{};
  if (CreateProcessW(wide_program.c_str(), text.data(), nullptr, nullptr, FALSE,
                     CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, nullptr,
                     wide_directory.c_str(), &startup, &p) == FALSE)
    return 0;
  CloseHandle(p.hThread);
  CloseHandle(p.hProcess);
  return p.dwProcessId;
}

DWORD start_as_helper(const std::string &line, const std::string &image = {}) {
  return start_as_helper(std::wstring(line.begin(), line.end()), image);
}

// A helper's line, by the backend's own definition.
std::string helper_line(pmk::win::helper_step step, int seconds) {
  char line[pmk::win::helper_line_size];
  const pmk::win::helper_command *command = pmk::win::helper_command_for(step);
  if (command == nullptr ||
      pmk::win::format_helper_line(line, sizeof line, system_directory(), *command, seconds) !=
          pmk::win::line_status::ok)
    return {};
  return line;
}

// Lines that differ from a real helper's by one character, each of which
// cmd.exe would still run as a waiting command.
struct lookalike {
  const char *what;
  std::wstring line;
};

std::vector<lookalike> lookalikes_of(const std::string &line) {
  std::vector<lookalike> found;
  auto changed = [&](const char *what, const char *find, std::size_t offset, wchar_t becomes) {
    const std::size_t at = line.find(find);
    if (at == std::string::npos) return;
    std::wstring copy(line.begin(), line.end());
    copy[at + offset] = becomes;
    found.push_back({what, copy});
  };
  // Not ASCII: a fullwidth letter, which a best-fit conversion to the ANSI
  // code page would turn into the letter itself.
  changed("a fullwidth S in LockWorkStation", "LockWorkStation", 4, L'\xFF33');
  changed("/D for /d", " /d ", 2, 'D');
  changed("/nobreaK", "/nobreak", 7, 'K');
  changed("errorlevel 2", "if not errorlevel 1", 18, '2');
  changed("LockWorkStatioN", "LockWorkStation", 14, 'N');
  return found;
}

// ---------------------------------------------------------------- documents

struct document {
  std::string action;
  int remaining_s;
  DWORD pid;
};

// The array that status --json prints: status documents with "pid", in the
// order pmk_status writes its members. False when the text is anything else.
bool parse_array(const std::string &text, std::vector<document> *documents) {
  static const std::regex item(
      R"re(\{"pending":1,"action":"([a-z]+)","remaining_s":([0-9]+),"platform":"windows",)re"
      R"re("mechanism":"helper","pid":([0-9]+)\})re");
  if (text.size() < 3 || text.front() != '[' || text.substr(text.size() - 2) != "]\n")
    return false;
  std::string rest = text.substr(1, text.size() - 3);
  documents->clear();
  while (!rest.empty()) {
    std::smatch m;
    if (!std::regex_search(rest, m, item, std::regex_constants::match_continuous)) return false;
    documents->push_back({m[1], std::stoi(m[2]), static_cast<DWORD>(std::stoul(m[3]))});
    rest = m.suffix();
    if (!rest.empty()) {
      if (rest[0] != ',') return false;
      rest.erase(0, 1);
      if (rest.empty()) return false;
    }
  }
  return true;
}

const document *with_pid(const std::vector<document> &documents, DWORD pid) {
  for (const document &d : documents)
    if (d.pid == pid) return &d;
  return nullptr;
}

std::string describe(const std::vector<document> &documents) {
  std::string text;
  for (const document &d : documents)
    text += " {" + d.action + " " + std::to_string(d.remaining_s) + " s, pid " +
            std::to_string(d.pid) + "}";
  return text.empty() ? std::string(" (none)") : text;
}

// Time left as it must read: the delay less the time since `armed_ms`, up
// to the moment status returned, and at most the delay.
void check_time_left(const document *d, int delay_s, std::uint64_t armed_ms,
                     std::uint64_t read_ms, const std::string &what) {
  if (d == nullptr) return;
  const int passed_s = static_cast<int>((read_ms - armed_ms + 999) / 1000);
  check(d->remaining_s <= delay_s && d->remaining_s >= delay_s - passed_s - 1,
        what + " shows about " + std::to_string(delay_s) + " s left",
        std::to_string(d->remaining_s) + " s, " + std::to_string(passed_s) + " s after arming");
}

const std::string countdown_note =
    "a shutdown or restart countdown of shutdown.exe cannot be read back "
    "(pmkctl abort cancels it, whoever armed it)\n";

// The actions that ran: every stand-in start but the cancel command and the
// helpers' waits.
std::vector<std::string> actions_in_log() {
  std::vector<std::string> actions;
  const std::string log = read_file(g_log_path);
  std::size_t from = 0;
  for (std::size_t end; (end = log.find('\n', from)) != std::string::npos; from = end + 1) {
    const std::string line = log.substr(from, end - from);
    if (line.find("timeout.exe") != std::string::npos ||
        line.find("shutdown.exe /a") != std::string::npos)
      continue;
    actions.push_back(line);
  }
  return actions;
}

std::string joined(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &l : lines) text += "\n      " + l;
  return text.empty() ? std::string(" (none)") : text;
}

// ---------------------------------------------------------------- scenarios

// A host arms lock and exits; status from another process lists it with
// about the right time left, and a helper whose line reads another delay
// with that delay. Lookalikes are not listed.
void scenario_status() {
  constexpr int host_delay_s = 600;
  constexpr int other_delay_s = 900;
  const std::uint64_t host_armed_ms = now_ms();
  const output host = pmkctl("--detach lock " + std::to_string(host_delay_s));
  check(host.code == 0, "the host armed lock and exited", host.err);
  const DWORD host_helper = helper_left_by(host.pid);
  check(host_helper != 0, "the host left a helper behind");

  const std::uint64_t other_armed_ms = now_ms();
  const std::string other_line = helper_line(pmk::win::helper_step::lock, other_delay_s);
  const DWORD other_helper = other_line.empty() ? 0 : start_as_helper(other_line);
  check(other_helper != 0, "a helper with a delay of 900 s runs");

  watched lookalikes;
  std::vector<DWORD> lookalike_ids;
  for (const lookalike &l : lookalikes_of(helper_line(pmk::win::helper_step::lock, host_delay_s))) {
    const DWORD id = start_as_helper(l.line);
    check(id != 0, std::string("a lookalike with ") + l.what + " runs");
    if (id == 0) continue;
    lookalike_ids.push_back(id);
    lookalikes.add(tree_of(id));
  }

  const output json = pmkctl("status --json");
  const std::uint64_t read_ms = now_ms();
  check(json.code == 0, "status --json exits 0", json.err);
  std::vector<document> documents;
  check(parse_array(json.out, &documents),
        "standard output is only the array of status documents with \"pid\"", json.out);
  check(documents.size() == 2, "exactly the two helpers are listed", describe(documents));
  const document *from_host = with_pid(documents, host_helper);
  const document *other = with_pid(documents, other_helper);
  check(from_host != nullptr && from_host->action == "lock",
        "the host's lock is listed by its helper's pid", describe(documents));
  check(other != nullptr && other->action == "lock", "the other helper is listed by its pid",
        describe(documents));
  check_time_left(from_host, host_delay_s, host_armed_ms, read_ms, "the host's lock");
  check_time_left(other, other_delay_s, other_armed_ms, read_ms, "the helper of 900 s");
  check(documents.size() < 2 || documents[0].remaining_s <= documents[1].remaining_s,
        "soonest due first", describe(documents));
  for (DWORD id : lookalike_ids)
    check(with_pid(documents, id) == nullptr, "lookalike " + std::to_string(id) + " is not listed");
  check(json.err == countdown_note, "one line says a shutdown.exe countdown cannot be read back",
        json.err);

  const output text = pmkctl("status");
  check(text.code == 0, "status exits 0", text.err);
  check(text.out.find("lock at ") != std::string::npos &&
            text.out.find("helper, pid " + std::to_string(host_helper) + "\n") !=
                std::string::npos &&
            text.out.find("helper, pid " + std::to_string(other_helper) + "\n") !=
                std::string::npos,
        "status names each helper's action and pid", text.out);
  check(text.out.size() >= countdown_note.size() &&
            text.out.substr(text.out.size() - countdown_note.size()) == countdown_note,
        "and ends with the line on shutdown.exe's countdown", text.out);

  const std::vector<process> left_alone = lookalikes.running(0);
  check(left_alone.size() == lookalikes.members().size(), "every lookalike still runs",
        names_of(left_alone));

  // Nothing of this scenario may outlive it.
  watched rest;
  for (DWORD id : {host_helper, other_helper})
    if (id != 0) rest.add(tree_of(id));
  rest.end_all();
  lookalikes.end_all();
}

// abort ends the tree of a helper whose host has exited, so that its action
// never runs; a dry run names it and ends nothing; a lookalike is left be.
void scenario_abort() {
  // Long enough for everything up to the abort to come before it is due,
  // on a loaded machine too.
  constexpr int delay_s = 30;
  const std::uint64_t armed_ms = now_ms();
  const output host = pmkctl("--detach lock " + std::to_string(delay_s));
  check(host.code == 0, "the host armed lock and exited", host.err);
  const DWORD helper = helper_left_by(host.pid);
  check(helper != 0, "the host left a helper behind");
  watched tree;
  tree.add(tree_of(helper));
  check(tree.all_open() && holds_timeout(tree.members()), "the helper's tree holds its timeout",
        names_of(tree.members()) + " (no timeout.exe within " +
            std::to_string(start_limit_ms / 1000) + " s; the machine may be overloaded)");

  const std::wstring lookalike_line =
      lookalikes_of(helper_line(pmk::win::helper_step::lock, 600)).back().line;
  const DWORD lookalike = start_as_helper(lookalike_line);
  check(lookalike != 0, "a lookalike runs beside it");
  watched other;
  other.add(tree_of(lookalike));

  SetEnvironmentVariableA("PMK_DRY_RUN", "1");
  const output dry = pmkctl("abort");
  SetEnvironmentVariableA("PMK_DRY_RUN", nullptr);
  check(dry.code == 0 && dry.out == "would end lock, pid " + std::to_string(helper) +
                                        " (dry run)\nabort sent\n",
        "a dry run names the helper it would end", dry.out + dry.err);
  check(tree.running(0).size() == tree.members().size(), "and ends nothing",
        names_of(tree.running(0)));

  const output ended = pmkctl("abort");
  check(ended.code == 0, "abort exits 0", ended.err);
  check(ended.out == "ended lock, pid " + std::to_string(helper) + "\nabort sent\n",
        "abort names the helper it ended", ended.out);
  const std::uint64_t aborted_ms = now_ms();
  check(aborted_ms < armed_ms + delay_s * 1000u, "all of this came before the lock was due",
        std::to_string((aborted_ms - armed_ms) / 1000) + " s after arming, of " +
            std::to_string(delay_s) + " (the machine may be overloaded)");
  const std::vector<process> left = tree.running(tree_end_limit_ms);
  check(left.empty(), "nothing of the helper's tree runs after the abort",
        "still running " + std::to_string(tree_end_limit_ms / 1000) +
            " s after it (the machine may be overloaded): " + names_of(left));
  check(other.running(0).size() == other.members().size() && holds_timeout(other.members()),
        "the lookalike and its timeout still run", names_of(other.members()));

  const output after = pmkctl("status --json");
  check(after.out == "[]\n", "status lists nothing after the abort", after.out);

  for (std::uint64_t until = armed_ms + delay_s * 1000u + start_grace_ms; now_ms() < until;)
    Sleep(200);
  check(actions_in_log().empty(), "the aborted lock never runs", joined(actions_in_log()));
  other.end_all();
}

// A cmd.exe that is not the system directory's, with exactly a helper's
// line, is no helper: neither listed nor ended.
void scenario_other_image() {
  const std::string copy = current_directory() + "\\cmd.exe";
  check(CopyFileA((system_directory() + "\\cmd.exe").c_str(), copy.c_str(), FALSE) != FALSE,
        "a copy of cmd.exe lies outside the system directory");
  const DWORD id = start_as_helper(helper_line(pmk::win::helper_step::lock, 600), copy);
  check(id != 0, "the copy runs with exactly a helper's line");
  watched it;
  it.add(tree_of(id));
  check(holds_timeout(it.members()), "and waits", names_of(it.members()));
  char image[MAX_PATH] = {};
  DWORD size = sizeof image;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  const bool read = process != nullptr && QueryFullProcessImageNameA(process, 0, image, &size);
  if (process != nullptr) CloseHandle(process);
  check(read && _stricmp(image, copy.c_str()) == 0, "its image is the copy", image);
  const output json = pmkctl("status --json");
  check(json.out == "[]\n", "it is not listed", json.out);
  const output ended = pmkctl("abort");
  check(ended.out == "abort sent\n", "abort ends nothing", ended.out);
  check(it.running(0).size() == it.members().size(), "it still runs", names_of(it.members()));
  it.end_all();
}

// A helper that this user may not end: its process refuses PROCESS_TERMINATE
// to everyone. abort names it with the Windows error, goes on with the rest
// and exits 1.
void scenario_cannot_end() {
  // Everyone may do anything to the process but end it.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const bool made = ConvertStringSecurityDescriptorToSecurityDescriptorA(
                        "D:(D;;0x0001;;;WD)(A;;GA;;;WD)", SDDL_REVISION_1, &descriptor,
                        nullptr) != FALSE;
  check(made, "a process security descriptor that refuses PROCESS_TERMINATE");
  if (!made) return;
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = descriptor;
  const std::string line = helper_line(pmk::win::helper_step::lock, 600);
  std::vector<char> text(line.begin(), line.end());
  text.push_back('\0');
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION p{};
  // The handle that CreateProcess gives its caller has every right, so this
  // scenario can still end the helper itself.
  const bool started =
      CreateProcessA((system_directory() + "\\cmd.exe").c_str(), text.data(), &attributes,
                     nullptr, FALSE, CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, nullptr,
                     system_directory().c_str(), &startup, &p) != FALSE;
  LocalFree(descriptor);
  check(started, "a helper that may not be ended runs");
  if (!started) return;
  CloseHandle(p.hThread);
  watched tree;
  tree.add(tree_of(p.dwProcessId));

  const output refused = pmkctl("abort");
  check(refused.code == 1, "abort exits 1", std::to_string(refused.code));
  check(refused.err == "pmkctl: cannot end lock, pid " + std::to_string(p.dwProcessId) +
                           ": OpenProcess failed (5)\n",
        "abort names the helper it could not end, with the Windows error", refused.err);
  check(refused.out == "abort sent\n", "and still runs the library's abort", refused.out);
  check(WaitForSingleObject(p.hProcess, 0) == WAIT_TIMEOUT, "the helper still runs");

  TerminateProcess(p.hProcess, 1);
  WaitForSingleObject(p.hProcess, tree_end_limit_ms);
  CloseHandle(p.hProcess);
  tree.end_all();
}

const named_scenario scenarios[] = {
    {"status", scenario_status},
    {"abort", scenario_abort},
    {"other-image", scenario_other_image},
    {"cannot-end", scenario_cannot_end},
};

}  // namespace

int main(int argc, char **argv) {
  return run_scenario_program(argc, argv, "pending", scenarios, [](const char *name) {
    char program[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, program, sizeof program);
    if (length == 0 || length >= sizeof program) return false;
    g_pmkctl = std::string(program, length);
    g_pmkctl = g_pmkctl.substr(0, g_pmkctl.rfind('\\')) + "\\pmkctl.exe";
    g_log_path = current_directory() + "\\pending-" + name + ".log";
    DeleteFileA(g_log_path.c_str());
    // The stand-ins inherit the variable through pmkctl and its helper.
    SetEnvironmentVariableA("PMK_STANDIN_LOG", g_log_path.c_str());
    // pmkctl reads helpers' lines by no code page; which one is in force
    // (Wine 8 keeps 1252 under a UTF-8 locale) is shown, not relied on.
    std::printf("  info ANSI code page %u, LANG=%s\n", GetACP(),
                std::getenv("LANG") != nullptr ? std::getenv("LANG") : "(unset)");
    return true;
  });
}
