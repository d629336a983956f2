/** One of the five action words, compared whole and case-sensitively. */
export type Action = 'shutdown' | 'restart' | 'sleep' | 'hibernate' | 'lock';

/** What is pending, as the library's status document reports it. */
export interface Status {
  readonly pending: boolean;
  /** null when nothing is pending. */
  readonly action: Action | null;
  /** Whole seconds left, rounded up; 0 once the action is due. */
  readonly remaining_s: number;
  /** "linux" or "windows". */
  readonly platform: string | null;
  /**
   * How it was armed: "shutdown.exe" (Windows' countdown), "logind" (logind's
   * countdown, on Linux), "helper", "stub" in dry-run mode, "unknown" when the
   * backend named none, "none" when nothing is pending.
   */
  readonly mechanism: string;
}

/** The five action words. */
export const ACTIONS: readonly Action[];

/**
 * Arms `action` to take place after `seconds` (a whole number, 5 to 86400),
 * replacing whatever is pending, and returns the status right after.
 *
 * @throws {TypeError} an argument of the wrong kind (the library's
 *   "action is NULL" for null or undefined); the pending schedule stays armed.
 * @throws {RangeError} a refused request, with the library's message
 *   ("invalid action: nap", "in_seconds out of range (5..86400): 4"), or a
 *   delay that is not whole seconds; the pending schedule stays armed.
 * @throws {Error} the system could not arm it, with the library's message;
 *   nothing is left pending.
 */
export function schedule(action: Action, seconds: number): Status;

/** Disarms and forgets whatever this process has pending. */
export function abort(): void;

/** What is pending now. */
export function status(): Status;

/** The library's last error message, or "" when there is none. */
export function lastError(): string;

/** The full path of the library that was loaded, in this package's native/ folder. */
export const libraryPath: string;
