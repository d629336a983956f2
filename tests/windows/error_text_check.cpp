// pmk_last_error from many threads of one host, against pmkclock.dll loaded
// at run time: every read is one whole message, and the text a thread was
// given stays as it was until that thread calls again, whatever the others
// do. One thread runs before the DLL is loaded, so that its copy comes from
// the loader's TLS for a thread that was already there.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "check.h"
#include "pmkclock.h"

namespace {

using schedule_fn = decltype(&pmk_schedule);
using last_error_fn = decltype(&pmk_last_error);

schedule_fn g_schedule;
last_error_fn g_last_error;
const std::string long_word = "napuch-longer-invalid-action-word-" + std::string(300, 'x');

struct early_thread {
  HANDLE loaded;    // set once the DLL is loaded
  HANDLE read;      // set once this thread has read its message
  HANDLE replaced;  // set once another thread has set another message
  bool unchanged = false;
  const char *text = nullptr;
};

DWORD WINAPI run_early(void *argument) {
  auto *e = static_cast<early_thread *>(argument);
  WaitForSingleObject(e->loaded, INFINITE);
  g_schedule("nap", 60);
  e->text = g_last_error();
  const std::string first = e->text;
  SetEvent(e->read);
  WaitForSingleObject(e->replaced, INFINITE);
  e->unchanged = first == "invalid action: nap" && first == e->text;
  return 0;
}

struct race {
  volatile LONG writers_left;
  volatile LONG readers_waiting;  // readers not yet running
  volatile LONG torn;
  volatile LONG reads;
};

DWORD WINAPI run_writer(void *argument) {
  auto *r = static_cast<race *>(argument);
  // On a loaded machine the writers could otherwise be done before any
  // reader has run, and the race would never be run at all.
  while (r->readers_waiting > 0) Sleep(0);
  for (int i = 0; i < 2000; ++i) g_schedule(i % 2 == 0 ? "nap" : long_word.c_str(), 60);
  InterlockedDecrement(&r->writers_left);
  return 0;
}

DWORD WINAPI run_reader(void *argument) {
  auto *r = static_cast<race *>(argument);
  InterlockedDecrement(&r->readers_waiting);
  do {
    const char *text = g_last_error();
    const std::string read(text);
    InterlockedIncrement(&r->reads);
    if (read != "" && read != "invalid action: nap" && read != "invalid action: " + long_word)
      InterlockedIncrement(&r->torn);
    else if (read != text)
      InterlockedIncrement(&r->torn);
  } while (r->writers_left > 0);
  return 0;
}

std::string dll_path() {
  char program[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, program, sizeof program);
  std::string path(program, n);
  return path.substr(0, path.find_last_of('\\') + 1) + "pmkclock.dll";
}

}  // namespace

int main() {
  // The caller's dry run is not inherited.
  SetEnvironmentVariableA("PMK_DRY_RUN", nullptr);
  std::printf("dll/error-text\n");
  early_thread e;
  e.loaded = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  e.read = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  e.replaced = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE early = CreateThread(nullptr, 0, run_early, &e, 0, nullptr);

  HMODULE library = LoadLibraryA(dll_path().c_str());
  FARPROC schedule = library != nullptr ? GetProcAddress(library, "pmk_schedule") : nullptr;
  FARPROC last_error = library != nullptr ? GetProcAddress(library, "pmk_last_error") : nullptr;
  check(schedule != nullptr && last_error != nullptr, "pmkclock.dll loads with its exports");
  if (schedule == nullptr || last_error == nullptr) return 1;
  g_schedule = reinterpret_cast<schedule_fn>(reinterpret_cast<void (*)()>(schedule));
  g_last_error = reinterpret_cast<last_error_fn>(reinterpret_cast<void (*)()>(last_error));

  SetEvent(e.loaded);
  WaitForSingleObject(e.read, INFINITE);
  g_schedule(long_word.c_str(), 60);
  const char *mine = g_last_error();
  check(std::string(mine) == "invalid action: " + long_word, "this thread reads its own message");
  check(mine != e.text, "each thread reads from a copy of its own");
  SetEvent(e.replaced);
  WaitForSingleObject(early, INFINITE);
  check(e.unchanged, "a thread that started before the load keeps its text until its next call");

  race r{4, 4, 0, 0};
  HANDLE threads[8];
  for (int i = 0; i < 4; ++i) threads[i] = CreateThread(nullptr, 0, run_writer, &r, 0, nullptr);
  for (int i = 4; i < 8; ++i) threads[i] = CreateThread(nullptr, 0, run_reader, &r, 0, nullptr);
  WaitForMultipleObjects(8, threads, TRUE, INFINITE);
  check(r.reads > 0 && r.torn == 0,
        "4 threads read while 4 write: every read is one whole message, unchanged under it",
        std::to_string(r.torn) + " of " + std::to_string(r.reads) + " reads torn");

  std::printf("dll/error-text: %d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}
