/* A powrprof.dll planted beside the scenario programs and pmkclock.dll, and
 * in their current directory, where the loader would take it before the
 * system's if the library imported powrprof at load time. It must never be
 * loaded: when it is, it appends a line to the log named by PMK_STANDIN_LOG
 * in the stand-ins' format, marked "PLANTED", with its own path as the
 * program and the host's command line:
 *   PLANTED  tick_ms  dll_path  host_command_line  current_directory */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>

static void log_load(HINSTANCE self) {
  char log_path[MAX_PATH];
  char path[MAX_PATH];
  char directory[MAX_PATH];
  DWORD got = GetEnvironmentVariableA("PMK_STANDIN_LOG", log_path, sizeof log_path);
  if (got == 0 || got >= sizeof log_path) return;
  DWORD length = GetModuleFileNameA(self, path, sizeof path);
  if (length == 0 || length >= sizeof path) lstrcpyA(path, "?");
  length = GetCurrentDirectoryA(sizeof directory, directory);
  if (length == 0 || length >= sizeof directory) lstrcpyA(directory, "?");
  char line[2048];
  int n = snprintf(line, sizeof line, "PLANTED\t%llu\t%s\t%s\t%s\n",
                   (unsigned long long)GetTickCount64(), path, GetCommandLineA(), directory);
  if (n < 0) return;
  if ((size_t)n >= sizeof line) n = (int)sizeof line - 1;
  HANDLE log = CreateFileA(log_path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (log == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(log, line, (DWORD)n, &written, NULL);
  CloseHandle(log);
}

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) log_load(self);
  return TRUE;
}

/* What a host that loaded it would call; it reports nothing. */
__declspec(dllexport) BOOLEAN WINAPI GetPwrCapabilities(void *capabilities) {
  (void)capabilities;
  return FALSE;
}
