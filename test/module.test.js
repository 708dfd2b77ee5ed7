'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const path = require('node:path');

const qavrel = require('..');

const ENUMS = {
  KafkaEventName: ['PreRebalance', 'PostRebalance', 'CommitCallback'],
  SecurityProtocol: ['Plaintext', 'Ssl', 'SaslPlaintext', 'SaslSsl'],
  CommitMode: ['Sync', 'Async'],
  PartitionPosition: ['Beginning', 'End', 'Stored', 'Invalid'],
};

const CONSUMER_METHODS = [
  'assignment', 'commit', 'disconnect', 'getConfig', 'getSubscription', 'onEvents', 'pause',
  'recv', 'recvBatch', 'resume', 'seek', 'subscribe', 'unsubscribe',
];
const PRODUCER_METHODS = ['flush', 'inFlightCount', 'send'];

function ownMembers(cls) {
  return Object.getOwnPropertyNames(cls.prototype).filter((n) => n !== 'constructor');
}

test('exports come in registration order', () => {
  assert.deepEqual(Object.keys(qavrel), [
    'KafkaEventName', 'SecurityProtocol', 'CommitMode', 'PartitionPosition',
    'KafkaClientConfig', 'KafkaConsumer', 'KafkaProducer',
  ]);
});

test('enum objects map each name to itself, in order', () => {
  for (const [name, values] of Object.entries(ENUMS)) {
    const e = qavrel[name];
    assert.deepEqual(Object.keys(e), values, name);
    for (const v of values) assert.equal(e[v], v);
    assert.equal(Object.isFrozen(e), false);
  }
});

test('class members and their order', () => {
  assert.deepEqual(ownMembers(qavrel.KafkaClientConfig), ['configuration', 'createConsumer', 'createProducer']);
  const getter = Object.getOwnPropertyDescriptor(qavrel.KafkaClientConfig.prototype, 'configuration');
  assert.equal(typeof getter.get, 'function');
  assert.equal(getter.set, undefined);
  assert.deepEqual(ownMembers(qavrel.KafkaConsumer), CONSUMER_METHODS);
  assert.deepEqual(ownMembers(qavrel.KafkaProducer), PRODUCER_METHODS);
  for (const m of PRODUCER_METHODS) {
    const d = Object.getOwnPropertyDescriptor(qavrel.KafkaProducer.prototype, m);
    assert.equal(d.writable && d.enumerable && d.configurable, true, m);
  }
});

test('KafkaConsumer and KafkaProducer cannot be constructed from JavaScript', () => {
  for (const cls of [qavrel.KafkaConsumer, qavrel.KafkaProducer]) {
    assert.throws(() => new cls(), (err) => {
      assert.equal(err.message, 'Class contains no `constructor`, can not new it!');
      assert.equal(err.code, undefined);
      return true;
    });
  }
});

test('createProducer makes a KafkaProducer instance through the factory', () => {
  const config = new qavrel.KafkaClientConfig({ brokers: '127.0.0.1:1', clientId: 'module-test' });
  const producer = config.createProducer({});
  assert.ok(producer instanceof qavrel.KafkaProducer);
  assert.equal(typeof producer.inFlightCount(), 'number');
});

test('methods called on a foreign this throw the unwrap text of their class', () => {
  const cases = [
    [qavrel.KafkaProducer.prototype.inFlightCount, 'KafkaProducer'],
    [qavrel.KafkaProducer.prototype.send, 'KafkaProducer'],
    [qavrel.KafkaProducer.prototype.flush, 'KafkaProducer'],
    [qavrel.KafkaClientConfig.prototype.createProducer, 'KafkaClientConfig'],
    [qavrel.KafkaClientConfig.prototype.createConsumer, 'KafkaClientConfig'],
  ];
  const config = new qavrel.KafkaClientConfig({ brokers: '127.0.0.1:1', clientId: 'module-test' });
  for (const [fn, cls] of cases) {
    for (const self of [{}, config.createProducer({}), config]) {
      if (self instanceof qavrel[cls]) continue;
      assert.throws(() => fn.call(self, {}), (err) => {
        assert.equal(err.message, `Failed to unwrap exclusive reference of \`${cls}\` type from napi value`);
        assert.equal(err.code, 'InvalidArg');
        return true;
      });
    }
  }
});

test('every worker thread gets exports of its own, and ending workers crashes nothing', async () => {
  const script = `
    const { parentPort } = require('node:worker_threads');
    const q = require(${JSON.stringify(path.join(__dirname, '..'))});
    const config = new q.KafkaClientConfig({ brokers: '127.0.0.1:1', clientId: 'worker' });
    const producer = config.createProducer({});
    parentPort.postMessage({
      keys: Object.keys(q),
      enums: Object.keys(q.SecurityProtocol),
      isProducer: producer instanceof q.KafkaProducer,
      count: producer.inFlightCount(),
    });
  `;
  const runs = await Promise.all([1, 2, 3].map(() => new Promise((resolve, reject) => {
    const w = new Worker(script, { eval: true });
    let message;
    w.on('message', (m) => { message = m; });
    w.on('error', reject);
    w.on('exit', (code) => resolve({ code, message }));
  })));
  for (const { code, message } of runs) {
    assert.equal(code, 0);
    assert.deepEqual(message.keys, Object.keys(qavrel));
    assert.deepEqual(message.enums, ENUMS.SecurityProtocol);
    assert.equal(message.isProducer, true);
    assert.equal(typeof message.count, 'number');
  }
  // The main thread's exports are untouched by the workers.
  assert.notEqual(qavrel.KafkaProducer, undefined);
  new qavrel.KafkaClientConfig({ brokers: '127.0.0.1:1', clientId: 'after-workers' }).createProducer({});
});

test('worker threads that load the module and end leave the main thread\'s runtime running; the process then exits by itself', async () => {
  const { runChild } = require('./helpers/child');
  const result = await runChild(`
    const fs = require('node:fs');
    const { Worker } = require('node:worker_threads');
    // The runtime's threads are named qavrel-worker and qavrel-blocking.
    const runtimeThreads = () => fs.readdirSync('/proc/self/task').filter((t) => {
      try { return fs.readFileSync('/proc/self/task/' + t + '/comm', 'utf8').startsWith('qavrel-'); } catch { return false; }
    }).length;
    const source = \`
      const q = require(${JSON.stringify(path.join(__dirname, '..'))});
      const c = new q.KafkaClientConfig({ brokers: '127.0.0.1:9', clientId: 'w' })
        .createConsumer({ groupId: 'w', configuration: { 'session.timeout.ms': 6000 } });
      const served = () => require('node:worker_threads').parentPort.postMessage('served');
      c.recvBatch(1, 10).then(served, served);
    \`;
    const run = () => new Promise((resolve) => {
      const worker = new Worker(source, { eval: true });
      worker.on('message', () => worker.terminate());
      worker.on('exit', resolve);
    });
    (async () => {
      // Exit closes the consumers left open, each for at most its session time-out: kept short
      // here, since with no broker a close can take all of it.
      const c = new q.KafkaClientConfig({ brokers: '127.0.0.1:9', clientId: 'main' })
        .createConsumer({ groupId: 'm', configuration: { 'session.timeout.ms': 6000 } });
      for (const round of [1, 2]) {
        await Promise.all([run(), run()]);
        // Served at all (nobody listens there, so it may reject) is what counts.
        const served = await c.recvBatch(1, 10).then(() => 'served', () => 'served');
        console.error('round ' + round + ': ' + served + ' ' + (runtimeThreads() > 0));
      }
    })();
  `, { timeout: 30_000 });
  assert.equal(result.code, 0, result.stderr);
  assert.deepEqual(result.stderr.trim().split('\n'), ['round 1: served true', 'round 2: served true']);
});
