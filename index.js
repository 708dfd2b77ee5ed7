'use strict';

const fs = require('node:fs');
const path = require('node:path');

// The add-on is built by cmake-js into build/Release (or build/Debug for a debug build);
// QAVREL_ADDON names another build of it (the sanitizer run uses one).
function load() {
  if (process.env.QAVREL_ADDON) return require(path.resolve(process.env.QAVREL_ADDON));
  const candidates = [
    path.join(__dirname, 'build', 'Release', 'qavrel.node'),
    path.join(__dirname, 'build', 'Debug', 'qavrel.node'),
  ];
  const file = candidates.find((candidate) => fs.existsSync(candidate));
  if (file) return require(file);

  const error = new Error(
    `The qavrel native add-on is not built: there is no ${path.join('build', 'Release', 'qavrel.node')} ` +
    `in ${__dirname}. Build it there with \`npm run build\` (npm install builds it too); it needs ` +
    "librdkafka's development files, a C++20 compiler and CMake (README.md lists the rest).",
  );
  error.code = 'MODULE_NOT_FOUND';
  throw error;
}

module.exports = load();
