'use strict';
// node check_pins.js PINNED_LOCK INSTALLED_LOCK
//
// Every package that the installed tree took besides pmkclock itself (koffi
// and the prebuilt binary for the platform) must be the one that the
// committed lock file pins: the same version and the same integrity hash.

const fs = require('node:fs');

const [pinnedFile, installedFile] = process.argv.slice(2);
const pinned = JSON.parse(fs.readFileSync(pinnedFile, 'utf8')).packages;
const installed = JSON.parse(fs.readFileSync(installedFile, 'utf8')).packages;

const problems = [];
const taken = Object.keys(installed).filter(
  (key) => key.startsWith('node_modules/') && key !== 'node_modules/pmkclock');
if (!taken.includes('node_modules/koffi')) problems.push('koffi was not installed');
for (const key of taken) {
  const want = pinned[key];
  const got = installed[key];
  if (!want) {
    problems.push(`${key} ${got.version} is not in ${pinnedFile}`);
  } else if (want.version !== got.version || want.integrity !== got.integrity) {
    problems.push(`${key}: installed ${got.version} ${got.integrity}, pinned ${want.version} ${want.integrity}`);
  }
}
for (const [key, entry] of Object.entries(pinned)) {
  if (entry.resolved !== undefined) problems.push(`${pinnedFile} records a download address for ${key}`);
}
if (problems.length > 0) {
  console.error(`check_pins: ${problems.join('\n  ')}`);
  process.exit(1);
}
console.log(`check_pins: koffi and ${taken.length - 1} more packages as pinned, of ${installedFile}`);
