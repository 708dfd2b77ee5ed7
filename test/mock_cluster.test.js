'use strict';

const { test } = require('node:test');
const assert = require('node:assert');
const { execFile, execFileSync } = require('node:child_process');
const { startMockCluster } = require('./helpers/mock_cluster');

function which(program) {
  try {
    return execFileSync('which', [program], { encoding: 'utf8' }).trim() || null;
  } catch {
    return null;
  }
}

test('mock cluster serves its brokers and topics on loopback until stdin closes', async (t) => {
  const cluster = await startMockCluster({
    brokers: 3,
    topics: [{ name: 'mock-cluster-topic', partitions: 4 }],
  });
  let stopped = false;
  t.after(async () => {
    if (!stopped) await cluster.stop();
  });

  assert.strictEqual(cluster.brokers.length, 3, cluster.bootstrap);
  for (const broker of cluster.brokers) assert.match(broker, /^127\.0\.0\.1:\d+$/);
  assert.strictEqual(new Set(cluster.brokers).size, 3, cluster.bootstrap);

  const kcat = which('kcat');
  if (kcat) {
    const metadata = await new Promise((resolve, reject) => {
      execFile(kcat, ['-L', '-b', cluster.bootstrap, '-t', 'mock-cluster-topic', '-J', '-m', '10'],
        { timeout: 20000 }, (err, stdout, stderr) => (err ? reject(new Error(`${err.message}\n${stderr}`)) : resolve(stdout)));
    });
    const parsed = JSON.parse(metadata);
    assert.strictEqual(parsed.brokers.length, 3);
    const topic = parsed.topics.find((tp) => tp.topic === 'mock-cluster-topic');
    assert.ok(topic, metadata);
    assert.strictEqual(topic.partitions.length, 4);
  } else {
    t.diagnostic('kcat not installed: metadata check skipped');
  }

  stopped = true;
  assert.strictEqual(await cluster.stop(), 0);
});

test('mock cluster exits cleanly on SIGTERM', async () => {
  const cluster = await startMockCluster({ brokers: 1, ignoreStdin: true });
  const exit = cluster.stop(10000);
  // With --ignore-stdin the closed stdin must not stop it; only the signal does.
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.doesNotThrow(() => process.kill(cluster.pid, 0), 'exited when stdin closed');
  process.kill(cluster.pid, 'SIGTERM');
  assert.strictEqual(await exit, 0);
});

test('mock cluster refuses a topic it cannot place', async () => {
  await assert.rejects(
    startMockCluster({ brokers: 1, topics: [{ name: 'too-wide', replication: 2 }] }),
    /exited with 2 .*replication factor 2 of topic too-wide exceeds the 1 brokers/s,
  );
});

test('mock cluster fault commands: good ones answer ok, malformed ones an error', async () => {
  const cluster = await startMockCluster({ brokers: 1 });
  try {
    for (const line of ['request-errors 8 30', 'request-errors 8 30 2', 'request-delay 1 8 100', 'request-delay 1 8 100 3',
      'broker-down 1', 'broker-up 1']) {
      assert.equal(await cluster.command(line), 'ok', line);
    }
    for (const [line, answer] of [
      ['request-delay 1 8 -5', /bad request-delay arguments/],
      ['request-delay 1 8', /unknown command/],
      ['request-delay 7 8 100', /Unknown broker/i],
      ['request-errors x 30', /bad request-errors arguments/],
      ['nonsense', /unknown command nonsense/],
    ]) {
      await assert.rejects(cluster.command(line), answer, line);
    }
  } finally {
    await cluster.stop();
  }
});
