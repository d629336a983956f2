// Running another program to its end from a Wine program, with its
// output caught in files: what the scenario programs share.
#ifndef PMK_WINE_RUN_PROGRAM_H
#define PMK_WINE_RUN_PROGRAM_H

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

inline std::string current_directory() {
  char buffer[MAX_PATH];
  const DWORD length = GetCurrentDirectoryA(sizeof buffer, buffer);
  return length > 0 && length < sizeof buffer ? std::string(buffer, length) : std::string();
}

inline std::string read_file(const std::string &path) {
  std::string text;
  std::FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return text;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
    text.append(buffer, got);
  std::fclose(file);
  return text;
}

inline std::string without_returns(std::string text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

struct output {
  bool ran = false;
  DWORD code = 0xFFFFFFFFu;
  std::string out;
  std::string err;
  DWORD pid = 0;
};

inline HANDLE inheritable_file(const std::string &path) {
  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// `program` with `arguments`, run to its end (or ended after `limit_ms`),
// its output into files in the current directory.
inline output run_to_end(const std::string &program, const std::string &arguments, DWORD limit_ms) {
  static int runs = 0;
  const std::string base = current_directory() + "\\run-" + std::to_string(++runs);
  const std::string out_path = base + ".out";
  const std::string err_path = base + ".err";
  output result;
  HANDLE out = inheritable_file(out_path);
  HANDLE err = inheritable_file(err_path);
  std::string command = "\"" + program + "\" " + arguments;
  std::vector<char> line(command.begin(), command.end());
  line.push_back('\0');
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  result.ran = out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
               CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                              CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process) != FALSE;
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
  if (result.ran) {
    result.pid = process.dwProcessId;
    result.ran = WaitForSingleObject(process.hProcess, limit_ms) == WAIT_OBJECT_0;
    GetExitCodeProcess(process.hProcess, &result.code);
    if (!result.ran) TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  result.out = without_returns(read_file(out_path));
  result.err = without_returns(read_file(err_path));
  return result;
}

#endif  // PMK_WINE_RUN_PROGRAM_H
