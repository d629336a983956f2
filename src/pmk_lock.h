// The core's one lock: initialised statically, never destroyed, and taking
// it cannot fail or throw. std::mutex is none of these with MinGW-w64 (its
// winpthreads mutex is set up by a load-time constructor and destroyed by an
// exit-time handler, and lock() may throw), and a DLL must run no code of
// ours while Windows loads or unloads it.
#ifndef PMK_LOCK_H
#define PMK_LOCK_H

#if defined(_WIN32)
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  include <windows.h>  // SRWLOCK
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

// Windows has no fork().
template <static_lock &lock>
inline void hold_across_fork() noexcept {}

#else

struct static_lock {
  pthread_mutex_t native;
};
#  define PMK_STATIC_LOCK_INIT {PTHREAD_MUTEX_INITIALIZER}

// A normal mutex taken by a thread that does not hold it cannot fail, so the
// results say nothing worth acting on.
inline void acquire(static_lock &lock) noexcept { pthread_mutex_lock(&lock.native); }
inline void release(static_lock &lock) noexcept { pthread_mutex_unlock(&lock.native); }

template <static_lock &lock>
struct fork_holder {
  static void take() noexcept { acquire(lock); }
  static void give_back() noexcept { release(lock); }
  static void install() noexcept { pthread_atfork(take, give_back, give_back); }
  static inline pthread_once_t once = PTHREAD_ONCE_INIT;
};

// From the first call on, fork() waits until `lock` is free and holds it
// across the fork, so that a child never inherits it taken by a thread
// that the child does not have. Installed on first use, as nothing may run
// when the library is loaded. posix_spawn runs no fork handlers.
template <static_lock &lock>
inline void hold_across_fork() noexcept {
  pthread_once(&fork_holder<lock>::once, fork_holder<lock>::install);
}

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
