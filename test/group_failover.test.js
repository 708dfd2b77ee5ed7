'use strict';

// examples/group_failover.js as a user runs it against a broker: two consumers of one group, one
// killed half-way, a restarted one that continues from the committed offsets.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const path = require('node:path');
const { brokers, requireBroker, uniqueTopic } = require('./helpers/broker');

test('the failover example receives every message and continues from the commits', { timeout: 180_000 }, async (t) => {
  if (!requireBroker(t)) return;
  const topic = uniqueTopic('qavrel-failover');
  const { code, stdout, stderr } = await new Promise((resolve) => {
    execFile(process.execPath, [path.join(__dirname, '..', 'examples', 'group_failover.js'), brokers, topic],
      { timeout: 170_000, maxBuffer: 64 * 1024 * 1024 },
      (error, out, err) => resolve({ code: error ? (error.code ?? error.signal) : 0, stdout: out, stderr: err }));
  });
  const text = stdout.split('\n').filter((l) => !l.startsWith('{')).join('\n');
  assert.equal(code, 0, `${text}\n${stderr}`);
  assert.match(text, new RegExp(`^${topic}: the first consumer has partitions \\d(,\\d)*, the second \\d(,\\d)*$`, 'm'));
  const killed = /^killed the second consumer \(SIGKILL\) after it received (\d+) messages$/m.exec(text);
  assert.ok(killed && Number(killed[1]) > 0, text);
  assert.match(text, /^the first consumer took over partitions 0,1,2$/m);
  assert.match(text, /^every one of 10000 messages was received at least once \(\d+ received twice\)$/m);
  assert.match(text, /^the restarted consumer continued at the committed offsets \(partition 0 at \d+, partition 1 at \d+, partition 2 at \d+\) and received the 1000 new messages$/m);
  assert.match(text, /^OK$/m);
});
