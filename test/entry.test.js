'use strict';

// The package's entry points as a user meets them: require and import, the examples (the README's
// among them) against the test broker, and a checkout that is not built yet.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { brokers, requireBroker, uniqueTopic, createTopic } = require('./helpers/broker');

const root = path.join(__dirname, '..');

function runNode(args, { cwd = root, env = process.env, timeout = 60_000 } = {}) {
  return new Promise((resolve) => {
    execFile(process.execPath, args, { cwd, env, timeout }, (error, stdout, stderr) => {
      resolve({ code: error ? (error.code ?? error.signal) : 0, stdout, stderr });
    });
  });
}

test('require and import of qavrel give the same exports', async () => {
  // From inside the checkout, 'qavrel' resolves to the package itself through "exports".
  const script = `
    import * as named from 'qavrel';
    import qavrel from 'qavrel';
    import { KafkaClientConfig } from 'qavrel';
    import { createRequire } from 'node:module';
    const required = createRequire(import.meta.url)('qavrel');
    const names = Object.keys(named).filter((n) => n !== 'default').sort();
    console.log(JSON.stringify({
      names,
      requiredNames: Object.keys(required).sort(),
      same: names.every((n) => named[n] === required[n]),
      defaultIsRequired: qavrel === required,
      config: typeof KafkaClientConfig,
    }));
  `;
  const { code, stdout, stderr } = await runNode(['--input-type=module', '-e', script]);
  assert.equal(code, 0, stderr);
  const seen = JSON.parse(stdout);
  assert.deepEqual(seen.names, seen.requiredNames);
  assert.equal(seen.same, true);
  assert.equal(seen.defaultIsRequired, true);
  assert.equal(seen.config, 'function');
});

test('loading a checkout whose add-on is not built says so and how to build it', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qavrel-unbuilt-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const file of ['package.json', 'index.js', 'index.mjs']) {
    fs.copyFileSync(path.join(root, file), path.join(dir, file));
  }
  const env = { ...process.env };
  delete env.QAVREL_ADDON;
  const cases = [
    ['require', ['-e', `require(${JSON.stringify(dir)})`]],
    ['import', ['--input-type=module', '-e', `await import(${JSON.stringify(path.join(dir, 'index.mjs'))})`]],
  ];
  for (const [name, args] of cases) {
    const { code, stderr } = await runNode(args, { cwd: dir, env });
    assert.notEqual(code, 0, name);
    assert.match(stderr, /The qavrel native add-on is not built: there is no build\/Release\/qavrel\.node in /, name);
    assert.match(stderr, /npm run build/, name);
    assert.match(stderr, /code: 'MODULE_NOT_FOUND'/, name);
    assert.doesNotMatch(stderr, /Cannot find module/, name);
  }
});

test('the README example is examples/produce.mjs, and it sends', async (t) => {
  const example = fs.readFileSync(path.join(root, 'examples', 'produce.mjs'), 'utf8');
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  assert.ok(readme.includes('```js\n' + example + '```\n'), 'README shows examples/produce.mjs as it is');
  if (!requireBroker(t)) return;

  const topic = uniqueTopic('qavrel-readme');
  await createTopic(topic);
  const { code, stdout, stderr } = await runNode(['examples/produce.mjs', brokers, topic]);
  assert.equal(code, 0, stderr);
  assert.match(stdout, new RegExp(`^\\[\\s*\\{ topic: '${topic}', partition: 0, offset: 0 \\}\\s*\\]\\s*$`));
});

test('the README consumer is examples/consume.mjs; it reads what produce.mjs sent and commits', async (t) => {
  const example = fs.readFileSync(path.join(root, 'examples', 'consume.mjs'), 'utf8');
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  assert.ok(readme.includes('```js\n' + example + '```\n'), 'README shows examples/consume.mjs as it is');
  if (!requireBroker(t)) return;

  const topic = uniqueTopic('qavrel-readme-consume');
  const group = `${topic}-group`;
  await createTopic(topic);
  assert.equal((await runNode(['examples/produce.mjs', brokers, topic])).code, 0);
  const { code, stdout, stderr } = await runNode(['examples/consume.mjs', brokers, topic, group]);
  assert.equal(code, 0, stderr);
  assert.equal(stdout, '0 0 k hello\n');

  const { Kafka, logLevel } = require('kafkajs');
  const admin = new Kafka({ brokers: brokers.split(','), clientId: 'entry-test', logLevel: logLevel.NOTHING }).admin();
  await admin.connect();
  try {
    const [{ partitions }] = await admin.fetchOffsets({ groupId: group, topics: [topic] });
    assert.deepEqual(partitions.map((p) => [p.partition, p.offset]), [[0, '1']]);
  } finally {
    await admin.disconnect();
  }
});

test('examples/produce.js sends its three messages', async (t) => {
  if (!requireBroker(t)) return;
  const topic = uniqueTopic('qavrel-example');
  await createTopic(topic);
  const { code, stdout, stderr } = await runNode(['examples/produce.js', brokers, topic]);
  assert.equal(code, 0, stderr);
  const offsets = stdout.trim().split('\n').map((line) => {
    const match = new RegExp(`^stored in ${topic} partition 0 at offset (\\d+)$`).exec(line);
    assert.ok(match, line);
    return Number(match[1]);
  });
  assert.deepEqual(offsets.sort(), [0, 1, 2]);
});
