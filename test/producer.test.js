'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const { Kafka, logLevel } = require('kafkajs');

const { KafkaClientConfig } = require('..');
const { brokers, brokerSkipReason, uniqueTopic } = require('./helpers/broker');
const { startMockCluster } = require('./helpers/mock_cluster');

const skip = brokerSkipReason();

function clientConfig(extra = {}) {
  return new KafkaClientConfig({ brokers, clientId: 'producer-test', ...extra });
}

// Runs worker threads, one after the other, that each make a producer, run `worker` (with
// `producer` and `parentPort` in scope) and are ended by `onMessage` (with `w` and `round` in
// scope) at the first message they post; then a producer of the process itself must still send.
async function assertWorkersEndCleanly(topic, { rounds, worker, onMessage }) {
  const root = JSON.stringify(path.join(__dirname, '..'));
  const script = `
    const { Worker } = require('node:worker_threads');
    const { KafkaClientConfig } = require(${root});
    const worker = \`
      const { parentPort } = require('node:worker_threads');
      const { KafkaClientConfig } = require(${root});
      const producer = new KafkaClientConfig({ brokers: ${JSON.stringify(brokers)}, clientId: 'ending' }).createProducer({});
      ${worker}
    \`;
    (async () => {
      for (let round = 0; round < ${rounds}; round++) {
        await new Promise((resolve, reject) => {
          const w = new Worker(worker, { eval: true });
          w.on('message', () => ${onMessage});
          w.on('error', reject);
          w.on('exit', resolve);
        });
      }
      const producer = new KafkaClientConfig({ brokers: ${JSON.stringify(brokers)}, clientId: 'staying' }).createProducer({});
      const outcomes = await producer.send({ topic: ${JSON.stringify(topic)}, messages: [{ payload: Buffer.from('still here') }] });
      console.error(JSON.stringify(outcomes.map((o) => 'error' in o)));
      process.exit(0);
    })();
  `;
  const child = spawn(process.execPath, ['-e', script], { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const code = await new Promise((resolve) => child.on('exit', (c, signal) => resolve(signal ?? c)));
  assert.equal(code, 0, stderr);
  assert.equal(stderr.trim().split('\n').pop(), '[false]');
}

describe('producer against the broker', { skip }, () => {
  let kafka;
  let admin;

  before(async () => {
    kafka = new Kafka({ brokers: brokers.split(','), clientId: 'producer-test-peer', logLevel: logLevel.NOTHING });
    admin = kafka.admin();
    await admin.connect();
  });
  after(async () => {
    await admin?.disconnect();
  });

  async function freshTopic(partitions = 3) {
    const topic = uniqueTopic('producer');
    await admin.createTopics({ topics: [{ topic, numPartitions: partitions, replicationFactor: 1 }], waitForLeaders: true });
    return topic;
  }

  async function readBack(topic, count) {
    const consumer = kafka.consumer({ groupId: uniqueTopic('reader') });
    await consumer.connect();
    await consumer.subscribe({ topic, fromBeginning: true });
    const got = [];
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`read ${got.length} of ${count}`)), 30_000);
      consumer.run({
        eachMessage: async ({ partition, message }) => {
          got.push({ partition, ...message });
          if (got.length >= count) { clearTimeout(timer); resolve(); }
        },
      });
    });
    await consumer.disconnect();
    return got;
  }

  test('a batch with and without keys and headers is delivered byte for byte', async () => {
    const topic = await freshTopic();
    const producer = clientConfig().createProducer({ configuration: { 'linger.ms': 1 } });
    const messages = [
      { payload: Buffer.from('plain') },
      { payload: Buffer.from([0, 1, 2, 255]), key: Buffer.from('k1'), headers: { h1: Buffer.from('v1'), h2: Buffer.from([]) } },
      { payload: Buffer.alloc(0), key: Buffer.from('k2') },
      { payload: Buffer.from('undefined header'), headers: { gone: undefined } },
      { payload: Buffer.from('NUL in a header name'), headers: { a: Buffer.from('A'), 'a\u0000b': Buffer.from('x'), '\u0000': Buffer.from('y') } },
    ];
    const outcomes = await producer.send({ topic, messages });
    assert.equal(outcomes.length, messages.length);
    for (const o of outcomes) {
      assert.deepEqual(Object.keys(o), ['topic', 'partition', 'offset']);
      assert.equal(o.topic, topic);
      assert.ok(o.partition >= 0 && o.partition < 3);
      assert.ok(o.offset >= 0);
    }
    const seen = new Set(outcomes.map((o) => `${o.partition}:${o.offset}`));
    assert.equal(seen.size, messages.length, 'each message has its own place');

    const got = await readBack(topic, messages.length);
    const byValue = new Map(got.map((m) => [m.value.toString('hex'), m]));
    for (const sent of messages) {
      const m = byValue.get(sent.payload.toString('hex'));
      assert.ok(m, `message ${sent.payload.toString()} arrived`);
      assert.ok(Buffer.isBuffer(m.value), 'an empty payload is an empty value, not null');
      assert.deepEqual(m.key, sent.key ?? Buffer.alloc(0), 'an absent key is an empty key');
      const expectedHeaders = Object.fromEntries(Object.entries(sent.headers ?? {}).filter(([, v]) => v !== undefined));
      assert.deepEqual(m.headers, expectedHeaders);
      assert.ok(outcomes.some((o) => o.partition === m.partition && String(o.offset) === m.offset));
    }
  });

  test('auto-flush off: send resolves [] and flush returns every outcome once', async () => {
    const topic = await freshTopic(1);
    const producer = clientConfig().createProducer({ autoFlush: false });
    assert.deepEqual(await producer.send({ topic, messages: [{ payload: Buffer.from('a') }, { payload: Buffer.from('b') }] }), []);
    assert.deepEqual(await producer.send({ topic, messages: [{ payload: Buffer.from('c') }] }), []);
    const first = await producer.flush();
    assert.equal(first.length, 3);
    assert.deepEqual(first.map((o) => o.offset).sort(), [0, 1, 2]);
    assert.deepEqual(await producer.flush(), []);
    await producer.send({ topic, messages: [{ payload: Buffer.from('d') }] });
    const second = await producer.flush();
    assert.deepEqual(second.map((o) => o.offset), [3]);
    assert.equal(producer.inFlightCount(), 0);
  });

  test('flush with auto-flush on resolves [] at once', async () => {
    const producer = clientConfig().createProducer({});
    assert.deepEqual(await producer.flush(), []);
  });

  test('an empty batch hands nothing over', async () => {
    for (const autoFlush of [true, false]) {
      const producer = clientConfig().createProducer({ autoFlush });
      assert.deepEqual(await producer.send({ topic: 'never-examined\u0000', messages: [] }), []);
    }
  });

  test('a message larger than message.max.bytes is refused mid-batch', async () => {
    const topic = await freshTopic(1);
    const producer = clientConfig().createProducer({ configuration: { 'message.max.bytes': 10000 } });
    await assert.rejects(
      producer.send({ topic, messages: [{ payload: Buffer.from('ok') }, { payload: Buffer.alloc(20000) }, { payload: Buffer.from('never') }] }),
      (err) => {
        assert.equal(err.code, 'GenericFailure');
        assert.equal(err.message, 'Message production error: MessageSizeTooLarge (Broker: Message size too large)');
        return true;
      },
    );
    // The message before the refused one is still delivered.
    const got = await readBack(topic, 1);
    assert.equal(got[0].value.toString(), 'ok');
    // The identities of the whole batch were used: the next message of this producer is fine.
    assert.equal((await producer.send({ topic, messages: [{ payload: Buffer.from('after') }] })).length, 1);
  });

  test('queueTimeout 0 with outstanding messages rejects with the flush time-out', async () => {
    const topic = await freshTopic(1);
    const producer = clientConfig().createProducer({ queueTimeout: 0, configuration: { 'linger.ms': 200 } });
    await assert.rejects(producer.send({ topic, messages: [{ payload: Buffer.from('x') }] }), {
      code: 'GenericFailure',
      message: 'Flush error: OperationTimedOut (Local: Timed out)',
    });
    const flusher = clientConfig().createProducer({ queueTimeout: 0, autoFlush: false, configuration: { 'linger.ms': 200 } });
    await flusher.send({ topic, messages: [{ payload: Buffer.from('y') }] });
    await assert.rejects(flusher.flush(), { message: 'Flush error: OperationTimedOut (Local: Timed out)' });
  });

  test('a very large queueTimeout waits as long as it takes', async () => {
    const topic = await freshTopic(1);
    for (const queueTimeout of [1e13, Number.MAX_SAFE_INTEGER, 1e300]) {
      const sender = clientConfig().createProducer({ queueTimeout });
      const [outcome] = await sender.send({ topic, messages: [{ payload: Buffer.from('x') }] });
      assert.ok(outcome.offset >= 0, String(queueTimeout));
      const flusher = clientConfig().createProducer({ queueTimeout, autoFlush: false });
      await flusher.send({ topic, messages: [{ payload: Buffer.from('y') }] });
      assert.equal((await flusher.flush()).length, 1, String(queueTimeout));
    }
  });

  test('many concurrent sends lose no outcome and repeat no place', async () => {
    const topic = await freshTopic(3);
    const producer = clientConfig().createProducer({ configuration: { 'linger.ms': 2 } });
    const calls = 40;
    const per = 25;
    const results = await Promise.all(Array.from({ length: calls }, (_, i) => producer.send({
      topic,
      messages: Array.from({ length: per }, (_, j) => ({ payload: Buffer.from(`${i}-${j}`) })),
    })));
    const all = results.flat();
    assert.equal(all.length, calls * per);
    for (const r of results) assert.equal(r.length, per);
    assert.equal(new Set(all.map((o) => `${o.partition}:${o.offset}`)).size, calls * per);
    assert.ok(all.every((o) => o.error === undefined && !('error' in o)));
  });

  test('a send queued behind one that is being handed over: both complete, each in message order', async () => {
    const topic = await freshTopic(1);
    const producer = clientConfig().createProducer({ configuration: { 'linger.ms': 5 } });
    const big = Array.from({ length: 30_000 }, (_, i) => ({ payload: Buffer.from(`big-${i}`), key: Buffer.from('k') }));
    const small = Array.from({ length: 5 }, (_, i) => ({ payload: Buffer.from(`small-${i}`), headers: { n: Buffer.from(String(i)) } }));
    // The second call is queued while the first one's 30000 messages are still being handed over.
    const [first, second] = await Promise.all([producer.send({ topic, messages: big }), producer.send({ topic, messages: small })]);
    assert.equal(first.length, big.length);
    assert.equal(second.length, small.length);
    for (const outcomes of [first, second]) {
      assert.ok(outcomes.every((o, i) => !('error' in o) && o.topic === topic && (i === 0 || o.offset === outcomes[i - 1].offset + 1)));
    }
    // Handed over in call order: the queued call's messages follow the first call's.
    assert.equal(first[0].offset, 0);
    assert.equal(second[0].offset, big.length);
    const got = await readBack(topic, big.length + small.length);
    const byOffset = new Map(got.map((m) => [Number(m.offset), m]));
    assert.equal(byOffset.get(0).value.toString(), 'big-0');
    assert.equal(byOffset.get(big.length - 1).value.toString(), `big-${big.length - 1}`);
    assert.equal(byOffset.get(big.length + 4).value.toString(), 'small-4');
    assert.equal(byOffset.get(big.length + 4).headers.n.toString(), '4');
  });

  test('sends of several producers at once, each with several in flight, all land once', async () => {
    const topic = await freshTopic(3);
    const producers = Array.from({ length: 4 }, () => clientConfig().createProducer({ configuration: { 'linger.ms': 2 } }));
    const perCall = 700;
    const results = await Promise.all(producers.flatMap((producer, p) => Array.from({ length: 4 }, (_, c) =>
      producer.send({ topic, messages: Array.from({ length: perCall }, (_, i) => ({ payload: Buffer.from(`${p}-${c}-${i}`) })) }))));
    assert.ok(results.every((r) => r.length === perCall && r.every((o) => !('error' in o))));
    const places = results.flat().map((o) => `${o.partition}:${o.offset}`);
    assert.equal(new Set(places).size, 16 * perCall);
    const offsets = await admin.fetchTopicOffsets(topic);
    assert.equal(offsets.reduce((sum, o) => sum + Number(o.high), 0), 16 * perCall);
  });

  test('a full queue refuses the rest of a batch: the messages before it are delivered', async () => {
    const topic = await freshTopic(1);
    const producer = clientConfig().createProducer({ configuration: { 'queue.buffering.max.messages': 10 } });
    await assert.rejects(
      producer.send({ topic, messages: Array.from({ length: 25 }, (_, i) => ({ payload: Buffer.from(`m-${i}`) })) }),
      { code: 'GenericFailure', message: 'Message production error: QueueFull (Local: Queue full)' },
    );
    // Once the queue has room again, the producer goes on.
    let after;
    for (let i = 0; i < 100 && !after; i++) {
      after = await producer.send({ topic, messages: [{ payload: Buffer.from('after') }] }).catch(() => null);
      if (!after) await new Promise((r) => setTimeout(r, 50));
    }
    assert.ok(after, 'the producer takes messages again');
    const got = await readBack(topic, 11);
    assert.deepEqual(got.map((m) => m.value.toString()), [...Array.from({ length: 10 }, (_, i) => `m-${i}`), 'after']);
  });

  test('sends that together exceed the queue wait for room instead of being refused', async () => {
    const topic = await freshTopic(1);
    const producer = clientConfig().createProducer({ configuration: { 'queue.buffering.max.messages': 1000 } });
    const results = await Promise.all(Array.from({ length: 8 }, (_, c) => producer.send({
      topic,
      messages: Array.from({ length: 600 }, (_, i) => ({ payload: Buffer.from(`${c}-${i}`) })),
    })));
    assert.ok(results.every((r) => r.length === 600 && r.every((o) => !('error' in o))));
    // In call order, each call's messages together.
    const firsts = results.map((r) => r[0].offset);
    assert.deepEqual(firsts, Array.from({ length: 8 }, (_, c) => c * 600));
    // With no room to wait for, a full queue still refuses at once.
    const impatient = clientConfig().createProducer({ queueTimeout: 0, configuration: { 'queue.buffering.max.messages': 1000, 'linger.ms': 1000 } });
    const held = impatient.send({ topic, messages: Array.from({ length: 600 }, () => ({ payload: Buffer.from('x') })) }).catch((err) => err);
    await assert.rejects(impatient.send({ topic, messages: Array.from({ length: 600 }, () => ({ payload: Buffer.from('y') })) }),
      { code: 'GenericFailure', message: 'Message production error: QueueFull (Local: Queue full)' });
    await held;
  });

  test('a worker thread ending while its sends are handed over leaves other producers working', async () => {
    const topic = await freshTopic(1);
    await assertWorkersEndCleanly(topic, {
      rounds: 3,
      worker: `
        const messages = Array.from({ length: 20000 }, (_, i) => ({ payload: Buffer.alloc(100, i % 256) }));
        for (let i = 0; i < 4; i++) producer.send({ topic: ${JSON.stringify(topic)}, messages }).catch(() => {});
        parentPort.postMessage('sent');
      `,
      onMessage: 'setTimeout(() => w.terminate(), round * 5)',
    });
  });

  test('many sends completing together: each resolves, in call order, with its own outcomes in message order', async () => {
    // Large sends settle over several turns of the event loop; small ones between them must
    // neither overtake them nor get lost.
    const topic = await freshTopic(1);
    const producer = clientConfig().createProducer({ queueTimeout: 30000, configuration: { 'linger.ms': 5 } });
    const sizes = Array.from({ length: 24 }, (_, s) => [10000, 1, 250, 10000, 3][s % 5]);
    const resolved = [];
    const sends = sizes.map((n, s) => producer.send({
      topic, messages: Array.from({ length: n }, (_, i) => ({ payload: Buffer.from(`${s}:${i}`) })),
    }).then((outcomes) => { resolved.push(s); return outcomes; }));
    const results = await Promise.all(sends);
    assert.deepEqual(resolved, sizes.map((_, s) => s), 'resolved in call order');
    let next = 0;
    results.forEach((outcomes, s) => {
      assert.equal(outcomes.length, sizes[s], `send ${s}`);
      outcomes.forEach((o, i) => {
        assert.deepEqual(o, { topic, partition: 0, offset: next + i }, `send ${s}, message ${i}`);
      });
      next += sizes[s];
    });
    // A sample read back: the offsets name the messages that were sent.
    const total = next;
    const got = await readBack(topic, total);
    const byOffset = new Map(got.map((m) => [Number(m.offset), m.value.toString()]));
    let offset = 0;
    sizes.forEach((n, s) => {
      for (const i of [0, n - 1]) assert.equal(byOffset.get(offset + i), `${s}:${i}`);
      offset += n;
    });
  });

  test('a worker thread ending while its settlements wait for a later turn leaves the process working', async () => {
    const topic = await freshTopic(1);
    await assertWorkersEndCleanly(topic, {
      rounds: 4,
      worker: `
        const messages = Array.from({ length: 10000 }, (_, i) => ({ payload: Buffer.alloc(100, i % 256) }));
        let first = true;
        for (let i = 0; i < 16; i++) {
          producer.send({ topic: ${JSON.stringify(topic)}, messages }).then(() => {
            if (!first) return;
            first = false;
            parentPort.postMessage('settling');
            // The other sends complete meanwhile and pile up behind this turn.
            const end = Date.now() + 20;
            while (Date.now() < end);
          }, () => {});
        }
      `,
      onMessage: '(round === 0 ? w.terminate() : setTimeout(() => w.terminate(), round * 3))',
    });
  });

  test('SASL_PLAINTEXT producer delivers', { skip: brokerSkipReason({ sasl: true }) }, async () => {
    const { saslBrokers, saslConfig } = require('./helpers/broker');
    const topic = await freshTopic(1);
    const producer = new KafkaClientConfig({
      brokers: saslBrokers, clientId: 'sasl', securityProtocol: 'SaslPlaintext',
      configuration: { 'sasl.mechanisms': saslConfig['sasl.mechanisms'], 'sasl.username': saslConfig['sasl.username'], 'sasl.password': saslConfig['sasl.password'] },
    }).createProducer({});
    const [o] = await producer.send({ topic, messages: [{ payload: Buffer.from('secure') }] });
    assert.equal(o.offset, 0);
  });
});

describe('producer failures without a broker', () => {
  test('malformed records throw at once with their texts and send nothing', () => {
    const producer = new KafkaClientConfig({ brokers: '127.0.0.1:1', clientId: 'bad' }).createProducer({});
    const cases = [
      [undefined, TypeError],
      [{}, 'InvalidArg', 'Missing field `topic`'],
      [{ topic: 1, messages: [] }, 'StringExpected', / on ProducerRecord\.topic$/],
      [{ topic: 't' }, 'InvalidArg', 'Missing field `messages`'],
      [{ topic: 't', messages: {} }, 'InvalidArg', /not an Array on ProducerRecord\.messages$/],
      [{ topic: 't', messages: [{}] }, 'InvalidArg', 'Missing field `payload` on ProducerRecord.messages'],
      [{ topic: 't', messages: [{ payload: Buffer.from('a') }, undefined] }, TypeError],
      [{ topic: 't', messages: new Array(2 ** 32 - 1) }, TypeError],
      [{ topic: 't', messages: [{ payload: 'text' }] }, 'InvalidArg',
        'Failed to get Buffer pointer and length on MessageProducer.payload on ProducerRecord.messages'],
      [{ topic: 't', messages: [{ payload: Buffer.from('a'), key: null }] }, 'InvalidArg',
        'Failed to get Buffer pointer and length on MessageProducer.key on ProducerRecord.messages'],
      [{ topic: 't', messages: [{ payload: Buffer.from('a') }, { payload: Buffer.from('b'), headers: { h: 'x' } }] }, 'InvalidArg',
        'Failed to get Buffer pointer and length on MessageProducer.headers on ProducerRecord.messages'],
    ];
    for (const [record, code, message] of cases) {
      assert.throws(() => producer.send(record), (err) => {
        if (code === TypeError) return err instanceof TypeError;
        assert.equal(err.code, code);
        if (message instanceof RegExp) assert.match(err.message, message); else assert.equal(err.message, message);
        return true;
      });
    }
  });

  test('what a getter or proxy throws while the messages are read is what send throws', () => {
    const producer = new KafkaClientConfig({ brokers: '127.0.0.1:1', clientId: 'throwing' }).createProducer({ autoFlush: false });
    const boom = new Error('boom');
    const cases = [
      { topic: 't', get messages() { throw boom; } },
      { topic: 't', messages: [{ get payload() { throw boom; } }] },
      { topic: 't', messages: [{ payload: Buffer.from('a') }, new Proxy({}, { get() { throw boom; } })] },
      { topic: 't', messages: [{ payload: Buffer.from('a'), headers: { get h() { throw boom; } } }] },
    ];
    for (const record of cases) assert.throws(() => producer.send(record), (err) => err === boom);
  });

  test('typed array views are read as bytes, inherited enumerable headers included', async () => {
    const producer = new KafkaClientConfig({ brokers: '127.0.0.1:1', clientId: 'views' }).createProducer({ autoFlush: false });
    const headers = Object.create({ inherited: Buffer.from('i') });
    headers.own = new Uint8Array([1, 2]);
    const result = await producer.send({ topic: 't', messages: [
      { payload: new Uint8Array([1, 2, 3]), key: new DataView(new ArrayBuffer(2)), headers },
    ] });
    assert.deepEqual(result, []);
  });

  test('a topic name with a NUL character rejects without handing anything over', async () => {
    const producer = new KafkaClientConfig({ brokers: '127.0.0.1:1', clientId: 'nul' }).createProducer({ autoFlush: false });
    await assert.rejects(producer.send({ topic: 'a\u0000b', messages: [{ payload: Buffer.from('x') }] }), {
      code: 'GenericFailure', message: 'Topic name contains a NUL character',
    });
  });

  test('creation failures', () => {
    const config = new KafkaClientConfig({ brokers: '127.0.0.1:1', clientId: 'c' });
    assert.throws(() => config.createProducer({ configuration: { 'no.such': 1 } }), (err) => {
      assert.equal(err.code, 'GenericFailure');
      assert.match(err.message, /^GenericFailure, Failed to create producer: Client config error: .* no\.such 1$/);
      return true;
    });
    assert.throws(() => config.createProducer({ configuration: { 'sasl.password': { nested: true }, 'linger.ms': 'abc' } }), (err) => {
      assert.doesNotMatch(err.message, /nested/);
      return true;
    });
    assert.doesNotThrow(() => config.createProducer({ queueTimeout: 0, configuration: { 'log.queue': 'false' } }));
  });

  test('a message that times out in the queue reports -192 with its text', async () => {
    const mock = await startMockCluster({ brokers: 1, topics: ['timeouts'] });
    try {
      const producer = new KafkaClientConfig({ brokers: mock.bootstrap, clientId: 'timeout' }).createProducer({
        queueTimeout: 20_000,
        configuration: { 'message.timeout.ms': 300, 'linger.ms': 0 },
      });
      // The mock cluster's broker is stopped before the message is sent: it can only time out.
      await mock.stop();
      const [outcome] = await producer.send({ topic: 'timeouts', messages: [{ payload: Buffer.from('lost') }] });
      assert.equal(outcome.topic, 'timeouts');
      assert.deepEqual(outcome.error, { code: -192, message: 'Message production error: MessageTimedOut (Local: Message timed out)' });
      assert.deepEqual(Object.keys(outcome), ['topic', 'partition', 'offset', 'error']);
    } finally {
      await mock.stop().catch(() => {});
    }
  });

  test('overlapping sends each settle from their own messages', async () => {
    const mock = await startMockCluster({ brokers: 1, topics: ['healthy', 'stuck'], leaderless: [{ topic: 'stuck', partition: 0 }] });
    try {
      const producer = new KafkaClientConfig({ brokers: mock.bootstrap, clientId: 'overlap' }).createProducer({
        queueTimeout: 3000,
        configuration: { 'message.timeout.ms': 60_000 },
      });
      const settled = [];
      const messages = (tag) => Array.from({ length: 20 }, (_, i) => ({ payload: Buffer.from(`${tag}-${i}`) }));
      const stuck = producer.send({ topic: 'stuck', messages: messages('stuck') }).then(
        (r) => { settled.push('stuck'); return r; },
        (err) => { settled.push('stuck'); throw err; },
      );
      const healthy = await producer.send({ topic: 'healthy', messages: messages('healthy') });
      settled.push('healthy');
      assert.equal(healthy.length, 20);
      assert.ok(healthy.every((o) => o.topic === 'healthy' && o.partition === 0 && !('error' in o)));
      assert.deepEqual(healthy.map((o) => o.offset).sort((a, b) => a - b), Array.from({ length: 20 }, (_, i) => i));
      // The stuck call waits for its own messages, until its deadline.
      await assert.rejects(stuck, { code: 'GenericFailure', message: 'Flush error: OperationTimedOut (Local: Timed out)' });
      assert.deepEqual(settled, ['healthy', 'stuck']);
    } finally {
      await mock.stop().catch(() => {});
    }
  });

  test('settled Promises release their producer, rejected ones included', async () => {
    const script = `
      const { KafkaClientConfig } = require(${JSON.stringify(path.join(__dirname, '..'))});
      const collected = [];
      const registry = new FinalizationRegistry((name) => collected.push(name));
      // In a function of its own, so that nothing of this scope keeps the producers alive.
      async function make(config) {
        const rejected = config.createProducer({ autoFlush: false });
        registry.register(rejected, 'rejected');
        await rejected.send({ topic: 'a\\u0000b', messages: [{ payload: Buffer.from('x') }] }).catch(() => {});
        const resolved = config.createProducer({ autoFlush: false });
        registry.register(resolved, 'resolved');
        await resolved.flush();
        const thrown = config.createProducer({});
        registry.register(thrown, 'thrown');
        try { thrown.send({}); } catch {}
      }
      (async () => {
        await make(new KafkaClientConfig({ brokers: '127.0.0.1:1', clientId: 'refs' }));
        for (let i = 0; i < 20 && collected.length < 3; i++) {
          global.gc();
          await new Promise((r) => setTimeout(r, 50));
        }
        console.error(JSON.stringify(collected.sort()));
      })();
    `;
    const child = spawn(process.execPath, ['--expose-gc', '-e', script], { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    const code = await new Promise((resolve) => child.on('exit', (c, signal) => resolve(signal ?? c)));
    assert.equal(code, 0, stderr);
    assert.deepEqual(JSON.parse(stderr.trim().split('\n').pop()), ['rejected', 'resolved', 'thrown']);
  });

  test('collecting idle producers does not stall the event loop, and dropped ones get collected', async () => {
    const script = `
      const { KafkaClientConfig } = require(${JSON.stringify(path.join(__dirname, '..'))});
      const config = new KafkaClientConfig({ brokers: '127.0.0.1:1', clientId: 'weight' });
      let collected = 0;
      const registry = new FinalizationRegistry(() => { collected++; });
      (async () => {
        // Without a GC asked for: their native weight alone must get dropped producers collected.
        for (let i = 0; i < 300; i++) {
          registry.register(config.createProducer({}), i);
          if (i % 20 === 19) await new Promise((r) => setImmediate(r));
        }
        await new Promise((r) => setTimeout(r, 100));
        const unasked = collected;
        // Fifty idle producers finalised in one collection.
        (() => { for (let i = 0; i < 50; i++) registry.register(config.createProducer({}), 'idle'); })();
        await new Promise((r) => setTimeout(r, 300));
        const start = process.hrtime.bigint();
        global.gc();
        await new Promise((r) => setImmediate(r));
        const stallMs = Number(process.hrtime.bigint() - start) / 1e6;
        console.error(JSON.stringify({ unasked, stallMs }));
      })();
    `;
    const child = spawn(process.execPath, ['--expose-gc', '-e', script], { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    const code = await new Promise((resolve) => child.on('exit', (c, signal) => resolve(signal ?? c)));
    assert.equal(code, 0, stderr);
    const { unasked, stallMs } = JSON.parse(stderr.trim().split('\n').pop());
    assert.ok(unasked > 0, 'dropped producers were collected without an explicit GC');
    // Joining a polling thread that only notices its stop flag at the end of its 100 ms window
    // took about 5 s for fifty producers; woken, the threads end at once.
    assert.ok(stallMs < 2500, `the collection held the event loop for ${stallMs} ms`);
  });

  test('worker threads ended with sends and flushes in flight do not take the process down', async () => {
    const script = `
      const { Worker } = require('node:worker_threads');
      const worker = \`
        const { parentPort } = require('node:worker_threads');
        const q = require(${JSON.stringify(path.join(__dirname, '..'))});
        const config = new q.KafkaClientConfig({ brokers: '127.0.0.1:1', clientId: 'ending' });
        const messages = Array.from({ length: 50 }, () => ({ payload: Buffer.alloc(10), key: Buffer.from('k'), headers: { h: Buffer.from('v') } }));
        const p = config.createProducer({ queueTimeout: 800 });
        for (let i = 0; i < 4; i++) p.send({ topic: 't', messages }).catch(() => {});
        // A flush that outlasts the runtime's wait at the worker's end: its body, and the
        // producer's destruction after it, still run when the host unloads the add-on.
        const f = config.createProducer({ autoFlush: false, queueTimeout: 1600 });
        f.send({ topic: 't', messages }).then(() => f.flush()).catch(() => {});
        parentPort.postMessage('sent');
      \`;
      (async () => {
        for (let round = 0; round < 4; round++) {
          await new Promise((resolve, reject) => {
            const w = new Worker(worker, { eval: true });
            w.on('message', () => setTimeout(() => w.terminate(), round * 100));
            w.on('error', reject);
            w.on('exit', resolve);
          });
        }
        // The bodies of the ended workers finish meanwhile and find nobody to settle with.
        await new Promise((r) => setTimeout(r, 2500));
        console.error('survived');
      })();
    `;
    const child = spawn(process.execPath, ['-e', script], { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    const code = await new Promise((resolve) => child.on('exit', (c, signal) => resolve(signal ?? c)));
    assert.equal(code, 0, stderr);
    assert.match(stderr, /survived/);
  });

  test('a producer collected with messages queued neither crashes nor hangs, and idle producers let the process exit', async () => {
    const script = `
      const { KafkaClientConfig } = require(${JSON.stringify(path.join(__dirname, '..'))});
      let producer = new KafkaClientConfig({ brokers: '127.0.0.1:1', clientId: 'gc' }).createProducer({ autoFlush: false });
      producer.send({ topic: 't', messages: Array.from({ length: 100 }, () => ({ payload: Buffer.alloc(10) })) })
        .then(() => {
          producer = null;
          global.gc();
          setTimeout(() => { global.gc(); console.error('done'); }, 50);
          // Idle producers made here are never released by hand.
          new KafkaClientConfig({ brokers: '127.0.0.1:1', clientId: 'idle' }).createProducer({});
        });
    `;
    const child = spawn(process.execPath, ['--expose-gc', '-e', script], { stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    const code = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error('process did not exit')); }, 20_000);
      child.on('exit', (c, signal) => { clearTimeout(timer); resolve(signal ?? c); });
    });
    assert.equal(code, 0, stderr);
    assert.match(stderr, /done/);
  });
});
