'use strict';

// The consumer's control methods without a group: argument and `this` faults, seek's texts and
// log lines, getConfig, unsubscribe, disconnect and the lifetime of onEvents loops. With a real
// group: consumer-control-broker.test.js.

const { after, before, describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { KafkaClientConfig } = require('..');
const { runChild, messages } = require('./helpers/child');
const { startMockCluster } = require('./helpers/mock_cluster');

const CONSUMER = 'qavrel::kafka::consumer::kafka_consumer';
const UNWRAP = 'Failed to unwrap exclusive reference of `KafkaConsumer` type from napi value';
const NO_TSFN = 'Create threadsafe function in ThreadsafeFunction::create failed';
const STOPPED = 'DEBUG Subscription to consumer events is stopped';

let cluster;
let BROKERS;
before(async () => {
  cluster = await startMockCluster({ brokers: 1, topics: [{ name: 'control', partitions: 2 }] });
  BROKERS = cluster.bootstrap;
});
after(() => cluster.stop());

function client() {
  return new KafkaClientConfig({ brokers: BROKERS, clientId: 'control-test' });
}

function fault(code, message) {
  return (error) => {
    assert.ok(error instanceof Error, `not an Error: ${error}`);
    assert.equal(error.code, code);
    assert.equal(error.message, message);
    return true;
  };
}

describe('arguments and `this`', () => {
  const methods = [
    ['assignment', []],
    ['getSubscription', []],
    ['pause', []],
    ['resume', []],
    ['seek', ['t', 0, {}]],
    ['unsubscribe', []],
    ['getConfig', []],
    ['onEvents', [() => {}]],
    ['disconnect', []],
  ];

  test('every method refuses a `this` that is no consumer, synchronously', () => {
    const consumer = client().createConsumer({ groupId: 'control-this' });
    const producer = client().createProducer({});
    const foreign = [['undefined', undefined], ['a plain object', {}], ['a producer', producer],
      ['the prototype', Object.getPrototypeOf(consumer)], ['a function', () => {}]];
    for (const [name, args] of methods) {
      for (const [label, that] of foreign) {
        assert.throws(() => consumer[name].apply(that, args), fault('InvalidArg', UNWRAP), `${name} on ${label}`);
      }
    }
    // The consumer itself still works after all that.
    assert.deepEqual(consumer.assignment(), []);
  });

  test('seek refuses each argument of the wrong type with the conversion text, the first fault first', () => {
    const consumer = client().createConsumer({ groupId: 'control-seek-args' });
    const cases = [
      [[5, 0, {}], 'StringExpected', 'Failed to convert JavaScript value `5` into type `String`'],
      [[undefined, 0, {}], 'StringExpected', 'Failed to convert JavaScript value `Undefined` into type `String`'],
      [['t', '0', {}], 'NumberExpected', 'Failed to convert JavaScript value `String` into type `Number`'],
      [['t', undefined, {}], 'NumberExpected', 'Failed to convert JavaScript value `Undefined` into type `Number`'],
      [[5, 'x', 'y', 'z'], 'StringExpected', 'Failed to convert JavaScript value `5` into type `String`'],
      [['t', 0, { offset: 'x' }], 'NumberExpected',
        'Failed to convert JavaScript value `String` into type `Number` on OffsetModel.offset'],
      [['t', 0, { position: 'Nope' }], 'InvalidArg',
        'value `"Nope"` does not match any variant of enum `PartitionPosition` on OffsetModel.position'],
      [['t', 0, {}, '5'], 'NumberExpected', 'Failed to convert JavaScript value `String` into type `Number`'],
      [['t', 0, {}, 10n], 'NumberExpected', 'Failed to convert JavaScript value `10n` into type `Number`'],
      [['t', 'x', { offset: 'x' }, 'x'], 'NumberExpected',
        'Failed to convert JavaScript value `String` into type `Number`'],
    ];
    for (const [args, code, message] of cases) {
      assert.throws(() => consumer.seek(...args), fault(code, message), JSON.stringify(args, (_, v) => String(v)));
    }
    // A missing OffsetModel is a missing record: the host's own TypeError.
    assert.throws(() => consumer.seek('t', 0), TypeError);
    assert.throws(() => consumer.seek('t', 0, null), TypeError);
  });

  test('onEvents refuses anything but a function and starts nothing; the process exits by itself', async () => {
    const result = await runChild(`
      const c = new q.KafkaClientConfig({ brokers: '${BROKERS}', clientId: 'refused', logLevel: 'debug' })
        .createConsumer({ groupId: 'refused' });
      for (const value of [undefined, null, 5, 'f', {}, [], Symbol('s'), 1n]) {
        try { c.onEvents(value); console.error('accepted ' + String(value)); }
        catch (e) { console.error(e.code + ' ' + e.message); }
      }
      try { c.onEvents(); } catch (e) { console.error(e.code + ' ' + e.message); }
    `);
    assert.equal(result.code, 0, result.stderr);
    const lines = result.stderr.trim().split('\n');
    assert.deepEqual(lines, Array(9).fill(`InvalidArg ${NO_TSFN}`));
    assert.ok(!messages(result, CONSUMER).includes(STOPPED), 'no loop was started');
  });
});

describe('seek without an assignment', () => {
  test('its error texts, each after the log line of the seek', async () => {
    const result = await runChild(`
      const c = new q.KafkaClientConfig({ brokers: '${BROKERS}', clientId: 'seek', logLevel: 'debug' })
        .createConsumer({ groupId: 'seek' });
      const cases = [
        ['t', 0, { offset: -1 }],
        // Topics of their own: once librdkafka holds a partition of a topic, a seek on it that is
        // not assigned meets another error.
        ['t1', 0, {}, 0],
        ['t2', 0, { position: 'End', offset: 5 }, null],
        ['t3', 0, { position: 'Beginning' }, -5],
        ['t4', -1, { offset: 3 }, 0],
        ['control', 7, { offset: 3 }, 0],
        ['a\\u0000b', 0, { offset: 3 }],
        ['a\\u0000b', 0, { offset: -4 }],
        ['x'.repeat(600), 0, { offset: 1 }],
      ];
      for (const args of cases) {
        console.log(JSON.stringify({ marker: args[0].length + ':' + args[1] }));
        try { c.seek(...args); console.error('ok'); }
        catch (e) { console.error(e.code + ' ' + e.message); }
      }
      process.exit(0);
    `);
    assert.equal(result.code, 0, result.stderr);
    const seekLines = messages(result, CONSUMER).filter((m) => m.includes('Seeking'));
    assert.deepEqual(seekLines, [
      'DEBUG Seeking to topic: t, partition: 0, offset: Offset(-1)',
      'DEBUG Seeking to topic: t1, partition: 0, offset: Stored',
      'DEBUG Seeking to topic: t2, partition: 0, offset: End',
      'DEBUG Seeking to topic: t3, partition: 0, offset: Beginning',
      'DEBUG Seeking to topic: t4, partition: -1, offset: Offset(3)',
      'DEBUG Seeking to topic: control, partition: 7, offset: Offset(3)',
      'DEBUG Seeking to topic: a\u0000b, partition: 0, offset: Offset(3)',
      'DEBUG Seeking to topic: a\u0000b, partition: 0, offset: Offset(-4)',
      `DEBUG Seeking to topic: ${'x'.repeat(600)}, partition: 0, offset: Offset(1)`,
    ]);
    const seek = (text) => `GenericFailure Failed to seek to offset: KafkaError (Seek error: ${text})`;
    assert.deepEqual(result.stderr.trim().split('\n'), [
      seek('Local: Unrepresentable offset'),
      // Nothing is assigned, so librdkafka knows no partition of any topic.
      seek('Local: Unknown partition'),
      seek('Local: Unknown partition'),
      seek('Local: Unknown partition'),
      seek('Local: Invalid argument or configuration'),
      seek('Local: Unknown partition'),
      'GenericFailure Failed to seek to offset: FFI null error',
      // The name is refused before the offset is looked at.
      'GenericFailure Failed to seek to offset: FFI null error',
      `GenericFailure Failed to seek to offset: librdkafka refused a topic handle for "${'x'.repeat(64)}...": `
        + 'InvalidArgument (Local: Invalid argument or configuration)',
    ]);
    // Each log line comes before the failure it leads to: the lines interleave with the markers.
    const order = result.lines.filter((l) => typeof l === 'object' && (l.marker || l.fields?.message?.includes('Seeking')));
    for (let i = 0; i < order.length; i += 2) assert.ok(order[i].marker && order[i + 1].fields, `order at ${i}`);
  });
});

describe('state queries and changes', () => {
  test('a consumer that never subscribed: empty lists, pause and resume do nothing, unsubscribe logs', async () => {
    const result = await runChild(`
      const c = new q.KafkaClientConfig({ brokers: '${BROKERS}', clientId: 'state', logLevel: 'info' })
        .createConsumer({ groupId: 'state' });
      const out = [c.assignment(), c.getSubscription(), c.pause(), c.resume(), c.unsubscribe(), c.unsubscribe('extra'),
        c.assignment(), c.getSubscription()];
      console.error(JSON.stringify(out.map((v) => v === undefined ? 'undefined' : v)));
      process.exit(0);
    `);
    assert.equal(result.code, 0, result.stderr);
    assert.equal(result.stderr.trim(), JSON.stringify([[], [], 'undefined', 'undefined', 'undefined', 'undefined', [], []]));
    assert.deepEqual(messages(result, CONSUMER), ['INFO Unsubscribing from topics', 'INFO Unsubscribing from topics']);
  });

  test('getConfig gives back what createConsumer was given, nothing filled in', () => {
    const cases = [
      { groupId: 'g' },
      { groupId: 'g', enableAutoCommit: false },
      { groupId: 'g', fetchMetadataTimeout: 5 },
      { groupId: 'g', enableAutoCommit: true,
        configuration: { 'auto.offset.reset': 'earliest', 'session.timeout.ms': 6000, 'check.crcs': true },
        fetchMetadataTimeout: 2500 },
    ];
    for (const config of cases) {
      const consumer = client().createConsumer(config);
      const got = consumer.getConfig();
      assert.deepEqual(got, config);
      assert.deepEqual(Object.keys(got), Object.keys(config), 'only the given fields, in record order');
      // A copy: changing it changes nothing.
      got.groupId = 'changed';
      assert.equal(consumer.getConfig().groupId, 'g');
    }
  });
});

describe('disconnect', () => {
  test('without a subscription: resolves, logs, twice over; later receives end at once; queries answer empty, commits are refused', async () => {
    const result = await runChild(`
      (async () => {
        const c = new q.KafkaClientConfig({ brokers: '${BROKERS}', clientId: 'disc', logLevel: 'info' })
          .createConsumer({ groupId: 'disc' });
        const first = await c.disconnect('ignored');
        const second = await c.disconnect();
        const recv = await c.recv();
        const batch = await c.recvBatch(5, 60000).then((v) => 'resolved ' + v, (e) => e.code + ' ' + e.message);
        let seek;
        try { c.seek('control', 7, { offset: 1 }, 0); } catch (e) { seek = e.message; }
        // The consumer has left its group: nothing is committed, in either mode.
        const commits = [];
        for (const mode of ['Sync', 'Async']) commits.push(await c.commit('control', 0, 1, mode).then(() => 'resolved', (e) => e.message));
        console.error(JSON.stringify({ first: String(first), second: String(second), recv, batch,
          assignment: c.assignment(), subscription: c.getSubscription(), config: c.getConfig(), seek, commits }));
      })();
    `);
    assert.equal(result.code, 0, result.stderr);
    assert.deepEqual(JSON.parse(result.stderr.trim().split('\n').pop()), {
      first: 'undefined',
      second: 'undefined',
      recv: null,
      batch: 'GenericFailure Consumer disconnected',
      assignment: [],
      subscription: [],
      config: { groupId: 'disc' },
      seek: 'Failed to seek to offset: KafkaError (Seek error: Local: Unknown partition)',
      commits: Array(2).fill('Failed to commit offset: KafkaError (Consumer commit error: BrokerDestroy (Local: Broker handle destroyed for termination))'),
    });
    const line = 'INFO Disconnecting consumer - This will stop the consumer from receiving messages';
    assert.deepEqual(messages(result, CONSUMER).filter((m) => m.startsWith('INFO Disc')), [line, line]);
  });

  test('pending receives settle and event loops stop; the process then exits by itself', async () => {
    const result = await runChild(`
      (async () => {
        const c = new q.KafkaClientConfig({ brokers: '${BROKERS}', clientId: 'pending', logLevel: 'debug' })
          .createConsumer({ groupId: 'pending' });
        c.onEvents(() => console.error('event'));
        c.onEvents(() => console.error('event'));
        const receives = [c.recv(), c.recv(), c.recvBatch(10, 600000), c.recvBatch(1, 600000)]
          .map((p) => p.then((v) => 'resolved ' + JSON.stringify(v), (e) => 'rejected ' + e.message));
        await new Promise((r) => setTimeout(r, 300));
        await c.disconnect();
        console.error(JSON.stringify(await Promise.all(receives)));
      })();
    `);
    assert.equal(result.code, 0, result.stderr);
    assert.deepEqual(JSON.parse(result.stderr.trim()), ['resolved null', 'resolved null',
      'rejected Consumer disconnected', 'rejected Consumer disconnected']);
    assert.deepEqual(messages(result, CONSUMER).filter((m) => m === STOPPED), [STOPPED, STOPPED], 'once per loop');
  });
});

describe('event loop lifetime', () => {
  test('a running loop keeps the process alive until disconnect stops it', async () => {
    const result = await runChild(`
      const c = new q.KafkaClientConfig({ brokers: '${BROKERS}', clientId: 'alive', logLevel: 'debug' })
        .createConsumer({ groupId: 'alive' });
      c.onEvents(() => {});
      // An unreferenced timer fires only while something else keeps the process alive.
      setTimeout(() => { console.error('still alive'); c.disconnect(); }, 500).unref();
    `);
    assert.equal(result.code, 0, result.stderr);
    assert.equal(result.stderr.trim(), 'still alive');
    assert.deepEqual(messages(result, CONSUMER).filter((m) => m === STOPPED), [STOPPED]);
  });

  test('a loop started after disconnect stops at once and delivers nothing that was never sent', async () => {
    const result = await runChild(`
      (async () => {
        const c = new q.KafkaClientConfig({ brokers: '${BROKERS}', clientId: 'late', logLevel: 'debug' })
          .createConsumer({ groupId: 'late' });
        await c.disconnect();
        c.onEvents(() => console.error('event'));
      })();
    `);
    assert.equal(result.code, 0, result.stderr);
    assert.equal(result.stderr.trim(), '');
    assert.deepEqual(messages(result, CONSUMER).filter((m) => m === STOPPED), [STOPPED]);
  });

  test('a consumer collected with its loops running ends them; the process then exits by itself', async () => {
    const result = await runChild(`
      let c = new q.KafkaClientConfig({ brokers: '${BROKERS}', clientId: 'collected', logLevel: 'debug' })
        .createConsumer({ groupId: 'collected' });
      c.onEvents(() => {});
      c.onEvents(() => {});
      c = null;
      (async () => {
        for (let i = 0; i < 5; i++) { global.gc(); await new Promise((r) => setTimeout(r, 20)); }
      })();
    `, { args: ['--expose-gc'] });
    assert.equal(result.code, 0, result.stderr);
    assert.deepEqual(messages(result, CONSUMER).filter((m) => m === STOPPED), [STOPPED, STOPPED]);
  });

  test('process.exit with loops running crashes nothing', async () => {
    const result = await runChild(`
      const c = new q.KafkaClientConfig({ brokers: '${BROKERS}', clientId: 'exit' }).createConsumer({ groupId: 'exit' });
      c.onEvents(() => {});
      c.recv();
      setTimeout(() => process.exit(3), 100);
    `);
    assert.equal(result.code, 3, result.stderr);
    assert.equal(result.signal, null);
  });

  test('worker threads that end with loops running crash nothing and keep nothing alive', async () => {
    for (const ending of ['terminate', 'exit']) {
      const result = await runChild(`
        const { Worker } = require('node:worker_threads');
        const source = \`
          const q = require(\${JSON.stringify(${JSON.stringify(require.resolve('..'))})});
          const { parentPort } = require('node:worker_threads');
          const c = new q.KafkaClientConfig({ brokers: '${BROKERS}', clientId: 'w' }).createConsumer({ groupId: 'w' });
          c.onEvents(() => {});
          c.onEvents(() => {});
          c.recv();
          parentPort.postMessage('running');
          parentPort.on('message', () => process.exit(0));
        \`;
        let ended = 0;
        for (let i = 0; i < 3; i++) {
          const worker = new Worker(source, { eval: true });
          worker.on('message', () => setTimeout(() => {
            if ('${ending}' === 'terminate') worker.terminate(); else worker.postMessage('exit');
          }, 50 * i));
          worker.on('exit', () => { ended += 1; if (ended === 3) console.error('all ended'); });
        }
      `);
      assert.equal(result.code, 0, `${ending}: ${result.stderr}`);
      assert.equal(result.signal, null, ending);
      assert.match(result.stderr, /all ended/, ending);
    }
  });
});
