'use strict';
// Arrange one power action (shutdown, restart, sleep, hibernate, lock) after
// a delay, cancel it, ask what is pending: a thin layer over the pmkclock
// library that this package carries.

const { load } = require('./lib/library.js');

const native = load();

const ACTIONS = Object.freeze(['shutdown', 'restart', 'sleep', 'hibernate', 'lock']);

// The library's own checks, mirrored only to tell a refused request from a
// failure to arm; the message is always the library's.
const MIN_DELAY_S = 5;
const MAX_DELAY_S = 86400;
const C_INT_MIN = -(2 ** 31);
const C_INT_MAX = 2 ** 31 - 1;

function describe(value) {
  return value === null ? 'null' : typeof value;
}

function lastError() {
  return native.lastError() ?? '';
}

function parseStatus(text) {
  let document;
  try {
    document = JSON.parse(text);
  } catch (error) {
    throw new Error(`pmkclock: unexpected status document ${JSON.stringify(text)}: ${error.message}`);
  }
  const { pending, action, remaining_s, platform, mechanism } = document ?? {};
  if (
    !Number.isInteger(pending) ||
    typeof action !== 'string' ||
    !Number.isInteger(remaining_s) ||
    !(platform === undefined || typeof platform === 'string') ||
    typeof mechanism !== 'string'
  ) {
    throw new Error(`pmkclock: unexpected status document ${JSON.stringify(text)}`);
  }
  return Object.freeze({
    pending: pending !== 0,
    action: pending !== 0 ? action : null,
    remaining_s,
    platform: platform ?? null,
    mechanism,
  });
}

function status() {
  const text = native.statusText();
  if (text === null) throw new Error(lastError() || 'pmk_status failed');
  return parseStatus(text);
}

function schedule(action, seconds) {
  // null and undefined go through as a null pointer, for the library's own
  // "action is NULL".
  if (action !== null && action !== undefined && typeof action !== 'string') {
    throw new TypeError(`action must be a string, not ${describe(action)}`);
  }
  // The library reads only up to the NUL: "lock\0x" would arm a lock.
  if (typeof action === 'string' && action.includes('\0')) {
    throw new RangeError(`action holds a NUL character: ${JSON.stringify(action)}`);
  }
  if (typeof seconds !== 'number') {
    throw new TypeError(`seconds must be a number, not ${describe(seconds)}`);
  }
  // Refused rather than rounded: the caller asked for a time we would not keep.
  if (!Number.isInteger(seconds)) {
    throw new RangeError(`the delay must be whole seconds, not ${seconds}`);
  }
  // A delay past the C int would wrap around in the call (2 ** 32 + 60 would
  // arm 60 s). The library is handed the nearest C int instead, which it
  // refuses as it would the delay itself, and its message gets the caller's
  // number back.
  const passed = Math.min(Math.max(seconds, C_INT_MIN), C_INT_MAX);
  if (native.schedule(action ?? null, passed) === 1) return status();
  let message = lastError();
  if (passed !== seconds && message.endsWith(`: ${passed}`)) {
    message = message.slice(0, -String(passed).length) + String(seconds);
  }
  if (action === null || action === undefined) throw new TypeError(message);
  if (!ACTIONS.includes(action) || seconds < MIN_DELAY_S || seconds > MAX_DELAY_S) {
    throw new RangeError(message);
  }
  throw new Error(message || 'pmk_schedule failed');
}

function abort() {
  native.abort();
}

module.exports = {
  ACTIONS,
  schedule,
  abort,
  status,
  lastError,
  libraryPath: native.path,
};
