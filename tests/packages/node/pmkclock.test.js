'use strict';
// The npm package as a user has it: installed from its tarball into a folder
// of its own, loaded by require('pmkclock'), in dry-run mode. Run from a
// folder that holds a decoy copy of the library under the shipped name, with
// that folder on PATH (and LD_LIBRARY_PATH on Linux), so that a package that
// left the library's name to the system's search would load the decoy.
//
// On Linux PMKCLOCK_TEST_FAILING_SPAWN names a library whose posix_spawn
// always fails, for the failure to arm. Under Windows the test prefix's
// PowerShell stand-in answers the language-mode question as PowerShell in
// constrained language mode does, so that sleep cannot be armed.

const test = require('node:test');
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const pmkclock = require('pmkclock');

const PLATFORM = process.platform === 'win32' ? 'windows' : 'linux';
const RANGE = 'in_seconds out of range (5..86400): ';

function armed(action, seconds) {
  return { pending: true, action, remaining_s: seconds, platform: PLATFORM, mechanism: 'stub' };
}

// remaining_s is rounded up from a clock that runs on while the test does:
// right after arming it is the delay, or a second less on a loaded machine.
function assertArmed(status, action, seconds) {
  assert.ok(
    status.remaining_s === seconds || status.remaining_s === seconds - 1,
    `remaining_s ${status.remaining_s} right after arming ${seconds} s`,
  );
  assert.deepEqual({ ...status, remaining_s: seconds }, armed(action, seconds));
}

test.beforeEach(() => {
  assert.ok(process.env.PMK_DRY_RUN, 'these tests run in dry-run mode only');
  pmkclock.abort();
});

test('the five action words, and nothing pending at first', () => {
  assert.deepEqual(pmkclock.ACTIONS, ['shutdown', 'restart', 'sleep', 'hibernate', 'lock']);
  assert.ok(Object.isFrozen(pmkclock.ACTIONS));
  assert.deepEqual(pmkclock.status(), {
    pending: false, action: null, remaining_s: 0, platform: PLATFORM, mechanism: 'none',
  });
});

test('a dry run arms each action, status reports it, abort forgets it', () => {
  for (const action of pmkclock.ACTIONS) {
    for (const seconds of [5, 600, 86400]) {
      const returned = pmkclock.schedule(action, seconds);
      assertArmed(returned, action, seconds);
      assert.ok(Object.isFrozen(returned));
      assertArmed(pmkclock.status(), action, seconds);
      assert.equal(pmkclock.lastError(), '');
      assert.equal(pmkclock.abort(), undefined);
      assert.deepEqual(pmkclock.status(), {
        pending: false, action: null, remaining_s: 0, platform: PLATFORM, mechanism: 'none',
      });
    }
  }
});

test('a new schedule replaces the pending one', () => {
  pmkclock.schedule('hibernate', 86400);
  assertArmed(pmkclock.schedule('sleep', 30), 'sleep', 30);
  assertArmed(pmkclock.status(), 'sleep', 30);
});

test('refusals carry the library\'s text and leave the pending schedule armed', () => {
  const cases = [
    // [action, seconds, error class, message]
    ['nap', 600, RangeError, 'invalid action: nap'],
    ['', 600, RangeError, 'invalid action: '],
    ['Lock', 600, RangeError, 'invalid action: Lock'],
    ['ménage', 600, RangeError, 'invalid action: ménage'], // UTF-8 there and back
    ['nap', 4, RangeError, 'invalid action: nap'], // the word is checked first
    ['restart', 4, RangeError, RANGE + '4'],
    ['restart', 0, RangeError, RANGE + '0'],
    ['restart', -5, RangeError, RANGE + '-5'],
    ['restart', 86401, RangeError, RANGE + '86401'],
    ['restart', 2 ** 31 - 1, RangeError, RANGE + '2147483647'],
    // Past a C int: refused with the caller's number, never wrapped around
    // into a delay in range (2 ** 32 + 60 would be 60 s).
    ['restart', 2 ** 32 + 60, RangeError, RANGE + '4294967356'],
    ['restart', -(2 ** 32) + 60, RangeError, RANGE + '-4294967236'],
    ['restart', 2 ** 53, RangeError, RANGE + '9007199254740992'],
    [null, 600, TypeError, 'action is NULL'],
    [undefined, 600, TypeError, 'action is NULL'],
  ];
  pmkclock.schedule('lock', 600);
  for (const [action, seconds, kind, message] of cases) {
    assert.throws(() => pmkclock.schedule(action, seconds), (error) => {
      assert.equal(error.constructor, kind, `${action}, ${seconds}: ${error}`);
      assert.equal(error.message, message);
      return true;
    });
    // lastError() is the library's own text, which names the C int it was
    // handed.
    const handed = Math.min(Math.max(seconds, -(2 ** 31)), 2 ** 31 - 1);
    assert.equal(pmkclock.lastError(),
                 handed === seconds ? message : message.replace(String(seconds), String(handed)));
    assert.equal(pmkclock.status().action, 'lock', `after ${action}, ${seconds}`);
  }
});

test('arguments the library cannot be handed are refused before it is called', () => {
  const cases = [
    // [action, seconds, error class, message pattern]
    ['lock\0x', 600, RangeError, /NUL/], // the library would read "lock"
    ['lock', 1.5, RangeError, /whole seconds, not 1\.5/], // never rounded
    ['lock', 5.000001, RangeError, /whole seconds/],
    ['lock', NaN, RangeError, /whole seconds, not NaN/],
    ['lock', Infinity, RangeError, /whole seconds, not Infinity/],
    ['lock', '600', TypeError, /seconds must be a number, not string/],
    ['lock', 600n, TypeError, /not bigint/],
    ['lock', undefined, TypeError, /not undefined/],
    ['lock', null, TypeError, /not null/],
    [42, 600, TypeError, /action must be a string, not number/],
    [{ toString: () => 'lock' }, 600, TypeError, /not object/],
  ];
  pmkclock.schedule('restart', 300);
  for (const [action, seconds, kind, pattern] of cases) {
    assert.throws(() => pmkclock.schedule(action, seconds), (error) => {
      assert.equal(error.constructor, kind, `${String(action)}, ${String(seconds)}: ${error}`);
      assert.match(error.message, pattern);
      return true;
    });
    assert.equal(pmkclock.status().action, 'restart');
  }
});

test('the library loaded is the package\'s own, never the decoy', () => {
  const shipped = process.platform === 'win32' ? 'pmkclock.dll' : 'libpmkclock.so.0';
  const own = path.join(path.dirname(require.resolve('pmkclock')), 'native',
                        `${process.platform}-${process.arch}`, shipped);
  assert.equal(pmkclock.libraryPath, own);
  assert.ok(fs.existsSync(path.join(process.cwd(), shipped)), 'the decoy is in the current folder');

  let loaded;
  if (process.platform === 'win32') {
    // What Windows itself has loaded under that name.
    const koffi = require('koffi');
    const kernel32 = koffi.load('kernel32.dll');
    const getModuleHandle = kernel32.func('void *GetModuleHandleW(const char16_t *name)');
    const getModuleFileName = kernel32.func(
      'uint32_t GetModuleFileNameW(void *module, _Out_ char16_t *buffer, uint32_t size)');
    const module = getModuleHandle(shipped);
    assert.ok(module, `no module ${shipped} is loaded`);
    const buffer = Buffer.alloc(2 * 32768);
    const length = getModuleFileName(module, buffer, 32768);
    assert.ok(length > 0);
    loaded = [buffer.toString('utf16le', 0, 2 * length)];
    assert.equal(loaded[0].toLowerCase(), own.toLowerCase());
  } else {
    loaded = [...new Set(fs.readFileSync('/proc/self/maps', 'utf8').split('\n')
      .map((line) => line.split(/\s+/).slice(5).join(' '))
      .filter((file) => path.basename(file).startsWith('libpmkclock')))];
    assert.deepEqual(loaded, [fs.realpathSync(own)]);
  }
});

test('a platform the package carries no library for gets a clear error', () => {
  const { shippedLibrary } = require('pmkclock/lib/library.js');
  for (const [platform, arch] of [['darwin', 'arm64'], ['linux', 'arm64'], ['win32', 'ia32']]) {
    assert.throws(() => shippedLibrary(platform, arch), (error) => {
      assert.equal(error.constructor, Error);
      assert.match(error.message, new RegExp(`no library for ${platform}-${arch} in this package`));
      assert.match(error.message, /linux-x64 and win32-x64/);
      return true;
    });
  }
});

test('inside an Electron app\'s archive the library is taken from the unpacked folder', () => {
  const { unpackedPath } = require('pmkclock/lib/library.js');
  const cases = [
    ['/opt/App/resources/app.asar/node_modules/pmkclock/native/linux-x64/libpmkclock.so.0',
     '/opt/App/resources/app.asar.unpacked/node_modules/pmkclock/native/linux-x64/libpmkclock.so.0'],
    ['C:\\App\\resources\\app.asar\\node_modules\\pmkclock\\native\\win32-x64\\pmkclock.dll',
     'C:\\App\\resources\\app.asar.unpacked\\node_modules\\pmkclock\\native\\win32-x64\\pmkclock.dll'],
    // Already unpacked, or no archive at all: unchanged.
    ['/opt/App/resources/app.asar.unpacked/node_modules/pmkclock/native/x.so',
     '/opt/App/resources/app.asar.unpacked/node_modules/pmkclock/native/x.so'],
    ['/home/user/app/node_modules/pmkclock/native/x.so', '/home/user/app/node_modules/pmkclock/native/x.so'],
    ['/home/user/notes.asarx/x.so', '/home/user/notes.asarx/x.so'],
  ];
  for (const [file, expected] of cases) assert.equal(unpackedPath(file), expected);
  // Plain Node takes the path as it is, even where a folder is named so.
  const { shippedLibrary } = require('pmkclock/lib/library.js');
  assert.equal(shippedLibrary(process.platform, process.arch, false), pmkclock.libraryPath);
});

test('ES modules import the same functions, by name and as the default', async () => {
  const imported = await import('pmkclock');
  for (const name of Object.keys(pmkclock)) assert.equal(imported[name], pmkclock[name], name);
  assert.equal(imported.default, pmkclock);
});

test('the TypeScript declarations name exactly what the package exports', () => {
  const declarations = fs.readFileSync(
    path.join(path.dirname(require.resolve('pmkclock')), 'index.d.ts'), 'utf8');
  const declared = [...declarations.matchAll(/^export (?:function|const) (\w+)/gm)]
    .map((match) => match[1]);
  assert.deepEqual(declared.sort(), Object.keys(pmkclock).sort());
});

// Outside dry-run mode, with the system made to fail: the library's message
// in a plain Error, and nothing left pending.
function failureToArm() {
  if (process.platform === 'win32') {
    const saved = process.env.PMK_DRY_RUN;
    delete process.env.PMK_DRY_RUN;
    try {
      pmkclock.schedule('sleep', 600);
      return { armed: true };
    } catch (error) {
      return { kind: error.constructor.name, message: error.message,
               lastError: pmkclock.lastError(), pending: pmkclock.status().pending };
    } finally {
      pmkclock.abort();
      process.env.PMK_DRY_RUN = saved;
    }
  }
  // posix_spawn is replaced only in a process started with the preload.
  const preload = process.env.PMKCLOCK_TEST_FAILING_SPAWN;
  assert.ok(preload && path.isAbsolute(preload), 'PMKCLOCK_TEST_FAILING_SPAWN names the preload');
  const script = `
    const fs = require('node:fs');
    const pmkclock = require('pmkclock');
    let result;
    if (!fs.readFileSync('/proc/self/maps', 'utf8').includes(${JSON.stringify(preload)})) {
      result = { preloaded: false };
    } else {
      try {
        pmkclock.schedule('lock', 86400);
        result = { armed: true };
      } catch (error) {
        result = { kind: error.constructor.name, message: error.message,
                   lastError: pmkclock.lastError(), pending: pmkclock.status().pending };
      } finally {
        pmkclock.abort();
      }
    }
    process.stdout.write(JSON.stringify(result));`;
  const environment = { ...process.env, LD_PRELOAD: preload };
  delete environment.PMK_DRY_RUN;
  const child = childProcess.spawnSync(process.execPath, ['-e', script], {
    cwd: __dirname, env: environment, encoding: 'utf8',
  });
  assert.equal(child.status, 0, child.stderr);
  return JSON.parse(child.stdout);
}

test('a failure to arm is an Error with the library\'s text, and nothing is pending', (t) => {
  const result = failureToArm();
  t.diagnostic(`the library said: ${result.message}`);
  assert.equal(result.kind, 'Error', JSON.stringify(result));
  assert.ok(result.message.length > 0);
  assert.equal(result.message, result.lastError);
  assert.equal(result.pending, false);
});
