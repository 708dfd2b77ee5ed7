'use strict';

// The TypeScript declarations (index.d.ts, and index.d.mts for `import`) against the module: a
// typed program over every method must type-check, and everything the module exports must be
// declared, so that neither can change without the other.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const qavrel = require('..');
const declarations = fs.readFileSync(path.join(root, 'index.d.ts'), 'utf8');

// The declared classes with their members, and the declared enums with their values, read from
// the text of index.d.ts.
function declared() {
  const classes = {};
  for (const [, name, body] of declarations.matchAll(/^export declare class (\w+) \{\n([\s\S]*?)^\}/gm)) {
    const members = [...body.matchAll(/^ {2}(?:readonly )?(\w+)[(:]/gm)].map((m) => m[1]);
    classes[name] = members.filter((m) => m !== 'constructor').sort();
  }
  const enums = {};
  for (const [, name, union] of declarations.matchAll(/^export type (\w+) = ((?:'\w+'(?: \| )?)+);$/gm)) {
    const values = [...union.matchAll(/'(\w+)'/g)].map((m) => m[1]).sort();
    const object = new RegExp(`^export declare const ${name}: \\{\\n([\\s\\S]*?)^\\};`, 'm').exec(declarations);
    const entries = object
      ? [...object[1].matchAll(/^ {2}readonly (\w+): '(\w+)';$/gm)].map((m) => `${m[1]}=${m[2]}`).sort()
      : [];
    enums[name] = { values, entries };
  }
  return { classes, enums };
}

test('every class, method, getter and enum value of the module is declared, and nothing else', () => {
  const { classes, enums } = declared();
  const runtimeClasses = {};
  const runtimeEnums = {};
  for (const [name, value] of Object.entries(qavrel)) {
    if (typeof value === 'function') {
      runtimeClasses[name] = Object.getOwnPropertyNames(value.prototype).filter((m) => m !== 'constructor').sort();
    } else {
      runtimeEnums[name] = {
        values: Object.values(value).sort(),
        entries: Object.entries(value).map(([k, v]) => `${k}=${v}`).sort(),
      };
    }
  }
  assert.deepEqual(classes, runtimeClasses);
  assert.deepEqual(enums, runtimeEnums);
  // Both entry points export the same names.
  const esmNames = /export const \{([^}]*)\}/.exec(fs.readFileSync(path.join(root, 'index.mjs'), 'utf8'))[1]
    .split(',').map((s) => s.trim()).filter(Boolean).sort();
  assert.deepEqual(esmNames, Object.keys(qavrel).sort());
});

test('the package names its declarations for require and import', () => {
  const pkg = require('../package.json');
  assert.equal(pkg.types, 'index.d.ts');
  assert.deepEqual(pkg.exports['.'], {
    import: { types: './index.d.mts', default: './index.mjs' },
    require: { types: './index.d.ts', default: './index.js' },
  });
  for (const file of ['index.d.ts', 'index.d.mts']) assert.ok(pkg.files.includes(file), file);
});

test('a typed program over every method type-checks, and wrong calls do not', { timeout: 120_000 }, async () => {
  const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');
  const project = path.join(__dirname, 'types', 'tsconfig.json');
  const { code, output } = await new Promise((resolve) => {
    // The compiler is no part of the add-on: the sanitizer run's preloaded runtime stays out of it.
    const env = { ...process.env };
    for (const name of ['LD_PRELOAD', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) delete env[name];
    execFile(process.execPath, [tsc, '--noEmit', '-p', project], { cwd: root, env, timeout: 110_000 },
      (error, stdout, stderr) => resolve({ code: error ? (error.code ?? error.signal) : 0, output: stdout + stderr }));
  });
  assert.equal(code, 0, output);

  // The program calls every method of every class.
  const program = fs.readFileSync(path.join(__dirname, 'types', 'program.mts'), 'utf8');
  const { classes } = declared();
  const calls = { KafkaClientConfig: 'config', KafkaConsumer: 'consumer', KafkaProducer: 'producer' };
  for (const [name, members] of Object.entries(classes)) {
    for (const member of members) {
      assert.ok(program.includes(`${calls[name]}.${member}`), `test/types/program.mts never uses ${name}.${member}`);
    }
  }
});
