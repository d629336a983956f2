// The core's one lock: initialised statically, never destroyed, and taking
// it cannot fail or throw. std::mutex is none of these with MinGW-w64 (its
// winpthreads mutex is set up by a load-time constructor and destroyed by an
// exit-time handler, and lock() may throw), and a DLL must run no code of
// ours while Windows loads or unloads it.
#ifndef PMK_LOCK_H
#define PMK_LOCK_H

#if defined(_WIN32)
#  include "pmk_win32.h"
#else
#  include <pthread.h>
#endif

namespace pmk {

#if defined(_WIN32)

struct static_lock {
  SRWLOCK native;
};
#  define PMK_STATIC_LOCK_INIT {SRWLOCK_INIT}

inline void acquire(static_lock &lock) noexcept { AcquireSRWLockExclusive(&lock.native); }
inline void release(static_lock &lock) noexcept { ReleaseSRWLockExclusive(&lock.native); }

#else

struct static_lock {
  pthread_mutex_t native;
};
#  define PMK_STATIC_LOCK_INIT {PTHREAD_MUTEX_INITIALIZER}

// A normal mutex taken by a thread that does not hold it cannot fail, so the
// results say nothing worth acting on.
inline void acquire(static_lock &lock) noexcept { pthread_mutex_lock(&lock.native); }
inline void release(static_lock &lock) noexcept { pthread_mutex_unlock(&lock.native); }

#endif

// Holds the lock for one scope.
class lock_guard {
 public:
  explicit lock_guard(static_lock &lock) noexcept : lock_(lock) { acquire(lock_); }
  ~lock_guard() { release(lock_); }
  lock_guard(const lock_guard &) = delete;
  lock_guard &operator=(const lock_guard &) = delete;

 private:
  static_lock &lock_;
};

}  // namespace pmk

#endif  // PMK_LOCK_H
