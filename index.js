'use strict';

const path = require('node:path');

// The add-on is built by cmake-js into build/Release (or build/Debug for a debug build).
function load() {
  const candidates = [
    path.join(__dirname, 'build', 'Release', 'qavrel.node'),
    path.join(__dirname, 'build', 'Debug', 'qavrel.node'),
  ];
  let lastError;
  for (const file of candidates) {
    try {
      return require(file);
    } catch (err) {
      if (err.code !== 'MODULE_NOT_FOUND') throw err;
      lastError = err;
    }
  }
  throw lastError;
}

module.exports = load();
