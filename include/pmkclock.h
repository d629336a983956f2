/* pmkclock: arrange one power action after a delay, cancel it, ask what is
 * pending.
 *
 * Every text that crosses this interface is 8-bit and NUL-terminated. All
 * functions may be called from any thread; none of them throws. There is one
 * schedule per process: a new one replaces the pending one.
 */
#ifndef PMKCLOCK_H
#define PMKCLOCK_H

#if defined(_WIN32)
#  define PMK_CALL __stdcall
#  if defined(PMK_BUILDING_LIBRARY)
#    define PMK_API __declspec(dllexport)
#  else
#    define PMK_API __declspec(dllimport)
#  endif
#elif defined(PMK_BUILDING_LIBRARY)
#  define PMK_CALL
#  define PMK_API __attribute__((visibility("default")))
#else
#  define PMK_CALL
#  define PMK_API
#endif

#if defined(__cplusplus)
#  define PMK_NOEXCEPT noexcept
extern "C" {
#else
#  define PMK_NOEXCEPT
#endif

/* Arms `action` ("shutdown", "restart", "sleep", "hibernate" or "lock",
 * case-sensitive) to take place after `in_seconds` seconds (5 to 86400),
 * replacing whatever is pending. Returns 1 on success, 0 on failure; the
 * reason is then in pmk_last_error(). A request that fails its checks leaves
 * the pending schedule untouched; one that fails while arming leaves nothing
 * pending. */
PMK_API int PMK_CALL pmk_schedule(const char *action, int in_seconds) PMK_NOEXCEPT;

/* Disarms and forgets whatever this process has pending. Always returns 1. */
PMK_API int PMK_CALL pmk_abort(void) PMK_NOEXCEPT;

/* Returns a new compact JSON text describing what is pending, for example
 * {"pending":1,"action":"restart","remaining_s":600,"platform":"windows","mechanism":"shutdown.exe"}
 * The caller owns it and releases it with pmk_free_string(). Returns NULL on
 * failure, with the reason in pmk_last_error(). */
PMK_API char *PMK_CALL pmk_status(void) PMK_NOEXCEPT;

/* The last error message, or "" when there is none; never NULL. The text is
 * the library's own storage: do not free or change it. pmk_schedule() and
 * pmk_abort() empty it when they begin; a successful call may still leave a
 * message that did not stop it (a cancel command that could not start).
 * The message is one for the whole process; what is returned is the calling
 * thread's own copy of it, taken whole, which stays as it is until that
 * thread calls pmk_last_error() again. */
PMK_API const char *PMK_CALL pmk_last_error(void) PMK_NOEXCEPT;

/* Releases a text returned by pmk_status(). NULL is ignored. */
PMK_API void PMK_CALL pmk_free_string(char *text) PMK_NOEXCEPT;

#if defined(__cplusplus)
}
#endif

#endif /* PMKCLOCK_H */
