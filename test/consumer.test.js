'use strict';

// KafkaConsumer without a subscription: creation, argument errors, receives that find nothing,
// commits by explicit offset, lifetime. Receiving real messages is in consumer_receive.test.js.

const { after, before, describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { KafkaClientConfig } = require('..');
const { runChild, messages } = require('./helpers/child');
const { startMockCluster } = require('./helpers/mock_cluster');

const HELPER = 'qavrel::kafka::consumer::consumer_helper';
const CONSUMER = 'qavrel::kafka::consumer::kafka_consumer';

// A mock cluster to talk to: an address where nobody listens would fail receives with
// connection errors, which librdkafka reports as error events.
let cluster;
let BROKERS;
before(async () => {
  cluster = await startMockCluster({ brokers: 1, topics: [{ name: 'commit-fault', partitions: 2 }] });
  BROKERS = cluster.bootstrap;
});
after(() => cluster.stop());

// Child-script lines: collect garbage twice, `gapMs` apart, with a 10 ms timer running, and print
// "longest N", the longest the timer waited between two of its runs (the event loop held).
function collectWatchingTimers(gapMs) {
  return `
    let longest = 0;
    let last = Date.now();
    const tick = setInterval(() => { const now = Date.now(); longest = Math.max(longest, now - last); last = now; }, 10);
    global.gc();
    await new Promise((r) => setTimeout(r, ${gapMs}));
    global.gc();
    await new Promise((r) => setTimeout(r, 2000));
    clearInterval(tick);
    console.error('longest ' + longest);
  `;
}

function consumerOf(config = {}, client = {}) {
  return new KafkaClientConfig({ brokers: BROKERS, clientId: 'consumer-test', ...client })
    .createConsumer({ groupId: 'consumer-test', ...config });
}

describe('creation', () => {
  test('settings layering and the creation log lines, sensitive values redacted', async () => {
    const result = await runChild(`
      const client = new q.KafkaClientConfig({ brokers: 'b:1', clientId: 'c', logLevel: 'debug',
        configuration: { 'sasl.password': 'client-secret' } });
      client.createConsumer({ groupId: 'g "1"', enableAutoCommit: false,
        configuration: { 'sasl.password': 'hunter2', 'group.id': 'other', 'enable.auto.commit': true,
          'log.queue': false, 'max.poll.interval.ms': 60000, 'fetch.queue.backoff.ms': 250 } });
      // A client without logLevel: its settings are logged with its own level name, and the
      // fetch queue back-off that the user did not set is ours.
      new q.KafkaClientConfig({ brokers: 'b:2', clientId: 'd' }).createConsumer({ groupId: 'h' });
    `);
    assert.equal(result.code, 0, result.stderr);
    const lines = messages(result, HELPER);
    assert.deepEqual(lines, [
      'INFO consumer values {"enable.auto.commit": "true", "fetch.queue.backoff.ms": "250", "group.id": "other", "log.queue": "false", ' +
        '"max.poll.interval.ms": "60000", "sasl.password": "[redacted]"}',
      'DEBUG Creating consumer with configuration: ClientConfig { conf_map: {"bootstrap.servers": "b:1", ' +
        '"broker.address.family": "v4", "client.id": "c", "enable.auto.commit": "true", "fetch.queue.backoff.ms": "250", "group.id": "other", ' +
        '"log.queue": "false", "max.poll.interval.ms": "60000", "sasl.password": "[redacted]"}, log_level: Debug }',
      'DEBUG Consumer created. Group id: "g \\"1\\""',
      'DEBUG Creating consumer with configuration: ClientConfig { conf_map: {"bootstrap.servers": "b:2", ' +
        '"broker.address.family": "v4", "client.id": "d", "fetch.queue.backoff.ms": "50"}, log_level: Error }',
      'DEBUG Consumer created. Group id: "h"',
    ]);
    assert.doesNotMatch(result.stdout, /hunter2|client-secret/);
  });

  test('a misspelt secret that librdkafka refuses shows its value nowhere: not in the error, not in the creation lines', async () => {
    const result = await runChild(`
      const client = new q.KafkaClientConfig({ brokers: 'b:1', clientId: 'c', logLevel: 'debug' });
      for (const name of ['sasl.passwrd', 'Sasl.Pass', 'api_key']) {
        try {
          client.createConsumer({ groupId: 'g', configuration: { [name]: 'hunter2', 'linger.ms': 7 } });
        } catch (e) {
          console.error(e.message);
        }
      }
    `);
    assert.equal(result.code, 0, result.stderr);
    assert.doesNotMatch(result.stdout + result.stderr, /hunter2/);
    const errors = result.stderr.trim().split('\n');
    assert.equal(errors.length, 3);
    for (const error of errors) assert.match(error, /Client config error: .* \[redacted\]/);
    const lines = messages(result, HELPER);
    assert.ok(lines.includes('INFO consumer values {"linger.ms": "7", "sasl.passwrd": "[redacted]"}'), lines.join('\n'));
    assert.ok(lines.some((l) => l.startsWith('DEBUG Creating consumer') && l.includes('"sasl.passwrd": "[redacted]"')));
  });

  test('the periodic wake-up runs at half of max.poll.interval.ms as librdkafka reads it back, and ends on release', async () => {
    const result = await runChild(`
      const client = new q.KafkaClientConfig({ brokers: '${BROKERS}', clientId: 'c', logLevel: 'trace' });
      let a = client.createConsumer({ groupId: 'a', configuration: { 'max.poll.interval.ms': '60000' } });
      let b = client.createConsumer({ groupId: 'b' });
      a = b = null;
      global.gc();
      setTimeout(() => global.gc(), 100);
    `, { args: ['--expose-gc'] });
    assert.equal(result.code, 0, result.stderr);
    const lines = messages(result, 'qavrel::rdkafka::consumer');
    assert.deepEqual(lines.filter((l) => l.includes('Periodic')).sort(), [
      'TRACE Periodic wake-up task ended',
      'TRACE Periodic wake-up task ended',
      'TRACE Periodic wake-up task started, every 150000 ms',
      'TRACE Periodic wake-up task started, every 30000 ms',
    ]);
  });

  test('a property librdkafka refuses fails in two layers', () => {
    const cases = [
      [{ 'no.such.property': 1 }, /^Failed to create stream consumer: Error \{ status: "GenericFailure", reason: "Failed to create stream consumer: Client config error: No such configuration property: \\"no.such.property\\"/],
      // librdkafka judges the combination only when it creates the client.
      [{ 'max.poll.interval.ms': 1000 }, /^Failed to create stream consumer: Error \{ status: "GenericFailure", reason: "Failed to create stream consumer: Client creation error: /],
      [{ 'sasl.password': 'a\u0000b' }, /^Failed to create stream consumer: Error \{ status: "GenericFailure", reason: "Failed to create stream consumer: /],
    ];
    for (const [configuration, message] of cases) {
      assert.throws(() => consumerOf({ configuration }), (err) => {
        assert.equal(err.code, 'GenericFailure');
        assert.match(err.message, message);
        assert.doesNotMatch(err.message, /a\\u\{0\}b|a\u0000b/);
        return true;
      }, JSON.stringify(configuration));
    }
  });

  test('methods called on something else throw the unwrap error and return no Promise', () => {
    const consumer = consumerOf();
    for (const method of ['recv', 'recvBatch', 'commit']) {
      assert.throws(() => consumer[method].call({}, 1, 1), {
        code: 'InvalidArg',
        message: 'Failed to unwrap exclusive reference of `KafkaConsumer` type from napi value',
      }, method);
    }
    assert.throws(() => new (Object.getPrototypeOf(consumer).constructor)(), {
      message: 'Class contains no `constructor`, can not new it!',
    });
  });
});

describe('recvBatch', () => {
  test('arguments that are not numbers throw before any Promise exists', () => {
    const consumer = consumerOf();
    assert.throws(() => consumer.recvBatch('5', 100), { code: 'NumberExpected', message: /type `String`.*unsigned 32-bit/ });
    assert.throws(() => consumer.recvBatch(5), { code: 'NumberExpected', message: /type `Undefined`.*signed 64-bit/ });
    assert.throws(() => consumer.recvBatch(), { code: 'NumberExpected', message: /unsigned 32-bit/ });
  });

  test('with nothing assigned it resolves empty at its deadline; bad sizes and time-outs are mended', async () => {
    const result = await runChild(`
      const c = new q.KafkaClientConfig({ brokers: '${BROKERS}', clientId: 'c', logLevel: 'warn' })
        .createConsumer({ groupId: 'g' });
      (async () => {
        const out = {};
        for (const [name, size, timeout] of [['plain', 10, 300], ['zero-size', 0, 100], ['zero-timeout', 10, 0],
                                             ['negative', 4294967295, -5]]) {
          const t = Date.now();
          const batch = await c.recvBatch(size, timeout);
          out[name] = { length: batch.length, isArray: Array.isArray(batch), ms: Date.now() - t };
        }
        console.error(JSON.stringify(out));
      })();
    `);
    assert.equal(result.code, 0, result.stderr);
    const out = JSON.parse(result.stderr.trim().split('\n').pop());
    for (const [name, { length, isArray }] of Object.entries(out)) {
      assert.equal(length, 0, name);
      assert.ok(isArray, name);
    }
    // Generous bounds: the call ends at its deadline, not before, and not much after.
    assert.ok(out.plain.ms >= 290 && out.plain.ms < 5000, JSON.stringify(out));
    assert.ok(out['zero-timeout'].ms >= 990 && out['zero-timeout'].ms < 6000, JSON.stringify(out));
    assert.ok(out.negative.ms >= 990 && out.negative.ms < 6000, JSON.stringify(out));
    assert.deepEqual(messages(result, CONSUMER), [
      'WARN size cannot be 0, using 1',
      'WARN timeout_ms must be at least 1ms, using default: 1000ms',
      'WARN timeout_ms must be at least 1ms, using default: 1000ms',
    ]);
  });
});

describe('commit', () => {
  test('argument errors are thrown; a negative offset rejects', async () => {
    const consumer = consumerOf();
    const thrown = [
      [[1, 0, 1, 'Sync'], { code: 'StringExpected' }],
      [['t', '0', 1, 'Sync'], { code: 'NumberExpected' }],
      [['t', 0, 1n, 'Sync'], { code: 'NumberExpected' }],
      [['t', 0, 1, 'sync'], { code: 'InvalidArg', message: 'value `"sync"` does not match any variant of enum `CommitMode`' }],
      [['t', 0, 1, 1], { code: 'StringExpected', message: /^Failed to convert napi value into enum `CommitMode`\. StringExpected, / }],
      [['t', 0, 1], { code: 'StringExpected', message: /^Failed to convert napi value into enum `CommitMode`\./ }],
    ];
    for (const [args, error] of thrown) assert.throws(() => consumer.commit(...args), error, JSON.stringify(String(args)));
    await assert.rejects(consumer.commit('t', 0, -1, 'Sync'), {
      code: 'GenericFailure',
      message: 'Failed to add partition offset: KafkaError (Set partition offset error: InvalidArgument (Local: Invalid argument or configuration))',
    });
    await assert.rejects(consumer.commit('t\u0000x', 0, 1, 'Async'), { code: 'GenericFailure', message: /NUL/ });
  });

  test('an error the group coordinator returns rejects a Sync commit (mock cluster)', async () => {
    const consumer = new KafkaClientConfig({ brokers: cluster.bootstrap, clientId: 'commit-fault' })
      .createConsumer({ groupId: 'commit-fault-group', enableAutoCommit: false });
    // A commit that goes through first: the coordinator is known and the path works.
    await consumer.commit('commit-fault', 0, 3, 'Sync');
    // OffsetCommit (API key 8) answered with GroupAuthorizationFailed (30), which nobody retries.
    await cluster.command('request-errors 8 30 1');
    await assert.rejects(consumer.commit('commit-fault', 1, 5, 'Sync'), {
      code: 'GenericFailure',
      message: 'Failed to commit offset: KafkaError (Consumer commit error: GroupAuthorizationFailed (Broker: Group authorization failed))',
    });
    // The consumer stays usable, and an Async commit resolves once queued.
    await consumer.commit('commit-fault', 1, 6, 'Sync');
    assert.equal(await consumer.commit('commit-fault', 1, 7, 'Async'), undefined);
  });
  test('a failed commit publishes its error in the CommitCallback event and logs it at WARN; a good one has none (mock cluster)', async (t) => {
    // A cluster of its own: a commit of another test still on its way would take the error.
    const own = await startMockCluster({ brokers: 1, topics: [{ name: 'commit-fault', partitions: 2 }] });
    t.after(() => own.stop());
    // The next OffsetCommit (API key 8) is answered with GroupAuthorizationFailed (30), which
    // nobody retries.
    await own.command('request-errors 8 30 1');
    const result = await runChild(`
      (async () => {
        const c = new q.KafkaClientConfig({ brokers: '${own.bootstrap}', clientId: 'commit-event', logLevel: 'warn' })
          .createConsumer({ groupId: 'commit-event-group', enableAutoCommit: false });
        const events = [];
        c.onEvents((error, event) => events.push(event));
        // Commit outcomes are served only while a receive polls the queue.
        const serve = async (count) => { while (events.length < count) await c.recvBatch(1, 100); };
        await c.commit('commit-fault', 1, 5, 'Async');
        await serve(1);
        await c.commit('commit-fault', 1, 6, 'Async');
        await serve(2);
        console.error(JSON.stringify(events));
        await c.disconnect();
      })();
    `);
    assert.equal(result.code, 0, result.stderr);
    const events = JSON.parse(result.stderr.trim().split('\n').pop());
    const offsets = (e) => e.payload.tpl.map((t) => `${t.topic}/${t.partitionOffset[0].partition}@${t.partitionOffset[0].offset.offset}`);
    assert.deepEqual(events.map((e) => [e.name, offsets(e), e.payload.error]), [
      ['CommitCallback', ['commit-fault/1@5'], { code: 30, message: 'Consumer commit error: GroupAuthorizationFailed (Broker: Group authorization failed)' }],
      ['CommitCallback', ['commit-fault/1@6'], undefined],
    ]);
    assert.deepEqual(Object.keys(events[0].payload), ['tpl', 'error']);
    assert.deepEqual(Object.keys(events[1].payload), ['tpl']);
    const warned = messages(result, 'qavrel::kafka::consumer::context').filter((m) => m.startsWith('WARN'));
    assert.equal(warned.length, 1, warned.join('\n'));
    assert.match(warned[0], /^WARN Offset commit failed: Consumer commit error: GroupAuthorizationFailed \(Broker: Group authorization failed\)\. Offsets: \[TopicPartitionListElem \{ topic: "commit-fault", partition: 1, offset: Offset\(5\)/);
  });
});

describe('lifetime', () => {
  test('consumers dropped unused or after a rejected call are collected; the process exits by itself', async () => {
    const result = await runChild(`
      const registry = new FinalizationRegistry((name) => collected.push(name));
      const collected = [];
      (async () => {
        const client = new q.KafkaClientConfig({ brokers: '${BROKERS}', clientId: 'gc' });
        let unused = client.createConsumer({ groupId: 'g1' });
        let rejected = client.createConsumer({ groupId: 'g2' });
        let batched = client.createConsumer({ groupId: 'g3' });
        registry.register(unused, 'unused');
        registry.register(rejected, 'rejected');
        registry.register(batched, 'batched');
        await rejected.commit('t', 0, -1, 'Sync').catch(() => {});
        await batched.recvBatch(1, 10);
        unused = rejected = batched = null;
        for (let i = 0; i < 50 && collected.length < 3; i++) {
          global.gc();
          await new Promise((r) => setTimeout(r, 20));
        }
        console.error(JSON.stringify(collected.sort()));
      })();
    `, { args: ['--expose-gc'] });
    assert.equal(result.code, 0, result.stderr);
    assert.equal(result.stderr.trim().split('\n').pop(), '["batched","rejected","unused"]');
  });

  test('a recv pending in a worker thread that ends crashes nothing and lets the process exit', async () => {
    const result = await runChild(`
      const { Worker } = require('node:worker_threads');
      const source = \`
        const q = require(\${JSON.stringify(require.resolve(${JSON.stringify(require.resolve('..'))}))});
        const { parentPort } = require('node:worker_threads');
        const c = new q.KafkaClientConfig({ brokers: '${BROKERS}', clientId: 'w' }).createConsumer({ groupId: 'w' });
        c.recv().then((m) => parentPort.postMessage('settled ' + m));
        c.recvBatch(10, 60000);
        parentPort.postMessage('pending');
      \`;
      let ended = 0;
      for (let i = 0; i < 3; i++) {
        const worker = new Worker(source, { eval: true });
        worker.on('message', (m) => { if (m === 'pending') setTimeout(() => worker.terminate(), 100); });
        worker.on('exit', () => { ended += 1; if (ended === 3) console.error('all ended'); });
      }
    `);
    assert.equal(result.code, 0, result.stderr);
    assert.match(result.stderr, /all ended/);
    assert.ok(result.ms < 20_000, `took ${result.ms} ms`);
  });

  test('disconnect waits for a final commit that the coordinator answers after 4 s, and it lands (mock cluster)', async () => {
    const own = await startMockCluster({ brokers: 1, topics: [{ name: 'slow-close', partitions: 1 }] });
    try {
      // OffsetCommit (API key 8) answered after 4 s: the first commit is the close's.
      await own.command('request-delay 1 8 4000');
      // In a child: the producer's complaints once the cluster has stopped stay out of the output.
      const result = await runChild(`
        (async () => {
          const client = new q.KafkaClientConfig({ brokers: '${own.bootstrap}', clientId: 'slow-close' });
          // Auto-commit on, but only the close commits: the interval outlasts the test. The close
          // may take up to the session time-out; the mock coordinator also lets the next member
          // in only after most of it.
          const settings = { 'auto.offset.reset': 'earliest', 'auto.commit.interval.ms': 600000, 'session.timeout.ms': 6000 };
          const producer = client.createProducer({});
          await producer.send({ topic: 'slow-close', messages: [0, 1, 2, 3, 4].map((i) => ({ payload: Buffer.from('m' + i) })) });
          const first = client.createConsumer({ groupId: 'slow-close', configuration: settings });
          await first.subscribe([{ topic: 'slow-close', createTopic: false }]);
          for (let got = 0; got < 5; got++) await first.recv();
          const started = Date.now();
          await first.disconnect();
          console.error('disconnected after ' + (Date.now() - started));
          await producer.send({ topic: 'slow-close', messages: [{ payload: Buffer.from('after') }] });
          const second = client.createConsumer({ groupId: 'slow-close', configuration: settings });
          await second.subscribe([{ topic: 'slow-close', createTopic: false }]);
          const next = await second.recv();
          console.error('next ' + next.offset + ' ' + next.payload);
          await second.disconnect();
        })();
      `);
      assert.equal(result.code, 0, result.stderr);
      const disconnectMs = Number(/disconnected after (\d+)/.exec(result.stderr)[1]);
      assert.ok(disconnectMs >= 3_500, `disconnect resolved after ${disconnectMs} ms`);
      assert.match(result.stderr, /next 5 after/);
    } finally {
      await own.stop();
    }
  });

  // A close waits for the group coordinator as long as the session lasts (session.timeout.ms,
  // 6 s here): a release must not hold the event loop for any of it, and the exit only that long.
  test('a subscribed consumer whose broker is gone: its release holds no event loop, the exit waits only for its close bound (mock cluster)', async () => {
    for (const mode of ['release', 'exit']) {
      const own = await startMockCluster({ brokers: 1, topics: [{ name: 'gone', partitions: 2 }] });
      try {
        const result = await runChild(`
          (async () => {
            let c = new q.KafkaClientConfig({ brokers: '${own.bootstrap}', clientId: 'gone' })
              .createConsumer({ groupId: 'gone', configuration: { 'auto.offset.reset': 'earliest', 'session.timeout.ms': 6000 } });
            await c.subscribe([{ topic: 'gone', createTopic: false }]);
            const p = new q.KafkaClientConfig({ brokers: '${own.bootstrap}', clientId: 'gone-p' }).createProducer({});
            await p.send({ topic: 'gone', messages: [{ payload: Buffer.from('x') }] });
            await c.recv();  // a member of the group with its assignment
            process.kill(${own.pid}, 'SIGKILL');
            await new Promise((r) => setTimeout(r, 500));
            if ('${mode}' === 'release') {
              c = null;
              ${collectWatchingTimers(200)}
            }
            console.error('exit ' + Date.now());
          })();
        `, { args: ['--expose-gc'], timeout: 120_000 });
        const exited = Date.now();
        assert.equal(result.code, 0, result.stderr);
        const exitMs = exited - Number(/exit (\d+)/.exec(result.stderr)[1]);
        // librdkafka alone would hold the exit for as long as the default session lasts (45 s).
        assert.ok(exitMs < 20_000, `${mode}: exit took ${exitMs} ms`);
        if (mode === 'release') {
          const longest = Number(/longest (\d+)/.exec(result.stderr)[1]);
          assert.ok(longest < 2_000, `release held the event loop for ${longest} ms`);
        }
      } finally {
        await own.stop();
      }
    }
  });

  test('consumers collected after an Async commit that no broker can take stall no timer; the exit then waits only for their close bound', async () => {
    const result = await runChild(`
      (async () => {
        let consumers = [];
        for (let i = 0; i < 5; i++) {
          // Nobody listens on the discard port: every connection is refused.
          const c = new q.KafkaClientConfig({ brokers: '127.0.0.1:9', clientId: 'unreachable' + i })
            .createConsumer({ groupId: 'unreachable', configuration: { 'session.timeout.ms': 6000 } });
          await c.commit('t', 0, 5, 'Async');
          consumers.push(c);
        }
        consumers = null;
        ${collectWatchingTimers(100)}
        console.error('exit ' + Date.now());
      })();
    `, { args: ['--expose-gc'], timeout: 60_000 });
    const exited = Date.now();
    assert.equal(result.code, 0, result.stderr);
    const longest = Number(/longest (\d+)/.exec(result.stderr)[1]);
    assert.ok(longest < 2_000, `the releases held the event loop for ${longest} ms`);
    const exitMs = exited - Number(/exit (\d+)/.exec(result.stderr)[1]);
    assert.ok(exitMs < 20_000, `exit took ${exitMs} ms`);
  });
});
