/* A logging stand-in for the programs the Windows backend starts. One build,
 * copied under each name (shutdown.exe, rundll32.exe, timeout.exe,
 * powershell.exe, and cmd.exe for the planted copies): every run appends one
 * line to the log named by PMK_STANDIN_LOG, so a test sees exactly what was
 * started, from where, with which command line and in which folder.
 *
 * Line format, fields separated by tabs:
 *   run|PLANTED  tick_ms  program_path  command_line  current_directory
 * "PLANTED" marks a copy that ran from outside the system directory, which
 * the backend must never start.
 *
 * As timeout.exe it waits the seconds given after "/t", or, when
 * PMK_STANDIN_TIMEOUT_EXIT holds a number, exits at once with that status:
 * 1 the way a real timeout fails when its input is not a console,
 * 4294967295 (-1) as one ended by Stop-Process, 3221225786 (0xC000013A) as
 * one ended by Ctrl+C or a crash. Wine ships no timeout.exe, so in the test
 * prefix this is the only one.
 *
 * As powershell.exe given the backend's language-mode question, it answers
 * with the exit status in PMK_STANDIN_LANGUAGE_EXIT, or with full language
 * mode's when that is unset, as a Windows PowerShell without AppLocker or
 * WDAC would; "never" there makes it never answer, as a PowerShell that a
 * security product holds. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "win/pmk_win_helper.h"

static bool ends_with(const char *text, const char *tail) {
  size_t length = strlen(text);
  size_t tail_length = strlen(tail);
  return length >= tail_length && strcmp(text + length - tail_length, tail) == 0;
}

static int starts_with_folder(const char *path, const char *folder) {
  size_t length = strlen(folder);
  return length > 0 && _strnicmp(path, folder, length) == 0 && path[length] == '\\';
}

static const char *file_name_of(const char *path) {
  const char *slash = strrchr(path, '\\');
  return slash != NULL ? slash + 1 : path;
}

static void append_to_log(const char *line, DWORD length) {
  char log_path[MAX_PATH];
  DWORD got = GetEnvironmentVariableA("PMK_STANDIN_LOG", log_path, sizeof log_path);
  if (got == 0 || got >= sizeof log_path) return;
  /* Several stand-ins may write at once: append access makes each line one
   * write at the end of the file. */
  HANDLE log = CreateFileA(log_path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (log == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(log, line, length, &written, NULL);
  CloseHandle(log);
}

/* The seconds after "/t" (or "-t"), or -1 when there are none. */
static long timeout_seconds(const char *command_line) {
  for (const char *p = command_line; p[0] != '\0' && p[1] != '\0'; ++p) {
    if ((p[0] == '/' || p[0] == '-') && (p[1] == 't' || p[1] == 'T') &&
        (p[2] == ' ' || p[2] == ':')) {
      char *end = NULL;
      long seconds = strtol(p + 3, &end, 10);
      if (end != p + 3) return seconds;
    }
  }
  return -1;
}

int main(void) {
  char program[MAX_PATH];
  char system_directory[MAX_PATH];
  char current_directory[MAX_PATH];
  DWORD program_length = GetModuleFileNameA(NULL, program, sizeof program);
  if (program_length == 0 || program_length >= sizeof program) strcpy(program, "?");
  UINT system_length = GetSystemDirectoryA(system_directory, sizeof system_directory);
  if (system_length == 0 || system_length >= sizeof system_directory) system_directory[0] = '\0';
  DWORD directory_length = GetCurrentDirectoryA(sizeof current_directory, current_directory);
  if (directory_length == 0 || directory_length >= sizeof current_directory)
    strcpy(current_directory, "?");

  const char *command_line = GetCommandLineA();
  const char *kind = starts_with_folder(program, system_directory) ? "run" : "PLANTED";
  char line[2048];
  int length = snprintf(line, sizeof line, "%s\t%llu\t%s\t%s\t%s\n", kind,
                        (unsigned long long)GetTickCount64(), program, command_line,
                        current_directory);
  if (length < 0) return 3;
  if ((size_t)length >= sizeof line) length = (int)sizeof line - 1;
  append_to_log(line, (DWORD)length);

  if (_stricmp(file_name_of(program), "timeout.exe") == 0) {
    char status[16];
    DWORD got = GetEnvironmentVariableA("PMK_STANDIN_TIMEOUT_EXIT", status, sizeof status);
    if (got != 0 && got < sizeof status) ExitProcess((UINT)strtoul(status, NULL, 0));
    long seconds = timeout_seconds(command_line);
    if (seconds < 0) return 1;
    Sleep((DWORD)seconds * 1000u);
  }
  if (_stricmp(file_name_of(program), "powershell.exe") == 0) {
    char probe[sizeof pmk::win::language_probe_arguments.text + 1] = " ";
    strcat(probe, pmk::win::language_probe_arguments.c_str());
    if (ends_with(command_line, probe)) {
      char answer[16];
      DWORD got = GetEnvironmentVariableA("PMK_STANDIN_LANGUAGE_EXIT", answer, sizeof answer);
      if (got != 0 && got < sizeof answer && strcmp(answer, "never") == 0)
        for (;;) Sleep(INFINITE);
      ExitProcess(got != 0 && got < sizeof answer ? (UINT)strtoul(answer, NULL, 0)
                                                  : (UINT)pmk::win::probe_full_language);
    }
  }
  return 0;
}
