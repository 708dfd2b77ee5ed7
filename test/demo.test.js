'use strict';

// `npm run demo` (examples/demo.js) as a newcomer runs it: without KAFKA_BROKERS against the mock
// cluster it starts itself, and against the test broker, where subscribe creates the topic.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const path = require('node:path');
const { brokerSkipReason } = require('./helpers/broker');

const DEMO = path.join(__dirname, '..', 'examples', 'demo.js');
const TEXTS = ['hello', 'from', 'qavrel', 'and', 'once', 'more'];

function runDemo(env) {
  return new Promise((resolve) => {
    execFile(process.execPath, [DEMO], { env, timeout: 90_000 }, (error, stdout, stderr) => {
      resolve({ code: error ? (error.code ?? error.signal) : 0, stdout, stderr });
    });
  });
}

const SENT = /^ {2}sent {5}key=(\S+) payload=(".*?") headers=(\{.*\})$/gm;
const STORED = /^ {2}stored at (.*)$/gm;
const RECEIVED = /^ {2}received key=(\S+) payload=(".*?") headers=(\{.*\}) <- (partition \d+ offset \d+), [\d.]+ ms after sending$/gm;

// Every message sent comes back once with its key, payload and headers, at one of the positions
// the producer reported.
function checkRoundTrip(stdout) {
  const messages = (pattern) => [...stdout.matchAll(pattern)]
    .map((m) => ({ key: m[1], payload: JSON.parse(m[2]), headers: m[3] }))
    .sort((a, b) => a.key.localeCompare(b.key));
  const sent = messages(SENT);
  assert.deepEqual(sent.map((s) => s.payload).sort(), [...TEXTS].sort(), stdout);
  for (const s of sent) {
    assert.match(s.headers, /^\{sent-at="[^"]+", source="examples\/demo\.js"\}$/, stdout);
  }
  assert.deepEqual(messages(RECEIVED), sent, stdout);

  const stored = [...stdout.matchAll(STORED)].flatMap((m) => m[1].split(', ')).sort();
  const receivedAt = [...stdout.matchAll(RECEIVED)].map((m) => m[4]).sort();
  assert.equal(stored.length, TEXTS.length, stdout);
  assert.deepEqual(receivedAt, stored, stdout);

  assert.match(stdout, /^all 6 messages came back as they were sent$/m);
  assert.doesNotMatch(stdout, /DIFFERS|not stored|not received/);
}

test('without KAFKA_BROKERS the demo runs against a mock cluster of its own and stops it', async () => {
  const env = { ...process.env };
  delete env.KAFKA_BROKERS;
  delete env.QAVREL_DEMO_TOPIC;
  const { code, stdout, stderr } = await runDemo(env);
  assert.equal(code, 0, `${stdout}\n${stderr}`);
  checkRoundTrip(stdout);
  for (const m of stdout.matchAll(RECEIVED)) assert.match(m[4], /^partition [0-2] /, stdout);

  const pid = Number(/^mock cluster \S+ \(pid (\d+)\) with topic/m.exec(stdout)?.[1]);
  assert.ok(pid > 0, stdout);
  assert.match(stdout, /^mock cluster stopped \(exit code 0\)$/m);
  assert.throws(() => process.kill(pid, 0), { code: 'ESRCH' }, 'the mock cluster is still running');
});

test('with KAFKA_BROKERS the demo creates its topic on that cluster', { skip: brokerSkipReason() }, async () => {
  const env = { ...process.env };
  delete env.QAVREL_DEMO_TOPIC;
  const { code, stdout, stderr } = await runDemo(env);
  assert.equal(code, 0, `${stdout}\n${stderr}`);
  assert.match(stdout, /^cluster \S+, topic qavrel-demo-\d+ \(created by subscribe\)$/m);
  assert.doesNotMatch(stdout, /mock cluster/);
  checkRoundTrip(stdout);
});
