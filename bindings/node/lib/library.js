'use strict';
// Loads the pmkclock library that this package carries and declares its five
// functions. Only the copy in the package's own folder is ever loaded, by its
// full path: no name is left to the system's search (which would look in the
// current directory or on PATH on Windows), and no program is started.

const path = require('node:path');
const koffi = require('koffi');

// The libraries scripts/package.sh puts into native/, by platform and
// processor as Node names them.
const SHIPPED = Object.freeze({
  'linux-x64': 'libpmkclock.so.0',
  'win32-x64': 'pmkclock.dll',
});

const NATIVE_FOLDER = path.join(__dirname, '..', 'native');

// Electron reads an app's files from its archive (app.asar), but the system
// can load a library only from a real file: packaged with asarUnpack, the
// native files are in the folder beside the archive, app.asar.unpacked.
function unpackedPath(file) {
  return file.replace(/([\\/][^\\/]+\.asar)(?=[\\/])/, '$1.unpacked');
}

function shippedLibrary(platform = process.platform, arch = process.arch,
                        inElectron = process.versions.electron !== undefined) {
  const key = `${platform}-${arch}`;
  if (!Object.hasOwn(SHIPPED, key)) {
    throw new Error(
      `pmkclock: no library for ${key} in this package; it carries one for ` +
        `${Object.keys(SHIPPED).join(' and ')} only`,
    );
  }
  const file = path.join(NATIVE_FOLDER, key, SHIPPED[key]);
  return inElectron ? unpackedPath(file) : file;
}

function load() {
  const file = shippedLibrary();
  let library;
  try {
    library = koffi.load(file);
  } catch (error) {
    throw new Error(
      `pmkclock: cannot load the library shipped with this package (${file}): ${error.message}`,
      { cause: error },
    );
  }
  // x86-64 has one calling convention, so the exports' stdcall is plain C.
  const freeString = library.func('void pmk_free_string(void *text)');
  // A bare pointer, not a string type: koffi would copy the text and lose
  // the pointer that pmk_free_string needs. koffi's own free is never used,
  // as on Windows it would be another C runtime's than the DLL's.
  const status = library.func('void *pmk_status(void)');
  return Object.freeze({
    path: file,
    schedule: library.func('int pmk_schedule(const char *action, int in_seconds)'),
    abort: library.func('int pmk_abort(void)'),
    lastError: library.func('const char *pmk_last_error(void)'),
    // The status text, or null when pmk_status fails.
    statusText() {
      const pointer = status();
      if (!pointer) return null;
      try {
        return koffi.decode.string(pointer);
      } finally {
        freeString(pointer);
      }
    },
  });
}

module.exports = { load, shippedLibrary, unpackedPath };
