// Storage of which every thread has a copy of its own, for the core: no
// heap, and no code that runs when the library is loaded or a thread
// starts, on every platform.
//
//   PMK_THREAD_LOCAL char g_copy[N];           // at namespace scope
//   char *mine = *pmk::this_thread(g_copy);    // the calling thread's copy
//
// The object is only ever reached through this_thread.
#ifndef PMK_THREAD_LOCAL_H
#define PMK_THREAD_LOCAL_H

#include <cstdint>

#if defined(_WIN32) && defined(__GNUC__) && !defined(__clang__)

// MinGW-w64's GCC emulates thread_local in its runtime, which allocates
// each thread's copy on the heap at first use. Windows' own (native) TLS
// needs no code of ours: the loader copies the image's .tls section into a
// block of each thread, found through the thread's TLS array (at gs:0x58 in
// its TEB) and the image's TLS index, as MSVC's code finds it. The MinGW-w64
// runtime's TLS directory (tlssup) spans .tls to .tls$ZZZ, and the linker
// sorts .tls$PMK between them.
#  if !defined(__x86_64__)
#    error "native TLS is written out for x86-64 only"
#  endif

extern "C" {
extern unsigned long _tls_index;  // this image's slot in every thread's TLS array
extern char _tls_start;           // where the image's TLS template begins
}

#  define PMK_THREAD_LOCAL __attribute__((section(".tls$PMK")))

namespace pmk {

template <class T>
inline T *this_thread(T &object) noexcept {
  char **tls_array;
  __asm__("movq %%gs:0x58, %0" : "=r"(tls_array));
  const std::uintptr_t offset =
      reinterpret_cast<std::uintptr_t>(&object) - reinterpret_cast<std::uintptr_t>(&_tls_start);
  return reinterpret_cast<T *>(tls_array[_tls_index] + offset);
}

}  // namespace pmk

#else

// Native everywhere else (ELF TLS; MSVC's and clang's TLS on Windows).
#  define PMK_THREAD_LOCAL thread_local

namespace pmk {

template <class T>
inline T *this_thread(T &object) noexcept {
  return &object;
}

}  // namespace pmk

#endif

#endif  // PMK_THREAD_LOCAL_H
