'use strict';

// What a user of the published package gets: the tarball of `npm pack`, installed into an empty
// project (which builds the add-on), loaded with require and import, sending to the test broker.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { brokers, requireBroker, uniqueTopic, createTopic } = require('./helpers/broker');

const root = path.join(__dirname, '..');
const pkg = require('../package.json');
const lock = require('../package-lock.json');

// The sanitizer run loads an instrumented add-on through QAVREL_ADDON; a package builds its own.
const sanitizerRun = Boolean(process.env.QAVREL_ADDON);

function run(file, args, { cwd = root, env = process.env, timeout = 120_000 } = {}) {
  return new Promise((resolve, reject) => {
    execFile(file, args, { cwd, env, timeout, maxBuffer: 16 * 1024 * 1024 }, (error, stdout, stderr) => {
      if (error) {
        error.message += `\n${stdout}\n${stderr}`;
        reject(error);
      } else {
        resolve(stdout);
      }
    });
  });
}

// The environment of a user's shell: none of the variables that `npm test` (an npm run) or the
// sanitizer run set for their own children.
function userEnv() {
  const env = {};
  for (const [name, value] of Object.entries(process.env)) {
    if (/^npm_/i.test(name) || ['LD_PRELOAD', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'QAVREL_ADDON'].includes(name)) continue;
    env[name] = value;
  }
  return env;
}

function definedDynamicSymbols(file) {
  return run('nm', ['-D', '--defined-only', file]).then((out) =>
    out.split('\n').filter(Boolean).map((line) => line.split(/\s+/).pop()).sort());
}

const ENTRY_SYMBOLS = ['napi_register_module_v1', 'node_api_module_get_api_version_v1'];

test('the add-on exports only its module entry', async () => {
  const addon = process.env.QAVREL_ADDON || path.join(root, 'build', 'Release', 'qavrel.node');
  const symbols = await definedDynamicSymbols(addon);
  // An instrumented build also exports the sanitizer's hooks.
  assert.deepEqual(sanitizerRun ? symbols.filter((s) => !/^__(asan|ubsan|sanitizer)_/.test(s)) : symbols,
    ENTRY_SYMBOLS);
});

test('the packed tarball holds what exists and what a build needs', async (t) => {
  for (const entry of pkg.files) {
    assert.ok(fs.existsSync(path.join(root, entry)), `"files" names ${entry}, which does not exist`);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qavrel-pack-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const tarball = path.join(dir, (await run('npm', ['pack', '--silent', '--pack-destination', dir])).trim());
  const entries = (await run('tar', ['-tzf', tarball])).split('\n').filter(Boolean);
  for (const needed of ['package.json', 'README.md', 'index.js', 'index.mjs', 'index.d.ts', 'index.d.mts', 'CMakeLists.txt',
    'src/kafka/module.cc', 'src/kafka/module.map', 'cmake/rdkafka.cmake', 'scripts/librdkafka.sh']) {
    assert.ok(entries.includes(`package/${needed}`), needed);
  }
  const strays = entries.filter((e) => /^package\/(test|tools|scripts|bench|build|examples|node_modules)\//.test(e) &&
    e !== 'package/scripts/librdkafka.sh');
  assert.deepEqual(strays, []);
});

test('the packed tarball installs into an empty project, loads and sends', {
  skip: sanitizerRun ? 'the sanitizer run tests its own build, not the package' : false,
  timeout: 600_000,
}, async (t) => {
  if (!requireBroker(t)) return;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qavrel-install-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const env = userEnv();
  const tarball = (await run('npm', ['pack', '--silent', '--pack-destination', dir], { env })).trim();

  // The package's own dependencies at the versions the lock file pins (already in the npm
  // cache), and nothing else: the project is empty.
  const app = path.join(dir, 'app');
  fs.mkdirSync(app);
  const overrides = {};
  for (const name of Object.keys(pkg.dependencies)) overrides[name] = lock.packages[`node_modules/${name}`].version;
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', private: true, overrides }));
  await run('npm', ['install', '--prefer-offline', '--no-audit', '--no-fund', path.join('..', tarball)],
    { cwd: app, env, timeout: 540_000 });

  const installed = path.join(app, 'node_modules', 'qavrel');
  assert.ok(fs.existsSync(path.join(installed, 'build', 'Release', 'qavrel.node')), 'the add-on was built');
  assert.ok(!fs.existsSync(path.join(installed, 'build', 'test')), 'no native tests were built');
  assert.ok(!fs.existsSync(path.join(installed, 'build', 'tools')), 'no tools were built');
  assert.deepEqual(await definedDynamicSymbols(path.join(installed, 'build', 'Release', 'qavrel.node')),
    ENTRY_SYMBOLS);

  const topic = uniqueTopic('qavrel-package');
  await createTopic(topic);
  const send = (through) => `
    const config = new KafkaClientConfig({ brokers: ${JSON.stringify(brokers)}, clientId: 'app' });
    const producer = config.createProducer({ queueTimeout: 10000 });
    producer.send({ topic: ${JSON.stringify(topic)}, messages: [{ payload: Buffer.from(${JSON.stringify(through)}) }] })
      .then((outcomes) => console.log(JSON.stringify(outcomes)));
  `;
  const viaRequire = await run(process.execPath,
    ['-e', `const { KafkaClientConfig } = require('qavrel');\n${send('require')}`], { cwd: app, env });
  const viaImport = await run(process.execPath,
    ['--input-type=module', '-e', `import { KafkaClientConfig } from 'qavrel';\n${send('import')}`], { cwd: app, env });
  const offsets = [viaRequire, viaImport].map((out) => {
    const [outcome, ...rest] = JSON.parse(out);
    assert.deepEqual(rest, []);
    assert.equal(outcome.topic, topic);
    assert.equal(outcome.partition, 0);
    assert.equal(outcome.error, undefined);
    return outcome.offset;
  });
  assert.deepEqual(offsets, [0, 1]);
});
